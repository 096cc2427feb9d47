// Processes as Win32 offers them: process handles (over Linux pidfds), the process's token with its
// privileges, process creation from a Windows command line, and snapshots of the running processes (/proc).
// Handles made here are closed with CloseHandle; GetCurrentProcess is a pseudo-handle that needs no closing.
// Exit codes: a child started here that ends by a signal reports 128 + the signal, unless TerminateProcess
// ended it, which reports the code it was given. The exit code of a process that is not our child cannot be
// learnt on Linux: GetExitCodeProcess then fails with ERROR_NOT_SUPPORTED once it has ended.
// Linux has no token privileges: a token of root holds every privilege, any other only
// SeChangeNotifyPrivilege; adjusting records the enabled state in the token object.
// Every call that fails sets the thread's last error. Safe to call from several threads.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Security.h"
#include "platform/WinTypes.h"

inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));
inline constexpr DWORD INFINITE = 0xFFFFFFFFu;
inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_TIMEOUT = 258;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
inline constexpr DWORD STILL_ACTIVE = 259;
inline constexpr DWORD TH32CS_SNAPPROCESS = 0x2;
inline constexpr DWORD CREATE_SUSPENDED = 0x4;
inline constexpr DWORD CREATE_UNICODE_ENVIRONMENT = 0x400;
inline constexpr DWORD CREATE_NO_WINDOW = 0x08000000;
inline constexpr DWORD PROCESS_TERMINATE = 0x0001;
inline constexpr DWORD PROCESS_QUERY_INFORMATION = 0x0400;
inline constexpr DWORD PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
inline constexpr DWORD PROCESS_ALL_ACCESS = 0x001FFFFF;
inline constexpr DWORD TOKEN_QUERY = 0x0008;
inline constexpr DWORD TOKEN_ADJUST_PRIVILEGES = 0x0020;
inline constexpr DWORD TOKEN_ALL_ACCESS = 0x000F01FF;
inline constexpr DWORD SE_PRIVILEGE_ENABLED = 0x2;
inline constexpr DWORD SE_PRIVILEGE_REMOVED = 0x4;
inline constexpr DWORD ERROR_NOT_ALL_ASSIGNED = 1300;
inline constexpr DWORD ERROR_NO_SUCH_PRIVILEGE = 1313;

struct LUID {
  DWORD LowPart;
  LONG HighPart;
};
struct LUID_AND_ATTRIBUTES {
  LUID Luid;
  DWORD Attributes;
};
struct TOKEN_PRIVILEGES {
  DWORD PrivilegeCount;
  LUID_AND_ATTRIBUTES Privileges[1];
};

struct STARTUPINFOW {
  DWORD cb;
  wchar_t* lpReserved;
  wchar_t* lpDesktop;
  wchar_t* lpTitle;
  DWORD dwX, dwY, dwXSize, dwYSize, dwXCountChars, dwYCountChars, dwFillAttribute, dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  BYTE* lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
};
struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
};
struct PROCESSENTRY32W {
  DWORD dwSize;
  DWORD cntUsage;
  DWORD th32ProcessID;
  std::uintptr_t th32DefaultHeapID;
  DWORD th32ModuleID;
  DWORD cntThreads;
  DWORD th32ParentProcessID;
  LONG pcPriClassBase;
  DWORD dwFlags;
  wchar_t szExeFile[260];
};

namespace plat {

HANDLE GetCurrentProcess();
DWORD GetProcessId(HANDLE process);
// The session attached to the physical console; 0xFFFFFFFF, as Windows says when none is attached, because
// Linux does not tell which login session owns the console.
DWORD WTSGetActiveConsoleSessionId();
// A handle to a running process; null with ERROR_INVALID_PARAMETER when there is none of that id.
HANDLE OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId);
BOOL GetExitCodeProcess(HANDLE process, DWORD* exitCode);
BOOL TerminateProcess(HANDLE process, UINT exitCode);
DWORD WaitForSingleObject(HANDLE process, DWORD milliseconds);
BOOL CloseHandle(HANDLE handle);

// Starts applicationName (or, when null, the program named first in commandLine; a name without "/" is
// looked for on PATH) with the arguments of commandLine split by the Windows rules. token must be a token of
// this process (its user is the only one this process can start programs as). environment is a block of
// "NAME=value" strings ended by an empty one (wide with CREATE_UNICODE_ENVIRONMENT, else UTF-8); null
// inherits ours. CREATE_SUSPENDED is not available (ERROR_NOT_SUPPORTED). The thread handle waits like the
// process handle.
BOOL CreateProcessAsUserW(HANDLE token, const wchar_t* applicationName, wchar_t* commandLine,
                          SECURITY_ATTRIBUTES* processAttributes, SECURITY_ATTRIBUTES* threadAttributes,
                          BOOL inheritHandles, DWORD creationFlags, void* environment,
                          const wchar_t* currentDirectory, STARTUPINFOW* startupInfo,
                          PROCESS_INFORMATION* processInformation);

BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, HANDLE* token);
BOOL LookupPrivilegeValueW(const wchar_t* systemName, const wchar_t* name, LUID* luid);
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAllPrivileges, TOKEN_PRIVILEGES* newState, DWORD bufferLength,
                           TOKEN_PRIVILEGES* previousState, DWORD* returnLength);

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId);
BOOL Process32FirstW(HANDLE snapshot, PROCESSENTRY32W* entry);
BOOL Process32NextW(HANDLE snapshot, PROCESSENTRY32W* entry);

// The arguments of a Windows command line (CommandLineToArgvW's rules for quotes and backslashes).
std::vector<std::wstring> SplitCommandLine(std::wstring_view commandLine);

}  // namespace plat
