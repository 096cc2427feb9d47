// The host program's flow over fakes: which window requests its options send, every exit path, the two bus
// handlers and the wait for the destroyed event.
#include "host/LumerisHost.h"

#include "host/HostOptions.h"
#include "host/HostSession.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <sstream>
#include <thread>

#include "logging/testing/RecordingLogger.h"
#include "modulesdk/ModuleStatus.h"
#include "modulesdk/testing/ScriptedBus.h"

using namespace Orvex;
using namespace Orvex::host;
using Orvex::testing::ScriptedBus;

namespace {

// What the fakes saw, shared between the test and the objects the flow owns.
struct Record {
  // Guards requests and events, which the flow's objects append to while the test may read them.
  std::mutex mutex;
  std::vector<std::string> requests;
  std::vector<std::string> events;  // creation and release of the run's objects, in order
  std::vector<std::wstring> moduleNames;
  // A request name that is missing from the map is answered true.
  std::map<std::string, bool> failing;  // request name -> answered false
  std::wstring replyWindowId;           // id the create reply reports; empty: the requested one
  void Event(const std::string& e) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(e);
  }
  // Joins the recorded requests with single spaces, the format kHead, kSize and kTail are written
  // in.
  std::string Requests() {
    std::lock_guard<std::mutex> lock(mutex);
    std::string out;
    for (const auto& r : requests) out += (out.empty() ? "" : " ") + r;
    return out;
  }
};

std::string N(const std::wstring& w) { return std::string(w.begin(), w.end()); }

// Implements only the requests the host sends, recording each as name(args). Every other operation
// fails the test through Unused.
class RecordingClient : public Lumeris {
 public:
  explicit RecordingClient(std::shared_ptr<Record> r) : r_(std::move(r)) {}
  // Release is recorded so ExitPaths can check the order in which the run frees its objects.
  ~RecordingClient() override { r_->Event("client released"); }

  bool createWindow(std::wstring& out, const std::wstring& module, const std::wstring& title,
                    const std::wstring& requested, const bool& taskBar, const std::uint64_t& t) override {
    if (!Call("create", N(module) + "|" + N(title) + "|" + N(requested) + "|" + (taskBar ? "1" : "0"), t)) return false;
    // On success, the out id is the reply id set in Record when one is given, else the requested
    // id. This lets a test make the container report a different window id.
    out = r_->replyWindowId.empty() ? requested : r_->replyWindowId;
    return true;
  }
  bool attachResourceBundle(const std::wstring& w, const std::wstring& pam, const std::uint64_t& t) override {
    return Call("attach", N(w) + "|" + N(pam), t);
  }
  bool openURL(const std::wstring& w, const std::wstring& url, const std::uint64_t& t) override {
    return Call("url", N(w) + "|" + N(url), t);
  }
  bool setWindowHeight(const std::wstring& w, const std::uint32_t& v, const std::uint64_t& t) override {
    return Call("height", N(w) + "|" + std::to_string(v), t);
  }
  bool setWindowWidth(const std::wstring& w, const std::uint32_t& v, const std::uint64_t& t) override {
    return Call("width", N(w) + "|" + std::to_string(v), t);
  }
  bool centerWindow(const std::wstring& w, const std::uint64_t& t) override { return Call("center", N(w), t); }
  bool setWindowLocation(const std::wstring& w, std::uint32_t v, const std::uint64_t& t) override {
    return Call("location", N(w) + "|" + std::to_string(v), t);
  }
  bool showWindow(const std::wstring& w, const std::uint64_t& t) override { return Call("show", N(w), t); }
  bool setFocusToWindow(const std::wstring& w, const std::uint64_t& t) override { return Call("focus", N(w), t); }
  bool bringWindowToTop(const std::wstring& w, const std::uint64_t& t) override { return Call("top", N(w), t); }
  bool setDragRegion(const std::wstring& w, const std::uint32_t& width, const std::uint32_t& height,
                     const std::uint64_t& t) override {
    return Call("drag", N(w) + "|" + std::to_string(width) + "|" + std::to_string(height), t);
  }

