// Trace sessions kept as files under the machine root, provider registrations of this process, and trace files
// written with one append per event under a file lock.
#include "platform/Etw.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/FileApi.h"
#include "platform/Files.h"
#include "platform/LastError.h"
#include "platform/MachineRoot.h"
#include "platform/Text.h"
#include "platform/Win32Error.h"

namespace plat {
namespace {

// StartTraceW writes these values and ReadTraceFile checks them. The file header is an 8-byte
// magic, a u32 version, a u32 header size and the 16-byte session GUID, 32 bytes in all.
constexpr std::uint32_t kTraceFileVersion = 1;
constexpr std::uint32_t kTraceFileHeaderSize = 32;
// This is a 16 MiB cap on one record. TraceEvent checks it as each MOF field is added.
constexpr std::size_t kMaxRecordSize = 16u << 20;

std::string SessionFolder() { return MachineRoot() + "/etw/sessions"; }
// For example, logger id 3 gives "<root>/etw/sessions/session-3.txt".
std::string SessionFile(std::uint16_t id) { return SessionFolder() + "/session-" + std::to_string(id) + ".txt"; }

// Held by controllers while they change sessions; a lock file only its owner can open. Readers take no lock:
// each session file is replaced whole.
FileLock LockStore() {
  std::error_code ec;
  // Creating the sessions folder also creates its parent, which holds the lock file. A failure
  // here is ignored.
  std::filesystem::create_directories(SessionFolder(), ec);
  return FileLock(MachineRoot() + "/etw/sessions.lock", true);
}

TRACEHANDLE MakeHandle(std::uint16_t id, std::uint8_t level, ULONG flags) {
  // For example, id 2, level 4 and flags 0x10 pack to 0x0000001000040002.
  return static_cast<TRACEHANDLE>(id) | (static_cast<TRACEHANDLE>(level) << 16) | (static_cast<TRACEHANDLE>(flags) << 32);
}
std::uint16_t LoggerIdOf(TRACEHANDLE h) { return static_cast<std::uint16_t>(h & 0xFFFF); }
// Zero, all-ones and any handle with logger id 0 are refused, since StartTraceW hands out ids from
// 1.
bool IsValidHandle(TRACEHANDLE h) { return h != 0 && h != INVALID_TRACEHANDLE && LoggerIdOf(h) != 0; }

std::string Utf8(const std::wstring& s) { return WideToUtf8Lossy(s); }

// The text is parsed as key=value lines. Lines without '=', unknown keys and malformed provider
// lines ("guid level flags") are skipped, and a later line with the same key overrides an earlier
// one. The result is nullopt when no id or no name was read.
std::optional<TraceSessionInfo> ParseSession(const std::string& text) {
  TraceSessionInfo info;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "name") {
      info.name = Utf8ToWideLossy(value);
    } else if (key == "guid") {
      if (auto g = GuidFromString(Utf8ToWideLossy(value))) info.guid = *g;
    } else if (key == "file") {
      info.logFile = Utf8ToWideLossy(value);
    } else if (key == "id") {
      // A value that is not a number gives 0, and the check at the end then refuses the session.
      info.loggerId = static_cast<std::uint16_t>(std::strtoul(value.c_str(), nullptr, 10));
    } else if (key == "provider") {
      std::istringstream p(value);
      std::string guid;
      unsigned level = 0;
      unsigned long flags = 0;
      if (!(p >> guid >> level >> flags)) continue;
      auto g = GuidFromString(Utf8ToWideLossy(guid));
      if (!g) continue;
      info.providers.push_back({*g, static_cast<std::uint8_t>(level), static_cast<ULONG>(flags)});
    }
  }
  if (info.loggerId == 0 || info.name.empty()) return std::nullopt;
  return info;
}

// This writes the format ParseSession reads: four fixed lines, then one provider line for each
// enabled provider.
std::string SerializeSession(const TraceSessionInfo& info) {
  std::string out = "name=" + Utf8(info.name) + "\nguid=" + Utf8(GuidToString(info.guid)) + "\nfile=" +
                    Utf8(info.logFile) + "\nid=" + std::to_string(info.loggerId) + "\n";
  for (const auto& p : info.providers)
    out += "provider=" + Utf8(GuidToString(p.guid)) + " " + std::to_string(p.level) + " " + std::to_string(p.flags) + "\n";
  return out;
}

