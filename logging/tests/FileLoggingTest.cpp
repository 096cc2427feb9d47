// The file logger: first entry, line format, rotation, log.ini settings, failures and concurrent writers.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "logging/FileLogging.h"
#include "logging/IniReader.h"
#include "platform/Files.h"
#include "platform/KnownFolders.h"
#include "platform/Text.h"
#include "platform/testing/TempRegistryRoot.h"

namespace {

using ETWLogging::CLogging;
namespace fs = std::filesystem;

// The fixture pins the logger's clock, so every line carries the same time, and finds root_, the
// log root under ProgramData. TearDown removes the clock hook so it cannot reach other tests.
class FileLoggerTest : public TempRegistryRoot {
 protected:
  void SetUp() override {
    TempRegistryRoot::SetUp();
    // Hour 15 of this fixed local time prints as "03:04:05 PM" in every line.
    CLogging::SetClockForTesting([] { return CLogging::LocalTime{2026, 12, 3, 15, 4, 5}; });
    std::wstring programData;
    ASSERT_EQ(plat::GetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, programData), S_OK);
    root_ = fs::path(plat::WideToUtf8Lossy(programData)) / "Tavrix" / "TVXLOGS";
  }
  void TearDown() override {
    CLogging::SetClockForTesting(nullptr);
    TempRegistryRoot::TearDown();
  }
  // A logger for the application "App" and the test program's own module.
  std::unique_ptr<CLogging> Make(const wchar_t* sub = nullptr) {
    auto logger = std::make_unique<CLogging>();
    EXPECT_EQ(logger->Initialize(L"App", ETWLogging::GetCurrentModule(), sub, nullptr), 0u);
    return logger;
  }
  // A logger's folder is the root, then the application name, then the module's file name.
  fs::path Folder() const { return root_ / "App" / "logging_tests"; }
  // A missing file reads as "", so a comparison fails rather than throws.
  static std::string Bytes(const fs::path& p) { return plat::ReadWholeFile(p).value_or(""); }
  // The file must start with the UTF-16LE byte-order mark. A file without it, or with bytes that
  // do not decode, gives a marker text that no expectation matches.
  static std::wstring Text(const fs::path& p) {
    const std::string b = Bytes(p);
    if (b.size() < 2 || b.compare(0, 2, "\xFF\xFE") != 0) return L"<no BOM>";
    return plat::Utf16LeBytesToWide(b.data() + 2, b.size() - 2).value_or(L"<bad UTF-16>");
  }
  // Loads any existing file first, so other keys survive, then writes one integer under [Config]
  // in the reader's own format.
  static void WriteIni(const fs::path& p, const wchar_t* key, int value) {
    fs::create_directories(p.parent_path());
    Fendral::CObfuscatedIniReader ini;
    ini.Load(p.wstring().c_str());
    ASSERT_TRUE(ini.WriteInt(L"Config", key, value));
  }
  // nullopt when the file or the key cannot be read; a hand-written plain "key=value" does not
  // count.
  static std::optional<int> ReadIni(const fs::path& p, const wchar_t* key) {
    Fendral::CObfuscatedIniReader ini;
    int value = 0;
    if (!ini.Load(p.wstring().c_str()) || !ini.GetInt(L"Config", key, value)) return std::nullopt;
    return value;
  }
  fs::path root_;
};

