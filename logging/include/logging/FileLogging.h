// The file logger: one folder per application and module under ProgramData\Tavrix\TVXLOGS, settings from two
// log.ini files (scrambled values only), one UTF-16LE line per entry, rotation through numbered files by size.
// Every entry reads "LastLogIdx" from the logger's own log.ini and appends its line, in one write, to the file
// that index names; the line is in the file when the call returns. Entries may come from several threads and
// processes at once: creating a file and rotating happen under the folder's lock file (which only its owner
// can open); a line for a file that is there and has room takes no lock. Files are opened for append without
// following a symbolic link. What is kept between entries changes nothing a reader of the files can see:
// log.ini is parsed again when its identity, size or time stamps changed, and a file stays open only while its
// name still names it.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "logging/Logging.h"
#include "platform/LogFile.h"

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

 private:
  enum class FolderState { NotChecked, Ready, Failed };
  void Reset();
  void ReadSettings();
  // "LastLogIdx" as the logger's own log.ini holds it now (0 when missing); not certain when the key is
  // there but cannot be read, as while another writer rewrites it.
  struct StoredIndex {
    DWORD value = 0;
    bool certain = true;
  };
  StoredIndex ReadStoredIndex();
  // Appends the line to the file of that index when it is there, past its byte-order mark and not full; false
  // when it is not (nothing written then).
  bool AppendIfRoom(DWORD index, const std::vector<std::uint8_t>& bytes, DWORD& rc);
  // Chooses the file as every entry does, creating or rotating it, into current_; under the folder's lock.
  DWORD OpenLogFile();
  DWORD AppendLine(const std::vector<std::uint8_t>& bytes);
  const std::wstring& FilePath(DWORD index);

  // The own log.ini as last read.
  struct IniSeen {
    bool valid = false;
    bool settled = false;  // stamped long enough before it was examined that a change must show in the stamps
    plat::LogFileEntry entry;
    std::string text;
    StoredIndex index;
  };

  std::optional<std::wstring> appName_;
  std::wstring exeName_;
  std::wstring moduleBaseName_;
  std::optional<std::wstring> subName_;
  std::wstring logFolder_;
  std::wstring localIniPath_;
  std::wstring sharedIniPath_;
  std::string localIniNative_;
  DWORD processId_ = 0;
  std::atomic<DWORD> maxSize_{kDefaultMaxSize};
  std::atomic<DWORD> maxEntries_{kDefaultMaxEntries};
  std::atomic<DWORD> severity_{kDefaultSeverity};
  std::atomic<DWORD> options_{kDefaultOptions};
  std::atomic<bool> enabled_{true};
  bool initialized_ = false;
  FolderState folderState_ = FolderState::NotChecked;  // guarded by writeMutex_
  plat::LogFile current_;                              // guarded by writeMutex_
  IniSeen iniSeen_;                                    // guarded by writeMutex_
  std::optional<DWORD> pathIndex_;                     // the index of path_, guarded by writeMutex_
  std::wstring path_;                                  // guarded by writeMutex_
  std::string nativePath_;                             // path_ as the file system takes it, guarded by writeMutex_
  std::atomic<ULONG> refCount_{0};
  std::mutex writeMutex_;
};

}  // namespace ETWLogging
