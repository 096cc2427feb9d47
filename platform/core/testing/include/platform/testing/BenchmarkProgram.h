// Benchmark programs: the benchmark library's command line, with the program's own help before the library's
// options. Call from main only.
#pragma once
#include <benchmark/benchmark.h>

#include <cstdio>

namespace plat::testing {

// Takes the benchmark library's options out of the command line. "--help" prints help, then the library's
// options, and ends the program with 0. False, after a message naming it, when an argument is none of the
// library's: the program then ends with 2.
inline bool InitializeBenchmarks(int* argc, char** argv, const char* help) {
  static const char* text = nullptr;
  text = help;
  benchmark::Initialize(argc, argv, [] {
    std::fputs(text, stdout);
    std::fputs("\nOptions of the benchmark library:\n", stdout);
    benchmark::PrintDefaultHelp();
  });
  return !benchmark::ReportUnrecognizedArguments(*argc, argv);
}

}  // namespace plat::testing