  // Not used by the host.
  bool getResourceBundleId(const std::wstring&, const std::wstring&, std::uint64_t&, const std::uint64_t&) override {
    return Unused();
  }
  bool removeResourceBundle(const std::wstring&, const std::uint64_t&, const std::uint64_t&) override { return Unused(); }
  bool createWindow(std::wstring&, const std::wstring&, const std::wstring&, const bool&,
                    const std::uint64_t&) override {
    return Unused();
  }
  bool destroyWindow(const std::wstring&, bool&, const std::uint64_t&) override { return Unused(); }
  bool minimizeWindow(const std::wstring&, const std::uint64_t&) override { return Unused(); }
  bool maximizeWindow(const std::wstring&, const std::uint64_t&) override { return Unused(); }
  bool restoreWindow(const std::wstring&, const std::uint64_t&) override { return Unused(); }
  bool sendWindowToBack(const std::wstring&, const std::uint64_t&) override { return Unused(); }
  bool setWindowPosition(const std::wstring&, const std::int32_t&, const std::int32_t&, const std::uint64_t&) override {
    return Unused();
  }
  bool hideWindow(const std::wstring&, const std::uint64_t&) override { return Unused(); }
  bool setWindowSize(const std::wstring&, const std::uint32_t&, const std::uint32_t&, const std::uint64_t&) override {
    return Unused();
  }
  bool updateWindowProperties(const std::wstring&, std::wstring, const std::uint64_t&) override { return Unused(); }
  bool setWindowTitle(const std::wstring&, const std::wstring&, const std::uint64_t&) override { return Unused(); }
  bool setWindowMinimumSize(const std::wstring&, const std::uint32_t&, const std::uint32_t&,
                            const std::uint64_t&) override {
    return Unused();
  }
  bool setWindowMinimumWidth(const std::wstring&, const std::uint32_t&, const std::uint64_t&) override {
    return Unused();
  }
  bool setWindowMinimumHeight(const std::wstring&, const std::uint32_t&, const std::uint64_t&) override {
    return Unused();
  }
  bool setWindowMaximumSize(const std::wstring&, const std::uint32_t&, const std::uint32_t&,
                            const std::uint64_t&) override {
    return Unused();
  }
  bool setWindowMaximumWidth(const std::wstring&, const std::uint32_t&, const std::uint64_t&) override {
    return Unused();
  }
  bool setWindowMaximumHeight(const std::wstring&, const std::uint32_t&, const std::uint64_t&) override {
    return Unused();
  }
  bool setProgressValue(const std::wstring&, const double&, const std::uint64_t&) override { return Unused(); }
  bool setWindowIcon(const std::wstring&, std::wstring, const std::uint64_t&) override { return Unused(); }
  bool setWindowData(const std::wstring&, std::wstring) override { return Unused(); }
  bool getWindowPosition(const std::wstring&, std::int32_t&, std::int32_t&, const std::uint64_t&) override {
    return Unused();
  }
  bool getWindowSize(const std::wstring&, std::uint32_t&, std::uint32_t&, const std::uint64_t&) override {
    return Unused();
  }
  bool getWindowZPosition(const std::wstring&, bool&, const std::uint64_t&) override { return Unused(); }
  bool getWindowMinimumSize(const std::wstring&, std::uint32_t&, std::uint32_t&, const std::uint64_t&) override {
    return Unused();
  }
  bool getWindowMaximumSize(const std::wstring&, std::uint32_t&, std::uint32_t&, const std::uint64_t&) override {
    return Unused();
  }
  bool getProgressValue(const std::wstring&, double&, const std::uint64_t&) override { return Unused(); }
  bool getWindowTitle(const std::wstring&, std::wstring&, const std::uint64_t&) override { return Unused(); }

 private:
  // Checks that every request carries the 5000 time-out, records it under the lock, and answers
  // from failing (true when the name is missing).
  bool Call(const std::string& name, const std::string& args, std::uint64_t timeout) {
    EXPECT_EQ(timeout, 5000u) << name;
    std::lock_guard<std::mutex> lock(r_->mutex);
    r_->requests.push_back(name + "(" + args + ")");
    auto it = r_->failing.find(name);
    return it == r_->failing.end() || it->second;
  }
  // ADD_FAILURE does not stop the test, and the false return lets the flow go on.
  bool Unused() {
    ADD_FAILURE() << "the host does not send this request";
    return false;
  }
  std::shared_ptr<Record> r_;
};

// Records each lifecycle step and answers it with the status given for that step in statuses_ (0
// when missing). running() reports false when ends_ is set, standing for a container thread that
// has ended.
class FakeContainer : public HostedContainer {
 public:
  FakeContainer(std::shared_ptr<Record> r, std::map<std::string, std::uint32_t> statuses, bool ends)
      : r_(std::move(r)), statuses_(std::move(statuses)), ends_(ends) {
    r_->Event("container made");
  }
  ~FakeContainer() override { r_->Event("container released"); }
  std::uint32_t initialize() override { return Step("initialize"); }
  std::uint32_t start() override { return Step("start"); }
  std::uint32_t stop() override { return Step("stop"); }
  std::uint32_t uninitialize() override { return Step("uninitialize"); }
  bool running() override { return !ends_; }

 private:
  std::uint32_t Step(const std::string& name) {
    r_->Event(name);
    auto it = statuses_.find(name);
    return it == statuses_.end() ? 0 : it->second;
  }
  std::shared_ptr<Record> r_;
  std::map<std::string, std::uint32_t> statuses_;
  bool ends_;
};

