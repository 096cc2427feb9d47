// Path macros of the module SDK.
#include "modulesdk/PathHelpers.h"

#include <functional>

#include "modulesdk/wrappers/RegistryAPI.h"

namespace Orvex {

// Holds the shell, OS-info and registry wrappers that macro expansion reads from.
class PathHelpers::_Impl {
 public:
  _Impl(std::shared_ptr<ShlObjAPI> shell, std::shared_ptr<Fendral::OSInfo> os, std::shared_ptr<RegistryAPI> registry)
      : shell(std::move(shell)), os(std::move(os)), registry(std::move(registry)) {}

  std::wstring KnownFolder(plat::KnownFolderId id) const {
    std::wstring path;
    // Any result other than S_OK yields an empty path.
    if (shell->getKnownFolderPath(id, 0, nullptr, path) != S_OK) return {};
    return path;
  }

  std::wstring InstallDir() const {
    std::wstring value;
    // Under WOW64 the 32-bit value name is read instead.
    const wchar_t* name = os->IsWow64() ? L"Install Dir32" : L"Install Dir";
    // Any nonzero result from readString yields an empty string.
    if (registry->readString(L"SOFTWARE\\TAVRIX\\ZORBEL", name, value) != 0) return {};
    return value;
  }

  std::shared_ptr<ShlObjAPI> shell;
  std::shared_ptr<Fendral::OSInfo> os;
  std::shared_ptr<RegistryAPI> registry;
};

// Each null dependency is replaced by a default-constructed wrapper, so impl_ never holds a null
// one.
PathHelpers::PathHelpers(std::shared_ptr<ShlObjAPI> shell, std::shared_ptr<Fendral::OSInfo> os,
                         std::shared_ptr<RegistryAPI> registry)
    : impl_(std::make_shared<_Impl>(shell ? std::move(shell) : std::make_shared<ShlObjAPI>(),
                                    os ? std::move(os) : std::make_shared<Fendral::OSInfo>(),
                                    registry ? std::move(registry) : std::make_shared<RegistryAPI>())) {}

bool PathHelpers::expand(std::wstring& text) {
  _Impl& impl = *impl_;
  // The folder reader and the resolver below capture impl by reference and are passed only to this
  // ExpandMacros call.
  const Fendral::internal::KnownFolderReader knownFolder = [&impl](plat::KnownFolderId id) {
    return impl.KnownFolder(id);
  };
  Fendral::internal::ExpandMacros(
      text,
      [&](const std::wstring& macro) -> std::wstring {
        // The install folder comes from the registry. Every other macro is looked up in the shared
        // table, and an unknown one resolves to an empty string.
        if (macro == L"$(Quillet.InstallDir)") return impl.InstallDir();
        const auto& shared = Fendral::internal::SharedMacros();
        const auto m = shared.find(macro);
        return m == shared.end() ? std::wstring() : m->second(knownFolder, *impl.os);
      },
      nullptr, nullptr);
  // Reports success in every case, including when a macro resolved to empty.
  return true;
}

}  // namespace Orvex
