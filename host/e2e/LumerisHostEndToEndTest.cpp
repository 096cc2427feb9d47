// LumerisHost as a person runs it: installed under a machine root in a temporary folder, started by its path on
// a private Xvfb, its window and page driven and watched over the bus from this process (and from the bus tool,
// as scripts/demo.sh does) through the broker the programs start themselves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "WebKitTesting.h"
#include "container/testing/ScreenPixel.h"
#include "host/LumerisClient.h"
#include "host/testing/InstalledHost.h"
#include "logging/IniReader.h"
#include "modulesdk/JSONFormatter.h"
#include "modulesdk/MessageBusClient.h"
#include "pamsdk/ResourceManager.h"
#include "platform/Text.h"
#include "platform/window/testing/XServer.h"
#include "platform/testing/Eventually.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using plat::testing::ChildProcess;

constexpr std::uint32_t kPageColour = 0x2080C0;
const char* const kTitle = "Host end to end";

// Publishes on every load, so a reload shows as a second message.
const char* const kPage = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>host test</title>
<style>html, body { margin: 0; height: 100%; background: #2080c0; }</style></head>
<body><script>
UiContainer.getWindowId(function(id) {
  UiContainer.publish('HostTest.PageLoaded', JSON.stringify({windowId: id, href: location.href}),
                      function() {}, function() {});
}, function() {});
</script></body></html>
)";

// Messages of some names, as this process's bus client receives them. What the bus's threads write is shared
// with them, so a delivery still under way when the watch ends writes to live memory.
class Watch {
 public:
  Watch(Orvex::MessageBus& bus, const std::vector<std::wstring>& names) : bus_(bus), names_(names) {
    for (const auto& name : names) {
      EXPECT_EQ(bus.subscribe(name, [seen = seen_, name](std::shared_ptr<Orvex::Message> message) -> std::uint32_t {
        std::lock_guard<std::mutex> lock(seen->mutex);
        seen->messages.emplace_back(name, message->getPayload());
        seen->changed.notify_all();
        return 0;
      }),
                0u);
    }
  }
  ~Watch() {
    for (const auto& name : names_) bus_.unsubscribe(name);
  }
  // Waits until count messages of that name carry text in their payload.
  bool WaitFor(const std::wstring& name, const std::wstring& text, std::size_t count = 1,
               std::chrono::milliseconds limit = 30s) {
    std::unique_lock<std::mutex> lock(seen_->mutex);
    return seen_->changed.wait_for(lock, limit, [&] { return Count(name, text) >= count; });
  }
  std::size_t CountOf(const std::wstring& name, const std::wstring& text) {
    std::lock_guard<std::mutex> lock(seen_->mutex);
    return Count(name, text);
  }

 private:
  struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::wstring, std::wstring>> messages;
  };
  std::size_t Count(const std::wstring& name, const std::wstring& text) const {
    std::size_t n = 0;
    for (const auto& [seenName, payload] : seen_->messages)
      n += seenName == name && payload.find(text) != std::wstring::npos;
    return n;
  }
  Orvex::MessageBus& bus_;
  const std::vector<std::wstring> names_;
  const std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
};

using plat::testing::Eventually;

class HostEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    xvfb_ = plat::testing::XvfbServer::Start({}, &error).release();
    ASSERT_NE(xvfb_, nullptr) << error;
    xvfb_->ExportToProcess();
    installed_ = hosttest::InstalledRoot::Install(&error).release();
    ASSERT_NE(installed_, nullptr) << error;
    // This process's bus reaches the broker of that root, and loads the bus library installed there.
    installed_->ExportToProcess();
    package_ = installed_->WritePackage("page.pam", {{L"index.html", kPage}});
  }
  static void TearDownTestSuite() {
    delete installed_;
    delete xvfb_;
  }

  void SetUp() override {
    ASSERT_NE(installed_, nullptr);
    if (package_.empty()) GTEST_SKIP() << "this build has no private signing key";
  }

  std::vector<std::string> Environment() const {
    std::vector<std::string> env = installed_->Environment();
    for (const auto& e : xvfb_->Environment()) env.push_back(e);
    return env;
  }

  std::unique_ptr<ChildProcess> StartHost(const std::vector<std::string>& options) {
    std::vector<std::string> argv{installed_->hostProgram()};
    argv.insert(argv.end(), options.begin(), options.end());
    std::string error;
    auto host = ChildProcess::Start(argv, Environment(), &error);
    EXPECT_TRUE(host) << error;
    return host;
  }

  static std::vector<std::string> Options(const std::string& id) {
    return {"-pam=" + package_, "-uniqueId=" + id, "-context=ctx", std::string("-title=") + kTitle, "-width=900",
            "-height=600"};
  }

  static std::shared_ptr<Orvex::MessageBus> Bus() {
    std::shared_ptr<Orvex::MessageBus> bus = Orvex::MessageBusClient::getInstance();
    EXPECT_TRUE(bus) << "the installed bus library could not be loaded";
    return bus;
  }

  static plat::testing::XvfbServer* xvfb_;
  static hosttest::InstalledRoot* installed_;
  static std::string package_;
};

plat::testing::XvfbServer* HostEndToEnd::xvfb_ = nullptr;
hosttest::InstalledRoot* HostEndToEnd::installed_ = nullptr;
std::string HostEndToEnd::package_;

TEST_F(HostEndToEnd, PageInItsWindowTalksOverTheBusAndADestroyRequestEndsTheHostWithZero) {
  auto bus = Bus();
  ASSERT_TRUE(bus);
  Watch watch(*bus, {L"UiContainer.Window.Shown", L"HostTest.PageLoaded", L"UiContainer.Destroyed"});
  auto host = StartHost(Options("T1"));
  ASSERT_TRUE(host);

  ASSERT_TRUE(watch.WaitFor(L"UiContainer.Window.Shown", L"\"T1\"")) << installed_->LogText("LumerisHost");
  // The page got the requested id from the bridge and published on load.
  ASSERT_TRUE(watch.WaitFor(L"HostTest.PageLoaded", L"\"windowId\":\"T1\""));

  // The host answers the context query for its window only.
  for (const auto& [asked, answered] :
       std::vector<std::pair<std::wstring, bool>>{{L"T1", true}, {L"T2", false}}) {
    SCOPED_TRACE(plat::WideToUtf8Lossy(asked));
    Orvex::JSONFormatter query;
    query.setString(L"windowId", asked);
    std::shared_ptr<Orvex::Reply> reply;
    ASSERT_EQ(bus->request(Orvex::Message::create(L"LumerisHost.Context", L"HostTest", query.toString()), reply, 3000),
              0u);
    ASSERT_TRUE(reply);
    if (!answered) {
      EXPECT_NE(reply->wait(), Orvex::Reply::kReceived);
      continue;
    }
    ASSERT_EQ(reply->wait(), Orvex::Reply::kReceived);
    Orvex::JSONFormatter answer;
    ASSERT_TRUE(answer.parse(reply->getMessage()->getPayload()));
    std::wstring context;
    EXPECT_TRUE(answer.getString(L"context", context));
    EXPECT_EQ(context, L"ctx");
  }

  Orvex::LumerisClient client(bus);
  std::uint32_t width = 0, height = 0;
  EXPECT_TRUE(client.getWindowSize(L"T1", width, height, 5000));
  EXPECT_EQ(width, 900u);
  EXPECT_EQ(height, 600u);
  std::wstring title;
  EXPECT_TRUE(client.getWindowTitle(L"T1", title, 5000));
  EXPECT_EQ(title, plat::Utf8ToWideLossy(kTitle));

  // The X window: its size, its title and the page painted in it.
  plat::testing::XQuery x(*xvfb_);
  std::uint32_t window = 0;
  ASSERT_TRUE(Eventually([&] { return (window = x.TopLevelWindowTitled(kTitle)) != 0; }));
  const auto geometry = x.GeometryOf(window);
  ASSERT_TRUE(geometry);
  EXPECT_EQ(geometry->width, 900);
  EXPECT_EQ(geometry->height, 600);
  unsigned pixel = 0;
  EXPECT_TRUE(Eventually([&] {
    pixel = containertest::ScreenPixel(geometry->x + geometry->width / 2, geometry->y + geometry->height / 2);
    return pixel == kPageColour;
  })) << std::hex << pixel;

  bool inProgress = true;
  EXPECT_TRUE(client.destroyWindow(L"T1", inProgress, 5000));
  EXPECT_FALSE(inProgress);
  EXPECT_TRUE(watch.WaitFor(L"UiContainer.Destroyed", L"\"T1\""));
  EXPECT_EQ(host->Wait(15s), 0);
}

