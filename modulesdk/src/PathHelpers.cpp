// Path macros of the module SDK.
#include "modulesdk/PathHelpers.h"

#include <functional>
#include <unordered_map>

#include "modulesdk/wrappers/RegistryAPI.h"

namespace Orvex {

class PathHelpers::_Impl {
 public:
  _Impl(std::shared_ptr<ShlObjAPI> shell, std::shared_ptr<Fendral::OSInfo> os, std::shared_ptr<RegistryAPI> registry)
      : shell(std::move(shell)), os(std::move(os)), registry(std::move(registry)) {}

  std::wstring KnownFolder(plat::KnownFolderId id) const {
    std::wstring path;
    if (shell->getKnownFolderPath(id, 0, nullptr, path) != S_OK) return {};
    return path;
  }

  std::wstring InstallDir() const {
    std::wstring value;
    const wchar_t* name = os->IsWow64() ? L"Install Dir32" : L"Install Dir";
    if (registry->readString(L"SOFTWARE\\TAVRIX\\ZORBEL", name, value) != 0) return {};
    return value;
  }

  std::shared_ptr<ShlObjAPI> shell;
  std::shared_ptr<Fendral::OSInfo> os;
  std::shared_ptr<RegistryAPI> registry;
};

namespace {

using Table = std::unordered_map<std::wstring, std::function<std::wstring(PathHelpers::_Impl&)>>;

const Table& Macros() {
  static const Table table = [] {
    Table t;
    t[L"$(OS.Platform)"] = [](PathHelpers::_Impl& i) { return Fendral::internal::PlatformText(i.os->GetPlatform()); };
    t[L"$(App.Binary)"] = [](PathHelpers::_Impl&) { return Fendral::internal::ProgramPathPart(12); };
    t[L"$(App.Name)"] = [](PathHelpers::_Impl&) { return Fendral::internal::ProgramPathPart(4); };
    t[L"$(App.Folder)"] = [](PathHelpers::_Impl&) { return Fendral::internal::ProgramPathPart(3); };
    t[L"$(App.Path)"] = [](PathHelpers::_Impl&) { return Fendral::internal::ProgramPathPart(15); };
    const std::pair<const wchar_t*, plat::KnownFolderId> folders[] = {
        {L"$(FOLDERID_Profile)", FOLDERID_Profile},
        {L"$(FOLDERID_Desktop)", FOLDERID_Desktop},
        {L"$(FOLDERID_Documents)", FOLDERID_Documents},
        {L"$(FOLDERID_LocalAppDataLow)", FOLDERID_LocalAppDataLow},
        {L"$(FOLDERID_LocalAppData)", FOLDERID_LocalAppData},
        {L"$(FOLDERID_RoamingAppData)", FOLDERID_RoamingAppData},
        {L"$(FOLDERID_ProgramData)", FOLDERID_ProgramData},
        {L"$(FOLDERID_ProgramFiles)", FOLDERID_ProgramFiles},
        {L"$(FOLDERID_ProgramFilesX64)", FOLDERID_ProgramFilesX64},
        {L"$(FOLDERID_ProgramFilesX86)", FOLDERID_ProgramFilesX86},
        {L"$(FOLDERID_ProgramFilesCommon)", FOLDERID_ProgramFilesCommon},
        {L"$(FOLDERID_ProgramFilesCommonX64)", FOLDERID_ProgramFilesCommonX64},
        {L"$(FOLDERID_ProgramFilesCommonX86)", FOLDERID_ProgramFilesCommonX86},
    };
    for (const auto& [macro, id] : folders) {
      const plat::KnownFolderId folder = id;
      t[macro] = [folder](PathHelpers::_Impl& i) { return i.KnownFolder(folder); };
    }
    t[L"$(Quillet.InstallDir)"] = [](PathHelpers::_Impl& i) { return i.InstallDir(); };
    return t;
  }();
  return table;
}

// Built before main, so that no caller builds it concurrently with another.
[[maybe_unused]] const Table& g_macros = Macros();

}  // namespace

PathHelpers::PathHelpers(std::shared_ptr<ShlObjAPI> shell, std::shared_ptr<Fendral::OSInfo> os,
                         std::shared_ptr<RegistryAPI> registry)
    : impl_(std::make_shared<_Impl>(shell ? std::move(shell) : std::make_shared<ShlObjAPI>(),
                                    os ? std::move(os) : std::make_shared<Fendral::OSInfo>(),
                                    registry ? std::move(registry) : std::make_shared<RegistryAPI>())) {}

bool PathHelpers::expand(std::wstring& text) {
  _Impl& impl = *impl_;
  Fendral::internal::ExpandMacros(
      text,
      [&](const std::wstring& macro) -> std::wstring {
        const auto m = Macros().find(macro);
        return m == Macros().end() ? std::wstring() : m->second(impl);
      },
      nullptr, nullptr);
  return true;
}

}  // namespace Orvex
