// Test support: a trace controller that runs one session writing to a trace file of its own, enables and
// disables providers in it (their callbacks run on threads of their own, as from the system) and reads back
// what was traced. Needs a machine root of the test's own (the session store lives there).
#pragma once
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/Etw.h"
#include "platform/MachineRoot.h"

namespace plat::testing {

class FakeTraceController {
 public:
  explicit FakeTraceController(std::wstring name = L"") {
    static std::atomic<int> counter{0};
    const int n = counter++;
    name_ = name.empty() ? L"test-session-" + std::to_wstring(n) : std::move(name);
    const std::string file = MachineRoot() + "/etw/traces/" + std::to_string(::getpid()) + "-" + std::to_string(n) + ".etl";
    file_ = std::wstring(file.begin(), file.end());
    GUID guid{};
    CoCreateGuid(&guid);
    result_ = StartTraceW(&handle_, name_.c_str(), guid, file_);
  }
  ~FakeTraceController() {
    if (result_ == 0) StopTraceW(name_.c_str());
  }
  FakeTraceController(const FakeTraceController&) = delete;
  FakeTraceController& operator=(const FakeTraceController&) = delete;

  ULONG startResult() const { return result_; }
  TRACEHANDLE handle() const { return handle_; }
  const std::wstring& name() const { return name_; }
  const std::wstring& traceFile() const { return file_; }

  ULONG Enable(const GUID& provider, ULONG level, ULONG flags = 0) { return EnableTrace(1, flags, level, &provider, handle_); }
  ULONG Disable(const GUID& provider) { return EnableTrace(0, 0, 0, &provider, handle_); }
  ULONG Stop() {
    const ULONG rc = StopTraceW(name_.c_str());
    if (rc == 0) result_ = 1;  // nothing left to stop
    return rc;
  }
  std::vector<TraceRecord> Records() const {
    auto records = ReadTraceFile(file_);
    return records ? *records : std::vector<TraceRecord>{};
  }

 private:
  std::wstring name_;
  std::wstring file_;
  TRACEHANDLE handle_ = 0;
  ULONG result_ = 0;
};

}  // namespace plat::testing