// The container's own package is installed beside the host, signed with the build's key, and holds the
// empty allow-list; the host attaches it, so its level-2 line about a missing one shows only while it is away.
TEST_F(HostEndToEnd, ContainerPackageIsInstalledAndAttachedAtStart) {
  const fs::path package = fs::path(installed_->containerFolder()) / "lumeris.pam";
  {
    Orvex::ResourceManager resources;
    std::wstring path = package.wstring();
    int id = 0;
    ASSERT_TRUE(resources.AttachOverlay(path, &id)) << package;
    const void* data = nullptr;
    DWORD size = 0;
    ASSERT_TRUE(resources.getFile(L"whiteList.JSON", &data, &size));
    Orvex::JSONFormatter list;
    ASSERT_TRUE(list.parse(plat::Utf8ToWideLossy(std::string(static_cast<const char*>(data), size))));
    std::vector<std::wstring> domains;
    EXPECT_TRUE(list.getStringArray(L"whiteList", domains));
    EXPECT_TRUE(domains.empty());
  }

  // Level-2 lines are written only below the default severity: the shared log settings of the root say so.
  const fs::path settings = fs::path(installed_->root()) / "programdata/Tavrix/TVXLOGS/log.ini";
  fs::create_directories(settings.parent_path());
  {
    Fendral::CObfuscatedIniReader ini;
    ini.Load(settings.wstring().c_str());
    ASSERT_TRUE(ini.WriteInt(L"Config", L"Severity", 1));
  }
  const std::string line = "Failed to load lumeris.pam";
  auto count = [&] {
    const std::string text = installed_->LogText("LumerisHost");
    std::size_t n = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  };
  auto run = [&](const std::string& id) {
    auto bus = Bus();
    ASSERT_TRUE(bus);
    Watch watch(*bus, {L"UiContainer.Window.Shown"});
    auto host = StartHost(Options(id));
    ASSERT_TRUE(host);
    EXPECT_TRUE(watch.WaitFor(L"UiContainer.Window.Shown", plat::Utf8ToWideLossy("\"" + id + "\"")))
        << installed_->LogText("LumerisHost");
    Orvex::LumerisClient client(bus);
    bool inProgress = false;
    EXPECT_TRUE(client.destroyWindow(plat::Utf8ToWideLossy(id), inProgress, 5000));
    EXPECT_EQ(host->Wait(15s), 0);
  };
  for (const auto& [id, present] : std::vector<std::pair<std::string, bool>>{{"T6", true}, {"T7", false}}) {
    SCOPED_TRACE(id);
    const fs::path away = package.string() + ".away";
    if (!present) fs::rename(package, away);
    const std::size_t before = count();
    run(id);
    if (!present) fs::rename(away, package);
    EXPECT_EQ(count() - before, present ? 0u : 1u) << installed_->LogText("LumerisHost");
  }
  fs::remove(settings);
}

// Kills the host's engine processes whose name (as the kernel cuts it) begins with prefix; returns their ids.
template <typename Host>
std::vector<int> KillEngineProcesses(const Host& host, const std::string& prefix) {
  std::vector<int> killed;
  for (const auto& [pid, name] : cef_webkit::ProcessTreeForTesting(host.pid())) {
    if (name.rfind(prefix, 0) == 0 && ::kill(pid, SIGKILL) == 0) killed.push_back(pid);
  }
  return killed;
}