std::optional<TraceSessionInfo> LoadSessionFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  return ParseSession(ss.str());
}

std::vector<TraceSessionInfo> LoadAllSessions() {
  std::vector<TraceSessionInfo> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(SessionFolder(), ec)) {
    const std::string name = e.path().filename().string();
    // Only files named session-*.txt are read; other files in the folder are skipped.
    if (name.rfind("session-", 0) != 0 || name.size() < 4 || name.substr(name.size() - 4) != ".txt") continue;
    if (auto s = LoadSessionFile(e.path().string())) out.push_back(std::move(*s));
  }
  // The list is sorted by logger id; StartTraceW relies on this order to find the lowest free id.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.loggerId < b.loggerId; });
  return out;
}

bool SaveSession(const TraceSessionInfo& info) {
  const std::string text = SerializeSession(info);
  return WriteFileAtomically(SessionFile(info.loggerId), text.data(), text.size());
}

// Registrations of this process.
struct Registration {
  // This is also the registration handle given to the caller.
  TRACEHANDLE id = 0;
  WMIDPREQUEST callback = nullptr;
  void* context = nullptr;
  GUID control{};
  int running = 0;  // callbacks in progress, guarded by Registry::mutex
};

struct Registry {
  std::mutex mutex;
  std::condition_variable idle;
  std::map<TRACEHANDLE, std::shared_ptr<Registration>> registrations;
  // Registration handles start at 1 and are not reused within the process.
  TRACEHANDLE next = 1;
};
Registry& Regs() {
  static Registry* r = new Registry();  // lives to process end: providers may unregister during exit
  return *r;
}

// Marks the registrations of a control GUID as running a callback; each must be finished with EndCallback.
std::vector<std::shared_ptr<Registration>> BeginCallbacks(const GUID& control) {
  // Counting each match as running, under the registry lock, makes UnregisterTraceGuids wait for
  // these callbacks. A registration already erased is not picked up.
  Registry& r = Regs();
  std::lock_guard<std::mutex> lock(r.mutex);
  std::vector<std::shared_ptr<Registration>> out;
  for (auto& [id, reg] : r.registrations) {
    if (reg->control == control) {
      ++reg->running;
      out.push_back(reg);
    }
  }
  return out;
}
void EndCallback(const std::shared_ptr<Registration>& reg) {
  Registry& r = Regs();
  std::lock_guard<std::mutex> lock(r.mutex);
  --reg->running;
  // Wakes any UnregisterTraceGuids waiting for running to reach zero.
  r.idle.notify_all();
}

void Deliver(const Registration& reg, WMIDPREQUESTCODE code, TRACEHANDLE logger) {
  // The header lives on this stack frame, so the buffer is valid only during the callback.
  // GetTraceLoggerHandle reads the logger handle back from HistoricalContext.
  WNODE_HEADER node{};
  node.BufferSize = sizeof(node);
  node.HistoricalContext = logger;
  node.Guid = reg.control;
  node.Flags = WNODE_FLAG_TRACED_GUID;
  ULONG size = sizeof(node);
  reg.callback(code, reg.context, &size, &node);
}

// Tells every registration of this process, each on a thread of its own as the system's control thread would.
void Notify(const GUID& control, WMIDPREQUESTCODE code, TRACEHANDLE logger) {
  // The callbacks run at the same time, and the joins make Notify return only after all of them
  // have finished.
  auto regs = BeginCallbacks(control);
  std::vector<std::thread> threads;
  threads.reserve(regs.size());
  for (auto& reg : regs) {
    threads.emplace_back([reg, code, logger] {
      Deliver(*reg, code, logger);
      EndCallback(reg);
    });
  }
  for (auto& t : threads) t.join();
}

