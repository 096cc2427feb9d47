# The staged installation: build/<preset>/installation with the three folders that `Instavo /install` puts
# under a machine root (scripts/install.sh): Lumeris (the container: host program, module library, delegate
# module, registration tool, its package), CEF (the engine library, its web process extension and its own
# package) and Zorbel (the bus library and its programs). Included after the system's folders, so that a part whose
# target is not built in this configuration is simply left out.
set(LUMERIS_INSTALLATION_DIR ${PROJECT_BINARY_DIR}/installation)

# Each entry: "<folder>|<file or folder to copy>", the folder relative to the installation.
set(_items)
set(_depends)
macro(_lumeris_stage folder target)
  if(TARGET ${target})
    list(APPEND _items "${folder}|$<TARGET_FILE:${target}>")
    list(APPEND _depends ${target})
  endif()
endmacro()

_lumeris_stage(Lumeris LumerisHost)
_lumeris_stage(Lumeris Lumeris)
_lumeris_stage(Lumeris Delegate)
_lumeris_stage(Lumeris LumerisReg)
_lumeris_stage(Zorbel Korrit)
_lumeris_stage(CEF/webkit-extension cef_webkit_extension)
# Further files (generated packages, programs of other folders) are added by their folders with
#   set_property(GLOBAL APPEND PROPERTY LUMERIS_INSTALLATION_FILES "<folder>|<path>")
#   set_property(GLOBAL APPEND PROPERTY LUMERIS_INSTALLATION_DEPENDS <target that makes it>)
get_property(_extra GLOBAL PROPERTY LUMERIS_INSTALLATION_FILES)
list(APPEND _items ${_extra})
get_property(_extra_depends GLOBAL PROPERTY LUMERIS_INSTALLATION_DEPENDS)
list(APPEND _depends ${_extra_depends})

if(NOT LUMERIS_FUZZ)
  list(JOIN _items "\n" _lines)
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/installation-items.txt CONTENT "${_lines}\n")
  add_custom_target(installation ALL
    COMMAND ${CMAKE_COMMAND} "-DSTAGE=${LUMERIS_INSTALLATION_DIR}" "-DITEMS=${PROJECT_BINARY_DIR}/installation-items.txt"
            -P ${PROJECT_SOURCE_DIR}/cmake/StageInstallation.cmake
    COMMENT "Staging the installation in ${LUMERIS_INSTALLATION_DIR}" VERBATIM)
  if(_depends)
    add_dependencies(installation ${_depends})
  endif()
endif()

if(BUILD_TESTING)
  add_test(NAME installation_staging_writes_only_changes
           COMMAND ${CMAKE_COMMAND} -DCMAKE_DIR=${PROJECT_SOURCE_DIR}/cmake -DWORK=${PROJECT_BINARY_DIR}/staging-test
                   -P ${PROJECT_SOURCE_DIR}/cmake/testdata/staging/RunStaging.cmake)
endif()
