// Test support: a logger that records every entry, and a scope that installs it as the process logger.
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "logging/Logging.h"

namespace ETWLogging::testing {

// Stores null strings as empty.
struct LogEntry {
  DWORD level;
  std::wstring file;
  std::wstring function;
  int line;
  std::wstring text;
};

class RecordingLogger : public CLoggingIf {
 public:
  // Start returns startResult, so a test can make every holder call fail with that code.
  DWORD Initialize(const wchar_t*, HMODULE, const wchar_t*, Fendral::CRegKey*) override { return 0; }
  DWORD Start() override { return startResult; }
  std::wstring GetLogName() override { return L"recording"; }
  std::wstring GetAppName() override { return L"recording"; }
  DWORD Stop() override { return 0; }
  void SetEnabled(bool e) override { enabled = e; }
  bool IsEnabled() override { return enabled; }
  void Log(DWORD level, const wchar_t* file, const wchar_t* function, int line, const wchar_t* format,
           FormatArgs args) override {
    // Only this path filters by enabled and severity. Write records whatever it is given, and the
    // holder reaches the logger through Write.
    if (!enabled || !IsLevelEnabled(level)) return;
    if (auto text = FormatWide(format, args)) Write(file, function, line, level, text->c_str());
  }
  DWORD Write(const wchar_t* file, const wchar_t* function, int line, DWORD level, const wchar_t* text) override {
    std::lock_guard<std::mutex> lock(mutex);
    entries.push_back({level, file ? file : L"", function ? function : L"", line, text ? text : L""});
    return 0;
  }
  // Severity is a minimum: with severity 3, levels 3 to 6 pass.
  bool IsLevelEnabled(DWORD level) override { return level >= severity; }
  void SetMaxEntries(DWORD) override {}
  DWORD GetMaxEntries() override { return 0; }
  void SetMaxSize(DWORD) override {}
  DWORD GetMaxSize() override { return 0; }
  // Clamps the level to 1 through 6.
  void SetSeverity(DWORD level) override { severity = level < 1 ? 1 : (level > 6 ? 6 : level); }
  DWORD GetSeverity() override { return severity; }
  // Does no reference counting, because the holder deletes the logger itself.
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }

  // Returns a copy taken under the lock, so the caller can inspect it while other threads keep
  // logging.
  std::vector<LogEntry> Entries() {
    std::lock_guard<std::mutex> lock(mutex);
    return entries;
  }
  // True when an entry of this level holds the text (a substring).
  bool Has(DWORD level, const std::wstring& part) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& e : entries)
      if (e.level == level && e.text.find(part) != std::wstring::npos) return true;
    return false;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex);
    entries.clear();
  }

  std::mutex mutex;
  std::vector<LogEntry> entries;
  DWORD severity = 1;
  DWORD startResult = 0;
  bool enabled = true;
};

// Installs a fresh RecordingLogger as the process logger for the scope's lifetime (single-threaded set-up).
class ScopedRecordingLogger {
 public:
  // Order matters here. The test builder is installed before the old holder is dropped, and
  // severity_ is set before GetLogger, whose Build reads it and stores the new logger in logger_.
  explicit ScopedRecordingLogger(DWORD severity = 1) : builder_(this) {
    internal::SetLogBuilderForTesting(&builder_);
    internal::ResetLoggerForTesting();
    severity_ = severity;
    GetLogger();
  }
  // Deleting the holder also deletes the recording logger, so logger() must not be used after the
  // scope ends. Clearing the test builder sends later GetLogger calls back to the default builder.
  ~ScopedRecordingLogger() {
    internal::ResetLoggerForTesting();
    internal::SetLogBuilderForTesting(nullptr);
  }
  // Copying is barred because builder_ points back at this object.
  ScopedRecordingLogger(const ScopedRecordingLogger&) = delete;
  ScopedRecordingLogger& operator=(const ScopedRecordingLogger&) = delete;

  RecordingLogger& logger() { return *logger_; }
  RecordingLogger* operator->() { return logger_; }

 private:
  class Builder : public CLogBuilderIf {
   public:
    explicit Builder(ScopedRecordingLogger* owner) : owner_(owner) {}
    // Initialize calls this Build when BuildEx is not available, and the holder then owns the
    // logger returned here.
    bool Build(const wchar_t*, HMODULE, const wchar_t*, DWORD, CLoggingIf** out, Fendral::CRegKey*) override {
      auto* logger = new RecordingLogger();  // owned by the holder
      logger->severity = owner_->severity_;
      owner_->logger_ = logger;
      *out = logger;
      return true;
    }

   private:
    ScopedRecordingLogger* owner_;
  };
  Builder builder_;
  RecordingLogger* logger_ = nullptr;
  DWORD severity_ = 1;
};

}  // namespace ETWLogging::testing
