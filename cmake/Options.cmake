# Warnings, sanitizers and the fuzzing switch for the whole tree.
option(LUMERIS_WERROR "Treat warnings as errors" OFF)
set(LUMERIS_SANITIZE "" CACHE STRING "Sanitizers: empty, 'address;undefined' or 'thread'")
option(LUMERIS_FUZZ "Build the libFuzzer targets (clang only)" OFF)
set(LUMERIS_FUZZ_SECONDS 0 CACHE STRING "Least time each fuzz test runs, in seconds (0: the target's own time)")

add_compile_options(
  $<$<COMPILE_LANGUAGE:CXX>:-Wall> $<$<COMPILE_LANGUAGE:CXX>:-Wextra>
  $<$<COMPILE_LANGUAGE:CXX>:-Wpedantic>
  $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>>:-Wshadow=local>
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor> $<$<COMPILE_LANGUAGE:CXX>:-Wformat=2>)
# Clang checks the thread-safety annotations (platform/ThreadAnnotations.h); other compilers ignore them.
add_compile_options($<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:Clang>>:-Wthread-safety>)
if(LUMERIS_WERROR)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Werror>)
endif()

# The flags are kept in variables for programs that tests compile themselves (they must match the libraries
# they link).
set(LUMERIS_SANITIZE_COMPILE_FLAGS "")
set(LUMERIS_SANITIZE_LINK_FLAGS "")
if(LUMERIS_SANITIZE)
  list(JOIN LUMERIS_SANITIZE "," _san)
  set(LUMERIS_SANITIZE_COMPILE_FLAGS -fsanitize=${_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  set(LUMERIS_SANITIZE_LINK_FLAGS -fsanitize=${_san})
  add_compile_options(${LUMERIS_SANITIZE_COMPILE_FLAGS})
  add_link_options(${LUMERIS_SANITIZE_LINK_FLAGS})
endif()

if(LUMERIS_FUZZ AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "LUMERIS_FUZZ needs clang (use the fuzz preset)")
endif()
if(LUMERIS_FUZZ)
  # Undefined behaviour stops the run like any other finding.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()
