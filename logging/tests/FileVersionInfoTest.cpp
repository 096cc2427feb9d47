// Version strings of files and of System-folder files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "logging/FileVersionInfo.h"
#include "platform/VersionBlock.h"

namespace fs = std::filesystem;

namespace {

using Fendral::FileVersionInfo;
using Fendral::SystemFileVersionInfo;

// Path of the running test binary, read through the /proc/self/exe link.
std::wstring Self() { return fs::read_symlink("/proc/self/exe").wstring(); }

// A FileVersionInfo that holds a crafted block, as if loaded from a file.
struct BlockInfo : FileVersionInfo {
  // Sets the protected block and loaded flag directly, so GetString runs on crafted bytes without
  // any file.
  explicit BlockInfo(std::vector<std::uint8_t> block) {
    block_ = std::move(block);
    loaded_ = true;
  }
};

// One string table named by id, with each key and value added as a text child.
plat::VersionNode Table(const wchar_t* id, std::vector<std::pair<std::wstring, std::wstring>> strings) {
  plat::VersionNode t{id, 1, {}, {}};
  for (auto& [k, v] : strings) t.children.push_back(plat::TextNode(k, v));
  return t;
}

// The translation is optional, so cases can leave it out entirely or give it a truncated value.
std::vector<std::uint8_t> Block(std::vector<plat::VersionNode> tables, std::optional<std::vector<std::uint8_t>> translation) {
  plat::VersionNode root{L"VS_VERSION_INFO", 0, {}, {}};
  root.children.push_back({L"StringFileInfo", 1, {}, std::move(tables)});
  if (translation) {
    root.children.push_back({L"VarFileInfo", 1, {}, {{L"Translation", 0, *translation, {}}}});
  }
  return plat::SerializeVersionNode(root);
}

TEST(FileVersionInfo, StringsFollowTheTranslationTable) {
  // Two four-byte pairs. The cases name their tables so that some match these pairs and one does
  // not.
  const std::vector<std::uint8_t> twoPairs = {0x09, 0x04, 0xB0, 0x04, 0x07, 0x04, 0xE4, 0x04};
  struct Case {
    const char* what;
    std::vector<std::uint8_t> block;
    const wchar_t* expected;
  };
  // Expected lookup order: the first pair's table wins, and the second is used only when the first
  // lacks the key. Tables no pair names are ignored. Without a translation value, or with one
  // shorter than a pair, nothing is found.
  const Case cases[] = {
      {"first pair", Block({Table(L"040904B0", {{L"FileVersion", L"1.0"}}), Table(L"040704E4", {{L"FileVersion", L"2.0"}})}, twoPairs), L"1.0"},
      {"only under the second pair", Block({Table(L"040904B0", {}), Table(L"040704E4", {{L"FileVersion", L"2.0"}})}, twoPairs), L"2.0"},
      {"under no pair", Block({Table(L"040904B0", {{L"Other", L"x"}})}, twoPairs), L""},
      {"table not named by a pair", Block({Table(L"041104B0", {{L"FileVersion", L"3.0"}})}, twoPairs), L""},
      {"no translation table", Block({Table(L"040904B0", {{L"FileVersion", L"1.0"}})}, std::nullopt), L""},
      // Two bytes are no pair; the bytes after them (padding) must not be read as its code page.
      {"translation shorter than a pair", Block({Table(L"04090000", {{L"FileVersion", L"4.0"}})}, std::vector<std::uint8_t>{0x09, 0x04}), L""},
      {"text up to its first NUL", Block({Table(L"040904B0", {{L"FileVersion", std::wstring(L"5.0\0tail", 8)}})}, twoPairs), L"5.0"},
  };
  for (const auto& c : cases) {
    BlockInfo info(c.block);
    EXPECT_EQ(info.GetString(L"FileVersion"), c.expected) << c.what;
  }
}

TEST(FileVersionInfo, OurOwnBinaryHasABlockAndAPlainFileHasNone) {
  // Before any Load, every string is empty.
  FileVersionInfo info;
  EXPECT_EQ(info.GetString(L"FileVersion"), L"");
  ASSERT_TRUE(info.Load(Self()));
  EXPECT_EQ(info.GetString(L"OriginalFilename"), L"logging_tests");
  EXPECT_EQ(info.GetString(L"ProductName"), L"Lumeris");
  EXPECT_FALSE(info.GetString(L"FileVersion").empty());
  EXPECT_EQ(info.GetString(L"NoSuchString"), L"");
  // A second load is refused and the first file's strings stay.
  EXPECT_FALSE(info.Load(L"/bin/sh"));
  EXPECT_EQ(info.GetString(L"OriginalFilename"), L"logging_tests");

  FileVersionInfo none;
  // A file without a version block and a missing file both fail to load, and the object stays
  // empty.
  EXPECT_FALSE(none.Load(L"/bin/sh"));
  EXPECT_FALSE(none.Load(L"/no/such/file"));
  EXPECT_EQ(none.GetString(L"FileVersion"), L"");
}

// Counts calls, checks that only the System folder is requested, and returns the configured folder
// only together with S_OK.
struct FakeShell : Fendral::ShlObjAPI {
  HRESULT result = S_OK;
  std::wstring folder;
  int calls = 0;
  HRESULT GetKnownFolderPath(plat::KnownFolderId id, DWORD, HANDLE, std::wstring& path) override {
    ++calls;
    EXPECT_EQ(id, FOLDERID_System);
    path = result == S_OK ? folder : L"";
    return result;
  }
};

// Each test gets a temporary system folder holding a copy of the test binary under the name
// core.so.
class SystemFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("sysfv-" + std::to_string(getpid()));
    fs::create_directories(dir_ / "system");
    fs::copy_file(fs::read_symlink("/proc/self/exe"), dir_ / "system" / "core.so");
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(SystemFolder, LoadsByNameFromTheSystemFolderAskedForOnce) {
  auto shell = std::make_shared<FakeShell>();
  shell->folder = (dir_ / "system").wstring();
  SystemFileVersionInfo info(shell);
  // The folder comes back with a separator appended.
  EXPECT_EQ(info.GetSystemFolder(), shell->folder + L"/");
  ASSERT_TRUE(info.Load(L"core.so"));
  EXPECT_EQ(info.GetString(L"InternalName"), L"logging_tests");
  // A single call serves both GetSystemFolder and Load, so a folder that was found is kept.
  EXPECT_EQ(shell->calls, 1);
}

TEST_F(SystemFolder, UnknownSystemFolderFailsInsteadOfReadingAtTheRoot) {
  auto shell = std::make_shared<FakeShell>();
  shell->result = E_FAIL;
  SystemFileVersionInfo info(shell);
  EXPECT_EQ(info.GetSystemFolder(), L"");
  // Not "\core.so" (here "/core.so") at the root, nor the name relative to the working folder.
  const auto cwd = fs::current_path();
  // Moving into the real folder means a lookup relative to the working folder would have
  // succeeded; the Load must still fail.
  fs::current_path(dir_ / "system");
  EXPECT_FALSE(info.Load(L"core.so"));
  fs::current_path(cwd);
  EXPECT_EQ(shell->calls, 2);  // nothing cached: asked again

  shell->result = S_OK;  // an empty path counts as unknown too
  shell->folder.clear();
  EXPECT_FALSE(info.Load(L"core.so"));
}

TEST_F(SystemFolder, DefaultServiceUsesTheMachineRoot) {
  // The variable is process-wide, so it is saved and restored, or unset if it was absent.
  const char* old = std::getenv("LUMERIS_ROOT");
  const std::string saved = old ? old : "";
  setenv("LUMERIS_ROOT", dir_.c_str(), 1);
  {
    SystemFileVersionInfo info;
    // Without an injected shell, the default service finds the System folder under LUMERIS_ROOT.
    EXPECT_TRUE(info.Load(L"core.so"));
  }
  {
    // Makes the System lookup fail for this scope only, so the same Load now fails.
    plat::ScopedKnownFolderFailure fail(FOLDERID_System);
    SystemFileVersionInfo info;
    EXPECT_FALSE(info.Load(L"core.so"));
  }
  if (old) setenv("LUMERIS_ROOT", saved.c_str(), 1);
  else unsetenv("LUMERIS_ROOT");
}

}  // namespace
