// The resource manager over real signed packages: precedence, ids, attach outcomes, paths, lookups, and
// bytes that outlive the removal of their package.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "AnalyticsAPI/testing/EventRecorder.h"
#include "logging/testing/RecordingLogger.h"
#include "pamsdk/ResourceManager.h"
#include "pamwriter/PAMWriter.h"
#include "platform/Text.h"

namespace {

using ETWLogging::testing::ScopedRecordingLogger;
using Orvex::ResourceManager;
using Orvex::Analytics::testing::ScopedEventRecorder;
namespace Events = Orvex::Analytics::Events;

// Lossy conversions between the manager's wide paths and the narrow paths the writer and
// filesystem calls take.
std::string Narrow(const std::wstring& s) { return plat::WideToUtf8Lossy(s); }
std::wstring Wide(const std::string& s) { return plat::Utf8ToWideLossy(s); }

// What a test package holds: string entries by key, and file entries by name with their bytes kept
// as text.
struct Contents {
  std::map<std::wstring, std::wstring> strings;
  std::map<std::wstring, std::string> files;
};

// A temporary folder with signed packages written into it.
class PackageFolder {
 public:
  // When mkdtemp fails path_ stays empty, and when the key file cannot be read signer_ is null;
  // ok() reports either, so SetUp can stop the test before anything is written.
  PackageFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lumeris-rm-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    signer_ = pamwriter::Signer::FromPemFile(PAM_TEST_SIGNING_KEY);
  }
  // Removes the folder only when one was created, so a failed mkdtemp never leads to removing an
  // empty path.
  ~PackageFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  bool ok() const { return !path_.empty() && signer_ != nullptr; }
  std::string path() const { return path_; }

  // Writes a version-4 package (compressed when asked) and returns its full path.
  std::wstring Write(const std::string& name, const Contents& contents, bool compressed = false) {
    pamwriter::Package package;
    for (const auto& [key, value] : contents.strings) package.AddString(key, value);
    for (const auto& [file, bytes] : contents.files) package.AddFile(file, pamwriter::Bytes(bytes.begin(), bytes.end()));
    // Signs with the key read in the constructor; callers rely on ok() having been checked, as
    // SetUp does.
    const pamwriter::Bytes bytes = pamwriter::Build(package.Lay(4, compressed), signer_.get());
    const std::string full = path_ + "/" + name;
    EXPECT_TRUE(pamwriter::WriteFile(full, bytes));
    return Wide(full);
  }
  // The same package with one byte behind the header changed after signing.
  std::wstring WriteTampered(const std::string& name, const Contents& contents) {
    const std::wstring full = Write(name, contents);
    auto bytes = pamwriter::ReadFile(Narrow(full));
    EXPECT_TRUE(bytes.has_value());
    if (bytes) {
      // Flips bit 0 of the last byte, so the file on disk no longer matches what was signed; the
      // attach cases expect a load failure for it.
      pamwriter::FlipBit(*bytes, bytes->size() - 1, 0);
      EXPECT_TRUE(pamwriter::WriteFile(Narrow(full), *bytes));
    }
    return full;
  }

 private:
  std::string path_;
  std::unique_ptr<pamwriter::Signer> signer_;
};

std::string FileText(const ResourceManager& rm, const std::wstring& name) {
  const void* data = nullptr;
  DWORD size = 0;
  if (!rm.getFile(name, &data, &size)) return "<none>";
  return std::string(static_cast<const char*>(data), size);
}

// The key is taken by value because getString lower-cases it in place, as
// GetStringLowerCasesTheKey checks, and the caller's string should stay as written.
std::wstring StringValue(const ResourceManager& rm, std::wstring key) {
  std::wstring value;
  if (!rm.getString(key, value)) return L"<none>";
  return value;
}

class ResourceManagerTest : public ::testing::Test {
 protected:
  // A fixture without its folder or signer cannot write packages, so each test stops here instead
  // of failing later on.
  void SetUp() override { ASSERT_TRUE(folder.ok()); }

  // Returns the new overlay's id, or -1 after a recorded failure. The path is a copy because
  // AttachOverlay rewrites it to the full path.
  int Attach(std::wstring path) {
    int id = -1;
    EXPECT_TRUE(rm.AttachOverlay(path, &id)) << Narrow(path);
    return id;
  }

  PackageFolder folder;
  ResourceManager rm;
};

