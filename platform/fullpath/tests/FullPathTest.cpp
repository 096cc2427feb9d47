// Lexical full path names.
#include <gtest/gtest.h>

#include <unistd.h>

#include "platform/FullPath.h"
#include "platform/Text.h"

namespace {

TEST(FullPath, FromCurrentDirectory) {
  struct Case {
    const wchar_t* path;
    const wchar_t* full;
  } const cases[] = {
      {L"a.pam", L"/cur/dir/a.pam"},
      {L"/opt/x/a.pam", L"/opt/x/a.pam"},
      {L"\\opt\\x\\a.pam", L"/opt/x/a.pam"},
      {L"sub\\a.pam", L"/cur/dir/sub/a.pam"},
      {L"./a//b/./c", L"/cur/dir/a/b/c"},
      {L"../a.pam", L"/cur/a.pam"},
      {L"../../../../a.pam", L"/a.pam"},
      {L"/a/b/..", L"/a"},
      {L"/a/b/", L"/a/b/"},
      {L"/", L"/"},
      {L"..", L"/cur"},
      {L"A.PAM", L"/cur/dir/A.PAM"},  // letter case is kept
  };
  // Every case uses the fixed directory "/cur/dir", so the results do not depend on where the test
  // runs.
  for (const Case& c : cases) EXPECT_EQ(plat::FullPathFrom(L"/cur/dir", c.path), c.full) << plat::WideToUtf8Lossy(c.path);
}

TEST(FullPath, UsesTheProcessDirectory) {
  char buffer[4096];
  ASSERT_NE(::getcwd(buffer, sizeof buffer), nullptr);
  const std::wstring cwd = plat::Utf8ToWideLossy(buffer);
  // In "/" the join gives "//x.pam", which collapses to "/x.pam", so the expected prefix is empty
  // then.
  EXPECT_EQ(plat::GetFullPathNameW(L"x.pam"), (cwd == L"/" ? L"" : cwd) + L"/x.pam");
  // An absolute path does not read the current directory.
  EXPECT_EQ(plat::GetFullPathNameW(L"/abs"), std::wstring(L"/abs"));
  EXPECT_FALSE(plat::GetFullPathNameW(L"").has_value());
}

}  // namespace
