// The file logger.
#include "logging/FileLogging.h"

#include <cerrno>
#include <ctime>

#include "LoggerModuleNames.h"
#include "logging/FileSystem.h"
#include "logging/IniReader.h"
#include "platform/DebugOutput.h"
#include "platform/Etw.h"
#include "platform/Files.h"
#include "platform/FileApi.h"
#include "platform/KnownFolders.h"
#include "platform/LogFile.h"
#include "platform/ModulePath.h"
#include "platform/Text.h"
#include "platform/Win32Error.h"

namespace ETWLogging {
namespace {

constexpr const wchar_t* kSection = L"Config";
constexpr DWORD kFailedSeverity = 10000;

constexpr std::uint8_t kBom[] = {0xFF, 0xFE};

// The mutex and the clock are heap-allocated and never freed, so they stay valid during exit.
std::mutex& ClockMutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}
std::function<CLogging::LocalTime()>& Clock() {
  static auto* clock = new std::function<CLogging::LocalTime()>();
  return *clock;
}
// Lets Now skip the mutex when no test clock is set. The release store in SetClockForTesting pairs
// with the acquire load in Now.
std::atomic<bool> g_testClock{false};

CLogging::LocalTime Now() {
  if (g_testClock.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(ClockMutex());
    // If the flag is seen but the clock was cleared meanwhile, the real clock is used.
    if (Clock()) return Clock()();
  }
  // The local time of the last second this thread asked for.
  thread_local std::time_t last = -1;
  thread_local CLogging::LocalTime local{};
  const std::time_t t = std::time(nullptr);
  // The per-thread cache means localtime_r runs only when the second changes, and no state is
  // shared between threads.
  if (t != last) {
    std::tm tm{};
    localtime_r(&t, &tm);
    // tm_year counts from 1900 and tm_mon from 0, so tm_mon 2 gives month 3.
    local = {static_cast<std::uint16_t>(tm.tm_year + 1900), static_cast<std::uint16_t>(tm.tm_mon + 1),
             static_cast<std::uint16_t>(tm.tm_mday), static_cast<std::uint16_t>(tm.tm_hour),
             static_cast<std::uint16_t>(tm.tm_min), static_cast<std::uint16_t>(tm.tm_sec)};
    last = t;
  }
  return local;
}

// Decimal digits of v, at least width of them (zeros in front).
void AppendNumber(std::wstring& out, unsigned v, int width) {
  wchar_t digits[10];
  int n = 0;
  // The do-while writes "0" for zero. v 7 with width 2 gives "07", while 123 with width 2 gives
  // "123" without cutting. Ten digits hold every 32-bit unsigned value.
  do {
    digits[n++] = static_cast<wchar_t>(L'0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int i = n; i < width; ++i) out.push_back(L'0');
  while (n > 0) out.push_back(digits[--n]);
}

// UTF-16LE bytes of text appended to out (what plat::WideToUtf16LeBytes gives).
void AppendUtf16Le(std::vector<std::uint8_t>& out, std::wstring_view text) {
  const std::size_t start = out.size();
  // Four bytes per character cover a surrogate pair; the vector shrinks to the bytes written at
  // the end.
  out.resize(start + text.size() * 4);
  std::uint8_t* p = out.data() + start;
  auto put = [&p](char32_t u) {
    *p++ = static_cast<std::uint8_t>(u & 0xFF);
    *p++ = static_cast<std::uint8_t>((u >> 8) & 0xFF);
  };
  for (wchar_t w : text) {
    char32_t c = static_cast<char32_t>(w);
    // Values above 0x10FFFF and surrogate values become U+FFFD. U+1F600 is written as 0xD83D
    // 0xDE00: 0xF600 >> 10 is 0x3D, and 0xF600 & 0x3FF is 0x200.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c >= 0x10000) {
      put(0xD800 + ((c - 0x10000) >> 10));
      put(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      put(c);
    }
  }
  out.resize(static_cast<std::size_t>(p - out.data()));
}

// A name that becomes one level of a path: no separator, no "..".
bool IsSafeName(const wchar_t* name) {
  // Null means not given and passes. Any ".." substring is refused, including inside "a..b".
  if (name == nullptr) return true;
  const std::wstring_view s(name);
  return s.find_first_of(L"/\\") == std::wstring_view::npos && s.find(L"..") == std::wstring_view::npos;
}

// Cut to width characters and padded on the left to width ("%<width>s" of a copy of at most width).
std::wstring Padded(const std::wstring& text, std::size_t width) {
  // "abc" at width 5 gives "  abc"; a longer text keeps its first width characters.
  std::wstring cut = text.substr(0, width);
  if (cut.size() < width) cut.insert(0, width - cut.size(), L' ');
  return cut;
}

std::wstring PathToFile(const std::wstring& path) {
  // Only '\\' separates, so a path written with '/' is returned whole.
  const std::size_t sep = path.find_last_of(L'\\');
  return sep == std::wstring::npos ? path : path.substr(sep + 1);
}

// Keys not listed, such as Enable and Options, accept any value.
bool ValidSetting(const wchar_t* key, int value) {
  const std::wstring_view k(key);
  if (k == L"MaxSize") return value >= static_cast<int>(CLogging::kMinMaxSize) && value <= static_cast<int>(CLogging::kMaxMaxSize);
  if (k == L"MaxEntries") return value >= 2 && value <= 100;
  if (k == L"Severity") return value >= 0 && value <= 6;
  return true;
}

// Whether a later change of the file must show in what examining it gives: both its stamps lie before now by
// more than their granularity, guessed from the zeros they end in (a file system that keeps whole seconds
// leaves nine), so that a change made after now cannot carry the same stamps.
bool Settled(const plat::LogFileEntry& entry, std::int64_t now) {
  // Stamps ending in nine zeros give a granularity of one second, so both must lie more than two
  // seconds before now. The loop stops at one second, even for a stamp of 0.
  constexpr std::int64_t kSecond = 1000000000;
  std::int64_t granularity = 1;
  while (granularity < kSecond && entry.modified % (granularity * 10) == 0 && entry.changed % (granularity * 10) == 0)
    granularity *= 10;
  const std::int64_t before = now - 2 * granularity;
  return entry.regular && entry.modified < before && entry.changed < before;
}

}  // namespace

void CLogging::SetClockForTesting(std::function<LocalTime()> clock) {
  std::lock_guard<std::mutex> lock(ClockMutex());
  // An empty function turns the test clock off again.
  g_testClock.store(static_cast<bool>(clock), std::memory_order_release);
  Clock() = std::move(clock);
}

CLogging::CLogging() = default;

CLogging::~CLogging() {
  std::lock_guard<std::mutex> lock(writeMutex_);
  Reset();
}

ULONG CLogging::Release() {
  // count is the value after the decrement, and the object deletes itself when it reaches 0.
  const ULONG count = refCount_.fetch_sub(1) - 1;
  if (count == 0) delete this;
  return count;
}

// Resets every setting to its default and closes the file. initialized_ becomes false, so the
// object can be initialised again, and the cached path index is cleared so the next FilePath
// rebuilds.
void CLogging::Reset() {
  appName_.reset();
  exeName_.clear();
  moduleBaseName_.clear();
  subName_.reset();
  logFolder_.clear();
  localIniPath_.clear();
  sharedIniPath_.clear();
  localIniNative_.clear();
  processId_ = 0;
  maxSize_.store(kDefaultMaxSize);
  maxEntries_.store(kDefaultMaxEntries);
  severity_.store(kDefaultSeverity);
  options_.store(kDefaultOptions);
  enabled_.store(true);
  initialized_ = false;
  folderState_ = FolderState::NotChecked;
  current_.Close();
  iniSeen_ = IniSeen();
  pathIndex_.reset();
  path_.clear();
  nativePath_.clear();
}

std::wstring CLogging::GetLogName() {
  // App "app" and module "svc" give "app\\svc"; without an app name, the result is "svc".
  return appName_ ? *appName_ + L"\\" + moduleBaseName_ : moduleBaseName_;
}

DWORD CLogging::GetProgramDataFolder(wchar_t* buffer, DWORD count) {
  if (buffer == nullptr) return ERROR_INVALID_PARAMETER;
  std::wstring path;
  // count must leave room for the NUL: a 20-character path needs count of at least 21.
  if (FAILED(plat::GetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, path)) || path.size() + 1 > count)
    return ERROR_INVALID_PARAMETER;
  path.copy(buffer, path.size());
  buffer[path.size()] = 0;
  return 0;
}

DWORD CLogging::Initialize(const wchar_t* appName, HMODULE module, const wchar_t* subName, Fendral::CRegKey*) {
  // A second Initialize without Stop is refused.
  if (initialized_) return 20001;
  if ((appName != nullptr && appName[0] == 0) || (subName != nullptr && subName[0] == 0)) return ERROR_INVALID_PARAMETER;
  // These names become path levels, so a separator or ".." would lead outside the log root.
  if (!IsSafeName(appName) || !IsSafeName(subName)) return ERROR_INVALID_PARAMETER;
  if (appName != nullptr) appName_ = appName;
  auto exePath = plat::GetModuleFileNameW(nullptr);
  if (!exePath || exePath->empty()) {
    Reset();
    return ERROR_OUTOFMEMORY;
  }
  exeName_ = internal::FileNameOfPath(*exePath);
  moduleBaseName_ = internal::ModuleBaseName(exeName_);
  // A module whose name resolves names the log, and exeName_ is cleared, so BuildLine writes no
  // executable tag.
  if (module != nullptr) {
    const std::wstring moduleName = internal::ModuleFileName(module);
    if (!moduleName.empty()) {
      exeName_.clear();
      moduleBaseName_ = internal::ModuleBaseName(moduleName);
    }
  }
  if (subName != nullptr) subName_ = subName;

  wchar_t programData[260];
  if (DWORD rc = GetProgramDataFolder(programData, 260); rc != 0) {
    Reset();
    return rc;
  }
  const std::wstring root = std::wstring(programData) + L"\\Tavrix\\" + L"TVXLOGS" + L"\\";
  // With app "app" and module "svc", logs go to root + "app\\svc", with log.ini there and a shared
  // log.ini in root.
  logFolder_ = appName_ ? root + *appName_ + L"\\" + moduleBaseName_ : root + moduleBaseName_;
  localIniPath_ = logFolder_ + L"\\" + L"log.ini";
  sharedIniPath_ = root + L"log.ini";
  // The native form is cached for ReadStoredIndex and is empty if the conversion fails.
  localIniNative_ = plat::NativePath(localIniPath_).value_or("");
  ReadSettings();
  processId_ = plat::TraceProcessId();
  initialized_ = true;
  return 0;
}

void CLogging::ReadSettings() {
  // With neither file present, the current settings stay as they are.
  if (!plat::LogFileExists(localIniPath_) && !plat::LogFileExists(sharedIniPath_)) return;
  Fendral::CObfuscatedIniReader own, shared;
  own.Load(localIniPath_.c_str());
  shared.Load(sharedIniPath_.c_str());
  struct Setting {
    const wchar_t* key;
    int defaultValue;
    std::function<void(int)> apply;
  };
  const Setting settings[] = {
      {L"Enable", 1, [this](int v) { enabled_.store(v != 0); }},
      {L"MaxSize", static_cast<int>(kDefaultMaxSize), [this](int v) { SetMaxSize(static_cast<DWORD>(v)); }},
      {L"MaxEntries", static_cast<int>(kDefaultMaxEntries), [this](int v) { SetMaxEntries(static_cast<DWORD>(v)); }},
      {L"Severity", static_cast<int>(kDefaultSeverity), [this](int v) { severity_.store(static_cast<DWORD>(v)); }},
      {L"Options", static_cast<int>(kDefaultOptions), [this](int v) { options_.store(static_cast<DWORD>(v)); }},
  };
  // The own file is rewritten under the folder's lock, where a rotation writes "LastLogIdx" into it.
  std::optional<plat::FileLock> lock;
  // A valid value in the own file wins. An invalid one is rewritten to the default, then the
  // shared file decides. If that rewrite fails, the current setting stays. An invalid shared value
  // is rewritten and replaced by the default, and a value found in neither file takes the default.
  for (const Setting& s : settings) {
    int value = 0;
    if (own.GetInt(kSection, s.key, value)) {
      if (ValidSetting(s.key, value)) {
        s.apply(value);
        continue;
      }
      // The lock is taken only at the first rewrite and held until the function ends.
      if (!lock) lock.emplace(plat::NativePath(logFolder_ + L"\\log.lock").value_or(""), true);
      if (!own.WriteInt(kSection, s.key, s.defaultValue)) continue;  // keeps the current setting
    }
    if (shared.GetInt(kSection, s.key, value)) {
      if (ValidSetting(s.key, value)) {
        s.apply(value);
      } else if (shared.WriteInt(kSection, s.key, s.defaultValue)) {
        s.apply(s.defaultValue);
      }
      continue;
    }
    s.apply(s.defaultValue);
  }
}

DWORD CLogging::Stop() {
  // Stop before Initialize is refused.
  if (!initialized_) return 20002;
  std::lock_guard<std::mutex> lock(writeMutex_);
  Reset();
  return 0;
}

std::wstring CLogging::LogFilePath(DWORD index) const {
  std::wstring name = moduleBaseName_;
  if (subName_) name += L"_" + *subName_;
  // "%0.3lu" gives at least three digits: module "svc", subName "ui" and index 7 give
  // "svc_ui007.log".
  return logFolder_ + L"\\" + name + Format(L"%0.3lu", index).value_or(L"") + L".log";
}

const std::wstring& CLogging::FilePath(DWORD index) {
  // The path is cached per index, so repeated writes to one file skip rebuilding both forms.
  if (pathIndex_ != index) {
    path_ = LogFilePath(index);
    nativePath_ = plat::NativePath(path_).value_or("");
    pathIndex_ = index;
  }
  return path_;
}

CLogging::StoredIndex CLogging::ReadStoredIndex() {
  // The file is parsed again only when what examining it gives has changed, or when its stamps are too recent
  // to show a change; then its text is read again and compared.
  const std::int64_t now = plat::FileClockNow();
  const std::optional<plat::LogFileEntry> entry = plat::ExamineLogFile(localIniNative_);
  // A missing or unreadable file yields a default StoredIndex and forgets the cached look.
  if (!entry) {
    iniSeen_.valid = false;
    return {};
  }
  // The cached index is reused only when the last look was settled and the file still examines the
  // same.
  if (iniSeen_.valid && iniSeen_.settled && iniSeen_.entry == *entry) return iniSeen_.index;
  std::optional<std::string> text = plat::ReadRegularFile(localIniNative_);
  if (!text) {
    iniSeen_.valid = false;
    return {};
  }
  // The file is parsed only when its text changed; the same text keeps the cached index.
  if (!iniSeen_.valid || *text != iniSeen_.text) {
    Fendral::CObfuscatedIniReader ini;
    ini.LoadText(localIniPath_.c_str(), *text);
    int stored = 0;
    if (ini.GetInt(kSection, L"LastLogIdx", stored)) {
      iniSeen_.index = {static_cast<DWORD>(stored), true};
    } else {
      // A scrambled value is written in two steps; in between it does not read.
      iniSeen_.index = {0, text->find("LastLogIdx") == std::string::npos};
    }
    iniSeen_.text = std::move(*text);
  }
  iniSeen_.valid = true;
  iniSeen_.entry = *entry;
  // now was taken before examining the file, so a change made after examining cannot count as
  // settled.
  iniSeen_.settled = Settled(*entry, now);
  return iniSeen_.index;
}

// false tells the caller to choose a file under the lock. true means an append was tried and rc
// holds its result.
bool CLogging::AppendIfRoom(DWORD index, const std::vector<std::uint8_t>& bytes, DWORD& rc) {
  const std::wstring& path = FilePath(index);
  const std::optional<plat::LogFileEntry> named = plat::ExamineLogFile(nativePath_);
  // A file of fewer bytes than its byte-order mark is being created under the lock.
  if (!named || !named->regular || named->size < sizeof(kBom) || (named->size & 0xFFFFFFFFu) >= maxSize_.load())
    return false;
  // The file is reopened when the open handle is not the file now at the path, as after a
  // rotation. The identity is checked again after opening because the path may change in between.
  if (!current_.Is(*named) &&
      (current_.Open(path, plat::LogFile::Mode::OpenExisting) != 0 || !current_.Is(*named))) {
    current_.Close();
    return false;
  }
  rc = current_.Append(bytes.data(), bytes.size());
  if (rc != 0) current_.Close();
  return true;
}

// Runs under the folder lock from AppendLine. An index at or beyond the entry count, as after
// lowering MaxEntries, restarts at 0. A missing file is recreated at its index without rewriting
// the index.
DWORD CLogging::OpenLogFile() {
  current_.Close();
  const DWORD index = ReadStoredIndex().value;
  const DWORD entries = maxEntries_.load();
  auto create = [&](DWORD i, bool storeIndex) -> DWORD {
    if (DWORD rc = current_.Open(FilePath(i), plat::LogFile::Mode::CreateAlways); rc != 0) return rc;
    if (DWORD rc = current_.Append(kBom, sizeof(kBom)); rc != 0) {
      current_.Close();
      return rc;
    }
    // The index is written only after the byte-order mark, so a writer following the new index
    // outside the lock never finds a file it must reject as still being created.
    if (storeIndex) {
      Fendral::CObfuscatedIniReader ini;
      ini.Load(localIniPath_.c_str());
      ini.WriteInt(kSection, L"LastLogIdx", static_cast<int>(i));
    }
    return 0;
  };
  if (index >= entries) return create(0, true);
  const std::wstring& path = FilePath(index);
  if (!plat::LogFileExists(path)) return create(index, false);
  if (DWORD rc = current_.Open(path, plat::LogFile::Mode::OpenExisting); rc != 0) return rc;
  if ((current_.Size() & 0xFFFFFFFFu) >= maxSize_.load()) {
    current_.Close();
    // A full file rotates to the next index and wraps: with 5 entries, index 4 goes to 0.
    return create(index + 1 >= entries ? 0 : index + 1, true);
  }
  return 0;
}

std::optional<std::wstring> CLogging::BuildLine(const wchar_t* file, const wchar_t* function, int line, DWORD level,
                                                const wchar_t* text) const {
  // Levels outside 1 to 6 or a null text give no line.
  if (level < 1 || level > 6 || text == nullptr) return std::nullopt;
  const LocalTime t = Now();
  // Hour 0 shows as 12 AM, and hour 13 as 01 PM.
  const std::uint16_t hour12 = t.hour % 12 == 0 ? 12 : t.hour % 12;
  const std::wstring_view body(text);
  std::wstring out;
  out.reserve(96 + body.size());
  // "%02hu/%02hu/%hu %02hu:%02hu:%02hu %s$ -- (%s)$"
  AppendNumber(out, t.month, 2);
  out += L'/';
  AppendNumber(out, t.day, 2);
  out += L'/';
  AppendNumber(out, t.year, 1);
  out += L' ';
  AppendNumber(out, hour12, 2);
  out += L':';
  AppendNumber(out, t.minute, 2);
  out += L':';
  AppendNumber(out, t.second, 2);
  out += t.hour < 12 ? L" AM$ -- (" : L" PM$ -- (";
  out += LevelName(level);
  out += L")$";
  const DWORD options = options_.load();
  if (options & OptionExecutable) {
    out += L" ";
    // Each enabled option adds a space even when its field is empty, as with no executable name,
    // file or function.
    if (!exeName_.empty()) out += L"[" + Padded(exeName_, 15) + L"]$";
  }
  if (options & OptionProcessThread) {
    out += L" ";
    out += Format(L"[PID:%5lu TID:%5lu]$", processId_, plat::TraceThreadId()).value_or(L"");
  }
  if (options & OptionSourceFile) {
    out += L" ";
    const std::wstring name = file ? PathToFile(file) : L"";
    if (!name.empty()) out += Format(L"[%s:%5d]$", Padded(name, 20), line).value_or(L"");
  }
  if (options & OptionFunction) {
    out += L" ";
    if (function != nullptr && function[0] != 0) out += L"[" + Padded(function, 40) + L"()]$";
  }
  out += L" ";
  out += body;
  // out is never empty here. Text already ending in '\n' gets no "\r\n" added.
  if (out.back() != L'\n') out += L"\r\n";
  return out;
}

DWORD CLogging::Write(const wchar_t* file, const wchar_t* function, int line, DWORD level, const wchar_t* text) {
  std::lock_guard<std::mutex> guard(writeMutex_);
  // The folder is created on the first write. A failure lasts until Reset: logging is disabled and
  // severity is raised, so Log drops every level below it.
  if (folderState_ == FolderState::Failed) return ERROR_INVALID_PARAMETER;
  if (folderState_ == FolderState::NotChecked) {
    if (logFolder_.empty() || !Fendral::FileSystem::CreateDirectoryPath(logFolder_.c_str())) {
      enabled_.store(false);
      severity_.store(kFailedSeverity);
      folderState_ = FolderState::Failed;
      return ERROR_INVALID_PARAMETER;
    }
    folderState_ = FolderState::Ready;
  }
  if (text == nullptr || text[0] == 0) return ERROR_INVALID_PARAMETER;
  std::optional<std::wstring> lineText = BuildLine(file, function, line, level, text);
  if (!lineText) return ERROR_INVALID_PARAMETER;

  std::vector<std::uint8_t> bytes;
  AppendUtf16Le(bytes, *lineText);
  const DWORD rc = AppendLine(bytes);
  // Debug output follows only a successful append.
  if (rc == 0 && (options_.load() & OptionDebugOutput) && !lineText->empty()) plat::OutputDebugStringW(*lineText);
  return rc;
}

DWORD CLogging::AppendLine(const std::vector<std::uint8_t>& bytes) {
  // A subName_ that is present but empty is refused.
  if (logFolder_.empty() || moduleBaseName_.empty() || (subName_ && subName_->empty())) return ERROR_INVALID_PARAMETER;
  // The file "LastLogIdx" names takes the line when it is there and has room.
  const StoredIndex stored = ReadStoredIndex();
  DWORD rc = 0;
  // The fast path without the lock applies only when the index is certain, within MaxEntries, and
  // names a file with room.
  if (stored.certain && stored.value < maxEntries_.load() && AppendIfRoom(stored.value, bytes, rc)) return rc;
  // Otherwise the file is chosen again under the folder's lock, so that writers in other threads and processes
  // neither create nor rotate a file twice, nor see a rotation half done.
  const auto lockPath = plat::NativePath(logFolder_ + L"\\log.lock");
  if (!lockPath) return ERROR_BAD_PATHNAME;
  plat::FileLock lock(*lockPath, true);
  if (!lock.held()) return plat::Win32ErrorFromErrno(errno);
  rc = OpenLogFile();
  if (rc != 0) return rc;
  rc = current_.Append(bytes.data(), bytes.size());
  if (rc != 0) current_.Close();
  return rc;
}

void CLogging::Log(DWORD level, const wchar_t* file, const wchar_t* function, int line, const wchar_t* format,
                   FormatArgs args) {
  // Levels below severity_ are dropped: severity 3 drops levels 1 and 2. Text is cut to
  // kLogMaxLength - 1 characters.
  if (!enabled_.load() || level < severity_.load()) return;
  std::optional<std::wstring> text = FormatWide(format, args);
  if (!text) return;
  if (text->size() > kLogMaxLength - 1) text->resize(kLogMaxLength - 1);
  Write(file, function, line, level, text->c_str());
}

}  // namespace ETWLogging
