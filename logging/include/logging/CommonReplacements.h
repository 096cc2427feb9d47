// Path macros: Fendral::CommonReplacements replaces every "$(Name)" in a text with its value: the program's
// path and its parts, the known folders and the platform. A macro without a value stays as written.
// The macro table is read-only and shared; one CommonReplacements object serves one thread at a time.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "logging/OSInfo.h"
#include "logging/ShlObjAPI.h"

namespace Fendral {

using OSInfo = internal::OSInfoProxy<WinOSVersionAPI>;

class CommonReplacements {
 public:
  // Values a caller gives for one expansion, asked before the built-in table.
  using CallerMap = std::unordered_map<std::wstring, std::function<std::wstring()>>;

  // Empty pointers are replaced by default objects.
  CommonReplacements(std::shared_ptr<ShlObjAPI> shell = nullptr, std::shared_ptr<OSInfo> os = nullptr);
  virtual ~CommonReplacements() = default;

  // Replaces the macros of `text` in place; always true. Values are never searched again.
  virtual bool Expand(std::wstring& text, const CallerMap& callers);
  virtual bool Expand(std::wstring& text);
  // (macros found, macros replaced) of the last expansion.
  virtual std::pair<std::uint64_t, std::uint64_t> GetCounts();

  class _Impl;

 private:
  std::shared_ptr<_Impl> impl_;
};

namespace internal {

// The program's path split into drive (always empty here), folder (with its trailing separator), base name
// and extension (with its dot); computed once per process, all empty when the path cannot be had.
struct ProgramPathParts {
  std::wstring drive, folder, name, extension;
};
const ProgramPathParts& GetProgramPathParts();
// Splits a path as the platform's path splitter does; both "/" and "\" separate.
ProgramPathParts SplitPath(std::wstring_view path);
// Part flags: 1 drive, 2 folder, 4 base name, 8 extension, joined in that order.
std::wstring ProgramPathPart(unsigned flags);
// The "$(OS.Platform)" text of a platform flag.
std::wstring PlatformText(DWORD platform);

// The macros both replacement tables share: "$(OS.Platform)", the "$(App.*)" parts of the program's path and
// the "$(FOLDERID_*)" known folders. A value is read through `knownFolder` (a folder's path, empty when it
// has none) and the OS object. Built once and read-only.
using KnownFolderReader = std::function<std::wstring(plat::KnownFolderId)>;
using SharedMacroTable =
    std::unordered_map<std::wstring, std::function<std::wstring(const KnownFolderReader&, OSInfo&)>>;
const SharedMacroTable& SharedMacros();

// The next macro at or after `from`: "$(" then one or more characters other than '$', '(' and ')', then ")"
// (the pattern \$\([^$()]+\)). Returns (start, length) or (npos, 0).
std::pair<std::size_t, std::size_t> FindMacro(std::wstring_view text, std::size_t from);

// The expansion shared with the module SDK's twin: `lookup` gives a macro's value (empty: none).
// Counts go to `found` and `replaced` when given.
void ExpandMacros(std::wstring& text, const std::function<std::wstring(const std::wstring&)>& lookup,
                  std::uint64_t* found, std::uint64_t* replaced);

}  // namespace internal
}  // namespace Fendral
