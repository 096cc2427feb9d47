// The register / unregister flow over a real list file in a temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "logging/testing/RecordingLogger.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "platform/testing/ScopedTempDir.h"
#include "registrar/CollectiveRegistrar.h"

namespace {

using Orvex::CollectiveRegistrar;

class RegistrarTest : public ::testing::Test {
 protected:
  void SetUp() override { path = dir + "/appregistry.dat"; }

  // Runs one execute with the given arguments after the program path.
  bool run(std::vector<const wchar_t*> args) {
    args.insert(args.begin(), L"/opt/lumeris/LumerisReg");
    CollectiveRegistrar r(plat::Utf8ToWideLossy(path), [this](const wchar_t*) {
      ++uninstalls;
      return uninstallResult;
    }, nullptr, nullptr, nullptr, nullptr);
    return r.execute(static_cast<int>(args.size()), args.data());
  }
  std::string content() const {
    const auto read = plat::ReadWholeFile(path);
    if (!read) return "<missing>";
    std::string narrow;
    const std::string& b = *read;
    for (std::size_t i = 2; i + 1 < b.size(); i += 2) narrow.push_back(b[i]);  // ASCII view of UTF-16LE
    return narrow;
  }

  plat::testing::ScopedTempDir temp{"registrar"};
  std::string dir = temp.str();
  std::string path;
  int uninstalls = 0;
  bool uninstallResult = true;
};

TEST_F(RegistrarTest, FlowTable) {
  ETWLogging::testing::ScopedRecordingLogger log;
  const std::wstring list = plat::Utf8ToWideLossy(path);
  const auto errors = [&log] {
    std::size_t n = 0;
    for (const auto& e : log->Entries()) n += e.level == 4;
    return n;
  };
  struct Step {
    const char* what;
    std::vector<const wchar_t*> args;
    bool result;
    const char* fileAfter;
    int uninstallsAfter;
    std::wstring says;  // the error line that names the mistake and what to do
  };
  const Step steps[] = {
      {"no switch", {}, false, "<missing>", 0, L"No switch given: run LumerisReg -register=CODE"},
      {"two switches", {L"-register=a", L"-register=b"}, false, "<missing>", 0,
       L"One switch at a time, got 2 arguments"},
      {"help", {L"/?"}, false, "<missing>", 0, L""},
      {"capital R is unknown", {L"-Register=a"}, false, "<missing>", 0,
       L"Unknown switch -Register=a: the switches are -register=CODE, -unregister=CODE and -? (letter case counts)."},
      {"plain word is skipped", {L"register"}, false, "<missing>", 0, L"\"register\" is not a switch"},
      {"empty code", {L"-register="}, false, "<missing>", 0, L"No app code given: write -register=CODE."},
      {"register new", {L"-register=B1"}, true, R"({"registry":[{"appcode":"B1"}]})", 0, L""},
      {"register again with slash", {L"/register=B1"}, false, R"({"registry":[{"appcode":"B1"}]})", 0,
       L"B1 is already registered in " + list + L": nothing to do."},
      {"register second", {L"-register=A2"}, true, R"({"registry":[{"appcode":"A2"},{"appcode":"B1"}]})", 0, L""},
      {"unregister unknown", {L"-unregister=zz"}, false, R"({"registry":[{"appcode":"A2"},{"appcode":"B1"}]})", 0,
       L"zz is not registered in " + list + L": nothing was changed."},
      {"unregister without code", {L"-unregister="}, false, R"({"registry":[{"appcode":"A2"},{"appcode":"B1"}]})", 0,
       L"No app code given: write -unregister=CODE."},
      {"unregister one", {L"-unregister=A2"}, true, R"({"registry":[{"appcode":"B1"}]})", 0, L""},
      {"unregister last", {L"-unregister=B1"}, true, "{}", 1, L""},
  };
  for (const Step& s : steps) {
    const std::size_t errorsBefore = errors();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run(s.args), s.result) << s.what;
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(content(), s.fileAfter) << s.what;
    EXPECT_EQ(uninstalls, s.uninstallsAfter) << s.what;
    if (s.says.empty()) {
      EXPECT_EQ(errors(), errorsBefore) << s.what;
      continue;
    }
    EXPECT_TRUE(log->Has(4, s.says)) << s.what;
    EXPECT_NE(err.find("LumerisReg: " + plat::WideToUtf8Lossy(s.says)), std::string::npos) << s.what << err;
  }
  EXPECT_TRUE(log->Has(1, L"Found an unrecognized command line switch - exiting."));
  EXPECT_TRUE(log->Has(4, L"Registration of  failed (file: "));
  EXPECT_TRUE(log->Has(1, L"Saved registration of B1 to "));
}

