# Script (cmake -DLIBRARY=<file> "-DEXPECTED=<name;...>" -DVERSION_NODE=<prefix> -P CheckExports.cmake): the shared
# library exports exactly the EXPECTED names and is marked never to be unloaded (NODELETE). Symbols of the
# version script's node (VERS_* or the VERSION_NODE prefix) are ignored: some linkers list the node as an
# absolute symbol.
foreach(var LIBRARY EXPECTED VERSION_NODE)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "CheckExports.cmake needs -D${var}=...")
  endif()
endforeach()

execute_process(COMMAND nm -D --defined-only ${LIBRARY} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${out}")
set(names)
foreach(line ${lines})
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" name "${line}")
  list(APPEND names ${name})
endforeach()
list(FILTER names EXCLUDE REGEX "^(VERS_|${VERSION_NODE})")
list(SORT names)
set(expected ${EXPECTED})
list(SORT expected)
if(NOT "${names}" STREQUAL "${expected}")
  message(FATAL_ERROR "exports are '${names}', expected '${expected}'")
endif()

execute_process(COMMAND readelf -d ${LIBRARY} OUTPUT_VARIABLE dyn RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT dyn MATCHES "NODELETE")
  message(FATAL_ERROR "${LIBRARY} is not marked NODELETE")
endif()
