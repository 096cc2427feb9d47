// The file logger's cost per line against the floor of one append of the same bytes to an open file. Prints
// both per-line times and their ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "logging/FileLogging.h"
#include "platform/Text.h"
#include "platform/testing/BenchmarkProgram.h"

namespace {

// Printed by InitializeBenchmarks, which makes main exit with 2 on bad arguments; the text also
// states the exit codes the rest of main keeps.
constexpr char kHelp[] =
    "usage: file_logger_benchmark [benchmark options]\n"
    "Writes log lines of the length a window request writes through the file logger (with the default options,\n"
    "rotating through its files), and appends the same bytes to an open file with one write each; prints the\n"
    "cost of a line each way and their ratio. Works under a machine root in a private folder under the\n"
    "temporary folder ($TMPDIR, else /tmp), removed at the end. Exit code 0, 1 when the folder cannot be made,\n"
    "2 on bad arguments.\n";

const wchar_t* const kText = L"Set window size: width 900, height 600 for window 7A1C9E0B-51D2-4F7E-9A3B-2C4D5E6F7081";

// Made once, on the first call (a function-local static), so every caller shares one folder. It
// exits with 1 when the folder cannot be made, and points LUMERIS_ROOT at it, which the help text
// calls the machine root.
std::string& Folder() {
  static std::string folder = [] {
    std::string f = (std::filesystem::temp_directory_path() / "file_logger_benchmark-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in the string's own buffer and creates a folder only
    // its owner can use.
    if (::mkdtemp(f.data()) == nullptr) {
      std::fprintf(stderr, "cannot create a folder like %s: %s\n", f.c_str(), std::strerror(errno));
      std::exit(1);
    }
    ::setenv("LUMERIS_ROOT", f.c_str(), 1);
    return f;
  }();
  return folder;
}

void BM_LoggerLine(benchmark::State& state) {
  Folder();
  ETWLogging::CLogging logger;
  // The logger is set up before the timed loop, so only Write is measured.
  if (logger.Initialize(L"Bench", nullptr, nullptr, nullptr) != 0) state.SkipWithError("initialize failed");
  for (auto _ : state) {
    if (logger.Write(L"LumerisImpl.cpp", L"setWindowSize", 42, 4, kText) != 0) state.SkipWithError("write failed");
  }
}

void BM_AppendLine(benchmark::State& state) {
  const std::string path = Folder() + "/append.log";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ETWLogging::CLogging format;
  // BuildLine gives the text the logger would write, so both benchmarks move the same bytes; no
  // line becomes an empty text.
  const auto line = format.BuildLine(L"LumerisImpl.cpp", L"setWindowSize", 42, 4, kText);
  // The line is written as UTF-16LE bytes.
  const std::vector<std::uint8_t> bytes = plat::WideToUtf16LeBytes(line.value_or(L""));
  std::size_t lines = 0;
  for (auto _ : state) {
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
      state.SkipWithError("write failed");
    // Kept below a log file's size, as the logger's files are.
    if (++lines % 2048 == 0 && ::ftruncate(fd, 0) != 0) state.SkipWithError("truncate failed");
  }
  ::close(fd);
}

// Wall-clock time is reported, since the cost is mostly file I/O, with at least two seconds per
// benchmark.
BENCHMARK(BM_AppendLine)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_LoggerLine)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (!plat::testing::InitializeBenchmarks(&argc, argv, kHelp)) return 2;
  // Makes the folder and sets the variable before any benchmark runs.
  Folder();
  plat::testing::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The ratio is printed only when both times were reported; for example, 1.50 and 6.00 us give
  // 4.00.
  const double append = reporter.time("BM_AppendLine"), logger = reporter.time("BM_LoggerLine");
  if (append > 0 && logger > 0)
    std::printf("one append: %.2f us a line, file logger: %.2f us a line, ratio %.2f\n", append, logger,
                logger / append);
  // A failure to remove the folder is ignored, so the exit code stays 0.
  std::error_code ignored;
  std::filesystem::remove_all(Folder(), ignored);
  return 0;
}