// Trace file lookup by logger id, refreshed when the session file changes.
struct SessionCache {
  std::mutex mutex;
  struct Entry {
    std::string logFile;
    ino_t inode = 0;
    std::int64_t mtimeNs = 0;
  };
  // Entries are keyed by logger id, so TraceEvent need not reread a session file for every event.
  std::map<std::uint16_t, Entry> entries;
};
SessionCache& Cache() {
  static SessionCache* c = new SessionCache();
  return *c;
}

std::optional<std::string> TraceFileOf(std::uint16_t id) {
  struct stat st {};
  const std::string path = SessionFile(id);
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // The modification time in nanoseconds and the inode are both compared. A change in either makes
  // the cached entry stale, and the session file is read again.
  const std::int64_t mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  SessionCache& c = Cache();
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    auto it = c.entries.find(id);
    if (it != c.entries.end() && it->second.inode == st.st_ino && it->second.mtimeNs == mtime) return it->second.logFile;
  }
  // The file is loaded outside the cache lock. Two threads may both load it, and the later store
  // wins.
  auto info = LoadSessionFile(path);
  if (!info) return std::nullopt;
  // The session keeps logFile as the controller gave it. NativePath turns it into the path that is
  // opened, and a failure is reported as no running session.
  auto native = NativePath(info->logFile);
  if (!native) return std::nullopt;
  std::lock_guard<std::mutex> lock(c.mutex);
  c.entries[id] = {*native, st.st_ino, mtime};
  return *native;
}

std::int64_t FileTimeNow() {
  using namespace std::chrono;
  // The result is in FILETIME units: 100 ns ticks since 1601, where 116444736000000000 is the tick
  // count from 1601 to 1970.
  const auto since1970 = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100;
  return since1970 + 116444736000000000LL;
}

void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  // Bytes are written low first whatever the host order, so 0x11223344 becomes 44 33 22 11.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
std::uint32_t Get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// WriteAll retries after EINTR and continues after short writes. A return of 0 counts as failure
// so the loop cannot spin, and the caller reads errno afterwards.
bool WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Fail sets the last error and returns the same code, so a caller can write return Fail(x).
ULONG Fail(DWORD code) {
  SetLastError(code);
  return code;
}

}  // namespace

ULONG RegisterTraceGuidsW(WMIDPREQUEST callback, void* context, const GUID* controlGuid, ULONG guidCount,
                          TRACE_GUID_REGISTRATION* guids, const wchar_t*, const wchar_t*,
                          TRACEHANDLE* registrationHandle) {
  // The two MOF name arguments are ignored.
  if (callback == nullptr || controlGuid == nullptr || registrationHandle == nullptr || (guidCount > 0 && guids == nullptr))
    return Fail(ERROR_INVALID_PARAMETER);
  auto reg = std::make_shared<Registration>();
  reg->callback = callback;
  reg->context = context;
  reg->control = *controlGuid;
  Registry& r = Regs();
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    reg->id = r.next++;
    // running is set to 1 before the registration is inserted, so an UnregisterTraceGuids on
    // another thread waits for the enables delivered below. EndCallback drops the count.
    reg->running = 1;  // the enables below
    r.registrations[reg->id] = reg;
  }
  // Every TRACE_GUID_REGISTRATION gets the registration id as its handle.
  for (ULONG i = 0; i < guidCount; ++i) guids[i].RegHandle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(reg->id));
  *registrationHandle = reg->id;
  std::vector<TraceSessionInfo> sessions;
  std::error_code ec;
  // A missing sessions folder means no session was ever started, so nothing is enabled.
  if (std::filesystem::is_directory(SessionFolder(), ec)) sessions = LoadAllSessions();
  for (const auto& s : sessions)
    for (const auto& p : s.providers)
      if (p.guid == *controlGuid) Deliver(*reg, WMI_ENABLE_EVENTS, MakeHandle(s.loggerId, p.level, p.flags));
  EndCallback(reg);
  return ERROR_SUCCESS;
}

