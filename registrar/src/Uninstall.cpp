// LumerisReg's main flow, the installer call and the deletions put off until restart.
#include "registrar/Uninstall.h"

#include <cstdio>

#include "logging/Logging.h"
#include "logging/OSInfo.h"
#include "logging/RegKey.h"
#include "platform/FileApi.h"
#include "platform/LastError.h"
#include "platform/ModulePath.h"
#include "platform/PendingDelete.h"
#include "platform/Spawn.h"
#include "platform/Text.h"
#include "registrar/CollectiveRegistrar.h"

namespace Orvex::registrar {
namespace {
constexpr const wchar_t* kContainerKey = L"Software\\Tavrix\\Lumeris";
constexpr const wchar_t* kInstallerKey = L"Software\\Tavrix\\Instavo\\InstallSettings";
constexpr const wchar_t* kInstallDirValue = L"Install Dir";
constexpr const wchar_t* kReferenceFileName = L"appregistry.dat";
// The installer's program file ("Instavo.exe" on Windows).
constexpr const wchar_t* kInstallerProgram = L"Instavo";
constexpr const wchar_t* kFile = L"LumerisReg";

// What was wrong and what to do: a log line, and the same on standard error for a person at the console.
void Explain(const wchar_t* function, const std::wstring& text) {
  ETW_LOG(4, kFile, function, L"%ls", text);
  std::fputs(("LumerisReg: " + plat::WideToUtf8Lossy(text) + "\n").c_str(), stderr);
}
}  // namespace

bool readRegistryString(const wchar_t* keyPath, const wchar_t* valueName, std::wstring& out) {
  Fendral::CRegKey key;
  if (key.Open(HKEY_LOCAL_MACHINE, keyPath, KEY_READ) != 0) return false;
  wchar_t buffer[261] = {};
  DWORD chars = 260;
  if (key.QueryStringValue(valueName, buffer, &chars) != 0) return false;
  out.assign(buffer);
  return true;
}

bool runProcess(const std::vector<std::wstring>& argv, DWORD& exitCode) {
  return plat::RunProcessAndWait(argv, exitCode);
}

bool uninstallCollectiveComponent(const wchar_t* referenceFilePath, const std::optional<std::wstring>& toolPath) {
  std::wstring installerFolder;
  std::wstring containerFolder;
  if (!readRegistryString(kInstallerKey, kInstallDirValue, installerFolder)) {
    Explain(L"uninstallCollectiveComponent",
            L"The installer's folder is not in the registry (HKLM Software\\Tavrix\\Instavo\\InstallSettings "
            L"\"Install Dir\"): the container cannot be uninstalled; install the installer or remove the container "
            L"by hand.");
    return false;
  }
  if (!readRegistryString(kContainerKey, kInstallDirValue, containerFolder)) {
    Explain(L"uninstallCollectiveComponent",
            L"The container's folder is not in the registry (HKLM Software\\Tavrix\\Lumeris \"Install Dir\"): "
            L"nothing to uninstall.");
    return false;
  }
  Fendral::internal::OSInfoProxy<Fendral::WinOSVersionAPI> os;
  const wchar_t* inf = os.GetPlatform() == 1 ? L"lumeris64.inf" : L"lumeris32.inf";
  // The .inf path leaves the process as a file-system path: its "\" separators become "/".
  auto infPath = plat::NativePath(containerFolder + L"\\" + inf);
  if (!infPath) return false;
  const std::vector<std::wstring> argv = {installerFolder + L"\\" + kInstallerProgram, L"/uninstall",
                                          plat::Utf8ToWideLossy(*infPath)};
  DWORD exitCode = 0;
  if (!runProcess(argv, exitCode)) {
    ETW_LOG(4, kFile, L"uninstallCollectiveComponent", L"Could not start the installer %ls (error %lu)", argv[0],
            plat::GetLastError());
    return false;
  }
  // An uninstall that failed leaves the installation in place: nothing is scheduled for deletion.
  if (exitCode != 0) {
    ETW_LOG(4, kFile, L"uninstallCollectiveComponent", L"The installer %ls failed with exit code %lu", argv[0],
            exitCode);
    return false;
  }
  if (!containerFolder.empty()) {
    if (toolPath) plat::MoveFileExW(toolPath->c_str(), nullptr, plat::MOVEFILE_DELAY_UNTIL_REBOOT);
    plat::MoveFileExW(referenceFilePath, nullptr, plat::MOVEFILE_DELAY_UNTIL_REBOOT);
    const std::wstring lockFile = std::wstring(referenceFilePath) + L".lock";  // beside the list, see CollectiveRegistrar
    plat::MoveFileExW(lockFile.c_str(), nullptr, plat::MOVEFILE_DELAY_UNTIL_REBOOT);
    plat::MoveFileExW(containerFolder.c_str(), nullptr, plat::MOVEFILE_DELAY_UNTIL_REBOOT);
  }
  return true;
}

DWORD registrarMain(int argc, const wchar_t* const* argv, bool (*restrictLibrarySearch)()) {
  if (!restrictLibrarySearch()) {
    Explain(L"registrarMain", L"Could not restrict library loading to the System folder: nothing was done.");
    return 1;
  }
  // Taken now: once the installer has removed the file, the process's own path no longer names it.
  const std::optional<std::wstring> self = plat::GetModuleFileNameW(nullptr);
  std::wstring folder;
  if (!readRegistryString(kContainerKey, kInstallDirValue, folder)) {
    Explain(L"registrarMain",
            L"The container's installation folder is not in the registry (HKLM Software\\Tavrix\\Lumeris "
            L"\"Install Dir\"): install the container first; nothing was done.");
    return 1;
  }
  const std::wstring referenceFile = folder + L"\\" + kReferenceFileName;
  CollectiveRegistrar registrar(
      referenceFile, [&self](const wchar_t* list) { return uninstallCollectiveComponent(list, self); }, nullptr,
      nullptr, nullptr, nullptr);
  return registrar.execute(argc, argv) ? 0 : 1;
}

}  // namespace Orvex::registrar
