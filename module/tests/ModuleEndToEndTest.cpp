// The container hosted as a module, end to end on a private Xvfb: the module manager loads the module library
// from an installation made by the installer, this test drives the window over the bus as a product in another
// process would (through the user's broker, which the first connection starts from the bus's installed
// folder), and the manager ends once the window is destroyed, leaving no process behind.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "modulesdk/JSONFormatter.h"
#include "modulesdk/MessageBusClient.h"
#include "modulesdk/message/Message.h"
#include "modulesdk/message/Reply.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "platform/testing/TempRegistryRoot.h"
#include "platform/window/testing/XServer.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

extern char** environ;
// The race suppressions of the tsan preset, built into platform/window/testing.
extern "C" const char* __tsan_default_suppressions();

namespace {

constexpr const char* kPage = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Module page</title></head>
<body><h1>Shown by the module</h1>
<script>
UiContainer.getWindowId(function(id) {
  UiContainer.publish('ModuleTest.PageShown', JSON.stringify({windowID: id, title: document.title}),
                      function() {}, function() {});
}, function() {});
</script></body></html>
)";

std::string ReadFile(const fs::path& path) { return plat::ReadWholeFile(path).value_or(""); }

// One environment variable set (or unset) for the test's life.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value != nullptr)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (saved_)
      ::setenv(name_, saved_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// The processes that were given to this test (a subreaper) or started by it, apart from the ones it keeps.
std::vector<std::string> ChildrenApartFrom(const std::vector<pid_t>& kept) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    const std::string stat = ReadFile(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2 || parent != ::getpid()) continue;
    if (std::find(kept.begin(), kept.end(), pid) != kept.end()) continue;
    if (state == 'Z') {
      ::waitpid(pid, nullptr, WNOHANG);
      continue;
    }
    std::error_code ec;
    const std::string exe = fs::read_symlink(entry.path() / "exe", ec).string();
    if (exe.ends_with("/Xvfb") || exe.ends_with("/xauth")) continue;  // the test's own X server
    found.push_back(name + " " + exe);
  }
  return found;
}

class ModuleEndToEnd : public TempRegistryRoot {
 protected:
  void SetUp() override {
    TempRegistryRoot::SetUp();
    root = fs::path(root_);
    // A bus of the test's own, with a broker (tests otherwise keep the bus inside the process).
    fs::create_directories(root / "run");
    runtime_.emplace("KORRIT_RUNTIME_DIR", (root / "run").c_str());
    noBroker_.emplace("KORRIT_NO_BROKER", nullptr);
    // Orphaned engine processes of the manager come to this test, which can then see them.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);

    std::string output;
    ASSERT_EQ(plat::testing::RunProgram({INSTAVO, "/install", STAGED_INSTALLATION, (root / "programfiles/Tavrix").string()},
                                        {}, &output),
              0)
        << output;
    library = root / "programfiles/Tavrix/Lumeris/libLumeris.so";
    ASSERT_TRUE(fs::exists(library));
    fs::create_directories(root / "page");
    std::ofstream(root / "page/index.html") << kPage;
    package = root / "page.pam";
    ASSERT_EQ(plat::testing::RunProgram({PAMWRITER, "--format", "4", "--compress", "--out", package.string(),
                                         (root / "page").string()},
                                        {}, &output),
              0)
        << output;

    std::string error;
    xvfb = plat::testing::XvfbServer::Start({}, &error);
    ASSERT_TRUE(xvfb) << error;
  }