// The package attached later wins for both files and strings, entries that only the older package
// has still show through, and file names match regardless of case.
TEST_F(ResourceManagerTest, NewestPackageWins) {
  const std::wstring older = folder.Write("older.pam", {{{L"title", L"old"}, {L"only.old", L"kept"}},
                                                        {{L"Index.HTML", "old page"}, {L"old.js", "o"}}});
  const std::wstring newer = folder.Write("newer.pam", {{{L"title", L"new"}}, {{L"index.html", "new page"}}}, true);
  const int a = Attach(older);
  const int b = Attach(newer);
  EXPECT_EQ(FileText(rm, L"INDEX.html"), "new page");
  EXPECT_EQ(FileText(rm, L"old.js"), "o");  // not hidden by the newer package
  EXPECT_EQ(StringValue(rm, L"title"), L"new");
  EXPECT_EQ(StringValue(rm, L"only.old"), L"kept");
  EXPECT_EQ(FileText(rm, L"missing.html"), "<none>");

  // swapOverlays exchanges two packages' places in the search order. Swapping an id with itself or
  // with an unknown id fails and leaves the order unchanged.
  EXPECT_TRUE(rm.swapOverlays(a, b));
  EXPECT_EQ(FileText(rm, L"index.html"), "old page");
  EXPECT_TRUE(rm.swapOverlays(b, a));
  EXPECT_EQ(FileText(rm, L"index.html"), "new page");
  EXPECT_FALSE(rm.swapOverlays(a, a));
  EXPECT_FALSE(rm.swapOverlays(a, 99));
  EXPECT_EQ(FileText(rm, L"index.html"), "new page");

  // Removing the newer package restores the older one's entries, and removing the same id a second
  // time fails.
  EXPECT_TRUE(rm.removeOverlay(b));
  EXPECT_FALSE(rm.removeOverlay(b));
  EXPECT_EQ(FileText(rm, L"index.html"), "old page");
  EXPECT_EQ(StringValue(rm, L"title"), L"old");
  EXPECT_TRUE(rm.removeOverlay(a));
  EXPECT_EQ(FileText(rm, L"index.html"), "<none>");
  EXPECT_EQ(StringValue(rm, L"title"), L"<none>");
}

// Ids are handed out in attach order starting at 1. Attaching the same file again makes a separate
// overlay with its own id.
TEST_F(ResourceManagerTest, IdsNamesAndRemoveAll) {
  const std::wstring one = folder.Write("One.pam", {{}, {{L"a", "1"}}});
  const std::wstring two = folder.Write("two.pam", {{}, {{L"a", "2"}}});
  EXPECT_EQ(Attach(one), 1);
  EXPECT_EQ(Attach(two), 2);
  EXPECT_EQ(Attach(one), 3);  // the same file twice: two overlays

  std::wstring name;
  ASSERT_TRUE(rm.getOverlayName(1, name));
  // The stored overlay name is the attached path in lower case.
  EXPECT_EQ(name, plat::ToLowerAZ(one));
  EXPECT_FALSE(rm.getOverlayName(7, name));

  int id = 0;
  EXPECT_TRUE(rm.getOverlayId(one, &id));
  EXPECT_EQ(id, 1);  // the oldest of that name
  // Written another way: backslashes, "..", and a relative form from the current directory.
  std::wstring odd = Wide(folder.path()) + L"\\sub\\..\\two.pam";
  // The odd spelling resolves to folder/two.pam, so the lookup normalises backslashes and ".."
  // before it compares.
  EXPECT_TRUE(rm.getOverlayId(odd, &id));
  EXPECT_EQ(id, 2);
  EXPECT_TRUE(rm.getOverlayId(plat::ToUpperAZ(one), &id));  // names compare in lower case
  EXPECT_EQ(id, 1);
  EXPECT_FALSE(rm.getOverlayId(Wide(folder.path()) + L"/three.pam", &id));
  // A name containing a character that a path may not hold is reported as not found.
  EXPECT_FALSE(rm.getOverlayId(L"bad*name.pam", &id));

  std::wstring mixed = L"/Some/Name.PAM";
  // lookupOverlayId lower-cases its argument in place even when no overlay matches, as the next
  // check shows.
  EXPECT_FALSE(rm.lookupOverlayId(mixed, &id));
  EXPECT_EQ(mixed, L"/some/name.pam");

  // After removeAll nothing is served, and id numbering restarts at 1.
  EXPECT_TRUE(rm.removeAll());
  EXPECT_EQ(FileText(rm, L"a"), "<none>");
  EXPECT_FALSE(rm.getOverlayName(1, name));
  EXPECT_EQ(Attach(two), 1);
  EXPECT_EQ(FileText(rm, L"a"), "2");
}

