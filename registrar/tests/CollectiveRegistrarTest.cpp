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

// Each test gets its own temporary folder. path is set in SetUp from dir, which is initialised
// from temp because temp is declared first.
class RegistrarTest : public ::testing::Test {
 protected:
  void SetUp() override { path = dir + "/appregistry.dat"; }

  // Runs one execute with the given arguments after the program path.
  bool run(std::vector<const wchar_t*> args) {
    // execute expects the program path as the first argument, as in a real argv.
    args.insert(args.begin(), L"/opt/lumeris/LumerisReg");
    // A new registrar per call keeps nothing in memory between runs, so each run starts from the
    // file as a separate process would. The callback counts calls and answers with
    // uninstallResult.
    CollectiveRegistrar r(plat::Utf8ToWideLossy(path), [this](const wchar_t*) {
      ++uninstalls;
      return uninstallResult;
    }, nullptr, nullptr, nullptr, nullptr);
    return r.execute(static_cast<int>(args.size()), args.data());
  }
  // Skips the two-byte mark and keeps the low byte of each UTF-16LE unit, which is the whole
  // character for ASCII text. A file that cannot be read shows as "<missing>".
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
  // Never reset between runs or steps, so expected counts are cumulative.
  int uninstalls = 0;
  bool uninstallResult = true;
};

// The tool writes nothing on the console: whatever happens, standard output and error stay empty, and the log
// holds exactly the flow's own lines.
TEST_F(RegistrarTest, FlowTable) {
  const std::wstring list = plat::Utf8ToWideLossy(path);
  using Lines = std::vector<std::pair<DWORD, std::wstring>>;
  // One call of run per step. installerOk becomes the uninstall callback's answer, fileAfter is
  // the ASCII view of the list afterwards, and lines holds the expected log entries as level and
  // text.
  struct Step {
    const char* what;
    std::vector<const wchar_t*> args;
    bool installerOk;
    bool result;
    const char* fileAfter;
    int uninstallsAfter;
    Lines lines;
  };
  const Lines none;
  // Steps share one list and run in order, so each expects the state the previous one left.
  // "register second" expects A2 before B1 because the file follows the set's order, not the order
  // of registration. The failing uninstall after the last unregistration still leaves "{}" on
  // disk. A later unregistration from that empty list calls no uninstall.
  const Step steps[] = {
      {"no switch", {}, true, false, "<missing>", 0, none},
      {"two switches", {L"-register=a", L"-register=b"}, true, false, "<missing>", 0, none},
      {"help", {L"/?"}, true, false, "<missing>", 0, none},
      {"capital R is unknown", {L"-Register=a"}, true, false, "<missing>", 0,
       {{1, L"Found an unrecognized command line switch - exiting."}}},
      {"plain word is skipped", {L"register"}, true, false, "<missing>", 0, none},
      {"empty code", {L"-register="}, true, false, "<missing>", 0,
       {{4, L"Registration of  failed (file: " + list + L")"}}},
      {"no list, failing uninstall", {L"-unregister=x"}, false, false, "<missing>", 1,
       {{4, L"Could not find " + list + L" or could not initialize referenceManager - uninstalling"},
        {4, L"Uninstall of " + list + L" failed"}}},
      {"no list, uninstall", {L"-unregister=x"}, true, true, "<missing>", 2,
       {{4, L"Could not find " + list + L" or could not initialize referenceManager - uninstalling"}}},
      {"register new", {L"-register=B1"}, true, true, R"({"registry":[{"appcode":"B1"}]})", 2,
       {{1, L"Saved registration of B1 to " + list}}},
      {"register again with slash", {L"/register=B1"}, true, false, R"({"registry":[{"appcode":"B1"}]})", 2,
       {{4, L"Registration of B1 failed (file: " + list + L")"}}},
      {"register second", {L"-register=A2"}, true, true, R"({"registry":[{"appcode":"A2"},{"appcode":"B1"}]})", 2,
       {{1, L"Saved registration of A2 to " + list}}},
      {"unregister unknown", {L"-unregister=zz"}, true, false, R"({"registry":[{"appcode":"A2"},{"appcode":"B1"}]})",
       2, none},
      {"unregister without code", {L"-unregister="}, true, false,
       R"({"registry":[{"appcode":"A2"},{"appcode":"B1"}]})", 2, none},
      {"unregister one", {L"-unregister=A2"}, true, true, R"({"registry":[{"appcode":"B1"}]})", 2, none},
      {"unregister last, failing uninstall", {L"-unregister=B1"}, false, false, "{}", 3,
       {{4, L"Uninstall of " + list + L" failed after last reference removed"}}},
      {"unregister from the empty list", {L"-unregister=B1"}, true, false, "{}", 3, none},
      {"register after", {L"-register=C3"}, true, true, R"({"registry":[{"appcode":"C3"}]})", 3,
       {{1, L"Saved registration of C3 to " + list}}},
      {"unregister last", {L"-unregister=C3"}, true, true, "{}", 4, none},
  };
  for (const Step& s : steps) {
    // A logger per step, so only that step's entries are compared.
    ETWLogging::testing::ScopedRecordingLogger log;
    uninstallResult = s.installerOk;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run(s.args), s.result) << s.what;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << s.what;
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << s.what;
    EXPECT_EQ(content(), s.fileAfter) << s.what;
    EXPECT_EQ(uninstalls, s.uninstallsAfter) << s.what;
    Lines logged;
    // Every entry has to come from execute itself.
    for (const auto& e : log->Entries()) {
      logged.emplace_back(e.level, e.text);
      EXPECT_EQ(e.file, L"CollectiveRegistrar") << s.what;
      EXPECT_EQ(e.function, L"Orvex::CollectiveRegistrar::execute") << s.what;
    }
    EXPECT_EQ(logged, s.lines) << s.what;
  }
}

