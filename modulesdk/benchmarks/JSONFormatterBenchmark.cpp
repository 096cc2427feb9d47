// Parse and write of a typical window request payload through the JSON formatter, against RapidJSON's plain
// in-situ parse of the same text in the same run; prints the ratios at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "modulesdk/JSONFormatter.h"
#include "platform/testing/BenchmarkProgram.h"

namespace {

const std::wstring kPayload =
    LR"({"windowID":"6F9619FF-8B86-D011-B42D-00C04FC964FF","title":"Product Center","width":1024,)"
    LR"("height":720,"minimumWidth":640,"maximumWidth":1920,"minimumHeight":480,"maximumHeight":1080,)"
    LR"("positionX":-20,"positionY":40,"dragRegionWidth":980,"dragRegionHeight":32,"progressValue":0.35,)"
    LR"("isShown":true,"blockClose":false,"windowLocation":1,"windowStyles":{"taskBarEntry":true}})";

void FormatterParse(benchmark::State& state) {
  for (auto _ : state) {
    Orvex::JSONFormatter f;
    benchmark::DoNotOptimize(f.parse(kPayload));
  }
}
BENCHMARK(FormatterParse);

void FormatterWrite(benchmark::State& state) {
  Orvex::JSONFormatter f;
  f.parse(kPayload);
  for (auto _ : state) benchmark::DoNotOptimize(f.toString());
}
BENCHMARK(FormatterWrite);

void FormatterParseAndWrite(benchmark::State& state) {
  for (auto _ : state) {
    Orvex::JSONFormatter f;
    f.parse(kPayload);
    benchmark::DoNotOptimize(f.toString());
  }
}
BENCHMARK(FormatterParseAndWrite);

// In-situ parsing overwrites its input, so each round parses a fresh copy of the text.
void RapidJsonInsituParse(benchmark::State& state) {
  for (auto _ : state) {
    std::wstring buffer = kPayload;
    Orvex::JSONFormatter::Document document;
    document.ParseInsitu(buffer.data());
    benchmark::DoNotOptimize(document.HasParseError());
  }
}
BENCHMARK(RapidJsonInsituParse);

// Each formatter time as a multiple of the in-situ parse.
void PrintRatios(const plat::testing::TimesReporter& reporter) {
  const double base = reporter.time("RapidJsonInsituParse");
  if (base <= 0) return;
  for (const char* name : {"FormatterParse", "FormatterWrite", "FormatterParseAndWrite"})
    if (const double time = reporter.time(name); time > 0)
      std::printf("%-24s %6.2f x RapidJSON in-situ parse\n", name, time / base);
}

constexpr char kHelp[] =
    "usage: json_formatter_benchmark [benchmark options]\n"
    "Parses and writes a typical window request payload through the JSON formatter beside RapidJSON's plain\n"
    "in-situ parse of the same text, and prints each formatter time as a multiple of that parse. Reads and\n"
    "writes no file. Exit code 0, 2 on bad arguments.\n";

}  // namespace

int main(int argc, char** argv) {
  if (!plat::testing::InitializeBenchmarks(&argc, argv, kHelp)) return 2;
  plat::testing::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  PrintRatios(reporter);
  return 0;
}
