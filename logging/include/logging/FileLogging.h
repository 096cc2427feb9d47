// The file logger: one folder per application and module under ProgramData\Tavrix\TVXLOGS, settings from two
// log.ini files (scrambled values only), one UTF-16LE line per entry, rotation through numbered files by size.
// Entries may come from several threads and processes at once. A logger keeps its current file open and
// appends each line in one write; choosing a file and rotating happen under the folder's lock file (which only
// its owner can open), when the file is new, full, being created, or was deleted. Every file is opened for
// append without following a symbolic link. Lines logged inside a LogBatch are held and appended together.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "logging/Logging.h"

namespace plat {
class LogFile;
}

namespace ETWLogging {

class CLogging : public CLoggingIf {
 public:
  static constexpr DWORD kDefaultMaxSize = 0x40000;
  static constexpr DWORD kMinMaxSize = 0x40000;
  static constexpr DWORD kMaxMaxSize = 0xA00000;
  static constexpr DWORD kDefaultMaxEntries = 3;
  static constexpr DWORD kDefaultSeverity = 3;
  static constexpr DWORD kDefaultOptions = 0x10;

  enum Options : DWORD {
    OptionDebugOutput = 0x01,
    OptionProcessThread = 0x04,
    OptionSourceFile = 0x08,
    OptionExecutable = 0x10,
    OptionFunction = 0x20,
  };

  CLogging();
  CLogging(const CLogging&) = delete;
  CLogging& operator=(const CLogging&) = delete;
  ~CLogging() override;

  // 87 also for an application name or sub-name that holds a path separator or "..".
  DWORD Initialize(const wchar_t* appName, HMODULE module, const wchar_t* subName,
                   Fendral::CRegKey* registryOverride) override;
  DWORD Start() override { return 0; }
  std::wstring GetLogName() override;
  std::wstring GetAppName() override { return appName_.value_or(L""); }
  DWORD Stop() override;
  void SetEnabled(bool enabled) override { enabled_.store(enabled); }
  bool IsEnabled() override { return enabled_.load(); }
  void Log(DWORD level, const wchar_t* file, const wchar_t* function, int line, const wchar_t* format,
           FormatArgs args) override;
  DWORD Write(const wchar_t* file, const wchar_t* function, int line, DWORD level, const wchar_t* text) override;
  // A disabled logger passes no level ("Enable" = 0 in log.ini silences the logging call too).
  bool IsLevelEnabled(DWORD level) override { return enabled_.load() && level >= severity_.load(); }
  void SetMaxEntries(DWORD count) override { maxEntries_.store(count < 2 ? 2 : (count > 100 ? 100 : count)); }
  DWORD GetMaxEntries() override { return maxEntries_.load(); }
  void SetMaxSize(DWORD bytes) override {
    maxSize_.store(bytes < kMinMaxSize ? kMinMaxSize : (bytes > kMaxMaxSize ? kMaxMaxSize : bytes));
  }
  DWORD GetMaxSize() override { return maxSize_.load(); }
  void SetSeverity(DWORD level) override { severity_.store(level < 1 ? 1 : (level > 6 ? 6 : level)); }
  DWORD GetSeverity() override { return severity_.load(); }
  ULONG AddRef() override { return refCount_.fetch_add(1) + 1; }
  ULONG Release() override;

  // The ProgramData folder into buffer (count characters). 0, or 87 for a null buffer, a failed query or a
  // buffer too small.
  virtual DWORD GetProgramDataFolder(wchar_t* buffer, DWORD count);

  DWORD GetOptions() const { return options_.load(); }
  const std::wstring& logFolder() const { return logFolder_; }
  // The path of the log file with this index.
  std::wstring LogFilePath(DWORD index) const;

  // Local time as the line shows it.
  struct LocalTime {
    std::uint16_t year, month, day, hour, minute, second;
  };
  // Tests only: a fixed clock (null restores the system's).
  static void SetClockForTesting(std::function<LocalTime()> clock);
  // One line as it is written, without file access.
  std::optional<std::wstring> BuildLine(const wchar_t* file, const wchar_t* function, int line, DWORD level,
                                        const wchar_t* text) const;
  // Writes the lines the calling thread's LogBatch holds for this logger.
  void FlushBatch();

 private:
  enum class FolderState { NotChecked, Ready, Failed };
  void Reset();
  void ReadSettings();
  DWORD OpenLogFile(plat::LogFile& file);
  DWORD AppendToCurrent(const std::vector<std::uint8_t>& bytes);
  // The calling thread's held lines, created empty when asked; null when it has none and create is false.
  std::vector<std::uint8_t>* HeldLines(bool create);
  DWORD WriteHeldLines(std::vector<std::uint8_t>& bytes);
  void WriteAllHeldLines();

  // The lines of threads inside a LogBatch, not yet written.
  struct Held {
    std::thread::id thread;
    std::vector<std::uint8_t> bytes;
  };

  std::optional<std::wstring> appName_;
  std::wstring exeName_;
  std::wstring moduleBaseName_;
  std::optional<std::wstring> subName_;
  std::wstring logFolder_;
  std::wstring localIniPath_;
  std::wstring sharedIniPath_;
  DWORD processId_ = 0;
  std::atomic<DWORD> maxSize_{kDefaultMaxSize};
  std::atomic<DWORD> maxEntries_{kDefaultMaxEntries};
  std::atomic<DWORD> severity_{kDefaultSeverity};
  std::atomic<DWORD> options_{kDefaultOptions};
  std::atomic<bool> enabled_{true};
  bool initialized_ = false;
  FolderState folderState_ = FolderState::NotChecked;  // guarded by writeMutex_
  std::unique_ptr<plat::LogFile> current_;             // guarded by writeMutex_
  std::vector<Held> held_;                             // guarded by writeMutex_
  std::atomic<ULONG> refCount_{0};
  std::mutex writeMutex_;
};

}  // namespace ETWLogging
