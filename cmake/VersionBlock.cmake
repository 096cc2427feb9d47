# lumeris_add_version_block(TARGET [FILE_VERSION v] [PRODUCT_VERSION v] [DESCRIPTION text] [COMPANY text]
#                           [TRANSLATIONS LLLL:CCCC ...] [STRINGS Name=Value ...])
# Gives an executable or shared library a version block (the Windows version-resource fields) in an ELF note,
# read back by plat::GetFileVersionInfoW. Versions default to the project version with four parts; the
# translation defaults to 0409:04B0. STRINGS add or replace named strings.
function(lumeris_add_version_block target)
  cmake_parse_arguments(V "" "FILE_VERSION;PRODUCT_VERSION;DESCRIPTION;COMPANY" "TRANSLATIONS;STRINGS" ${ARGN})
  get_target_property(_type ${target} TYPE)
  if(NOT _type STREQUAL "EXECUTABLE" AND NOT _type STREQUAL "SHARED_LIBRARY" AND NOT _type STREQUAL "MODULE_LIBRARY")
    message(FATAL_ERROR "lumeris_add_version_block: ${target} is a ${_type}; only binaries carry a version block")
  endif()
  set(_version "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
  foreach(_part MAJOR MINOR PATCH)
    if(PROJECT_VERSION_${_part} STREQUAL "")
      set(_version "0.0.0.0")
    endif()
  endforeach()
  if(NOT V_FILE_VERSION)
    set(V_FILE_VERSION ${_version})
  endif()
  if(NOT V_PRODUCT_VERSION)
    set(V_PRODUCT_VERSION ${_version})
  endif()
  if(NOT V_DESCRIPTION)
    set(V_DESCRIPTION ${target})
  endif()
  set(_strings
    "FileDescription=${V_DESCRIPTION}" "FileVersion=${V_FILE_VERSION}" "InternalName=${target}"
    "OriginalFilename=$<TARGET_FILE_NAME:${target}>" "ProductName=${PROJECT_NAME}"
    "ProductVersion=${V_PRODUCT_VERSION}")
  if(V_COMPANY)
    list(APPEND _strings "CompanyName=${V_COMPANY}")
  endif()
  # A later string of the same name replaces the earlier one.
  foreach(_s ${V_STRINGS})
    string(REGEX REPLACE "=.*" "" _name "${_s}")
    list(FILTER _strings EXCLUDE REGEX "^${_name}=")
    list(APPEND _strings "${_s}")
  endforeach()
  set(_args)
  foreach(_t ${V_TRANSLATIONS})
    list(APPEND _args --translation ${_t})
  endforeach()
  foreach(_s ${_strings})
    list(APPEND _args --string "${_s}")
  endforeach()
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/${target}_version_note.cpp)
  add_custom_command(OUTPUT ${_out}
    COMMAND lumeris_version_note --out ${_out} ${_args}
    DEPENDS lumeris_version_note
    COMMENT "Version block of ${target}" VERBATIM)
  target_sources(${target} PRIVATE ${_out})
endfunction()
