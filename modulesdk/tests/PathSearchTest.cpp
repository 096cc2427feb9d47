// Path search over ordered folder lists, and the file-system wrapper.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "logging/testing/RecordingLogger.h"
#include "modulesdk/PathSearch.h"

namespace fs = std::filesystem;

namespace {

class PathSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name includes the pid and test name, and leftovers are removed first, so runs and
    // tests never share files; two alone holds libY.so, and libDir.so there is a folder.
    root_ = fs::temp_directory_path() / ("psearch-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    for (const char* d : {"one", "two", "empty"}) fs::create_directories(root_ / d);
    std::ofstream(root_ / "one" / "libX.so") << "1";
    std::ofstream(root_ / "two" / "libX.so") << "2";
    std::ofstream(root_ / "two" / "libY.so") << "2";
    fs::create_directories(root_ / "two" / "libDir.so");
  }
  void TearDown() override { fs::remove_all(root_); }
  std::wstring W(const char* rel) const { return (root_ / rel).wstring(); }
  fs::path root_;
};

TEST_F(PathSearchTest, FirstFolderOfTheListThatHoldsTheFileWins) {
  struct Case {
    const char* what;
    std::vector<std::wstring> folders;
    const wchar_t* file;
    bool found;
    std::wstring folder;
  };
  // Folders are tried in list order and the first holding the file is reported, without a trailing
  // / or \. A missing folder is skipped, a directory bearing the file's name does not count, and
  // on failure out is left untouched.
  const Case cases[] = {
      {"both hold it: the first", {W("one"), W("two")}, L"libX.so", true, W("one")},
      {"order matters", {W("two"), W("one")}, L"libX.so", true, W("two")},
      {"only the second", {W("empty"), W("one"), W("two")}, L"libY.so", true, W("two")},
      {"trailing separator dropped", {W("two") + L"\\"}, L"libY.so", true, W("two")},
      {"trailing slash dropped", {W("two") + L"/"}, L"libY.so", true, W("two")},
      {"a folder of that name is no file", {W("two")}, L"libDir.so", false, L"unchanged"},
      {"missing folder", {W("missing"), W("two")}, L"libY.so", true, W("two")},
      {"nowhere", {W("one"), W("empty")}, L"libZ.so", false, L"unchanged"},
      {"empty list", {}, L"libX.so", false, L"unchanged"},
  };
  for (const auto& c : cases) {
    Orvex::PathSearch search;
    search.addSearchPaths(c.folders);
    std::wstring out = L"unchanged";
    EXPECT_EQ(search.findFilePath(c.file, out), c.found) << c.what;
    EXPECT_EQ(out, c.folder) << c.what;
  }
}

TEST_F(PathSearchTest, UnresolvedMacroFolderIsNeverUsedRelatively) {
  // A folder named exactly like the unresolved text exists below the current directory, holding the file.
  fs::create_directories(root_ / "$(Quillet.InstallDir)");
  std::ofstream(root_ / "$(Quillet.InstallDir)" / "libX.so") << "planted";
  const auto cwd = fs::current_path();
  // The macro-named folder exists relative to the new working directory, so a relative lookup
  // would find the planted file; only the absolute folder added later may answer.
  fs::current_path(root_);
  Orvex::PathSearch search;
  search.addSearchPath(L"$(Quillet.InstallDir)");
  search.addSearchPath(L"$(App.Folder)\\sub");
  std::wstring out = L"unchanged";
  EXPECT_FALSE(search.findFilePath(L"libX.so", out));
  search.addSearchPath(W("one").c_str());
  EXPECT_TRUE(search.findFilePath(L"libX.so", out));
  // Restored before the last check, so a failure there still leaves later tests in the original
  // directory.
  fs::current_path(cwd);
  EXPECT_EQ(out, W("one"));
}

