// Benchmark programs: the benchmark library's command line, with the program's own help before the library's
// options (call from main only), and a reporter that keeps each benchmark's time for the ratios a program
// prints at its end.
#pragma once
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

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

// The console report, keeping each benchmark's real time per iteration (in its time unit) by function name.
class TimesReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && r.iterations > 0)
        times_[r.run_name.function_name] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  // The benchmark's time; 0 when it did not run.
  double time(const std::string& name) const {
    const auto it = times_.find(name);
    return it == times_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace plat::testing
