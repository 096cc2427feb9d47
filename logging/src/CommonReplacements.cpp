// Path-macro replacement with the base library's table.
#include "logging/CommonReplacements.h"

#include <mutex>

#include "platform/ModulePath.h"

namespace Fendral {
namespace internal {

// Splits at the last '/' or '\\'. "C:\\app\\tool.exe" gives folder "C:\\app\\" with the separator
// kept, name "tool", and extension ".exe" with its dot kept.
ProgramPathParts SplitPath(std::wstring_view path) {
  ProgramPathParts p;
  const std::size_t sep = path.find_last_of(L"/\\");
  const std::size_t nameAt = sep == std::wstring_view::npos ? 0 : sep + 1;
  p.folder = std::wstring(path.substr(0, nameAt));
  const std::wstring_view file = path.substr(nameAt);
  // rfind takes the last dot, so "a.b.exe" gives name "a.b" and extension ".exe". A name without a
  // dot gets no extension.
  const std::size_t dot = file.rfind(L'.');
  if (dot == std::wstring_view::npos) {
    p.name = std::wstring(file);
  } else {
    p.name = std::wstring(file.substr(0, dot));
    p.extension = std::wstring(file.substr(dot));
  }
  return p;
}

// The parts are computed once per process under call_once. If the module path cannot be read,
// every part stays empty and the program-path macros then stay unexpanded in the text.
const ProgramPathParts& GetProgramPathParts() {
  static std::once_flag once;
  static ProgramPathParts parts;
  std::call_once(once, [] {
    if (auto path = plat::GetModuleFileNameW(nullptr)) parts = SplitPath(*path);
  });
  return parts;
}

// Flag bits append drive (1), folder (2), name (4) and extension (8) in that order. So 12 gives
// "tool.exe", 3 gives drive and folder, and 15 gives the whole path.
std::wstring ProgramPathPart(unsigned flags) {
  const auto& p = GetProgramPathParts();
  std::wstring out;
  if (flags & 1) out += p.drive;
  if (flags & 2) out += p.folder;
  if (flags & 4) out += p.name;
  if (flags & 8) out += p.extension;
  return out;
}

// An unlisted platform gives an empty string, which ExpandMacros treats as no replacement, so
// "$(OS.Platform)" then stays in the text.
std::wstring PlatformText(DWORD platform) {
  switch (platform) {
    case 0: return L"win32";
    case 1: return L"x64";
    case 2: return L"PlatformUnknown";
    default: return {};
  }
}

// The table is built once. Each entry receives the known-folder reader and OSInfo as arguments, so
// it holds no per-object state and all CommonReplacements objects share it.
const SharedMacroTable& SharedMacros() {
  static const SharedMacroTable table = [] {
    SharedMacroTable t;
    t[L"$(OS.Platform)"] = [](const KnownFolderReader&, OSInfo& os) { return PlatformText(os.GetPlatform()); };
    t[L"$(App.Binary)"] = [](const KnownFolderReader&, OSInfo&) { return ProgramPathPart(12); };
    t[L"$(App.Name)"] = [](const KnownFolderReader&, OSInfo&) { return ProgramPathPart(4); };
    t[L"$(App.Folder)"] = [](const KnownFolderReader&, OSInfo&) { return ProgramPathPart(3); };
    t[L"$(App.Path)"] = [](const KnownFolderReader&, OSInfo&) { return ProgramPathPart(15); };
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
      // The folder id is captured by value, so the entry does not refer to the local array that
      // ends when this lambda returns.
      const plat::KnownFolderId folder = id;
      t[macro] = [folder](const KnownFolderReader& knownFolder, OSInfo&) { return knownFolder(folder); };
    }
    return t;
  }();
  return table;
}

// Returns the start and length of the next "$(name)" at or after from. The name must be non-empty
// and contain no '$', '(' or ')'. For "$($(A))", the scan from 0 stops at the '$' at index 2 and
// moves on, then finds "$(A)" at 2 with length 4. "$()" is never a match.
std::pair<std::size_t, std::size_t> FindMacro(std::wstring_view text, std::size_t from) {
  for (std::size_t i = text.find(L"$(", from); i != std::wstring_view::npos; i = text.find(L"$(", i + 1)) {
    std::size_t j = i + 2;
    while (j < text.size() && text[j] != L'$' && text[j] != L'(' && text[j] != L')') ++j;
    if (j < text.size() && text[j] == L')' && j > i + 2) return {i, j + 1 - i};
  }
  return {std::wstring_view::npos, 0};
}

// The text is scanned once from left to right. Replacement values go only into the output and are
// never rescanned, so a value that itself contains "$(...)" is not expanded again.
void ExpandMacros(std::wstring& text, const std::function<std::wstring(const std::wstring&)>& lookup,
                  std::uint64_t* found, std::uint64_t* replaced) {
  std::uint64_t nFound = 0, nReplaced = 0;
  // The input moves into work and text is rebuilt from it, so every copied piece comes from an
  // unchanged source.
  const std::wstring work = std::move(text);
  text.clear();
  std::size_t pos = 0;
  for (;;) {
    const auto [at, length] = FindMacro(work, pos);
    if (at == std::wstring::npos) break;
    ++nFound;
    const std::wstring macro = work.substr(at, length);
    std::wstring value = lookup(macro);
    // An empty lookup result means unknown, and the macro is kept verbatim. found counts it while
    // replaced does not. The same holds for a lookup that returns the macro itself.
    if (value.empty()) value = macro;
    if (value != macro) ++nReplaced;
    text.append(work, pos, at - pos);
    text += value;
    pos = at + length;
  }
  text.append(work, pos, std::wstring::npos);
  if (found) *found = nFound;
  if (replaced) *replaced = nReplaced;
}

}  // namespace internal

