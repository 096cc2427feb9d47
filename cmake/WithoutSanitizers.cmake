# What runs inside WebKit's web process as well (the engine library libcef.so and the delegate module
# Delegate.exe) cannot carry a sanitizer: that process loads no sanitizer run-time. A sanitizer build therefore
# takes both from a second build of the same tree without sanitizers, configured with this build's signing and
# package keys, in <build>/without-sanitizers. The targets `cef_library` and `Delegate` stand for those files;
# libcef.so is copied into this build's engine folder, beside the web process extension (which is built without
# sanitizers in every build). Everything else, the host and the container included, keeps the sanitizer.
# LUMERIS_PLAIN_BUILD names a build of the same tree without sanitizers that already has this build's keys (as
# scripts/test.sh's default build does): both files are then brought up to date there instead of in a second
# build. A build whose keys differ is not used.
if(NOT LUMERIS_SANITIZE)
  return()
endif()
set(LUMERIS_PLAIN_BUILD "" CACHE PATH
    "A build of this tree without sanitizers, with this build's keys, that makes the engine library and the delegate")
include(ExternalProject)
set(_plain ${PROJECT_BINARY_DIR}/without-sanitizers)
set(_plain_engine ${PROJECT_BINARY_DIR}/cef/engine)

# Why the build in dir cannot stand in for the second build, or empty when it can.
function(_lumeris_plain_refusal dir out)
  set(_why "")
  if(NOT EXISTS ${dir}/CMakeCache.txt)
    set(_why "it is not a configured build")
  else()
    file(STRINGS ${dir}/CMakeCache.txt _cache
         REGEX "^(LUMERIS_[A-Z_]+|CMAKE_HOME_DIRECTORY):[A-Z]+=")
    foreach(_entry ${_cache})
      if(_entry MATCHES "^LUMERIS_SANITIZE:[A-Z]+=(.+)$")
        set(_why "it has sanitizers")
      elseif(_entry MATCHES "^LUMERIS_FUZZ:[A-Z]+=(ON|TRUE|1)$")
        set(_why "it is a fuzz build")
      elseif(_entry MATCHES "^CMAKE_HOME_DIRECTORY:[A-Z]+=(.*)$")
        if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_SOURCE_DIR)
          set(_why "it builds ${CMAKE_MATCH_1}")
        endif()
      elseif(_entry MATCHES "^(LUMERIS_PAM_PUBLIC_KEY|LUMERIS_CODESIGN_NAME|LUMERIS_LISTSIGN_NAME):[A-Z]+=(.*)$")
        set(_name ${CMAKE_MATCH_1})
        if(NOT CMAKE_MATCH_2 STREQUAL "${${_name}}")
          set(_why "its ${_name} is not this build's")
        endif()
      endif()
    endforeach()
  endif()
  if(NOT _why)
    foreach(_key signing/ca.pem signing/codesign.pem signing/listsign.pem pamkeys/signing_key.pem)
      set(_theirs "")
      if(EXISTS ${dir}/${_key})
        file(SHA256 ${dir}/${_key} _theirs)
      endif()
      set(_ours "")
      if(EXISTS ${PROJECT_BINARY_DIR}/${_key})
        file(SHA256 ${PROJECT_BINARY_DIR}/${_key} _ours)
      endif()
      if(NOT _theirs STREQUAL _ours)
        set(_why "its ${_key} is not this build's")
        break()
      endif()
    endforeach()
  endif()
  set(${out} "${_why}" PARENT_SCOPE)
endfunction()

if(LUMERIS_PLAIN_BUILD)
  get_filename_component(_given "${LUMERIS_PLAIN_BUILD}" ABSOLUTE)
  _lumeris_plain_refusal(${_given} _why)
  if(_why)
    message(WARNING "LUMERIS_PLAIN_BUILD ${_given} is not used (${_why}): the engine library and the delegate "
                    "come from a second build in ${_plain}")
  else()
    set(_plain ${_given})
  endif()
endif()
set(_plain_args -G ${CMAKE_GENERATOR} -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE} -DLUMERIS_SANITIZE=
    -DLUMERIS_WERROR=${LUMERIS_WERROR} -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
    -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER} -DLUMERIS_PAM_PUBLIC_KEY=${LUMERIS_PAM_PUBLIC_KEY}
    -DLUMERIS_CODESIGN_NAME=${LUMERIS_CODESIGN_NAME} -DLUMERIS_LISTSIGN_NAME=${LUMERIS_LISTSIGN_NAME})
foreach(_launcher CMAKE_C_COMPILER_LAUNCHER CMAKE_CXX_COMPILER_LAUNCHER)
  if(${_launcher})
    list(APPEND _plain_args -D${_launcher}=${${_launcher}})
  elseif(DEFINED ENV{${_launcher}})
    list(APPEND _plain_args -D${_launcher}=$ENV{${_launcher}})
  endif()
endforeach()
# The keys are copied first: the second build then keeps them instead of making its own.
set(_plain_configure ${CMAKE_COMMAND} -E copy_directory ${LUMERIS_SIGNING_DIR} ${_plain}/signing
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${PROJECT_BINARY_DIR}/pamkeys ${_plain}/pamkeys
  COMMAND ${CMAKE_COMMAND} -S ${PROJECT_SOURCE_DIR} -B ${_plain} ${_plain_args})
if(NOT _plain STREQUAL "${PROJECT_BINARY_DIR}/without-sanitizers")
  set(_plain_configure ${CMAKE_COMMAND} -E echo "The engine library and the delegate come from ${_plain}")
endif()
ExternalProject_Add(without_sanitizers
  SOURCE_DIR ${PROJECT_SOURCE_DIR} BINARY_DIR ${_plain} PREFIX ${PROJECT_BINARY_DIR}/without-sanitizers-steps
  DOWNLOAD_COMMAND "" UPDATE_COMMAND ""
  CONFIGURE_COMMAND ${_plain_configure}
  BUILD_COMMAND ${CMAKE_COMMAND} --build ${_plain} --target Delegate cef_library
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_plain_engine}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${_plain}/cef/engine/libcef.so ${_plain}/cef/engine/libcef.so.debug
            ${_plain_engine}/
  BUILD_ALWAYS ON INSTALL_COMMAND "" USES_TERMINAL_BUILD ON
  BUILD_BYPRODUCTS ${_plain}/delegate/Delegate.exe ${_plain_engine}/libcef.so)

add_library(Delegate MODULE IMPORTED GLOBAL)
set_target_properties(Delegate PROPERTIES IMPORTED_LOCATION ${_plain}/delegate/Delegate.exe)
add_dependencies(Delegate without_sanitizers)
add_library(cef_library SHARED IMPORTED GLOBAL)
set_target_properties(cef_library PROPERTIES IMPORTED_LOCATION ${_plain_engine}/libcef.so IMPORTED_NO_SONAME ON)
add_dependencies(cef_library without_sanitizers)