TEST_F(HostEndToEnd, KilledWebProcessReloadsThePage) {
  auto bus = Bus();
  ASSERT_TRUE(bus);
  Watch watch(*bus, {L"HostTest.PageLoaded"});
  auto host = StartHost(Options("T3"));
  ASSERT_TRUE(host);
  ASSERT_TRUE(watch.WaitFor(L"HostTest.PageLoaded", L"\"T3\"")) << installed_->LogText("LumerisHost");

  ASSERT_FALSE(KillEngineProcesses(*host, "WebKitWebProces").empty());
  EXPECT_TRUE(watch.WaitFor(L"HostTest.PageLoaded", L"\"T3\"", 2)) << installed_->LogText("LumerisHost");
  EXPECT_TRUE(host->Running());

  Orvex::LumerisClient client(bus);
  bool inProgress = false;
  EXPECT_TRUE(client.destroyWindow(L"T3", inProgress, 5000));
  EXPECT_EQ(host->Wait(15s), 0);
}

// The engine's network process ends mid-session: a package page opened afterwards shows (the new network process
// is admitted to the resource proxy and accepts the package host's certificate).
TEST_F(HostEndToEnd, KilledNetworkProcessThenAPackagePageOpenedShows) {
  auto bus = Bus();
  ASSERT_TRUE(bus);
  Watch watch(*bus, {L"HostTest.PageLoaded"});
  auto host = StartHost(Options("N1"));
  ASSERT_TRUE(host);
  ASSERT_TRUE(watch.WaitFor(L"HostTest.PageLoaded", L"\"N1\"")) << installed_->LogText("LumerisHost");

  const std::vector<int> killed = KillEngineProcesses(*host, "WebKitNetwork");
  ASSERT_FALSE(killed.empty());
  // Gone once the host has reaped it.
  ASSERT_TRUE(Eventually([&] { return ::kill(killed.front(), 0) != 0; }));

  Orvex::LumerisClient client(bus);
  EXPECT_TRUE(client.openURL(L"N1", L"https://package/index.html", 5000));
  EXPECT_TRUE(watch.WaitFor(L"HostTest.PageLoaded", L"\"N1\"", 2)) << installed_->LogText("LumerisHost");
  EXPECT_TRUE(host->Running());
  bool inProgress = false;
  EXPECT_TRUE(client.destroyWindow(L"N1", inProgress, 5000));
  EXPECT_EQ(host->Wait(15s), 0);
}

// What scripts/demo.sh does without a display: the host starts alone (it starts the broker itself), the
// window shows, and the bus tool's destroy request from another process ends the host with 0.
TEST_F(HostEndToEnd, BusToolDestroysTheWindowOfAHostThatStartedFirst) {
  installed_->StopBrokers();
  auto host = StartHost(Options("DemoWindow"));
  ASSERT_TRUE(host);
  plat::testing::XQuery x(*xvfb_);
  ASSERT_TRUE(Eventually([&] { return x.TopLevelWindowTitled(kTitle) != 0; }, 30s))
      << installed_->LogText("LumerisHost");

  std::string output;
  const int status = plat::testing::RunProgram(
      {installed_->busTool(), "request", "UI_CONTAINER.DESTROY_WINDOW", R"({"windowID":"DemoWindow"})", "--timeout",
       "10000"},
      Environment(), &output, 20s);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("\"status\":true"), std::string::npos) << output;
  EXPECT_EQ(host->Wait(15s), 0);
}

TEST_F(HostEndToEnd, MissingPackageEndsWithOneAndSaysWhy) {
  const std::string missing = installed_->root() + "/no-such.pam";
  auto host = StartHost({"-pam=" + missing, "-uniqueId=T4", std::string("-title=") + kTitle});
  ASSERT_TRUE(host);
  EXPECT_EQ(host->Wait(60s), 1);
  EXPECT_NE(installed_->LogText("LumerisHost").find("Failed to attach resource bundle " + missing), std::string::npos)
      << installed_->LogText("LumerisHost");
}