class CommonReplacements::_Impl {
 public:
  _Impl(std::shared_ptr<ShlObjAPI> shell, std::shared_ptr<OSInfo> os) : shell(std::move(shell)), os(std::move(os)) {}

  // Any result other than S_OK gives an empty path, which leaves the folder macro unexpanded.
  std::wstring KnownFolder(plat::KnownFolderId id) const {
    std::wstring path;
    if (shell->GetKnownFolderPath(id, 0, nullptr, path) != S_OK) return {};
    return path;
  }

  std::shared_ptr<ShlObjAPI> shell;
  std::shared_ptr<OSInfo> os;
  std::uint64_t found = 0;
  std::uint64_t replaced = 0;
};

namespace {

// Built before main, so that no caller builds it concurrently with another.
[[maybe_unused]] const internal::SharedMacroTable& g_sharedMacros = internal::SharedMacros();

}  // namespace

// A null shell or os is replaced by a default-constructed one, so the _Impl members are never
// null.
CommonReplacements::CommonReplacements(std::shared_ptr<ShlObjAPI> shell, std::shared_ptr<OSInfo> os)
    : impl_(std::make_shared<_Impl>(shell ? std::move(shell) : std::make_shared<ShlObjAPI>(),
                                    os ? std::move(os) : std::make_shared<OSInfo>())) {}

bool CommonReplacements::Expand(std::wstring& text, const CallerMap& callers) {
  _Impl& impl = *impl_;
  const internal::KnownFolderReader knownFolder = [&impl](plat::KnownFolderId id) { return impl.KnownFolder(id); };
  internal::ExpandMacros(
      text,
      [&](const std::wstring& macro) -> std::wstring {
        // The caller's map is checked first, so it can override shared macros. A caller entry
        // whose function is empty yields an empty value, which keeps the macro text rather than
        // falling back to the shared table.
        if (auto c = callers.find(macro); c != callers.end()) return c->second ? c->second() : std::wstring();
        const auto& shared = internal::SharedMacros();
        if (auto b = shared.find(macro); b != shared.end()) return b->second(knownFolder, *impl.os);
        return {};
      },
      &impl.found, &impl.replaced);
  // Always returns true; how many macros stayed unknown is visible only through GetCounts.
  return true;
}

bool CommonReplacements::Expand(std::wstring& text) { return Expand(text, CallerMap{}); }

// Reports the counts of the latest Expand only, because ExpandMacros overwrites both on each call.
std::pair<std::uint64_t, std::uint64_t> CommonReplacements::GetCounts() { return {impl_->found, impl_->replaced}; }

}  // namespace Fendral