  void TearDown() override {
    if (manager > 0) {
      ::kill(manager, SIGKILL);
      ::waitpid(manager, nullptr, 0);
    }
    bus.reset();  // the last connection closes this process's link before its broker is stopped
    if (const pid_t broker = BrokerPid(); broker > 0) {
      ::kill(broker, SIGTERM);
      for (int i = 0; i < 200 && ::waitpid(broker, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
    }
    xvfb.reset();
    noBroker_.reset();
    runtime_.reset();
    TempRegistryRoot::TearDown();
  }

  pid_t BrokerPid() const {
    const std::string text = ReadFile(root / "run/korrit/broker.lock");
    return text.empty() ? 0 : static_cast<pid_t>(std::atoi(text.c_str()));
  }

  void StartManager(std::vector<std::string> options) {
    std::vector<std::string> args = {MODULE_MANAGER, library.string()};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    std::string tsanOptions;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      if (entry.starts_with("TSAN_OPTIONS="))
        tsanOptions = std::string(entry.substr(13)) + ":";
      else if (!entry.starts_with("DISPLAY=") && !entry.starts_with("XAUTHORITY=") && !entry.starts_with("LSAN_OPTIONS="))
        env.emplace_back(entry);
    }
    for (const auto& e : xvfb->Environment()) env.push_back(e);
    // In the tsan build the manager's race checks leave out what the preset leaves out, also when this test runs
    // on its own (the display's environment names the leak suppressions).
    const fs::path races = root / "tsan.supp";
    std::ofstream(races) << __tsan_default_suppressions();
    env.push_back("TSAN_OPTIONS=" + tsanOptions + "suppressions=" + races.string());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = (root / "manager.log").string();
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(posix_spawn(&manager, MODULE_MANAGER, &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }

  // The manager's exit code; -1 when it did not end in time.
  int WaitForManager(std::chrono::seconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(manager, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) return -1;
      std::this_thread::sleep_for(20ms);
    }
    manager = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  bool ManagerRunning() { return manager > 0 && ::waitpid(manager, nullptr, WNOHANG) == 0; }
  std::string ManagerLog() const { return ReadFile(root / "manager.log"); }

  // This process's bus connection, as a product has it.
  Orvex::MessageBus& Bus() {
    if (!bus) bus = std::make_unique<Orvex::MessageBusClient>();
    return *bus;
  }

  // Sends a request; the reply's payload, or nothing when no reply came in time.
  std::optional<std::wstring> Ask(const std::wstring& name, const std::wstring& payload, std::uint64_t timeoutMs) {
    auto message = Orvex::Message::create(name, L"ModuleTest", payload);
    std::shared_ptr<Orvex::Reply> reply;
    if (!message || Bus().request(message, reply, timeoutMs) != 0 || !reply) return std::nullopt;
    if (reply->wait() != Orvex::Reply::kReceived || !reply->getMessage()) return std::nullopt;
    return reply->getMessage()->getPayload();
  }
  // A request the container answers with "status"; false for a refusal or no reply.
  bool Succeeds(const std::wstring& name, const std::wstring& payload) {
    auto reply = Ask(name, payload, 10000);
    Orvex::JSONFormatter record;
    bool status = false;
    return reply && record.parse(*reply) && record.getBool(L"status", status) && status;
  }
  // The first request reaches the container only once it is subscribed: asked until it answers.
  bool CreateWindow(const std::wstring& module, const std::wstring& id, const std::wstring& title) {
    const std::wstring payload =
        L"{\"moduleName\":\"" + module + L"\",\"windowID\":\"" + id + L"\",\"title\":\"" + title + L"\"}";
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end && ManagerRunning()) {
      if (auto reply = Ask(L"UI_CONTAINER.CREATE_WINDOW", payload, 2000)) {
        return reply->find(L"\"status\":true") != std::wstring::npos &&
               reply->find(L"\"windowID\":\"" + id + L"\"") != std::wstring::npos;
      }
    }
    return false;
  }
  static std::wstring ForWindow(const std::wstring& id, const std::wstring& more = L"") {
    return L"{\"windowID\":\"" + id + L"\"" + (more.empty() ? L"" : L"," + more) + L"}";
  }

  // Everything the manager left behind after its end, waited for a little (engine processes end on their own
  // once their parent is gone).
  std::vector<std::string> LeftBehind() {
    std::vector<std::string> left;
    for (int i = 0; i < 100; ++i) {
      left = ChildrenApartFrom({BrokerPid()});
      if (left.empty()) break;
      std::this_thread::sleep_for(100ms);
    }
    return left;
  }

  fs::path root, library, package;
  std::unique_ptr<plat::testing::XvfbServer> xvfb;
  std::unique_ptr<Orvex::MessageBus> bus;
  pid_t manager = -1;

 private:
  std::optional<ScopedEnv> runtime_, noBroker_;
};

// What the page publishes once it runs: its window id, as the container told it.
struct PageWatch {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::wstring> payloads;
  bool WaitFor(const std::wstring& part, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, limit, [&] {
      for (const auto& p : payloads)
        if (p.find(part) != std::wstring::npos) return true;
      return false;
    });
  }
};

TEST_F(ModuleEndToEnd, AProductDrivesTheModulesWindowOverTheBusUntilItIsDestroyed) {
  // First form: the module's bus connection is the library's own copy of the bus library, which reaches this
  // process and the manager's own copy only through the broker.
  StartManager({"--name", "Product.Window"});
  auto watch = std::make_shared<PageWatch>();
  ASSERT_EQ(Bus().subscribe(L"ModuleTest.PageShown", [watch](std::shared_ptr<Orvex::Message> m) {
    std::lock_guard<std::mutex> lock(watch->mutex);
    watch->payloads.push_back(m->getPayload());
    watch->changed.notify_all();
    return 0u;
  }), 0u);

  const std::wstring id = L"Product.Window.e2e";
  ASSERT_TRUE(CreateWindow(L"Product.Window", id, L"Module window")) << ManagerLog();
  EXPECT_TRUE(Succeeds(L"UI_CONTAINER.ATTACH_RESOURCE_BUNDLE",
                       ForWindow(id, L"\"pamFile\":\"" + package.wstring() + L"\"")));
  EXPECT_TRUE(Succeeds(L"UI_CONTAINER.OPEN_URL", ForWindow(id, L"\"url\":\"https://package/index.html\"")));
  EXPECT_TRUE(Succeeds(L"UI_CONTAINER.SET_WINDOW_PROPERTIES",
                       ForWindow(id, L"\"isShown\":true,\"width\":640,\"height\":480")));
  // The page reaches the bus through the delegate, which sanitizer builds leave out.
  if (fs::exists(library.parent_path() / "Delegate.exe")) {
    EXPECT_TRUE(watch->WaitFor(L"\"windowID\":\"" + id + L"\",\"title\":\"Module page\"", 30s))
        << "the page did not run from the package";
  }

  const auto properties = Ask(L"UI_CONTAINER.GET_WINDOW_PROPERTIES", ForWindow(id), 10000);
  ASSERT_TRUE(properties);
  Orvex::JSONFormatter record;
  ASSERT_TRUE(record.parse(*properties)) << plat::WideToUtf8Lossy(*properties);
  bool shown = false;
  std::wstring title;
  std::uint32_t width = 0, height = 0;
  EXPECT_TRUE(record.getBool(L"isShown", shown) && shown);
  EXPECT_TRUE(record.getString(L"title", title));
  EXPECT_EQ(title, L"Module window");
  EXPECT_TRUE(record.getUint(L"width", width));
  EXPECT_TRUE(record.getUint(L"height", height));
  EXPECT_EQ(width, 640u);
  EXPECT_EQ(height, 480u);

  EXPECT_TRUE(Succeeds(L"UI_CONTAINER.DESTROY_WINDOW", ForWindow(id)));
  // The manager saw its container's destroyed event (from the library's copy of the bus) and ended.
  EXPECT_EQ(WaitForManager(), 0) << ManagerLog();
  EXPECT_NE(ManagerLog().find("window Product.Window.e2e destroyed"), std::string::npos) << ManagerLog();
  EXPECT_EQ(ManagerLog().find("Sanitizer"), std::string::npos) << ManagerLog();
  EXPECT_EQ(LeftBehind(), std::vector<std::string>{});
}

TEST_F(ModuleEndToEnd, ASecondContainerInTheManagerFailsWhileTheFirstKeepsAnswering) {
  // Second form: the containers answer through the manager's own bus connection.
  StartManager({"--form", "2", "--name", "Product.First", "--name", "Product.Second"});
  const std::wstring first = L"Product.First.e2e";
  ASSERT_TRUE(CreateWindow(L"Product.First", first, L"First window")) << ManagerLog();

  // The engine runs once per process: the second container's start is refused, and nobody answers for it.
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (ManagerLog().find("of Product.Second failed") == std::string::npos &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(50ms);
  EXPECT_NE(ManagerLog().find("InitializeModuleV2 of Product.Second failed: 0x80000002"), std::string::npos)
      << ManagerLog();
  EXPECT_FALSE(Ask(L"UI_CONTAINER.CREATE_WINDOW",
                   L"{\"moduleName\":\"Product.Second\",\"windowID\":\"Product.Second.e2e\",\"title\":\"Second\"}",
                   2000));

  EXPECT_TRUE(Succeeds(L"UI_CONTAINER.ATTACH_RESOURCE_BUNDLE",
                       ForWindow(first, L"\"pamFile\":\"" + package.wstring() + L"\"")));
  EXPECT_TRUE(Succeeds(L"UI_CONTAINER.OPEN_URL", ForWindow(first, L"\"url\":\"https://package/index.html\"")));
  EXPECT_TRUE(Succeeds(L"UI_CONTAINER.SET_WINDOW_PROPERTIES", ForWindow(first, L"\"title\":\"Still here\"")));
  const auto properties = Ask(L"UI_CONTAINER.GET_WINDOW_PROPERTIES", ForWindow(first), 10000);
  ASSERT_TRUE(properties);
  EXPECT_NE(properties->find(L"\"title\":\"Still here\""), std::wstring::npos) << plat::WideToUtf8Lossy(*properties);

  EXPECT_TRUE(Succeeds(L"UI_CONTAINER.DESTROY_WINDOW", ForWindow(first)));
  EXPECT_EQ(WaitForManager(), 1) << "an entry failed: " << ManagerLog();
  EXPECT_EQ(ManagerLog().find("Sanitizer"), std::string::npos) << ManagerLog();
  EXPECT_EQ(LeftBehind(), std::vector<std::string>{});
}

}  // namespace