TEST_F(RegistrarTest, UnregisterWithoutListUninstalls) {
  ETWLogging::testing::ScopedRecordingLogger log;
  EXPECT_TRUE(run({L"-unregister=any"}));
  EXPECT_EQ(uninstalls, 1);
  EXPECT_TRUE(log->Has(4, L"or could not initialize referenceManager - uninstalling"));
  uninstallResult = false;
  EXPECT_FALSE(run({L"-unregister=any"}));
  EXPECT_TRUE(log->Has(4, L"failed"));
}

TEST_F(RegistrarTest, UnreadableListRefusesRegistrationAndUninstallsNothing) {
  ETWLogging::testing::ScopedRecordingLogger log;
  std::ofstream(path, std::ios::binary) << std::string("\xFF\xFE{\0", 4);  // broken JSON
  EXPECT_FALSE(run({L"-register=new"}));
  EXPECT_TRUE(log->Has(4, L"Could not setup the referenceProvider."));
  EXPECT_EQ(content(), "{") << "the unreadable list is left as it was";
  // The damaged list may name other products: unregistering fails and the installation stays.
  EXPECT_FALSE(run({L"-unregister=new"}));
  EXPECT_EQ(uninstalls, 0);
  EXPECT_TRUE(log->Has(4, L"Could not read the reference list "));
  EXPECT_EQ(content(), "{");
  // A list of the wrong shape likewise.
  const std::wstring wrong = L"\xFEFF{\"registry\":7}";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(std::u16string(wrong.begin(), wrong.end()).data()),
             static_cast<std::streamsize>(wrong.size() * 2));
  EXPECT_FALSE(run({L"-unregister=new"}));
  EXPECT_EQ(uninstalls, 0);
}

TEST_F(RegistrarTest, UsageGoesToStandardError) {
  const std::vector<std::vector<const wchar_t*>> shown = {{}, {L"-register=a", L"-register=b"}, {L"/?"}, {L"-x"}};
  for (const auto& args : shown) {
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(run(args));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("register - Registers the provided app code"), std::string::npos) << err;
    EXPECT_NE(err.find("unregister - Unregisters provided app code"), std::string::npos) << err;
  }
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(run({L"-register=a"}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(RegistrarTest, FailedUninstallAfterLastCodeFails) {
  ETWLogging::testing::ScopedRecordingLogger log;
  ASSERT_TRUE(run({L"-register=only"}));
  uninstallResult = false;
  EXPECT_FALSE(run({L"-unregister=only"}));
  EXPECT_TRUE(log->Has(4, L"failed after last reference removed"));
}

// The list's lock file can be opened by its owner only, so no other user can hold it and stall the tool.
TEST_F(RegistrarTest, LockFileIsTheOwnersAlone) {
  ASSERT_TRUE(run({L"-register=A1"}));
  struct stat st {};
  ASSERT_EQ(::stat((path + ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST_F(RegistrarTest, ConcurrentProcessesLoseNothing) {
  constexpr int kProcesses = 8;
  constexpr int kRounds = 10;
  for (int p = 0; p < kProcesses; ++p) {
    if (::fork() == 0) {
      // Each process registers its codes, and unregisters every other one.
      bool ok = true;
      for (int i = 0; i < kRounds; ++i) {
        const std::wstring code = L"p" + std::to_wstring(p) + L"_" + std::to_wstring(i);
        ok = run({(L"-register=" + code).c_str()}) && ok;
        if (i % 2 == 1) ok = run({(L"-unregister=" + code).c_str()}) && ok;
      }
      ::_exit(ok ? 0 : 1);
    }
  }
  for (int p = 0; p < kProcesses; ++p) {
    int status = 0;
    ::wait(&status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::string list = content();
  for (int p = 0; p < kProcesses; ++p) {
    for (int i = 0; i < kRounds; ++i) {
      const std::string code = "\"p" + std::to_string(p) + "_" + std::to_string(i) + "\"";
      EXPECT_EQ(list.find(code) != std::string::npos, i % 2 == 0) << code;
    }
  }
  EXPECT_EQ(uninstalls, 0);
}

}  // namespace
