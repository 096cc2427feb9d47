# The layers of the tree, lowest first: a library or program may link only targets of its own layer or below.
# Tests, benchmarks, fuzzers and test-support libraries may link anything, but nothing else may link them.
# lumeris_write_layering() records every target's folder and direct links at configure time; the test "layering"
# checks the record (cmake/CheckLayering.cmake).
set(LUMERIS_LAYERS
  "platform=0" "logging=1" "modulesdk=2" "AnalyticsAPI=2" "pamsdk=2" "cef=3" "container=4"
  "delegate=5" "host=5" "module=5" "registrar=5" "outside=6" "tools=6")
# Targets whose names end so are tests or test support.
set(LUMERIS_TEST_TARGET_PATTERN "(_tests?|_testing|_bench(mark)?|_fuzzer|_test_support|_test_[a-z_]+|^test_.*)$")

function(_lumeris_collect_targets dir out)
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(_sub ${_subdirs})
    _lumeris_collect_targets(${_sub} _more)
    list(APPEND _targets ${_more})
  endforeach()
  set(${out} ${_targets} PARENT_SCOPE)
endfunction()

# Writes one line a target: name, top folder, then the targets it links directly.
function(lumeris_write_layering file)
  _lumeris_collect_targets(${PROJECT_SOURCE_DIR} _targets)
  set(_lines "")
  foreach(_t ${_targets})
    get_target_property(_dir ${_t} SOURCE_DIR)
    file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR} ${_dir})
    string(REGEX REPLACE "/.*" "" _top "${_rel}")
    set(_links "")
    foreach(_prop LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(_l ${_t} ${_prop})
      foreach(_dep ${_l})
        string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" _dep "${_dep}")
        if(TARGET ${_dep} AND NOT _dep MATCHES "::")
          list(APPEND _links ${_dep})
        endif()
      endforeach()
    endforeach()
    list(REMOVE_DUPLICATES _links)
    list(JOIN _links " " _links)
    string(APPEND _lines "${_t} ${_top} ${_links}\n")
  endforeach()
  file(WRITE ${file} "${_lines}")
endfunction()