TEST_F(PathSearchTest, FoldersAccumulateInOrderAndSearchLogs) {
  ETWLogging::testing::ScopedRecordingLogger log;
  Orvex::PathSearch search;
  // addSearchPath and addSearchPaths both append, keeping the order of the calls.
  search.addSearchPath(L"a");
  search.addSearchPath(std::wstring(L"b"));
  search.addSearchPaths({L"c", L"d"});
  EXPECT_EQ(search.getSearchPaths(), (std::vector<std::wstring>{L"a", L"b", L"c", L"d"}));

  Orvex::PathSearch found;
  found.addSearchPath(W("two"));
  std::wstring out;
  ASSERT_TRUE(found.findFilePath(L"libY.so", out));
  std::vector<std::wstring> texts;
  for (const auto& e : log->entries) texts.push_back(e.text);
  // The search logs on entry and on success, naming the file and the folder where it was found.
  EXPECT_NE(std::find(texts.begin(), texts.end(), L"Entering findFilePath for file libY.so"), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), L"File found at path " + W("two") + L". Returning success."),
            texts.end());
}

// A PathAPI whose isFile answers from a list, to show the search asks for folder + separator + name.
struct ListedFiles : Orvex::PathAPI {
  std::vector<std::wstring> asked;
  // Records each candidate path asked about; only /b/lib.so counts as a file.
  bool isFile(const std::wstring& path) override {
    asked.push_back(path);
    return path == L"/b/lib.so";
  }
};

TEST(PathSearch, AsksThePathServiceForEachCandidate) {
  auto api = std::make_shared<ListedFiles>();
  Orvex::PathSearch search(api);
  search.addSearchPaths({L"/a", L"/b"});
  std::wstring out;
  EXPECT_TRUE(search.findFilePath(L"lib.so", out));
  EXPECT_EQ(out, L"/b");
  // Each candidate is folder + '/' + name, asked in list order.
  EXPECT_EQ(api->asked, (std::vector<std::wstring>{L"/a/lib.so", L"/b/lib.so"}));
}

TEST_F(PathSearchTest, PathApiReadWriteAndNames) {
  Orvex::PathAPI api;
  const std::wstring file = W("empty") + L"\\text.txt";
  // A file written then read back ends with an added newline. Writing € returns false and leaves
  // the earlier content, and both calls fail when the folder is missing.
  EXPECT_TRUE(api.writeFile(file, L"caf\u00e9"));
  std::wstring back;
  ASSERT_TRUE(api.readFile(file, back));
  EXPECT_EQ(back, L"caf\u00e9\n");
  EXPECT_FALSE(api.writeFile(file, L"\u20ac"));
  ASSERT_TRUE(api.readFile(file, back));
  EXPECT_EQ(back, L"caf\u00e9\n");
  EXPECT_FALSE(api.readFile(W("missing"), back));
  EXPECT_FALSE(api.writeFile(W("missing") + L"/x", L"x"));

  // findFileName splits on both / and \, and a name containing neither comes back whole.
  EXPECT_EQ(api.findFileName(L"/a/b\\c.dll"), L"c.dll");
  EXPECT_EQ(api.findFileName(L"plain"), L"plain");
  EXPECT_TRUE(api.isFile(file));
  EXPECT_TRUE(api.isRegularFile(file));
  EXPECT_TRUE(api.isDirectory(W("one")));
  // createFolderPath makes the missing intermediate folders; removeFolderTree later removes the
  // folder with everything below it.
  EXPECT_TRUE(api.createFolderPath(W("new") + L"/x/y"));
  EXPECT_TRUE(api.isDirectory(W("new") + L"/x/y"));
  EXPECT_TRUE(api.moveFile(file, W("empty") + L"/moved.txt"));
  EXPECT_TRUE(api.deleteFile(W("empty") + L"/moved.txt"));
  EXPECT_TRUE(api.removeFolderTree(W("new")));
  EXPECT_FALSE(api.isDirectory(W("new")));
}

}  // namespace
