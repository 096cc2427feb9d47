// Path macros: expansion and counters as one table, the program-path parts, known folders and the platform.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "logging/CommonReplacements.h"

namespace {

using Fendral::CommonReplacements;
using Fendral::OSInfo;

// Known folders served from a map: an id missing from it clears the path and fails with E_FAIL.
// This is how the failing folder case leaves its macro unreplaced.
struct FakeShell : Fendral::ShlObjAPI {
  std::map<plat::KnownFolderId, std::wstring> folders;
  HRESULT GetKnownFolderPath(plat::KnownFolderId id, DWORD, HANDLE, std::wstring& path) override {
    auto f = folders.find(id);
    if (f == folders.end()) {
      path.clear();
      return E_FAIL;
    }
    path = f->second;
    return S_OK;
  }
};

// Reports one fixed platform value, so each value's $(OS.Platform) text can be checked.
struct FixedPlatform : OSInfo {
  explicit FixedPlatform(DWORD p) : platform(p) {}
  DWORD GetPlatform() override { return platform; }
  DWORD platform;
};

// The test program's own path, read through /proc/self/exe. kFolder keeps everything up to and
// including the last '/', so "/a/b/logging_tests" gives "/a/b/".
const std::wstring kSelf = std::filesystem::read_symlink("/proc/self/exe").wstring();
const std::wstring kFolder = kSelf.substr(0, kSelf.rfind(L'/') + 1);

// Only the ProgramData and Profile folders resolve; every other known folder fails. The default
// platform value 1 expands to "x64".
CommonReplacements Make(DWORD platform = 1) {
  auto shell = std::make_shared<FakeShell>();
  shell->folders[FOLDERID_ProgramData] = L"/root/programdata";
  shell->folders[FOLDERID_Profile] = L"/home/u";
  return CommonReplacements(shell, std::make_shared<FixedPlatform>(platform));
}

TEST(CommonReplacements, ExpansionTable) {
  struct Case {
    const char* what;
    std::wstring in;
    std::wstring out;
    std::uint64_t found, replaced;
  };
  // found counts each well-formed $(name) met, and replaced counts those substituted. For example,
  // "$(App.Name)-$(Nope)-$(App.Name)" finds 3 and replaces 2. An empty name, an unclosed macro or
  // a parenthesis inside the name counts as neither.
  const Case cases[] = {
      {"no macro", L"plain \\ text", L"plain \\ text", 0, 0},
      {"name twice and an unknown one", L"$(App.Name)-$(Nope)-$(App.Name)", L"logging_tests-$(Nope)-logging_tests", 3, 2},
      {"folder then binary is the path", L"$(App.Folder)$(App.Binary)", kSelf, 2, 2},
      {"path", L"[$(App.Path)]", L"[" + kSelf + L"]", 1, 1},
      {"binary", L"$(App.Binary)", L"logging_tests", 1, 1},
      {"lower case is unknown", L"$(app.name)", L"$(app.name)", 1, 0},
      {"known folder", L"$(FOLDERID_ProgramData)\\Tavrix", L"/root/programdata\\Tavrix", 1, 1},
      {"failing known folder stays", L"$(FOLDERID_Desktop)\\x", L"$(FOLDERID_Desktop)\\x", 1, 0},
      {"nested: the inner one is the macro", L"$(a$(App.Name))", L"$(alogging_tests)", 1, 1},
      {"empty name", L"$()", L"$()", 0, 0},
      {"unclosed", L"$(App.Name", L"$(App.Name", 0, 0},
      {"paren inside", L"$(a(b)c)", L"$(a(b)c)", 0, 0},
      {"dollar before a macro", L"$$(App.Name)", L"$logging_tests", 1, 1},
      {"platform", L"$(OS.Platform)", L"x64", 1, 1},
  };
  for (const auto& c : cases) {
    // A new object per case, so the counts checked belong to that case's text alone.
    CommonReplacements r = Make();
    std::wstring text = c.in;
    EXPECT_TRUE(r.Expand(text)) << c.what;
    EXPECT_EQ(text, c.out) << c.what;
    EXPECT_EQ(r.GetCounts(), std::make_pair(c.found, c.replaced)) << c.what;
  }
}

// The caller map is consulted before the built-in names, and its results are not searched again,
// so "$(App.Path)" stays literal. An empty caller value leaves the macro in place and is found but
// not replaced, giving 4 found and 3 replaced. Without the map, the next Expand uses the built-in
// App.Name again.
TEST(CommonReplacements, CallerMapComesFirstForOneCallAndValuesAreNotSearchedAgain) {
  CommonReplacements r = Make();
  const CommonReplacements::CallerMap callers = {
      {L"$(App.Name)", [] { return std::wstring(L"$(App.Path)"); }},
      {L"$(Empty)", [] { return std::wstring(); }},
      {L"$(Mine)", [] { return std::wstring(L"mine"); }},
  };
  std::wstring text = L"$(App.Name)|$(Empty)|$(Mine)|$(App.Binary)";
  r.Expand(text, callers);
  EXPECT_EQ(text, L"$(App.Path)|$(Empty)|mine|logging_tests");
  EXPECT_EQ(r.GetCounts(), std::make_pair(std::uint64_t{4}, std::uint64_t{3}));
  text = L"$(App.Name)";
  r.Expand(text);
  EXPECT_EQ(text, L"logging_tests");
}

TEST(CommonReplacements, PlatformTexts) {
  // Values 0, 1 and 2 have texts of their own; any other value, 7 here, leaves the macro
  // unexpanded.
  const std::pair<DWORD, const wchar_t*> cases[] = {
      {0, L"win32"}, {1, L"x64"}, {2, L"PlatformUnknown"}, {7, L"$(OS.Platform)"}};
  for (const auto& [flag, expected] : cases) {
    CommonReplacements r = Make(flag);
    std::wstring text = L"$(OS.Platform)";
    r.Expand(text);
    EXPECT_EQ(text, expected) << flag;
  }
}

// The default constructor answers from the real machine. The expected text is derived from the
// machine name: x86_64 gives x64, i686 gives win32, anything else PlatformUnknown.
TEST(CommonReplacements, DefaultsAnswerFromThisMachine) {
  CommonReplacements r;
  std::wstring text = L"$(OS.Platform)|$(App.Folder)";
  r.Expand(text);
  const std::string& machine = plat::CurrentOsFacts().machine;
  const std::wstring platform = machine == "x86_64" ? L"x64" : (machine == "i686" ? L"win32" : L"PlatformUnknown");
  EXPECT_EQ(text, platform + L"|" + kFolder);
}

TEST(CommonReplacements, PathSplitting) {
  // Both '/' and '\\' end the folder part. The extension starts at the last dot of the file name
  // alone, so "/opt/a.b/c.tar.gz" gives name "c.tar" and ".gz", while the dot in "a.b" is ignored.
  const std::tuple<const wchar_t*, const wchar_t*, const wchar_t*, const wchar_t*> cases[] = {
      {L"/usr/bin/host.bin", L"/usr/bin/", L"host", L".bin"},
      {L"/usr/bin/host", L"/usr/bin/", L"host", L""},
      {L"/opt/a.b/c.tar.gz", L"/opt/a.b/", L"c.tar", L".gz"},
      {L"C:\\x\\y.exe", L"C:\\x\\", L"y", L".exe"},
      {L"name", L"", L"name", L""},
  };
  for (const auto& [path, folder, name, ext] : cases) {
    const auto p = Fendral::internal::SplitPath(path);
    EXPECT_EQ(std::tuple(p.folder, p.name, p.extension), std::tuple(std::wstring(folder), std::wstring(name), std::wstring(ext)))
        << testing::PrintToString(std::wstring(path));
  }
}

}  // namespace