// Each failing attach is tried on a fresh manager that already holds one good package. The test
// then checks its analytics event, its single log line from the resource manager, and that the
// manager is unchanged.
TEST_F(ResourceManagerTest, AttachOutcomes) {
  const Contents base{{}, {{L"page.html", "base"}}};
  const std::wstring good = folder.Write("good.pam", base);
  const std::wstring tampered = folder.WriteTampered("tampered.pam", {{}, {{L"page.html", "evil"}}});
  std::filesystem::create_directory(folder.path() + "/dir.pam");
  const std::wstring dir = Wide(folder.path());
  // The file name alone is 264 characters, so the full path is well over 260; the case expects it
  // to be treated as not found.
  const std::wstring tooLong = dir + L"/" + std::wstring(260, L'x') + L".pam";

  enum class Event { None, NotFound, LoadFailed };
  struct Case {
    const char* what;
    std::wstring path;
    Event event;
    DWORD level;           // of the one log line of the resource manager
    std::wstring trigger;  // the event's "Trigger", also the path in the log line
  };
  // Only the exact name developer_tools.pam counts as optional: when it is missing, a line is
  // logged but no event is sent, while the same name in another case does send one. The tampered
  // package logs at level 4 and reports a load failure; every other case logs at level 2 as not
  // found.
  const Case cases[] = {
      {"missing package", dir + L"/missing.pam", Event::NotFound, 2, dir + L"/missing.pam"},
      {"missing optional package", dir + L"/developer_tools.pam", Event::None, 2, dir + L"/developer_tools.pam"},
      {"optional name is exact", dir + L"/Developer_Tools.pam", Event::NotFound, 2, dir + L"/Developer_Tools.pam"},
      {"a folder", dir + L"/dir.pam", Event::NotFound, 2, dir + L"/dir.pam"},
      {"tampered package", tampered, Event::LoadFailed, 4, tampered},
      {"star", dir + L"/a*.pam", Event::NotFound, 2, dir + L"/a*.pam"},
      {"question mark", dir + L"/a?.pam", Event::NotFound, 2, dir + L"/a?.pam"},
      {"double quote", dir + L"/\"a\".pam", Event::NotFound, 2, dir + L"/\"a\".pam"},
      {"less than", dir + L"/a<.pam", Event::NotFound, 2, dir + L"/a<.pam"},
      {"greater than", dir + L"/a>.pam", Event::NotFound, 2, dir + L"/a>.pam"},
      {"pipe", dir + L"/a|b.pam", Event::NotFound, 2, dir + L"/a|b.pam"},
      {"NUL inside", std::wstring(good).insert(good.size() - 4, 1, L'\0'), Event::NotFound, 2,
       std::wstring(good).insert(good.size() - 4, 1, L'\0')},
      {"full path too long", tooLong, Event::NotFound, 2, tooLong},
      {"empty path", L"", Event::NotFound, 2, L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResourceManager manager;
    std::wstring basePath = good;
    int baseId = 0;
    ASSERT_TRUE(manager.AttachOverlay(basePath, &baseId));

    // The logger and event recorder start after the base attach, so only the failing attach's
    // output is counted.
    ScopedRecordingLogger log(1);
    ScopedEventRecorder events;
    std::wstring path = c.path;
    int id = -1;
    EXPECT_FALSE(manager.AttachOverlay(path, &id));
    // A failed attach leaves the id argument as it was passed in.
    EXPECT_EQ(id, -1);

    switch (c.event) {
      case Event::None: EXPECT_EQ(events.Count(), 0u); break;
      case Event::NotFound:
        EXPECT_EQ(events.Count(), 1u);
        EXPECT_TRUE(events.WasSent(Events::FailedPamNotFound, {{L"Trigger", c.trigger}}));
        break;
      case Event::LoadFailed:
        EXPECT_EQ(events.Count(), 1u);
        EXPECT_TRUE(events.WasSent(Events::FailedPamLoad, {{L"Trigger", c.trigger}}));
        break;
    }
    // Copying through c_str() cuts the NUL case's trigger at its embedded NUL, which is what the
    // log text holds.
    const std::wstring shown = c.trigger.c_str();  // a log text ends at a NUL
    const std::wstring line = c.level == 4 ? L"Failed to load PAM file: " + shown : L"PAM file not found: " + shown;
    bool found = false;
    for (const auto& e : log->Entries()) {
      // Only entries from the resource manager are checked, since other components may log during
      // the attach.
      if (e.file != L"ResourceManager") continue;
      EXPECT_EQ(e.function, L"Orvex::ResourceManager::AttachOverlay");
      EXPECT_EQ(e.level, c.level);
      EXPECT_EQ(e.text, line);
      found = true;
    }
    EXPECT_TRUE(found);

    // The manager is unchanged: the one good package still serves, no id was used.
    EXPECT_EQ(FileText(manager, L"page.html"), "base");
    std::wstring name;
    // The failure used up no id: baseId + 1 is still unnamed and is exactly the id the next good
    // attach receives.
    EXPECT_FALSE(manager.getOverlayName(baseId + 1, name));
    std::wstring again = good;
    EXPECT_TRUE(manager.AttachOverlay(again, &id));
    EXPECT_EQ(id, baseId + 1);
  }
}

// Changes the process's current directory for its scope.
class ScopedDirectory {
 public:
  // If getcwd fails previous_ stays empty, chdir is not tried, and ok() is false.
  explicit ScopedDirectory(const std::string& path) {
    char buffer[4096];
    if (::getcwd(buffer, sizeof buffer) != nullptr) previous_ = buffer;
    ok_ = !previous_.empty() && ::chdir(path.c_str()) == 0;
  }
  ~ScopedDirectory() {
    // Changes back only when the change succeeded, so a failed constructor leaves the directory
    // alone.
    if (ok_) (void)::chdir(previous_.c_str());
  }
  bool ok() const { return ok_; }

 private:
  std::string previous_;
  bool ok_ = false;
};

// AttachOverlay rewrites a relative path in place into an absolute one with '/' separators,
// keeping its letter case. The overlay's stored name is that path in lower case.
TEST_F(ResourceManagerTest, AttachCompletesTheCallersPath) {
  const std::wstring full = folder.Write("Mixed.PAM", {{}, {{L"f", "x"}}});
  ScopedDirectory cwd(folder.path());
  ASSERT_TRUE(cwd.ok());
  ScopedEventRecorder events;
  std::wstring path = L".\\sub\\..\\Mixed.PAM";
  int id = 0;
  EXPECT_TRUE(rm.AttachOverlay(path, &id));
  EXPECT_EQ(path, full);  // absolute, "/" separators, letter case kept
  std::wstring name;
  ASSERT_TRUE(rm.getOverlayName(id, name));
  EXPECT_EQ(name, plat::ToLowerAZ(full));
  EXPECT_EQ(events.Count(), 0u);

  // A missing package named relatively is reported by its full path.
  std::wstring missing = L"gone.pam";
  // A failed attach still completes the path, so both the rewritten argument and the event's
  // trigger are folder/gone.pam.
  EXPECT_FALSE(rm.AttachOverlay(missing, &id));
  EXPECT_EQ(missing, Wide(folder.path()) + L"/gone.pam");
  EXPECT_TRUE(events.WasSent(Events::FailedPamNotFound, {{L"Trigger", missing}}));
}

// getString lower-cases the key in place whether or not the key is found.
TEST_F(ResourceManagerTest, GetStringLowerCasesTheKey) {
  Attach(folder.Write("s.pam", {{{L"greeting", L"hello"}, {L"Mixed.Key", L"m"}}, {}}));
  std::wstring key = L"GreeTing";
  std::wstring value;
  EXPECT_TRUE(rm.getString(key, value));
  EXPECT_EQ(key, L"greeting");
  EXPECT_EQ(value, L"hello");
  key = L"MIXED.KEY";
  EXPECT_TRUE(rm.getString(key, value));
  EXPECT_EQ(value, L"m");
  key = L"Absent";
  EXPECT_FALSE(rm.getString(key, value));
  EXPECT_EQ(key, L"absent");
}

// A page request may still be sending a file while a bus request removes its package.
TEST_F(ResourceManagerTest, KeptBytesOutliveRemoval) {
  // 64 KiB of 'q' in a compressed package.
  const std::string big(64 * 1024, 'q');
  const int id = Attach(folder.Write("big.pam", {{}, {{L"big.bin", big}}}, true));
  const void* data = nullptr;
  DWORD size = 0;
  std::shared_ptr<const void> keeper;
  // The keeper keeps the returned bytes alive. After removeOverlay the manager no longer finds the
  // file, yet data still points at the same 64 KiB.
  ASSERT_TRUE(rm.getFile(L"BIG.bin", &data, &size, &keeper));
  ASSERT_TRUE(keeper);
  EXPECT_TRUE(rm.removeOverlay(id));
  EXPECT_EQ(FileText(rm, L"big.bin"), "<none>");
  ASSERT_EQ(size, big.size());
  EXPECT_EQ(std::memcmp(data, big.data(), size), 0);  // read after removal: still the package's bytes
  // Releasing the keeper after the reads above lets the bytes go only once nothing points at them.
  keeper.reset();
}

// load succeeds only on an unloaded manager and unload only on a loaded one. Unloading drops the
// attached packages, and id numbering restarts at 1.
TEST_F(ResourceManagerTest, LoadAndUnload) {
  EXPECT_FALSE(rm.isLoaded());
  EXPECT_FALSE(rm.unload());
  EXPECT_TRUE(rm.load());
  EXPECT_FALSE(rm.load());
  EXPECT_TRUE(rm.isLoaded());
  Attach(folder.Write("p.pam", {{}, {{L"f", "x"}}}));
  EXPECT_TRUE(rm.unload());
  EXPECT_FALSE(rm.isLoaded());
  EXPECT_EQ(FileText(rm, L"f"), "<none>");
  EXPECT_EQ(Attach(folder.Write("q.pam", {{}, {{L"f", "y"}}})), 1);
}

}  // namespace