// A FIFO named as the package is refused at once: the container's requests go on and the host ends.
TEST_F(HostEndToEnd, FifoAsPackageEndsWithOne) {
  const std::string fifo = installed_->root() + "/fifo.pam";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto host = StartHost({"-pam=" + fifo, "-uniqueId=T5", std::string("-title=") + kTitle});
  ASSERT_TRUE(host);
  const auto status = host->Wait(60s);
  if (!status) ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));  // lets a container that waits go on
  EXPECT_EQ(status, 1) << installed_->LogText("LumerisHost");
}

// With another container on the bus, which answers every attach for a window not its own with status true, a
// host whose package fails its check still learns that its own attach failed.
TEST_F(HostEndToEnd, PackageFailingItsCheckEndsWithOneBesideAnotherContainer) {
  auto bus = Bus();
  ASSERT_TRUE(bus);
  Watch watch(*bus, {L"HostTest.PageLoaded", L"UiContainer.Destroyed"});
  auto other = StartHost(Options("Other"));
  ASSERT_TRUE(other);
  ASSERT_TRUE(watch.WaitFor(L"HostTest.PageLoaded", L"Other")) << installed_->LogText("LumerisHost");

  const std::string damaged = installed_->root() + "/damaged.pam";
  fs::copy_file(package_, damaged, fs::copy_options::overwrite_existing);
  {
    std::fstream bytes(damaged, std::ios::in | std::ios::out | std::ios::binary);
    const auto middle = static_cast<std::streamoff>(fs::file_size(damaged) / 2);
    bytes.seekg(middle);
    const char c = static_cast<char>(bytes.get());
    bytes.seekp(middle);
    bytes.put(static_cast<char>(c ^ 0x5A));
  }
  auto host = StartHost({"-pam=" + damaged, "-uniqueId=T6", std::string("-title=") + kTitle});
  ASSERT_TRUE(host);
  EXPECT_EQ(host->Wait(60s), 1) << installed_->LogText("LumerisHost");

  Orvex::LumerisClient client(bus);
  bool inProgress = false;
  EXPECT_TRUE(client.destroyWindow(L"Other", inProgress, 10000));
  EXPECT_EQ(other->Wait(30s), 0);
}

TEST_F(HostEndToEnd, EngineLibraryRefusedByItsTrustCheckEndsWithOneBeforeAnyWindow) {
  // A second engine folder whose library lost its signature's match by one changed byte.
  const fs::path engine = fs::path(installed_->root()) / "tampered-cef";
  fs::copy(installed_->engineFolder(), engine, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  {
    std::fstream library(engine / "libcef.so", std::ios::in | std::ios::out | std::ios::binary);
    library.seekp(4096);
    library.put('\x5A');
  }
  // The engine folder named in the registry, moved there for this run.
  const std::vector<std::string> env = Environment();
  auto regtool = [&](const std::string& command, const std::vector<std::string>& rest, std::string* output) {
    std::vector<std::string> argv{LUMERIS_REGTOOL, command, "HKLM\\SOFTWARE\\Tavrix\\CEF", "/v", "Install Dir"};
    argv.insert(argv.end(), rest.begin(), rest.end());
    return plat::testing::RunProgram(argv, env, output);
  };
  std::string original;
  ASSERT_EQ(regtool("query", {"/data"}, &original), 0) << original;
  while (!original.empty() && (original.back() == '\n' || original.back() == '\r')) original.pop_back();
  std::string output;
  ASSERT_EQ(regtool("add", {"/d", engine.string(), "/f"}, &output), 0) << output;
  auto host = StartHost(Options("T5"));
  ASSERT_TRUE(host);
  const auto code = host->Wait(30s);
  EXPECT_EQ(regtool("add", {"/d", original, "/f"}, &output), 0) << output;
  EXPECT_EQ(code, 1);
  EXPECT_NE(installed_->LogText("LumerisHost").find("Failed to load libcef.dll. DLL missing?"), std::string::npos);
  plat::testing::XQuery x(*xvfb_);
  EXPECT_EQ(x.TopLevelWindowTitled(kTitle), 0u);
}

}  // namespace
