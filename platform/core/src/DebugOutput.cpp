// Debugger output goes to standard error unless a test has set a sink.
#include "platform/DebugOutput.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <mutex>

#include "platform/Text.h"

namespace plat {
namespace {
std::mutex& SinkMutex() {
  static std::mutex m;
  return m;
}
std::function<void(std::wstring_view)>& Sink() {
  static std::function<void(std::wstring_view)> s;
  return s;
}
}  // namespace

// The mutex is held while the sink runs, so a sink must not call OutputDebugStringW or
// SetDebugOutputSink on the same thread; std::mutex is not recursive.
void OutputDebugStringW(std::wstring_view text) {
  std::lock_guard<std::mutex> lock(SinkMutex());
  if (Sink()) {
    Sink()(text);
    return;
  }
  const std::string utf8 = WideToUtf8Lossy(text);
  std::fwrite(utf8.data(), 1, utf8.size(), stderr);
}

// Passing an empty function makes Sink() test false again, which sends output back to standard
// error.
void SetDebugOutputSink(std::function<void(std::wstring_view)> sink) {
  std::lock_guard<std::mutex> lock(SinkMutex());
  Sink() = std::move(sink);
}

bool IsDebuggerPresent() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // Skips the 10 characters of "TracerPid:"; a nonzero tracer pid means the process is being
    // traced.
    if (line.rfind("TracerPid:", 0) == 0) return std::strtoul(line.c_str() + 10, nullptr, 10) != 0;
  }
  return false;
}
}  // namespace plat