// The subscriber bus: delivers the container's destroyed event for `destroyedId` as soon as the host
// subscribes to it (the event arriving before the wait must not be lost).
class SubscriberBus : public ScriptedBus {
 public:
  SubscriberBus(std::shared_ptr<Record> r, std::optional<std::wstring> destroyedId)
      : r_(std::move(r)), destroyedId_(std::move(destroyedId)) {
    r_->Event("bus made");
  }
  ~SubscriberBus() override { r_->Event("bus released"); }
  // The event is delivered only after a successful subscription to the destroyed alias and when an
  // id is set. So a failing subscribeResult, or a nullopt id, means no event ever arrives.
  std::uint32_t subscribeSession(const std::wstring& alias, MessageHandler handler) override {
    r_->Event("subscribeSession " + N(alias));
    const std::uint32_t status = ScriptedBus::subscribeSession(alias, handler);
    if (status == 0 && destroyedId_ && alias == L"UiContainer.Destroyed")
      handler(Message::create(alias, L"Lumeris", L"{\"status\":true,\"windowID\":\"" + *destroyedId_ + L"\"}"));
    return status;
  }
  std::uint32_t subscribe(const std::wstring& alias, MessageHandler handler) override {
    // Subscriptions are recorded in order, for the ordering checks of
    // TheDestroyedHandlerListensBeforeTheContainerStarts.
    r_->Event("subscribe " + N(alias));
    return ScriptedBus::subscribe(alias, handler);
  }

 private:
  std::shared_ptr<Record> r_;
  std::optional<std::wstring> destroyedId_;
};

// The default fields make a run that succeeds. Each case changes some fields, and operator() wires
// them into the services passed to runLumerisHost, returning its exit status.
struct HostRun {
  std::vector<std::string> args;
  bool secureLoading = true;
  bool uid = true;
  std::uint32_t importStatus = 0;
  bool bus = true;
  std::uint32_t subscribeStatus = 0;
  bool client = true;
  bool containerEnds = false;
  std::optional<std::wstring> destroyedId;  // default: the requested id
  std::map<std::string, std::uint32_t> containerStatuses;
  std::shared_ptr<Record> record = std::make_shared<Record>();

  std::uint32_t operator()() {
    HostServices s;
    s.initializeSecureDllLoading = [this] { return secureLoading; };
    s.createUID = [this](std::wstring& id) {
      if (uid) id = L"gen-1";
      return uid;
    };
    s.importLibcef = [this] { return importStatus; };
    s.makeContainer = [this](const std::wstring& name) -> std::unique_ptr<HostedContainer> {
      record->moduleNames.push_back(name);
      return std::make_unique<FakeContainer>(record, containerStatuses, containerEnds);
    };
    s.makeClient = [this]() -> std::unique_ptr<Lumeris> {
      if (!client) return nullptr;
      record->Event("client made");
      return std::make_unique<RecordingClient>(record);
    };
    // The destroyed event names destroyedId when one is set, else the id the host asked for. When
    // the container ends, no event is sent, so only running() can end the wait.
    s.makeBus = [this]() -> std::unique_ptr<MessageBus> {
      if (!bus) return nullptr;
      std::optional<std::wstring> id = destroyedId;
      if (!id) id = RequestedId();
      auto made = std::make_unique<SubscriberBus>(record, containerEnds ? std::nullopt : id);
      made->subscribeResult = subscribeStatus;
      return made;
    };
    return runLumerisHost(args, s);
  }
  std::wstring RequestedId() const {
    for (const auto& a : args)
      if (a.rfind("-uniqueId=", 0) == 0) return std::wstring(a.begin() + 10, a.end());
    return L"gen-1";
  }
};

// The first 29 characters are the create request with its trailing space, so kHead.substr(29)
// gives the rest of the default run's opening requests.
const std::string kHead = "create(LumerisHost.T1||T1|1) attach(T1|p.pam) url(T1|http://resources/index.html) ";
const std::string kSize = "height(T1|600) width(T1|900) ";
// center and location requests come before this tail, and the drag request comes after it.
const std::string kTail = "show(T1) focus(T1) top(T1)";

}  // namespace