ULONG UnregisterTraceGuids(TRACEHANDLE registrationHandle) {
  Registry& r = Regs();
  std::unique_lock<std::mutex> lock(r.mutex);
  // The entry is erased first so no later Notify picks it up; the wait then lasts until the
  // callbacks already started have ended.
  auto it = r.registrations.find(registrationHandle);
  if (it == r.registrations.end()) return Fail(ERROR_INVALID_HANDLE);
  std::shared_ptr<Registration> reg = it->second;
  r.registrations.erase(it);
  r.idle.wait(lock, [&] { return reg->running == 0; });
  return ERROR_SUCCESS;
}

TRACEHANDLE GetTraceLoggerHandle(void* buffer) {
  if (buffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_TRACEHANDLE;
  }
  WNODE_HEADER node;
  // The header is copied out rather than read in place, so the caller's buffer need not be aligned
  // for WNODE_HEADER.
  std::memcpy(&node, buffer, sizeof(node));
  if (!IsValidHandle(node.HistoricalContext)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_TRACEHANDLE;
  }
  return node.HistoricalContext;
}

std::uint8_t GetTraceEnableLevel(TRACEHANDLE handle) {
  if (!IsValidHandle(handle)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  // Bits 16-23 hold the level; for 0x0000001000040002 this gives 4, and GetTraceEnableFlags gives
  // 0x10.
  return static_cast<std::uint8_t>((handle >> 16) & 0xFF);
}

ULONG GetTraceEnableFlags(TRACEHANDLE handle) {
  if (!IsValidHandle(handle)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return static_cast<ULONG>(handle >> 32);
}

ULONG TraceEvent(TRACEHANDLE session, EVENT_TRACE_HEADER* header) {
  // Size must cover at least the header. With WNODE_FLAG_USE_MOF_PTR the rest must be whole
  // MOF_FIELDs, so 48 + 32 = 80 gives 2 fields while 48 + 20 is refused. Without the flag, any
  // extra size is ignored.
  if (header == nullptr || header->Size < sizeof(EVENT_TRACE_HEADER)) return Fail(ERROR_INVALID_PARAMETER);
  if (!IsValidHandle(session)) return Fail(ERROR_INVALID_HANDLE);
  std::size_t fieldCount = 0;
  if ((header->Flags & WNODE_FLAG_USE_MOF_PTR) != 0) {
    if ((header->Size - sizeof(EVENT_TRACE_HEADER)) % sizeof(MOF_FIELD) != 0) return Fail(ERROR_INVALID_PARAMETER);
    fieldCount = (header->Size - sizeof(EVENT_TRACE_HEADER)) / sizeof(MOF_FIELD);
  }
  // Only the logger id of the handle is used; its level and flags play no part in writing.
  auto file = TraceFileOf(LoggerIdOf(session));
  if (!file) return Fail(ERROR_INVALID_HANDLE);

  // A copy is filled in, so the caller's header keeps its own thread, process and time fields.
  EVENT_TRACE_HEADER h = *header;
  h.ThreadId = TraceThreadId();
  h.ProcessId = TraceProcessId();
  h.TimeStamp = FileTimeNow();
  std::vector<std::uint8_t> record;
  // The first 8 bytes are reserved for the record size and field count, which are filled in once
  // all fields are added.
  record.resize(8 + sizeof(h));
  std::memcpy(record.data() + 8, &h, sizeof(h));
  const auto* fields = reinterpret_cast<const MOF_FIELD*>(header + 1);
  for (std::size_t i = 0; i < fieldCount; ++i) {
    MOF_FIELD f;
    std::memcpy(&f, fields + i, sizeof(f));
    if (f.Length > 0 && f.DataPtr == 0) return Fail(ERROR_INVALID_PARAMETER);
    // The cap is checked before appending, so an oversized event is refused and nothing is
    // written.
    if (record.size() + 8 + f.Length > kMaxRecordSize) return Fail(ERROR_INVALID_PARAMETER);
    Put32(record, f.Length);
    Put32(record, f.DataType);
    const auto* data = reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(f.DataPtr));
    // The field's bytes are copied from the address the caller passed as an integer.
    record.insert(record.end(), data, data + f.Length);
  }
  const std::uint32_t size = static_cast<std::uint32_t>(record.size()), count = static_cast<std::uint32_t>(fieldCount);
  std::memcpy(record.data(), &size, 4);
  std::memcpy(record.data() + 4, &count, 4);

  // Append mode and the exclusive flock keep records from concurrent writers in different
  // processes from interleaving. O_NOFOLLOW refuses a symbolic link as the last path component.
  const int fd = ::open(file->c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(Win32ErrorFromErrno(errno));
  ::flock(fd, LOCK_EX);
  const bool ok = WriteAll(fd, record.data(), record.size());
  // errno is saved before close can change it.
  const int err = errno;
  ::close(fd);  // releases the lock
  return ok ? ERROR_SUCCESS : Fail(Win32ErrorFromErrno(err));
}

ULONG StartTraceW(TRACEHANDLE* session, const wchar_t* sessionName, const GUID& sessionGuid,
                  const std::wstring& logFile) {
  if (session == nullptr || sessionName == nullptr || sessionName[0] == 0 || logFile.empty())
    return Fail(ERROR_INVALID_PARAMETER);
  auto native = NativePath(logFile);
  if (!native) return Fail(ERROR_BAD_PATHNAME);
  FileLock lock = LockStore();
  auto sessions = LoadAllSessions();
  // Sessions come sorted by id, so id steps past each taken id in turn: with ids 1, 2 and 4 taken,
  // id becomes 3.
  std::uint16_t id = 1;
  for (const auto& s : sessions) {
    if (s.name == sessionName) return Fail(ERROR_ALREADY_EXISTS);
    if (s.loggerId == id) ++id;
  }
  // id wraps to 0 only when every id up to 65535 is taken.
  if (id == 0) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  std::error_code ec;
  const auto folder = std::filesystem::path(*native).parent_path();
  if (!folder.empty()) std::filesystem::create_directories(folder, ec);
  // O_TRUNC means starting a session on an existing file discards its earlier records.
  const int fd = ::open(native->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(Win32ErrorFromErrno(errno));
  std::vector<std::uint8_t> head(kTraceFileMagic, kTraceFileMagic + 8);
  Put32(head, kTraceFileVersion);
  Put32(head, kTraceFileHeaderSize);
  head.resize(head.size() + sizeof(GUID));
  // The session GUID goes at offset 16, after the magic, version and header size.
  std::memcpy(head.data() + 16, &sessionGuid, sizeof(GUID));
  const bool ok = WriteAll(fd, head.data(), head.size());
  ::close(fd);
  if (!ok) return Fail(ERROR_CANTWRITE);
  TraceSessionInfo info;
  info.name = sessionName;
  info.guid = sessionGuid;
  info.logFile = logFile;
  info.loggerId = id;
  // The session file is written last, so a session becomes visible only once its trace file
  // already has its header.
  if (!SaveSession(info)) return Fail(ERROR_CANTWRITE);
  *session = MakeHandle(id, 0, 0);
  return ERROR_SUCCESS;
}

ULONG EnableTrace(ULONG enable, ULONG enableFlags, ULONG enableLevel, const GUID* controlGuid, TRACEHANDLE session) {
  if (controlGuid == nullptr || !IsValidHandle(session)) return Fail(ERROR_INVALID_PARAMETER);
  const std::uint16_t id = LoggerIdOf(session);
  // previous holds the handle of an existing enable, so a disable can tell providers the handle
  // they had.
  std::optional<TRACEHANDLE> previous;
  TRACEHANDLE current = 0;
  {
    FileLock lock = LockStore();
    auto info = LoadSessionFile(SessionFile(id));
    if (!info) return Fail(ERROR_WMI_INSTANCE_NOT_FOUND);
    auto it = std::find_if(info->providers.begin(), info->providers.end(),
                           [&](const auto& p) { return p.guid == *controlGuid; });
    if (it != info->providers.end()) {
      previous = MakeHandle(id, it->level, it->flags);
      // Re-enabling replaces the entry, so a provider appears at most once per session.
      info->providers.erase(it);
    }
    if (enable != 0) {
      // The level is clamped to fit the handle's byte, so 300 becomes 255.
      const auto level = static_cast<std::uint8_t>(std::min<ULONG>(enableLevel, 255));
      info->providers.push_back({*controlGuid, level, enableFlags});
      current = MakeHandle(id, level, enableFlags);
    }
    // The store lock ends with this block, before any callback runs.
    if (!SaveSession(*info)) return Fail(ERROR_CANTWRITE);
  }
  if (enable != 0) {
    Notify(*controlGuid, WMI_ENABLE_EVENTS, current);
  } else if (previous) {
    Notify(*controlGuid, WMI_DISABLE_EVENTS, *previous);
  }
  return ERROR_SUCCESS;
}

ULONG StopTraceW(const wchar_t* sessionName) {
  if (sessionName == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::optional<TraceSessionInfo> found;
  {
    FileLock lock = LockStore();
    // Session names are unique under the store lock, since StartTraceW refuses a duplicate.
    for (auto& s : LoadAllSessions())
      if (s.name == sessionName) found = std::move(s);
    if (!found) return Fail(ERROR_WMI_INSTANCE_NOT_FOUND);
    ::unlink(SessionFile(found->loggerId).c_str());
  }
  // Providers are told after the session file is gone, each with the handle it had. From then on,
  // TraceEvent with that handle finds no session file and fails with 6.
  for (const auto& p : found->providers)
    Notify(p.guid, WMI_DISABLE_EVENTS, MakeHandle(found->loggerId, p.level, p.flags));
  return ERROR_SUCCESS;
}

std::vector<TraceSessionInfo> QueryAllTraces() { return LoadAllSessions(); }

std::optional<std::vector<TraceRecord>> ReadTraceFile(const std::wstring& path) {
  auto native = NativePath(path);
  if (!native) return std::nullopt;
  std::ifstream f(*native, std::ios::binary);
  if (!f) return std::nullopt;
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // A file shorter than the header, or with the wrong magic or version, is not a trace file.
  if (bytes.size() < kTraceFileHeaderSize || std::memcmp(bytes.data(), kTraceFileMagic, 8) != 0 ||
      Get32(bytes.data() + 8) != kTraceFileVersion)
    return std::nullopt;
  // Records start at the offset stored in the file header, not at a fixed 32.
  const std::size_t start = Get32(bytes.data() + 12);
  if (start < kTraceFileHeaderSize || start > bytes.size()) return std::nullopt;
  std::vector<TraceRecord> out;
  std::size_t pos = start;
  // The loop runs while a size, count and header still fit. A record whose size is too small or
  // runs past the end stops reading, and the records before it are kept.
  while (bytes.size() - pos >= 8 + sizeof(EVENT_TRACE_HEADER)) {
    const std::uint32_t size = Get32(bytes.data() + pos), count = Get32(bytes.data() + pos + 4);
    if (size < 8 + sizeof(EVENT_TRACE_HEADER) || size > bytes.size() - pos) break;
    TraceRecord rec;
    std::memcpy(&rec.header, bytes.data() + pos + 8, sizeof(EVENT_TRACE_HEADER));
    std::size_t at = pos + 8 + sizeof(EVENT_TRACE_HEADER);
    const std::size_t end = pos + size;
    bool ok = true;
    for (std::uint32_t i = 0; i < count && ok; ++i) {
      // Fields are read only within the record's own size. A field that overruns it drops this
      // record and everything after it.
      if (end - at < 8) {
        ok = false;
        break;
      }
      const std::uint32_t len = Get32(bytes.data() + at);
      // The length and data type are skipped; TraceRecord does not keep the data type.
      at += 8;
      if (len > end - at) {
        ok = false;
        break;
      }
      rec.fields.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                              bytes.begin() + static_cast<std::ptrdiff_t>(at + len));
      at += len;
    }
    if (!ok) break;
    out.push_back(std::move(rec));
    // The next record starts at pos + size, so any bytes left after the last field inside the
    // record are skipped.
    pos = end;
  }
  return out;
}

}  // namespace plat

namespace plat {
// This is the kernel thread id from the gettid system call, cast to ULONG.
ULONG TraceThreadId() { return static_cast<ULONG>(::syscall(SYS_gettid)); }
ULONG TraceProcessId() { return static_cast<ULONG>(::getpid()); }
}  // namespace plat