TEST_F(FileLoggerTest, FirstEntryCreatesFolderAndFile) {
  auto logger = Make();
  // The folder does not exist until the first Write.
  EXPECT_FALSE(fs::exists(Folder()));
  ASSERT_EQ(logger->Write(L"F", L"Fn", 1, 4, L"héllo"), 0u);
  // Each line is the time, "$ -- (", the level name, ")$ ", the pieces the options select, the
  // message and "\r\n". Levels 4, 6, 1 and 2 are Error, Information, Normal and Warning.
  const std::wstring line = L"12/03/2026 03:04:05 PM$ -- (Error)$  héllo\r\n";
  std::string expected = "\xFF\xFE";
  for (auto b : plat::WideToUtf16LeBytes(line)) expected.push_back(static_cast<char>(b));
  EXPECT_EQ(Bytes(Folder() / "logging_tests000.log"), expected);
  EXPECT_FALSE(fs::exists(Folder() / "log.ini")) << "log.ini is not created";
  ASSERT_EQ(logger->Write(L"F", L"Fn", 1, 6, L"second\n"), 0u);
  // A message that already ends in "\n" gets no "\r\n" added.
  EXPECT_EQ(Text(Folder() / "logging_tests000.log"), line + L"12/03/2026 03:04:05 PM$ -- (Information)$  second\n");
  // An empty message and level 7 are both refused.
  EXPECT_EQ(logger->Write(L"F", L"Fn", 1, 4, L""), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(logger->Write(L"F", L"Fn", 1, 7, L"x"), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  // The sub name is appended to the module name after one underscore, so "_no_host" gives
  // "logging_tests__no_host000.log".
  auto withSub = Make(L"_no_host");
  ASSERT_EQ(withSub->Write(L"F", L"Fn", 1, 4, L"x"), 0u);
  EXPECT_TRUE(fs::exists(Folder() / "logging_tests__no_host000.log"));
}

TEST_F(FileLoggerTest, LinePiecesFollowTheOptionBits) {
  struct Case {
    std::uint16_t hour;
    DWORD options;
    const wchar_t* file;
    const wchar_t* function;
    bool withModule;
    std::wstring expected;
  };
  const std::wstring pid = std::to_wstring(getpid());
  const std::wstring longFunction(50, L'g');
  // Hours 0, 12 and 23 print as 12 AM, 12 PM and 11 PM. With 0x08 the last part of the source path
  // is right-aligned in 20 columns or cut to its first 20 characters, followed by a colon and the
  // line number. With 0x20 the function is right-aligned or cut to 40 characters before "()".
  // Empty names with 0x28 give no bracketed piece.
  const Case cases[] = {
      {0, 0x10, L"F", L"Fn", true, L"12/03/2026 12:04:05 AM$ -- (Warning)$  msg\r\n"},
      {12, 0x10, L"F", L"Fn", false, L"12/03/2026 12:04:05 PM$ -- (Warning)$ [  logging_tests]$ msg\r\n"},
      {11, 0x00, L"F", L"Fn", true, L"12/03/2026 11:04:05 AM$ -- (Warning)$ msg\r\n"},
      {23, 0x08, L"C:\\src\\Dir\\LumerisImpl", L"Fn", true,
       L"12/03/2026 11:04:05 PM$ -- (Warning)$ [         LumerisImpl:   12]$ msg\r\n"},
      {13, 0x08, L"AVeryLongSourceFileNameIndeed", L"Fn", true,
       L"12/03/2026 01:04:05 PM$ -- (Warning)$ [AVeryLongSourceFileN:   12]$ msg\r\n"},
      {13, 0x28, L"", L"", true, L"12/03/2026 01:04:05 PM$ -- (Warning)$   msg\r\n"},
      {13, 0x20, L"F", longFunction.c_str(), true,
       L"12/03/2026 01:04:05 PM$ -- (Warning)$ [" + std::wstring(40, L'g') + L"()]$ msg\r\n"},
      {13, 0x20, L"F", L"Ns::Fn", true,
       L"12/03/2026 01:04:05 PM$ -- (Warning)$ [" + std::wstring(34, L' ') + L"Ns::Fn()]$ msg\r\n"},
  };
  for (const Case& c : cases) {
    CLogging::SetClockForTesting([h = c.hour] { return CLogging::LocalTime{2026, 12, 3, h, 4, 5}; });
    auto logger = std::make_unique<CLogging>();
    ASSERT_EQ(logger->Initialize(L"App", c.withModule ? ETWLogging::GetCurrentModule() : nullptr, nullptr, nullptr), 0u);
    WriteIni(Folder() / "log.ini", L"Options", static_cast<int>(c.options));
    // Options are read at Initialize, so the logger is built again once log.ini holds this case's
    // bits.
    logger = std::make_unique<CLogging>();
    ASSERT_EQ(logger->Initialize(L"App", c.withModule ? ETWLogging::GetCurrentModule() : nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(logger->BuildLine(c.file, c.function, 12, 2, L"msg").value_or(L"<none>"), c.expected)
        << "options " << c.options;
  }
  // Process and thread ids, all pieces in their order.
  WriteIni(Folder() / "log.ini", L"Options", 0x3C);
  auto logger = Make();
  const std::wstring line = logger->BuildLine(L"F", L"Fn", 1, 1, L"m").value_or(L"");
  // The process id is right-aligned in 5 columns after "PID:"; a longer id gets no padding.
  EXPECT_NE(line.find(L"(Normal)$  [PID:" + std::wstring(pid.size() < 5 ? 5 - pid.size() : 0, L' ') + pid + L" TID:"),
            std::wstring::npos)
      << plat::WideToUtf8Lossy(line);
  // Pieces come in a fixed order: ids, source file, function, then the message.
  EXPECT_LT(line.find(L"[PID:"), line.find(L"[                   F:"));
  EXPECT_LT(line.find(L"[                   F:"), line.find(L"Fn()]$ m\r\n"));
}

// Every entry goes to the file that "LastLogIdx" names as the entry is made, whether the logger has written
// before (its last file may be kept open) or not.
TEST_F(FileLoggerTest, EachEntryGoesToTheFileTheStoredIndexNames) {
  struct Case {
    const char* name;
    std::optional<int> storedIndex;
    std::map<int, std::uintmax_t> sizes;  // existing files and their sizes
    int written;
    std::optional<int> indexAfter;
    bool truncated;  // the written file was emptied first
  };
  // A file of the default maximum size counts as full.
  const std::uintmax_t full = CLogging::kDefaultMaxSize;
  // A missing stored index writes file 0 and stores nothing. An index that is out of range or
  // negative, or a full last file, restarts at file 0 and empties it first. A full current file
  // moves on to the next one, which is also emptied.
  const Case cases[] = {
      {"fresh", std::nullopt, {}, 0, std::nullopt, false},
      {"current has room", 1, {{0, 100}, {1, 100}}, 1, 1, false},
      {"current missing", 1, {{0, 100}}, 1, 1, false},
      {"set to a missing file by another process", 2, {{0, 100}, {1, 100}}, 2, 2, false},
      {"current full", 0, {{0, full}, {1, 50}}, 1, 1, true},
      {"last full wraps", 2, {{0, 70}, {1, full}, {2, full}}, 0, 0, true},
      {"index out of range", 7, {{0, 90}}, 0, 0, true},
      {"negative index", -1, {{0, 90}}, 0, 0, true},
  };
  const fs::path ini = Folder() / "log.ini";
  auto file = [&](int index) { return Folder() / ("logging_tests00" + std::to_string(index) + ".log"); };
  // Lines are UTF-16, two bytes per unit; every case's line has the same length.
  const std::uintmax_t lineBytes = 2 * std::wstring(L"12/03/2026 03:04:05 PM$ -- (Error)$  entry\r\n").size();
  // Cold runs build the logger after the files are set up. Warm runs build it first and write to
  // file 0 before log.ini and the sizes are arranged.
  for (bool warm : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (warm ? ", after a first line" : ""));
      fs::remove_all(root_);
      fs::create_directories(Folder());
      std::unique_ptr<CLogging> logger;
      if (warm) {
        logger = Make();
        ASSERT_EQ(logger->Write(L"F", L"Fn", 1, 4, L"warm"), 0u);  // file 0, which the logger may keep open
      }
      fs::remove(ini);
      if (c.storedIndex) WriteIni(ini, L"LastLogIdx", *c.storedIndex);
      // When the case lists no file 0, the one a warm logger wrote is removed, so only the case's
      // files exist.
      if (!c.sizes.count(0)) fs::remove(file(0));
      for (auto [index, size] : c.sizes) {
        // New files get only a byte-order mark; resize_file then pads them with zero bytes or cuts
        // them to the case's size.
        if (!fs::exists(file(index))) std::ofstream(file(index), std::ios::binary) << "\xFF\xFE";
        fs::resize_file(file(index), size);  // in place: file 0 stays the file the logger wrote
      }
      if (!warm) logger = Make();
      ASSERT_EQ(logger->Write(L"F", L"Fn", 1, 4, L"entry"), 0u);
      const std::wstring text = Text(file(c.written));
      EXPECT_TRUE(text.size() >= 7 && text.compare(text.size() - 7, 7, L"entry\r\n") == 0);
      const bool existed = c.sizes.count(c.written) != 0;
      // The written file starts from 2 bytes, the mark alone, when it was emptied or newly
      // created; otherwise it starts from its old size.
      const std::uintmax_t start = (c.truncated || !existed) ? 2 : c.sizes.at(c.written);
      EXPECT_EQ(fs::file_size(file(c.written)), start + lineBytes);
      EXPECT_EQ(ReadIni(ini, L"LastLogIdx"), c.indexAfter);
      // Files the entry did not go to keep their sizes. No file below index 3 that the case did
      // not create may appear.
      for (auto [index, size] : c.sizes)
        if (index != c.written) {
          EXPECT_EQ(fs::file_size(file(index)), size) << "file " << index;
        }
      for (int index = 0; index < 3; ++index)
        if (index != c.written && !c.sizes.count(index)) {
          EXPECT_FALSE(fs::exists(file(index))) << "file " << index;
        }
    }
  }
}

// The current file renamed away, deleted or replaced behind the logger's back: the next line goes to what the
// name names then, created afresh when nothing is there.
TEST_F(FileLoggerTest, TheLineGoesToTheFileItsNameNamesNow) {
  const fs::path file = Folder() / "logging_tests000.log", moved = Folder() / "moved.log";
  const std::string other = std::string("\xFF\xFE") + std::string(20, 'o');
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string before;  // what the file held before the line (the byte-order mark when created)
  };
  // A renamed or deleted file is replaced by a new file holding only a mark. A replacing file
  // keeps its content, and the line is appended after it without a second mark.
  const Case cases[] = {
      {"renamed", [&] { fs::rename(file, moved); }, "\xFF\xFE"},
      {"deleted", [&] { fs::remove(file); }, "\xFF\xFE"},
      {"replaced",
       [&] {
         fs::rename(file, moved);
         std::ofstream(file, std::ios::binary) << other;
       },
       other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    auto logger = Make();
    ASSERT_EQ(logger->Write(L"F", L"Fn", 1, 4, L"first"), 0u);
    // The bytes before the change; a renamed file must still hold exactly these.
    const std::string first = Bytes(file);
    c.change();
    ASSERT_EQ(logger->Write(L"F", L"Fn", 1, 4, L"second"), 0u);
    std::string line;
    for (auto b : plat::WideToUtf16LeBytes(L"12/03/2026 03:04:05 PM$ -- (Error)$  second\r\n"))
      line.push_back(static_cast<char>(b));
    EXPECT_EQ(Bytes(file), c.before + line);
    if (fs::exists(moved)) {
      EXPECT_EQ(Bytes(moved), first) << "the renamed file gets nothing more";
    }
    EXPECT_FALSE(ReadIni(Folder() / "log.ini", L"LastLogIdx")) << "not a rotation";
  }
}

// "LastLogIdx" rewritten in place to a text of the same size, right after the logger read it or a while later.
TEST_F(FileLoggerTest, AnIndexRewrittenInPlaceIsSeen) {
  const fs::path ini = Folder() / "log.ini", copy = Folder() / "copy.ini";
  // Runs once with no wait and once with 200 ms between writing log.ini and the first entry.
  for (int waitMs : {0, 200}) {
    SCOPED_TRACE(waitMs);
    fs::remove_all(root_);
    WriteIni(ini, L"LastLogIdx", 1);
    // copy.ini holds index 2 as a text of the same size as log.ini's, so overwriting changes only
    // the content, never the size.
    WriteIni(copy, L"LastLogIdx", 2);
    const std::string two = Bytes(copy);
    ASSERT_EQ(two.size(), fs::file_size(ini));
    std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
    auto logger = Make();
    ASSERT_EQ(logger->Write(L"F", L"Fn", 1, 4, L"to one"), 0u);
    // Opening with in and out overwrites the bytes in place without truncating, keeping the same
    // file.
    std::ofstream(ini, std::ios::binary | std::ios::in | std::ios::out) << two;  // same file, same size
    ASSERT_EQ(logger->Write(L"F", L"Fn", 1, 4, L"to two"), 0u);
    EXPECT_NE(Text(Folder() / "logging_tests001.log").find(L"to one\r\n"), std::wstring::npos);
    EXPECT_NE(Text(Folder() / "logging_tests002.log").find(L"to two\r\n"), std::wstring::npos);
  }
}

TEST_F(FileLoggerTest, IniSettings) {
  const fs::path own = Folder() / "log.ini", shared = root_ / "log.ini";
  // Settings come from the root's shared log.ini and the folder's own log.ini. A valid value in
  // the own file wins, so Severity 0 there beats the shared 5.
  WriteIni(shared, L"MaxEntries", 7);
  WriteIni(shared, L"Severity", 5);
  WriteIni(own, L"Severity", 0);           // valid in the file, although SetSeverity(0) stores 1
  WriteIni(own, L"MaxSize", 100);          // invalid: rewritten to the default, the shared file decides
  WriteIni(shared, L"MaxSize", 0x80000);
  WriteIni(shared, L"Options", 0x30);
  WriteIni(shared, L"Enable", 1);
  {
    std::ofstream plain(own, std::ios::app);
    plain << "Options=4\n";  // plain values count as absent
  }
  auto logger = Make();
  // Severity 0 comes from the file as it is, and level 1 passes at it.
  EXPECT_EQ(logger->GetSeverity(), 0u);
  EXPECT_TRUE(logger->IsLevelEnabled(1));
  EXPECT_EQ(logger->GetMaxEntries(), 7u);
  // The own file's invalid MaxSize 100 is rewritten to the default, and the shared 0x80000 is
  // used.
  EXPECT_EQ(logger->GetMaxSize(), 0x80000u);
  EXPECT_EQ(logger->GetOptions(), 0x30u);
  EXPECT_TRUE(logger->IsEnabled());
  EXPECT_EQ(ReadIni(own, L"MaxSize"), static_cast<int>(CLogging::kDefaultMaxSize)) << "rewritten, scrambled";

  // Invalid in the shared file only: rewritten there and the default taken.
  WriteIni(shared, L"MaxEntries", 500);
  logger = Make();
  EXPECT_EQ(logger->GetMaxEntries(), 3u);
  EXPECT_EQ(ReadIni(shared, L"MaxEntries"), 3);

  // "Enable" 0 silences the level test as well.
  WriteIni(own, L"Enable", 0);
  logger = Make();
  EXPECT_FALSE(logger->IsEnabled());
  // With "Enable" 0, every level from 0 to 7 fails.
  for (DWORD level = 0; level <= 7; ++level) EXPECT_FALSE(logger->IsLevelEnabled(level)) << level;
}

TEST_F(FileLoggerTest, SettersClampAndStopResets) {
  CLogging logger;
  // SetMaxEntries clamps into 2 to 100.
  const std::pair<DWORD, DWORD> entries[] = {{0, 2}, {1, 2}, {50, 50}, {101, 100}};
  for (auto [in, out] : entries) {
    logger.SetMaxEntries(in);
    EXPECT_EQ(logger.GetMaxEntries(), out);
  }
  // SetMaxSize clamps into 0x40000 to 0xA00000.
  const std::pair<DWORD, DWORD> sizes[] = {{100, 0x40000}, {0x50000, 0x50000}, {0xFFFFFFFF, 0xA00000}};
  for (auto [in, out] : sizes) {
    logger.SetMaxSize(in);
    EXPECT_EQ(logger.GetMaxSize(), out);
  }
  // Stop before Initialize returns 20002, and a second Initialize returns 20001. Stop resets
  // MaxEntries to 3.
  EXPECT_EQ(logger.Stop(), 20002u);
  ASSERT_EQ(logger.Initialize(L"App", nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(logger.Initialize(L"App", nullptr, nullptr, nullptr), 20001u);
  EXPECT_EQ(logger.Stop(), 0u);
  EXPECT_EQ(logger.GetMaxEntries(), 3u);
  EXPECT_EQ(logger.Initialize(L"App", nullptr, nullptr, nullptr), 0u) << "a stopped logger initializes again";

  // The count starts at 0. The Release that brings it back to 0 destroys the object, so counted
  // must not be touched afterwards.
  auto counted = new CLogging();
  EXPECT_EQ(counted->AddRef(), 1u);
  EXPECT_EQ(counted->AddRef(), 2u);
  EXPECT_EQ(counted->Release(), 1u);
  EXPECT_EQ(counted->Release(), 0u);  // destroyed
}

TEST_F(FileLoggerTest, UnsafeNamesAreRefused) {
  // Empty names, and names holding "..", '/' or '\\' anywhere, are refused both as the application
  // name and as the sub name.
  const wchar_t* bad[] = {L"..", L"a/b", L"a\\b", L"x..y", L""};
  for (const wchar_t* name : bad) {
    CLogging app, sub;
    EXPECT_EQ(app.Initialize(name, nullptr, nullptr, nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(sub.Initialize(L"App", nullptr, name, nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
}

TEST_F(FileLoggerTest, LogFilesAreNeverFollowedThroughALink) {
  fs::create_directories(Folder());
  const fs::path victim = fs::path(root_).parent_path() / "victim.txt";
  std::ofstream(victim) << "precious";
  // The log file's path is a symbolic link to a file outside the log root. The Write must fail and
  // leave the target's content unchanged.
  fs::create_symlink(victim, Folder() / "logging_tests000.log");
  auto logger = Make();
  EXPECT_NE(logger->Write(L"F", L"Fn", 1, 4, L"entry"), 0u);
  EXPECT_EQ(Bytes(victim), "precious");
  // Also not when a rotation would recreate the file.
  WriteIni(Folder() / "log.ini", L"LastLogIdx", 9);
  EXPECT_NE(logger->Write(L"F", L"Fn", 1, 4, L"entry"), 0u);
  EXPECT_EQ(Bytes(victim), "precious");
}

TEST_F(FileLoggerTest, UnwritableFolderDisablesTheLoggerForGood) {
  fs::create_directories(root_);
  // A regular file stands where the application folder belongs, so the folder cannot be created.
  std::ofstream(root_ / "App") << "a file where the folder belongs";
  auto logger = Make();
  EXPECT_TRUE(logger->IsLevelEnabled(6));
  // The failed first Write disables the logger: no level passes afterwards, and IsEnabled turns
  // false.
  EXPECT_EQ(logger->Write(L"F", L"Fn", 1, 4, L"entry"), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  for (DWORD level = 1; level <= 6; ++level) EXPECT_FALSE(logger->IsLevelEnabled(level));
  EXPECT_FALSE(logger->IsEnabled());
  fs::remove(root_ / "App");
  // Removing the blocking file does not bring the logger back, and it creates no folder.
  EXPECT_EQ(logger->Write(L"F", L"Fn", 1, 4, L"entry"), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(fs::exists(Folder()));
}

// Whether a process of the user nobody can take the lock on path (the folders above it opened to others).
bool NobodyCanLock(const fs::path& path, const fs::path& from) {
  // Sets mode 0711 on each folder from the file's parent up to from, so another user can pass
  // through them. The loop stops once the path is shorter than from.
  for (fs::path p = path.parent_path(); p.string().size() >= from.string().size(); p = p.parent_path())
    ::chmod(p.c_str(), 0711);
  const pid_t child = ::fork();
  if (child == 0) {
    // The child drops its groups and switches to group and user 65534. Exit 3 means the switch
    // failed, 1 that the open failed, 2 that the lock was refused and 0 that the lock was taken.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) _exit(1);
    // LOCK_NB keeps the child from blocking on a lock the logger holds.
    _exit(::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 2);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // Exit 3 fails the test; only exit 0 means the other user got the lock.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 3) << "could not become nobody";
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Once the logger has its file a line takes no lock, and the folder's lock file is one that only its owner
// can open: a process of another user, or one holding the lock, cannot hold up the logger.
TEST_F(FileLoggerTest, LinesDoNotWaitForTheFoldersLock) {
  auto logger = Make();
  ASSERT_EQ(logger->Write(L"F", L"Fn", 1, 4, L"first"), 0u);
  const fs::path lockFile = Folder() / "log.lock";
  struct stat st {};
  ASSERT_EQ(::stat(lockFile.c_str(), &st), 0);
  // The lock file must have mode 0600 and belong to the effective user. The check from another
  // user runs only as root, since only root can switch users.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  if (::geteuid() == 0) {
    EXPECT_FALSE(NobodyCanLock(lockFile, root_));
  }

  // The test holds the folder's lock while the second line is written on another thread.
  plat::FileLock held(lockFile.string(), true);
  ASSERT_TRUE(held.held());
  auto second = std::async(std::launch::async, [&] { return logger->Write(L"F", L"Fn", 1, 4, L"second"); });
  // If the line waits 60 s, the lock is dropped so the thread can finish, and the test fails.
  if (second.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    held = plat::FileLock();
    ADD_FAILURE() << "the line waited for the lock";
  }
  EXPECT_EQ(second.get(), 0u);
  const std::wstring text = Text(Folder() / "logging_tests000.log");
  EXPECT_NE(text.find(L"first\r\n"), std::wstring::npos);
  EXPECT_NE(text.find(L"second\r\n"), std::wstring::npos);
}

// Every line of every log file, without the byte-order marks.
std::vector<std::wstring> AllLines(const fs::path& folder) {
  std::vector<std::wstring> lines;
  // Every .log file must start with the mark. Its text is split at each "\r\n", and any text after
  // the last one counts as a torn line.
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().extension() != ".log") continue;
    const std::string b = plat::ReadWholeFile(e.path()).value_or("");
    EXPECT_EQ(b.compare(0, 2, "\xFF\xFE"), 0) << e.path();
    const std::wstring text = plat::Utf16LeBytesToWide(b.data() + 2, b.size() - 2).value_or(L"");
    std::size_t start = 0;
    for (std::size_t end; (end = text.find(L"\r\n", start)) != std::wstring::npos; start = end + 2)
      lines.push_back(text.substr(start, end - start));
    EXPECT_EQ(start, text.size()) << "a torn line in " << e.path();
  }
  return lines;
}

TEST_F(FileLoggerTest, ProcessesAndThreadsLoggingAcrossRotationsLoseNothing) {
  // Lines of about 500 bytes: 1600 of them fill the 256 KiB files three times over; ten files keep them all.
  WriteIni(Folder() / "log.ini", L"MaxEntries", 10);
  // 2 processes times 2 threads times 400 lines gives 1600 lines.
  constexpr int kProcesses = 2, kThreads = 2, kLines = 400;
  const std::wstring padding(200, L'p');
  auto run = [&](int process) {
    // Each process, the parent included, has its own logger, so processes share only the files and
    // log.ini.
    auto logger = Make();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          // The text is unique per process, thread and index, such as "p1t0n37 ...", so a lost or
          // doubled line shows in the set.
          const std::wstring text = L"p" + std::to_wstring(process) + L"t" + std::to_wstring(t) + L"n" +
                                    std::to_wstring(i) + L" " + padding;
          if (logger->Write(L"F", L"Fn", 1, 4, text.c_str()) != 0) ADD_FAILURE() << "write failed";
        }
      });
    }
    for (auto& th : threads) th.join();
  };
  std::vector<pid_t> children;
  for (int p = 1; p < kProcesses; ++p) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      run(p);
      // The child reports its own gtest failures through its exit status, which the parent checks.
      _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    children.push_back(child);
  }
  run(0);
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::set<std::wstring> seen;
  for (const std::wstring& line : AllLines(Folder())) {
    // The message starts after "$  ", so at + 3 is its first 'p'.
    const std::size_t at = line.find(L"$  p");
    ASSERT_NE(at, std::wstring::npos) << plat::WideToUtf8Lossy(line);
    EXPECT_TRUE(seen.insert(line.substr(at + 3)).second) << "a line twice";
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kProcesses * kThreads * kLines));
  // Each rotation happened once: the files before the current one are full, and past their size by no more
  // than the lines that writers had under way when it filled.
  const int last = ReadIni(Folder() / "log.ini", L"LastLogIdx").value_or(0);
  EXPECT_GE(last, 2) << "the files rotated";
  // 600 bytes bound one line of about 300 UTF-16 units.
  const std::uintmax_t maxLine = 2 * 300;
  for (int index = 0; index < 10; ++index) {
    const fs::path file = Folder() / ("logging_tests00" + std::to_string(index) + ".log");
    // Files past the stored index must not exist. Earlier files are at least full and exceed the
    // size by less than one 600-byte line per writer, four writers in all.
    if (index > last) {
      EXPECT_FALSE(fs::exists(file)) << index;
    } else if (index < last) {
      EXPECT_GE(fs::file_size(file), CLogging::kDefaultMaxSize) << index;
      EXPECT_LT(fs::file_size(file), CLogging::kDefaultMaxSize + kProcesses * kThreads * maxLine) << index;
    }
  }
}

// Process B (with a smaller "MaxSize" set between the starts of A and B) finds the file full and rotates; A's
// next line goes to the file B moved to, although that file is not full for A.
TEST_F(FileLoggerTest, ALineFollowsAnotherProcesssRotation) {
  const fs::path ini = Folder() / "log.ini";
  // A reads MaxSize 0xA00000. log.ini is then lowered to 0x40000 and file 0 grown to exactly that,
  // so B, starting later, finds file 0 full.
  WriteIni(ini, L"MaxSize", 0xA00000);
  auto a = Make();
  ASSERT_EQ(a->Write(L"F", L"Fn", 1, 4, L"a1"), 0u);
  WriteIni(ini, L"MaxSize", 0x40000);
  fs::resize_file(Folder() / "logging_tests000.log", 0x40000);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto b = Make();
    // The child exits 0 only if B saw the lower limit and its line was written.
    _exit(b->GetMaxSize() == 0x40000 && b->Write(L"F", L"Fn", 1, 4, L"b1") == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // B's rotation stored index 1.
  EXPECT_EQ(ReadIni(ini, L"LastLogIdx"), 1);
  ASSERT_EQ(a->Write(L"F", L"Fn", 1, 4, L"a2"), 0u);
  // A's line follows B's into file 1, and file 0 keeps its size.
  EXPECT_EQ(Text(Folder() / "logging_tests001.log"),
            L"12/03/2026 03:04:05 PM$ -- (Error)$  b1\r\n12/03/2026 03:04:05 PM$ -- (Error)$  a2\r\n");
  EXPECT_EQ(fs::file_size(Folder() / "logging_tests000.log"), 0x40000u);
}

// A line is in the file when the call returns: a process that aborts right after the call leaves it there.
TEST_F(FileLoggerTest, ALineOutlivesAnAbortRightAfterTheCall) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto logger = Make();
    // Two lines, then an abort with no Stop and no destructor, so nothing runs at exit that could
    // still write them.
    logger->Write(L"F", L"Fn", 1, 1, L"one");
    logger->Write(L"F", L"Fn", 1, 4, L"last words");
    std::abort();
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The child must have died of SIGABRT rather than exited.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT);
  EXPECT_EQ(Text(Folder() / "logging_tests000.log"),
            L"12/03/2026 03:04:05 PM$ -- (Normal)$  one\r\n12/03/2026 03:04:05 PM$ -- (Error)$  last words\r\n");
}

}  // namespace