// The cases show the parsing rules. taskBarEntry, hide, setFocus and bringWindowToTop count as
// true only when spelled exactly true. Heights wrap negatives into unsigned and accept leading
// spaces, a sign and trailing text, but 0 or an out-of-range value falls back to 600 with a
// warning. The drag region is sent only when both sides are non-zero. An unknown option stops the
// reading of the options after it: -bogus keeps -hide=true from hiding, and -heigth=700 keeps
// -width=800 from applying.
TEST(LumerisHost, OptionsToRequests) {
  const std::string kCreateNoTaskBar = "create(LumerisHost.T1||T1|0) " + kHead.substr(29);
  const std::string kHeadAt = "create(LumerisHost.T1||T1|1) attach(T1|p.pam) ";
  struct Case {
    std::vector<std::string> options;  // after -pam=p.pam -uniqueId=T1
    std::string requests;
    std::vector<std::wstring> warnings = {};  // every line of level 2 or above, in order: only the flow's own
    const wchar_t* info = L"";           // a level-1 line expected
  } cases[] = {
      {{}, kHead + kSize + kTail},
      {{"-title=Hello World"}, "create(LumerisHost.T1|Hello World|T1|1) " + kHead.substr(29) + kSize + kTail},
      {{"-taskBarEntry=true"}, kHead + kSize + kTail},
      {{"-taskBarEntry=True"}, kCreateNoTaskBar + kSize + kTail},
      {{"-taskBarEntry"}, kCreateNoTaskBar + kSize + kTail},
      {{"/taskBarEntry=false"}, kCreateNoTaskBar + kSize + kTail},
      {{"-hide=true"}, kHead + kSize + "focus(T1) top(T1)", {}, L"hideWindow is set as 1"},
      {{"-hide=TRUE"}, kHead + kSize + kTail, {}, L"hideWindow is set as 0"},
      {{"-hide=true "}, kHead + kSize + kTail},
      {{"-hide=false"}, kHead + kSize + kTail, {}, L"hideWindow is set as 0"},
      {{"-setFocus=false"}, kHead + kSize + "show(T1) top(T1)"},
      {{"-setFocus=yes"}, kHead + kSize + "show(T1) top(T1)"},
      {{"-setFocus=true"}, kHead + kSize + kTail},
      {{"-bringWindowToTop=no"}, kHead + kSize + "show(T1) focus(T1)"},
      {{"-height=-5"}, kHead + "height(T1|4294967291) width(T1|900) " + kTail},
      {{"-height=2147483647"}, kHead + "height(T1|2147483647) width(T1|900) " + kTail},
      {{"-height= +42px"}, kHead + "height(T1|42) width(T1|900) " + kTail},
      {{"-height=0"}, kHead + kSize + kTail, {L"Failed to get proper height from 0. Using default 600"}},
      {{"-height=abc"}, kHead + kSize + kTail, {L"Failed to get proper height from abc. Using default 600"}},
      {{"-height=4294967297"}, kHead + kSize + kTail, {L"Failed to get proper height from 4294967297. Using default 600"}},
      {{"-height=-2147483649"}, kHead + kSize + kTail,
       {L"Failed to get proper height from -2147483649. Using default 600"}},
      {{"-width=abc"}, kHead + kSize + kTail, {L"Failed to get proper width from abc. Using default 900"}},
      {{"-height=99999999999", "-width=800"}, kHead + "height(T1|600) width(T1|800) " + kTail,
       {L"Failed to get proper height from 99999999999. Using default 600"}},
      {{"-url=a.html"}, kHeadAt + "url(T1|https://package/a.html) " + kSize + kTail},
      {{"-url=/a.html"}, kHeadAt + "url(T1|https://package/a.html) " + kSize + kTail},
      {{"-url="}, kHeadAt + "url(T1|https://package/) " + kSize + kTail},
      {{"-center"}, kHead + kSize + "center(T1) " + kTail},
      {{"-center=no"}, kHead + kSize + "center(T1) " + kTail},
      {{"-location=3"}, kHead + kSize + "location(T1|3) " + kTail},
      {{"-location=abc"}, kHead + kSize + "location(T1|0) " + kTail},
      {{"-location=-1"}, kHead + kSize + "location(T1|4294967295) " + kTail},
      {{"-location=99999999999"}, kHead + kSize + "location(T1|0) " + kTail,
       {L"Failed to get proper location Defalting to 0"}},
      {{"-dragHeight=10"}, kHead + kSize + kTail},
      {{"-dragWidth=10"}, kHead + kSize + kTail},
      {{"-dragHeight=10", "-dragWidth=0"}, kHead + kSize + kTail},
      {{"-dragHeight=10", "-dragWidth=20"}, kHead + kSize + kTail + " drag(T1|20|10)"},
      {{"-dragHeight=10px", "-dragWidth=20"}, kHead + kSize + kTail + " drag(T1|20|10)"},
      {{"-dragHeight=99999999999", "-dragWidth=20"}, kHead + kSize + kTail,
       {L"Failed to get valid drag height 2147483647"}},
      {{"-dragHeight=10", "-dragWidth=-99999999999"}, kHead + kSize + kTail,
       {L"Failed to get valid drag width 2147483648"}},
      {{"-bogus", "-hide=true"}, kHead + kSize + kTail},
      {{"-heigth=700", "-width=800"}, kHead + kSize + kTail},
      {{"width=800"}, kHead + kSize + kTail},
      {{"-context=ctx"}, kHead + kSize + kTail},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& o : c.options) label += o + " ";
    SCOPED_TRACE(label);
    ETWLogging::testing::ScopedRecordingLogger log;
    HostRun run;
    run.args = {"-pam=p.pam", "-uniqueId=T1"};
    run.args.insert(run.args.end(), c.options.begin(), c.options.end());
    // Every option case runs to a normal exit.
    EXPECT_EQ(run(), 0u);
    EXPECT_EQ(run.record->Requests(), c.requests);
    EXPECT_EQ(run.record->moduleNames, std::vector<std::wstring>{L"LumerisHost.T1"});
    if (*c.info) {
      EXPECT_TRUE(log.logger().Has(1, c.info));
    }
    std::vector<std::wstring> warnings;
    // Collects every line of level 2 or above, so any extra warning fails the case.
    for (const auto& e : log.logger().Entries())
      if (e.level >= 2) warnings.push_back(e.text);
    EXPECT_EQ(warnings, c.warnings);
  }
}

