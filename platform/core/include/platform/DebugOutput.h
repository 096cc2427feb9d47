// Stand-ins for the debugger output (OutputDebugStringW: standard error, UTF-8, with a sink tests can set) and
// for the debugger test (IsDebuggerPresent: a tracer is attached to the process).
#pragma once
#include <functional>
#include <string_view>

namespace plat {
void OutputDebugStringW(std::wstring_view text);
// Replaces where debugger output goes (null restores standard error). Returns nothing; not thread-safe
// against concurrent output, meant for tests.
void SetDebugOutputSink(std::function<void(std::wstring_view)> sink);
// True while a debugger (any tracer) is attached to the process.
bool IsDebuggerPresent();
}  // namespace plat
