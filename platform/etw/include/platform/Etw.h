// Event tracing (the classic ETW provider and controller calls) on Linux. A provider registers a control GUID
// with a control callback; a trace session, started and configured by a controller, enables providers at a
// level with flags, and each event a provider traces to the session's handle is appended as a binary record to
// the session's trace file. Sessions are kept under plat::MachineRoot() + "/etw/sessions" (one file each), so
// a session started by one process enables the providers of every process that registers afterwards; a
// controller call in a process also calls the callbacks of that process's registrations at once. Without a
// session, a traced event goes nowhere.
// Safe for concurrent use from several threads and processes. Callbacks are never called while a lock of this
// layer is held, so a callback may call TraceEvent and the Get* functions.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Guid.h"
#include "platform/WinTypes.h"

namespace plat {

// A session's logger handle as a provider sees it: logger id (bits 0-15), enable level (16-23), enable flags
// (32-63). Stable across processes for the same session and enable.
using TRACEHANDLE = std::uint64_t;
inline constexpr TRACEHANDLE INVALID_TRACEHANDLE = ~static_cast<TRACEHANDLE>(0);

enum WMIDPREQUESTCODE : DWORD { WMI_ENABLE_EVENTS = 4, WMI_DISABLE_EVENTS = 5 };
using WMIDPREQUEST = ULONG (*)(WMIDPREQUESTCODE requestCode, void* context, ULONG* bufferSize, void* buffer);

inline constexpr ULONG WNODE_FLAG_TRACED_GUID = 0x00020000;
inline constexpr ULONG WNODE_FLAG_USE_MOF_PTR = 0x00100000;
inline constexpr DWORD ERROR_WMI_INSTANCE_NOT_FOUND = 4201;

// The header handed to a control callback; HistoricalContext carries the session's logger handle.
struct WNODE_HEADER {
  ULONG BufferSize;
  ULONG ProviderId;
  std::uint64_t HistoricalContext;
  std::int64_t TimeStamp;
  GUID Guid;
  ULONG ClientContext;
  ULONG Flags;
};
static_assert(sizeof(WNODE_HEADER) == 48);

struct EVENT_TRACE_HEADER {
  std::uint16_t Size;
  std::uint16_t FieldTypeFlags;
  struct {
    std::uint8_t Type;
    std::uint8_t Level;
    std::uint16_t Version;
  } Class;
  ULONG ThreadId;
  ULONG ProcessId;
  std::int64_t TimeStamp;
  GUID Guid;
  ULONG ClientContext;
  ULONG Flags;
};
static_assert(sizeof(EVENT_TRACE_HEADER) == 48);

struct MOF_FIELD {
  std::uint64_t DataPtr;
  ULONG Length;
  ULONG DataType;
};
static_assert(sizeof(MOF_FIELD) == 16);

struct TRACE_GUID_REGISTRATION {
  const GUID* Guid;
  HANDLE RegHandle;
};

// Whether two logger handles belong to one session (whatever level and flags each carries).
inline bool IsSameTraceSession(TRACEHANDLE a, TRACEHANDLE b) {
  return a != INVALID_TRACEHANDLE && b != INVALID_TRACEHANDLE && (a & 0xFFFF) != 0 && (a & 0xFFFF) == (b & 0xFFFF);
}

// Provider calls.
// Registers a provider; the callback is called with WMI_ENABLE_EVENTS for each stored session that enables
// controlGuid, before this returns (on the calling thread). 87 for a null callback, GUID or handle.
ULONG RegisterTraceGuidsW(WMIDPREQUEST callback, void* context, const GUID* controlGuid, ULONG guidCount,
                          TRACE_GUID_REGISTRATION* guids, const wchar_t* mofImagePath, const wchar_t* mofResourceName,
                          TRACEHANDLE* registrationHandle);
// 6 for an unknown handle. Returns only when no callback of this registration runs any more.
ULONG UnregisterTraceGuids(TRACEHANDLE registrationHandle);
// The logger handle in a callback's buffer; INVALID_TRACEHANDLE with last error 87 for a null buffer or a
// handle of no known session.
TRACEHANDLE GetTraceLoggerHandle(void* buffer);
// 0 with last error 6 for an invalid handle.
std::uint8_t GetTraceEnableLevel(TRACEHANDLE handle);
ULONG GetTraceEnableFlags(TRACEHANDLE handle);
// Appends the event (header and, with WNODE_FLAG_USE_MOF_PTR, the MOF fields behind it) to the session's trace
// file. 6 for a handle of no running session, 87 for a malformed header, or the file's error.
ULONG TraceEvent(TRACEHANDLE session, EVENT_TRACE_HEADER* header);

// Controller calls.
// Starts a session that writes to logFile (created afresh with its file header). 183 when a session of that
// name runs; 87 for an empty name or file.
ULONG StartTraceW(TRACEHANDLE* session, const wchar_t* sessionName, const GUID& sessionGuid,
                  const std::wstring& logFile);
// Enables (enable != 0) or disables a provider in the session; the registrations in this process are told at
// once, each on a thread of its own, and this returns after their callbacks. A provider enabled again gets a
// new enable with the new level and flags.
ULONG EnableTrace(ULONG enable, ULONG enableFlags, ULONG enableLevel, const GUID* controlGuid, TRACEHANDLE session);
// Stops a session: its providers in this process are disabled first. 4201 when no such session runs.
ULONG StopTraceW(const wchar_t* sessionName);

// A running session as stored.
struct TraceSessionInfo {
  std::wstring name;
  GUID guid{};
  std::wstring logFile;
  std::uint16_t loggerId = 0;
  struct Provider {
    GUID guid{};
    std::uint8_t level = 0;
    ULONG flags = 0;
  };
  std::vector<Provider> providers;
};
std::vector<TraceSessionInfo> QueryAllTraces();

// Trace files: the file header, then one record per event:
//   u32 record size (all of it) | u32 MOF field count | the 48-byte EVENT_TRACE_HEADER as traced, with
//   ThreadId, ProcessId and TimeStamp (100 ns units since 1601, UTC) filled in and the GUID kept inline |
//   per MOF field: u32 length, u32 data type, the bytes.
inline constexpr char kTraceFileMagic[8] = {'L', 'M', 'R', 'S', 'E', 'T', 'L', '1'};
struct TraceRecord {
  EVENT_TRACE_HEADER header{};
  std::vector<std::vector<std::uint8_t>> fields;
};
// Reads a trace file; nullopt when it cannot be read or is no trace file. A record cut short at the end (a
// writer that died) ends the list.
std::optional<std::vector<TraceRecord>> ReadTraceFile(const std::wstring& path);

}  // namespace plat

namespace plat {
// The ids the layer stamps into events: the calling thread's and the process's.
ULONG TraceThreadId();
ULONG TraceProcessId();
}  // namespace plat