// With no -uniqueId, the generated id gen-1 names both the module and the window. An empty
// -uniqueId= is kept as empty rather than replaced.
TEST(LumerisHost, WindowIdAndModuleName) {
  {
    SCOPED_TRACE("generated id");
    ETWLogging::testing::ScopedRecordingLogger log;
    HostRun run;
    run.args = {"-pam=p.pam"};
    EXPECT_EQ(run(), 0u);
    EXPECT_EQ(run.record->moduleNames, std::vector<std::wstring>{L"LumerisHost.gen-1"});
    EXPECT_EQ(run.record->requests.at(0), "create(LumerisHost.gen-1||gen-1|1)");
    EXPECT_TRUE(log.logger().Has(1, L"UniqueId not provided. Generated unique window id. gen-1"));
  }
  {
    SCOPED_TRACE("empty id");
    HostRun run;
    run.args = {"-uniqueId=", "-pam=p.pam"};
    EXPECT_EQ(run(), 0u);
    EXPECT_EQ(run.record->moduleNames, std::vector<std::wstring>{L"LumerisHost."});
    EXPECT_EQ(run.record->requests.at(0), "create(LumerisHost.|||1)");
  }
  {
    SCOPED_TRACE("the reply's id addresses every later request; the destroyed event names the requested one");
    HostRun run;
    run.args = {"-uniqueId=T1", "-pam=p.pam"};
    // The bus still delivers the destroyed event for T1, the requested id, and the run ends
    // normally. So the wait matches the requested id while requests use C9.
    run.record->replyWindowId = L"C9";
    EXPECT_EQ(run(), 0u);
    EXPECT_EQ(run.record->Requests(),
              "create(LumerisHost.T1||T1|1) attach(C9|p.pam) url(C9|http://resources/index.html) height(C9|600) "
              "width(C9|900) show(C9) focus(C9) top(C9)");
  }
  {
    SCOPED_TRACE("a UTF-8 title is decoded as such");
    HostRun run;
    run.args = {"-uniqueId=T1", "-pam=p.pam", "-title=\xc3\xa9t\xc3\xa9"};
    EXPECT_EQ(run(), 0u);
    EXPECT_EQ(run.record->requests.at(0), std::string("create(LumerisHost.T1|") + char(0xe9) + "t" + char(0xe9) +
                                              "|T1|1)");
  }
}

