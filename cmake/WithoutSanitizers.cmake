# What runs inside WebKit's web process as well (the engine library libcef.so and the delegate module
# Delegate.exe) cannot carry a sanitizer: that process loads no sanitizer run-time. A sanitizer build therefore
# takes both from a second build of the same tree without sanitizers, configured with this build's signing and
# package keys, in <build>/without-sanitizers. The targets `cef_library` and `Delegate` stand for those files;
# libcef.so is copied into this build's engine folder, beside the web process extension (which is built without
# sanitizers in every build). Everything else, the host and the container included, keeps the sanitizer.
if(NOT LUMERIS_SANITIZE)
  return()
endif()
include(ExternalProject)
set(_plain ${PROJECT_BINARY_DIR}/without-sanitizers)
set(_plain_engine ${PROJECT_BINARY_DIR}/cef/engine)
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
ExternalProject_Add(without_sanitizers
  SOURCE_DIR ${PROJECT_SOURCE_DIR} BINARY_DIR ${_plain} PREFIX ${_plain}-steps
  DOWNLOAD_COMMAND "" UPDATE_COMMAND ""
  CONFIGURE_COMMAND ${CMAKE_COMMAND} -E copy_directory ${LUMERIS_SIGNING_DIR} ${_plain}/signing
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${PROJECT_BINARY_DIR}/pamkeys ${_plain}/pamkeys
    COMMAND ${CMAKE_COMMAND} -S ${PROJECT_SOURCE_DIR} -B ${_plain} ${_plain_args}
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
