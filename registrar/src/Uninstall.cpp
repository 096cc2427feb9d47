// LumerisReg's main flow, the installer call and the deletions put off until restart.
#include "registrar/Uninstall.h"

#include "logging/OSInfo.h"
#include "logging/RegKey.h"
#include "platform/FileApi.h"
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
  // Started without a console (CREATE_NO_WINDOW): nothing the installer writes reaches the tool's.
  return plat::RunProcessAndWait(argv, exitCode, true);
}

bool uninstallCollectiveComponent(const wchar_t* referenceFilePath, const std::optional<std::wstring>& toolPath) {
  std::wstring installerFolder;
  std::wstring containerFolder;
  if (!readRegistryString(kInstallerKey, kInstallDirValue, installerFolder)) return false;
  if (!readRegistryString(kContainerKey, kInstallDirValue, containerFolder)) return false;
  Fendral::internal::OSInfoProxy<Fendral::WinOSVersionAPI> os;
  const wchar_t* inf = os.GetPlatform() == 1 ? L"lumeris64.inf" : L"lumeris32.inf";
  // The .inf path leaves the process as a file-system path: its "\" separators become "/".
  auto infPath = plat::NativePath(containerFolder + L"\\" + inf);
  if (!infPath) return false;
  const std::vector<std::wstring> argv = {installerFolder + L"\\" + kInstallerProgram, L"/uninstall",
                                          plat::Utf8ToWideLossy(*infPath)};
  DWORD exitCode = 0;
  if (!runProcess(argv, exitCode)) return false;
  // An installer that exits with a failure has not uninstalled: nothing is scheduled for deletion.
  if (exitCode != 0) return false;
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
  if (!restrictLibrarySearch()) return 1;
  // Taken now: once the installer has removed the file, the process's own path no longer names it.
  const std::optional<std::wstring> self = plat::GetModuleFileNameW(nullptr);
  std::wstring folder;
  if (!readRegistryString(kContainerKey, kInstallDirValue, folder)) return 1;
  const std::wstring referenceFile = folder + L"\\" + kReferenceFileName;
  CollectiveRegistrar registrar(
      referenceFile, [&self](const wchar_t* list) { return uninstallCollectiveComponent(list, self); }, nullptr,
      nullptr, nullptr, nullptr);
  return registrar.execute(argc, argv) ? 0 : 1;
}

}  // namespace Orvex::registrar
