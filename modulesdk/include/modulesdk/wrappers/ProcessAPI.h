// Process, token and session services, one virtual operation each in a fixed order, results and last-error
// codes passed through unchanged (no logging, no translation); tests override single operations.
// Safe to call from any thread.
#pragma once
#include <cstdint>

#include "platform/Process.h"

namespace Orvex {

class ProcessAPI {
 public:
  virtual ~ProcessAPI() = default;
  virtual std::uint32_t getCurrentProcessId();
  virtual DWORD getProcessId(HANDLE process);
  // True with the process's session in `sessionId`; false when the process or its session is unknown.
  virtual bool processIdToSessionId(std::uint32_t processId, std::uint32_t& sessionId);
  virtual DWORD getActiveConsoleSessionId();
  virtual HANDLE getCurrentProcess();
  // Without an application name and current folder.
  virtual BOOL createProcessAsUser(HANDLE token, wchar_t* commandLine, SECURITY_ATTRIBUTES* processAttributes,
                                   SECURITY_ATTRIBUTES* threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                                   void* environment, STARTUPINFOW* startupInfo,
                                   PROCESS_INFORMATION* processInformation);
  virtual BOOL createProcessAsUser(HANDLE token, const wchar_t* applicationName, wchar_t* commandLine,
                                   SECURITY_ATTRIBUTES* processAttributes, SECURITY_ATTRIBUTES* threadAttributes,
                                   BOOL inheritHandles, DWORD creationFlags, void* environment,
                                   const wchar_t* currentDirectory, STARTUPINFOW* startupInfo,
                                   PROCESS_INFORMATION* processInformation);
  virtual BOOL openProcessToken(HANDLE process, DWORD desiredAccess, HANDLE* token);
  virtual BOOL adjustTokenPrivileges(HANDLE token, BOOL disableAllPrivileges, TOKEN_PRIVILEGES* newState,
                                     DWORD bufferLength, TOKEN_PRIVILEGES* previousState, DWORD* returnLength);
  virtual BOOL lookupPrivilegeValue(const wchar_t* systemName, const wchar_t* name, LUID* luid);
  virtual BOOL getExitCodeProcess(HANDLE process, DWORD* exitCode);
  virtual BOOL terminateProcess(HANDLE process, UINT exitCode);
  virtual BOOL closeHandle(HANDLE handle);
  virtual DWORD getLastError();
  virtual DWORD waitForSingleObject(HANDLE handle, DWORD milliseconds);
  virtual HANDLE openProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId);
  virtual HANDLE createToolhelp32Snapshot(DWORD flags, DWORD processId);
  virtual BOOL process32First(HANDLE snapshot, PROCESSENTRY32W* entry);
  virtual BOOL process32Next(HANDLE snapshot, PROCESSENTRY32W* entry);
};

}  // namespace Orvex