// The cases split the run into stages. Failures up to showing the window end with 1 and send no
// later request, while center, location, focus, top and drag failures are only logged and exit 0.
// The container is made before the subscriber bus, so losing the bus still made one. A non-UTF-8
// argument exits 0 despite its level-4 line, and 0x80000002 is logged as its decimal 2147483650.
TEST(LumerisHost, ExitPaths) {
  struct Case {
    const char* label;
    std::function<void(HostRun&)> set;
    std::uint32_t exit;
    const wchar_t* line;    // level 4 unless empty
    const char* requests;   // the requests sent, "*" for all of the default run
    bool containerMade;
  } cases[] = {
      {"no arguments", [](HostRun& r) { r.args.clear(); }, 1, L"No command line arguments provided. Returning.", "",
       false},
      {"secure loading fails", [](HostRun& r) { r.secureLoading = false; }, 1, L"Failed to Initialize Secure DLL Loading.",
       "", false},
      {"argument not UTF-8", [](HostRun& r) { r.args.push_back("-title=\xff"); }, 0,
       L"Failed to get command line arguments. Error 1113. Returning.", "", false},
      {"help", [](HostRun& r) { r.args = {"-?", "-pam=p.pam"}; }, 0, L"", "", false},
      {"help with a slash", [](HostRun& r) { r.args = {"-pam=p.pam", "/?"}; }, 0, L"", "", false},
      {"help after an unknown option", [](HostRun& r) { r.args = {"-x", "-?", "-pam=p.pam"}; }, 1,
       L"PAM source not provided. Exiting.", "", false},
      {"no package", [](HostRun& r) { r.args = {"-uniqueId=T1"}; }, 1, L"PAM source not provided. Exiting.", "", false},
      {"no id can be made", [](HostRun& r) { r.args = {"-pam=p.pam"}, r.uid = false; }, 1,
       L"Failed to generate unique id for window. Exiting.", "", false},
      {"engine not loaded", [](HostRun& r) { r.importStatus = 0x80000002; }, 1, L"Failed to load libcef.dll. DLL missing?",
       "", false},
      {"no subscriber bus", [](HostRun& r) { r.bus = false; }, 1, L"Failed to get the message bus instance. Exising.", "",
       true},
      {"destroyed event not subscribed: the run goes on and ends with the window's thread",
       [](HostRun& r) { r.subscribeStatus = 0x80000002, r.containerEnds = true; }, 1,
       L"The window ended without a destroyed event. Exiting.", "*", true},
      {"initialize fails", [](HostRun& r) { r.containerStatuses["initialize"] = 0x80000002; }, 1,
       L"Failed to initialize lumeris. Exiting. Error: 2147483650", "", true},
      {"start fails", [](HostRun& r) { r.containerStatuses["start"] = 7; }, 1, L"Failed to start lumeris. Exiting. Error: 7",
       "", true},
      {"no client", [](HostRun& r) { r.client = false; }, 1, L"Failed to get an instance of the Lumeris Client. Exiting.", "",
       true},
      {"create fails", [](HostRun& r) { r.record->failing["create"] = false; }, 1, L"Failed to create Lumeris window.",
       "create(LumerisHost.T1||T1|1)", true},
      {"attach fails", [](HostRun& r) { r.record->failing["attach"] = false; }, 1, L"Failed to attach resource bundle p.pam.",
       "create(LumerisHost.T1||T1|1) attach(T1|p.pam)", true},
      {"open fails", [](HostRun& r) { r.record->failing["url"] = false; }, 1,
       L"Failed to open URL http://resources/index.html.",
       "create(LumerisHost.T1||T1|1) attach(T1|p.pam) url(T1|http://resources/index.html)", true},
      {"height fails", [](HostRun& r) { r.record->failing["height"] = false; }, 1,
       L"Failed to set window height 600. Exiting.",
       "create(LumerisHost.T1||T1|1) attach(T1|p.pam) url(T1|http://resources/index.html) height(T1|600)", true},
      {"width fails", [](HostRun& r) { r.record->failing["width"] = false; }, 1, L"Failed to set window width 900. Exiting.",
       "create(LumerisHost.T1||T1|1) attach(T1|p.pam) url(T1|http://resources/index.html) height(T1|600) "
       "width(T1|900)",
       true},
      {"show fails", [](HostRun& r) { r.record->failing["show"] = false; }, 1, L"Failed to show window. Exiting.",
       "create(LumerisHost.T1||T1|1) attach(T1|p.pam) url(T1|http://resources/index.html) height(T1|600) "
       "width(T1|900) show(T1)",
       true},
      {"center fails", [](HostRun& r) { r.args.push_back("-center"), r.record->failing["center"] = false; }, 0,
       L"Failed to center window.", "*", true},
      {"location fails", [](HostRun& r) { r.args.push_back("-location=2"), r.record->failing["location"] = false; }, 0,
       L"Failed to set window location 2.", "*", true},
      {"focus fails", [](HostRun& r) { r.record->failing["focus"] = false; }, 0, L"Failed to set focus to window.", "*",
       true},
      {"top fails", [](HostRun& r) { r.record->failing["top"] = false; }, 0, L"Failed to bring window to top.", "*", true},
      {"drag fails",
       [](HostRun& r) {
         r.args.insert(r.args.end(), {"-dragHeight=3", "-dragWidth=4"});
         r.record->failing["drag"] = false;
       },
       0, L"Failed to set drag region using dragHeight 3 dragWidth 4", "*", true},
      {"stop fails", [](HostRun& r) { r.containerStatuses["stop"] = 5; }, 1, L"Failed to stop lumeris. Exiting. Error: 5",
       "*", true},
      {"uninitialize fails", [](HostRun& r) { r.containerStatuses["uninitialize"] = 6; }, 1,
       L"Failed to uninitialize lumeris. Exiting. Error: 6", "*", true},
      {"window ends without its event", [](HostRun& r) { r.containerEnds = true; }, 1,
       L"The window ended without a destroyed event. Exiting.", "*", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ETWLogging::testing::ScopedRecordingLogger log;
    HostRun run;
    run.args = {"-pam=p.pam", "-uniqueId=T1"};
    c.set(run);
    EXPECT_EQ(run(), c.exit);
    // When no line is expected, the run must log nothing at level 4 at all.
    if (std::wstring(c.line).empty()) {
      for (const auto& e : log.logger().Entries()) EXPECT_LT(e.level, 4u) << N(e.text);
    } else {
      EXPECT_TRUE(log.logger().Has(4, c.line));
    }
    // For "*", only the first request is checked, since the rest follow the default run.
    if (std::string(c.requests) != "*") {
      EXPECT_EQ(run.record->Requests(), c.requests);
    } else {
      EXPECT_EQ(run.record->requests.at(0), "create(LumerisHost.T1||T1|1)");
    }
    EXPECT_EQ(run.record->moduleNames.size(), c.containerMade ? 1u : 0u);
    // Whatever the run made is released before it returns: the subscriber bus first, then the container
    // client, then the container.
    std::vector<std::string> releases;
    // The expected list follows the fixed order bus, client, container, keeping just the objects
    // whose "made" event was recorded.
    for (const auto& e : run.record->events)
      if (e.find("released") != std::string::npos) releases.push_back(e);
    std::vector<std::string> expected;
    for (const char* what : {"bus", "client", "container"}) {
      const std::string made = std::string(what) + " made";
      if (std::find(run.record->events.begin(), run.record->events.end(), made) != run.record->events.end())
        expected.push_back(std::string(what) + " released");
    }
    EXPECT_EQ(releases, expected);
  }
}

TEST(LumerisHost, TheDestroyedHandlerListensBeforeTheContainerStarts) {
  HostRun run;
  run.args = {"-pam=p.pam", "-uniqueId=T1", "-context=ctx"};
  EXPECT_EQ(run(), 0u);
  const auto& e = run.record->events;
  // Gives the index of the first matching event, or the list's size when the event is absent.
  const auto at = [&](const std::string& what) { return std::find(e.begin(), e.end(), what) - e.begin(); };
  // The destroyed handler is subscribed before initialize, so an event can't slip past. The
  // context handler is subscribed after initialize and before stop.
  EXPECT_LT(at("subscribeSession UiContainer.Destroyed"), at("initialize"));
  EXPECT_LT(at("initialize"), at("subscribe LumerisHost.Context"));
  EXPECT_LT(at("subscribe LumerisHost.Context"), at("stop"));
  EXPECT_EQ(run.record->events.back(), "container released");
}

// The cases define readDecimal's rules. It skips spaces and tabs, takes an optional sign and reads
// digits up to the first non-digit; a negative value wraps into 32 bits (-5 gives 4294967291).
// Beyond the signed 32-bit range it clamps to 2147483647 or, for negatives, 2147483648, and flags
// a range error. No digits give 0 without an error, and a no-break space is not skipped.
TEST(LumerisHost, ReadDecimal) {
  struct Case {
    const wchar_t* text;
    std::uint32_t value;
    bool rangeError;
  } cases[] = {
      {L"600", 600, false},
      {L"  \t-5", 4294967291u, false},
      {L"+7x", 7, false},
      {L"abc", 0, false},
      {L"", 0, false},
      {L"-", 0, false},
      {L"7 ", 7, false},
      {L"2147483647", 2147483647u, false},
      {L"-2147483648", 2147483648u, false},
      {L"2147483648", 2147483647u, true},
      {L"4294967297", 2147483647u, true},
      {L"-2147483649", 2147483648u, true},
      {L"99999999999999999999999", 2147483647u, true},
      {L"0007", 7, false},
      {L"\u00a012", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(N(c.text));
    const DecimalValue v = readDecimal(c.text);
    EXPECT_EQ(v.value, c.value);
    EXPECT_EQ(v.rangeError, c.rangeError);
  }
}

TEST(LumerisHost, CreateUidGivesTheGroupedForm) {
  std::wstring a = L"old", b;
  // Any earlier content (old) is replaced by a 36-character id with a dash after the first eight,
  // and two calls give different ids.
  ASSERT_TRUE(createUID(a));
  ASSERT_TRUE(createUID(b));
  EXPECT_EQ(a.size(), 36u);
  EXPECT_EQ(a[8], L'-');
  EXPECT_NE(a, b);
}

// The handler compares the window id exactly, so T2 and t1 leave the flag unset with status 0.
// Non-JSON text, or a payload spelling the key windowId instead of windowID, gives
// MODULE_STATUS_UNSUCCESSFUL and a level-4 line.
TEST(LumerisHost, DestroyedHandlerAndWait) {
  struct Case {
    const char* label;
    const wchar_t* payload;
    std::uint32_t status;
    bool ends;
    const wchar_t* line;
  } cases[] = {
      {"own window", L"{\"status\":true,\"windowID\":\"T1\"}", 0, true, L""},
      {"other window", L"{\"status\":true,\"windowID\":\"T2\"}", 0, false, L""},
      {"other case", L"{\"status\":true,\"windowID\":\"t1\"}", 0, false, L""},
      {"not JSON", L"T1", MODULE_STATUS_UNSUCCESSFUL, false, L"Failed to parse the message payload T1."},
      {"no id", L"{\"windowId\":\"T1\"}", MODULE_STATUS_UNSUCCESSFUL, false,
       L"Failed to parse window id from destroy message {\"windowId\":\"T1\"}."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ETWLogging::testing::ScopedRecordingLogger log;
    HostWaitState state;
    const std::wstring id = L"T1";
    EXPECT_EQ(onContainerDestroyed(Message::create(L"UiContainer.Destroyed", L"Lumeris", c.payload), id, state),
              c.status);
    EXPECT_EQ(state.windowDestroyed, c.ends);
    if (*c.line) {
      EXPECT_TRUE(log.logger().Has(4, c.line));
    }
  }

  // An event for another window leaves the flag unset, so the wait goes on; the window's own event wakes it.
  HostWaitState state;
  std::atomic<bool> returned{false};
  // The running callback always reports true, so only the T1 event can end this wait.
  std::thread waiter([&] {
    std::unique_lock<std::mutex> lock(state.mutex);
    EXPECT_TRUE(waitForWindowDestroyed(lock, state, [] { return true; }));
    returned = true;
  });
  onContainerDestroyed(Message::create(L"UiContainer.Destroyed", L"", L"{\"windowID\":\"T2\"}"), L"T1", state);
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    EXPECT_FALSE(state.windowDestroyed);
  }
  onContainerDestroyed(Message::create(L"UiContainer.Destroyed", L"", L"{\"windowID\":\"T1\"}"), L"T1", state);
  waiter.join();
  EXPECT_TRUE(returned);
  // An event that came before the wait ends it at once.
  std::unique_lock<std::mutex> again(state.mutex);
  // The flag is already set, so the wait returns true at once even though running reports false.
  EXPECT_TRUE(waitForWindowDestroyed(again, state, [] { return false; }));
}

TEST(LumerisHost, WaitEndsWhenTheContainerThreadEnds) {
  // The event published as the thread ended still counts: it is sent only once the wait has seen the end.
  HostWaitState state;
  std::thread late;
  // On its first call, the callback starts a thread that delivers the T1 event and reports the
  // container as ended. The wait must still return true.
  const auto running = [&] {
    if (!late.joinable()) {
      late = std::thread([&] {
        onContainerDestroyed(Message::create(L"UiContainer.Destroyed", L"", L"{\"windowID\":\"T1\"}"), L"T1", state);
      });
    }
    return false;
  };
  {
    std::unique_lock<std::mutex> lock(state.mutex);
    EXPECT_TRUE(waitForWindowDestroyed(lock, state, running));
  }
  late.join();
  HostWaitState silent;
  std::unique_lock<std::mutex> lock(silent.mutex);
  // With no event and the container ended, the wait returns false.
  EXPECT_FALSE(waitForWindowDestroyed(lock, silent, [] { return false; }));
}

// A match publishes a LumerisHost.Context.Reply from LumerisHost carrying the window id and the
// context, with the context's quotes escaped for JSON. The query's key is windowId, so windowID is
// a parse failure. A different window logs at level 2 and publishes nothing.
TEST(LumerisHost, ContextRequests) {
  struct Case {
    const char* label;
    const wchar_t* payload;
    std::uint32_t status;
    DWORD level;
    const wchar_t* line;
  } cases[] = {
      {"own window", L"{\"windowId\":\"T1\"}", 0, 0, L""},
      {"other window", L"{\"windowId\":\"T2\"}", MODULE_STATUS_UNSUCCESSFUL, 2,
       L"Unique id T1 doesn't matches with windowId T2 received in message."},
      {"key spelled windowID", L"{\"windowID\":\"T1\"}", MODULE_STATUS_UNSUCCESSFUL, 4,
       L"Failed to parse windowId from message payload {\"windowID\":\"T1\"}"},
      {"not JSON", L"x", MODULE_STATUS_UNSUCCESSFUL, 4, L"Failed to parse payload x from message LumerisHost.Context"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ETWLogging::testing::ScopedRecordingLogger log;
    ScriptedBus bus;
    auto query = Message::create(L"LumerisHost.Context", L"Product", c.payload);
    EXPECT_EQ(onContextRequest(query, bus, L"ctx \"1\"", L"T1"), c.status);
    const auto published = bus.Published();
    if (c.status != 0) {
      EXPECT_TRUE(published.empty());
      EXPECT_TRUE(log.logger().Has(c.level, c.line));
      continue;
    }
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0]->getName(), L"LumerisHost.Context.Reply");
    EXPECT_EQ(published[0]->getSender(), L"LumerisHost");
    EXPECT_EQ(published[0]->getPayload(), L"{\"windowId\":\"T1\",\"context\":\"ctx \\\"1\\\"\"}");
  }
}
