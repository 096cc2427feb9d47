# Helpers for unit tests, display tests, benchmarks and fuzzers.
find_package(GTest REQUIRED)
find_package(Threads REQUIRED)
include(GoogleTest)
enable_testing()
if(LUMERIS_FUZZ)
  add_custom_target(fuzzers)  # the fuzz build preset (and scripts/test.sh) builds only this target
endif()

# lumeris_add_gtest(NAME SOURCES a.cpp ... LIBS x y [LABELS unit|display|e2e] [TIMEOUT s] [WINDOW_MANAGER])
# One executable; each test case becomes one CTest test. A test that sets no machine root of its own gets one
# inside the build tree, never the machine's. WINDOW_MANAGER registers each case once more, named "wm:<case>"
# with the label "display-wm", to run with openbox managing its Xvfb (LUMERIS_TEST_WM=1).
# Every test program sees the common test support headers (platform_testing).
function(lumeris_add_gtest name)
  cmake_parse_arguments(T "WINDOW_MANAGER" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(LUMERIS_FUZZ)
    return()
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} platform_testing GTest::gtest GTest::gmock GTest::gtest_main
                        Threads::Threads)
  # Listing the cases of a sanitizer build on a loaded machine can take longer than the default 5 s.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} ENVIRONMENT "LUMERIS_ROOT=${PROJECT_BINARY_DIR}/test-root"
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  if(T_WINDOW_MANAGER)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_PREFIX "wm:"
      PROPERTIES LABELS "display-wm" TIMEOUT ${T_TIMEOUT} ENVIRONMENT "LUMERIS_ROOT=${PROJECT_BINARY_DIR}/test-root"
                 ENVIRONMENT_MODIFICATION "LUMERIS_TEST_WM=set:1"
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
endfunction()

# lumeris_add_benchmark(NAME SOURCES ... LIBS ...): built always, run by hand (never asserted in tests).
function(lumeris_add_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  if(LUMERIS_FUZZ)
    return()
  endif()
  find_package(benchmark REQUIRED)
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark platform_testing Threads::Threads)
endfunction()

# lumeris_add_fuzzer(NAME SOURCES ... LIBS ... [SECONDS n] [CORPUS dir]): only in the fuzz build;
# registered as a CTest test labelled "fuzz" that runs for a bounded time.
function(lumeris_add_fuzzer name)
  cmake_parse_arguments(F "" "SECONDS;CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT LUMERIS_FUZZ)
    return()
  endif()
  if(NOT F_SECONDS)
    set(F_SECONDS 60)
  endif()
  if(LUMERIS_FUZZ_SECONDS GREATER F_SECONDS)
    set(F_SECONDS ${LUMERIS_FUZZ_SECONDS})
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  add_dependencies(fuzzers ${name})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(_corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
  set(_args -max_total_time=${F_SECONDS} -rss_limit_mb=4096 ${_corpus})
  if(F_CORPUS)
    list(APPEND _args ${F_CORPUS})
  endif()
  add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
           sh -c "mkdir -p '${_corpus}' && exec \"$0\" \"$@\"" $<TARGET_FILE:${name}> ${_args})
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT ${F_SECONDS}0)
endfunction()
