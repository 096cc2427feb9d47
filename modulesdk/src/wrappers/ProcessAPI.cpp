// Process and session services over the platform's session and process layers.
#include "modulesdk/wrappers/ProcessAPI.h"

#include "platform/LastError.h"
#include "platform/Session.h"

namespace Orvex {

// Returns the caller's own id without needing a handle, unlike getProcessId, which takes one.
std::uint32_t ProcessAPI::getCurrentProcessId() { return plat::CurrentProcessId(); }

DWORD ProcessAPI::getProcessId(HANDLE process) { return plat::GetProcessId(process); }

// sessionId is filled by the platform call, and the bool is that call's success.
bool ProcessAPI::processIdToSessionId(std::uint32_t processId, std::uint32_t& sessionId) {
  return plat::ProcessIdToSessionId(processId, sessionId);
}

DWORD ProcessAPI::getActiveConsoleSessionId() { return plat::WTSGetActiveConsoleSessionId(); }

HANDLE ProcessAPI::getCurrentProcess() { return plat::GetCurrentProcess(); }

// Short form: null is passed for the application name and the current directory, so the platform
// call takes the program from commandLine alone and uses its default directory. commandLine stays
// a writable buffer, as in the Win32-shaped call.
BOOL ProcessAPI::createProcessAsUser(HANDLE token, wchar_t* commandLine, SECURITY_ATTRIBUTES* processAttributes,
                                     SECURITY_ATTRIBUTES* threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                                     void* environment, STARTUPINFOW* startupInfo,
                                     PROCESS_INFORMATION* processInformation) {
  return plat::CreateProcessAsUserW(token, nullptr, commandLine, processAttributes, threadAttributes, inheritHandles,
                                    creationFlags, environment, nullptr, startupInfo, processInformation);
}

// Full form: every argument is forwarded in the same order, and nothing is checked or changed
// here.
BOOL ProcessAPI::createProcessAsUser(HANDLE token, const wchar_t* applicationName, wchar_t* commandLine,
                                     SECURITY_ATTRIBUTES* processAttributes, SECURITY_ATTRIBUTES* threadAttributes,
                                     BOOL inheritHandles, DWORD creationFlags, void* environment,
                                     const wchar_t* currentDirectory, STARTUPINFOW* startupInfo,
                                     PROCESS_INFORMATION* processInformation) {
  return plat::CreateProcessAsUserW(token, applicationName, commandLine, processAttributes, threadAttributes,
                                    inheritHandles, creationFlags, environment, currentDirectory, startupInfo,
                                    processInformation);
}

// Unlike DllAPI and PathAPI, the BOOL results here and below are passed back as they are, not
// turned into bool, so callers compare them with FALSE.
BOOL ProcessAPI::openProcessToken(HANDLE process, DWORD desiredAccess, HANDLE* token) {
  return plat::OpenProcessToken(process, desiredAccess, token);
}

BOOL ProcessAPI::adjustTokenPrivileges(HANDLE token, BOOL disableAllPrivileges, TOKEN_PRIVILEGES* newState,
                                       DWORD bufferLength, TOKEN_PRIVILEGES* previousState, DWORD* returnLength) {
  return plat::AdjustTokenPrivileges(token, disableAllPrivileges, newState, bufferLength, previousState, returnLength);
}

BOOL ProcessAPI::lookupPrivilegeValue(const wchar_t* systemName, const wchar_t* name, LUID* luid) {
  return plat::LookupPrivilegeValueW(systemName, name, luid);
}

BOOL ProcessAPI::getExitCodeProcess(HANDLE process, DWORD* exitCode) { return plat::GetExitCodeProcess(process, exitCode); }

BOOL ProcessAPI::terminateProcess(HANDLE process, UINT exitCode) { return plat::TerminateProcess(process, exitCode); }

BOOL ProcessAPI::closeHandle(HANDLE handle) { return plat::CloseHandle(handle); }

// Reads the last error the platform layer set, the same one PathAPI::getLastError reads, so it
// belongs right after the failing call, before another platform call can replace it.
DWORD ProcessAPI::getLastError() { return plat::GetLastError(); }

DWORD ProcessAPI::waitForSingleObject(HANDLE handle, DWORD milliseconds) {
  return plat::WaitForSingleObject(handle, milliseconds);
}

HANDLE ProcessAPI::openProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId) {
  return plat::OpenProcess(desiredAccess, inheritHandle, processId);
}

// As in the Win32 calls they mirror, process32First starts the walk over this snapshot and
// process32Next goes on until it returns FALSE; the snapshot handle is then given to closeHandle.
HANDLE ProcessAPI::createToolhelp32Snapshot(DWORD flags, DWORD processId) {
  return plat::CreateToolhelp32Snapshot(flags, processId);
}

BOOL ProcessAPI::process32First(HANDLE snapshot, PROCESSENTRY32W* entry) { return plat::Process32FirstW(snapshot, entry); }

BOOL ProcessAPI::process32Next(HANDLE snapshot, PROCESSENTRY32W* entry) { return plat::Process32NextW(snapshot, entry); }

}  // namespace Orvex