// A damaged list is left as it is: no registration replaces it with the new code alone, and no unregistration
// uninstalls what other products it may name still use. Only the failed open's and the flow's lines are logged.
TEST_F(RegistrarTest, UnreadableListRefusesRegistrationAndUninstallsNothing) {
  const std::wstring list = plat::Utf8ToWideLossy(path);
  // Valid JSON whose "registry" member is a number, so it parses but has the wrong shape.
  const std::wstring wrong = L"\xFEFF{\"registry\":7}";
  // Each wchar_t narrows to a char16_t and the buffer is taken as raw bytes. On a little-endian
  // host that gives UTF-16LE, starting with FF FE because wrong begins with U+FEFF.
  const std::string wrongShape(reinterpret_cast<const char*>(std::u16string(wrong.begin(), wrong.end()).data()),
                               wrong.size() * 2);
  struct Case {
    const char* what;
    std::string bytes;
    std::wstring failedStep;
  };
  // "broken JSON" is the mark and an unterminated "{", so parsing fails while the provider opens.
  // The wrong shape passes the open and fails in loadReferences.
  const Case cases[] = {
      {"broken JSON", std::string("\xFF\xFE{\0", 4), L"Could not setup the referenceProvider."},
      {"wrong shape", wrongShape, L"Could not loadReferences in the referenceManager."},
  };
  for (const Case& c : cases) {
    // The file is rewritten for each case, and its view is kept to show it is unchanged at the
    // end.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
    const std::string before = content();
    {
      ETWLogging::testing::ScopedRecordingLogger log;
      ::testing::internal::CaptureStderr();
      EXPECT_FALSE(run({L"-register=new"})) << c.what;
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.what;
      std::vector<std::wstring> texts;
      for (const auto& e : log->Entries()) texts.push_back(e.text);
      EXPECT_EQ(texts, (std::vector<std::wstring>{c.failedStep, L"Registration of new failed (file: " + list + L")"}))
          << c.what;
    }
    {
      ETWLogging::testing::ScopedRecordingLogger log;
      ::testing::internal::CaptureStderr();
      // A failed unregistration logs only the failed step and runs no uninstall.
      EXPECT_FALSE(run({L"-unregister=new"})) << c.what;
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.what;
      std::vector<std::wstring> texts;
      for (const auto& e : log->Entries()) texts.push_back(e.text);
      EXPECT_EQ(texts, std::vector<std::wstring>{c.failedStep}) << c.what;
    }
    EXPECT_EQ(uninstalls, 0) << c.what;
    EXPECT_EQ(content(), before) << c.what << ": the list is left as it was";
  }
}

// The list's lock file can be opened by its owner only, so no other user can hold it and stall the tool.
TEST_F(RegistrarTest, LockFileIsTheOwnersAlone) {
  // Registration creates the lock file beside the list.
  ASSERT_TRUE(run({L"-register=A1"}));
  struct stat st {};
  ASSERT_EQ(::stat((path + ".lock").c_str(), &st), 0);
  // 0600 is read and write for the owner and nothing for group or others.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

// Eight forked processes each register ten codes on one list and unregister the odd-numbered ones
// at once. A code lost when two processes overlap in reading and writing the list would be missing
// at the end.
TEST_F(RegistrarTest, ConcurrentProcessesLoseNothing) {
  constexpr int kProcesses = 8;
  constexpr int kRounds = 10;
  for (int p = 0; p < kProcesses; ++p) {
    if (::fork() == 0) {
      // Each process registers its codes, and unregisters every other one.
      bool ok = true;
      for (int i = 0; i < kRounds; ++i) {
        const std::wstring code = L"p" + std::to_wstring(p) + L"_" + std::to_wstring(i);
        // run comes before && so that a failure earlier in the loop does not skip later runs.
        ok = run({(L"-register=" + code).c_str()}) && ok;
        if (i % 2 == 1) ok = run({(L"-unregister=" + code).c_str()}) && ok;
      }
      ::_exit(ok ? 0 : 1);
    }
  }
  // Each wait reaps whichever child ends next, so all eight exit statuses are checked.
  for (int p = 0; p < kProcesses; ++p) {
    int status = 0;
    ::wait(&status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::string list = content();
  for (int p = 0; p < kProcesses; ++p) {
    for (int i = 0; i < kRounds; ++i) {
      // The quotes match the whole JSON string, so a code cannot be found as part of a longer one.
      const std::string code = "\"p" + std::to_string(p) + "_" + std::to_string(i) + "\"";
      // Even rounds stay registered and odd ones were removed, so 5 codes per process, 40 in all,
      // are expected.
      EXPECT_EQ(list.find(code) != std::string::npos, i % 2 == 0) << code;
    }
  }
  EXPECT_EQ(uninstalls, 0);
}

}  // namespace
