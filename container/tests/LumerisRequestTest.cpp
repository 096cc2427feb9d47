// The window requests over the real in-process bus: targeting, replies, create and destroy, resource
// bundles, addresses, high contrast, z-order, the instance id under concurrent requests, and sessions.
#include <gtest/gtest.h>

#include "logging/testing/RecordingLogger.h"
#include "modulesdk/MessageBusLib.h"
#include "modulesdk/MessageBusShim.h"
#include "modulesdk/wrappers/ProcessAPI.h"
#include "platform/Text.h"
#include "ContainerFixture.h"

namespace Orvex::containertest {
namespace {

// The container matches the target id against its own window id without regard to letter case, so
// upper-casing every character still reaches it. The reply repeats the id in its stored spelling.
// Requests that name another window, or no window, get no reply at all rather than a refusal.
TEST_F(RequestTest, TargetingByWindowIdInAnyLetterCase) {
  Start();
  std::wstring upper = Id();
  // Each character is upper-cased in place, so the sent id differs from the stored one only in
  // case.
  for (auto& c : upper) c = towupper(c);
  auto reply = Ask(L"UI_CONTAINER.MINIMIZE_WINDOW", L"{\"windowID\":\"" + upper + L"\"}");
  ASSERT_TRUE(reply);
  EXPECT_TRUE(Status(reply));
  EXPECT_TRUE(State().minimized);
  // The payload carries the stored id, not the upper-cased one that was sent.
  EXPECT_EQ(reply->getPayload(), L"{\"status\":true,\"windowID\":\"" + Id() + L"\"}");
  EXPECT_TRUE(Unanswered(L"UI_CONTAINER.RESTORE_WINDOW", L"{\"windowID\":\"other\"}"));
  EXPECT_TRUE(Unanswered(L"UI_CONTAINER.RESTORE_WINDOW", L"{}"));
}

// CREATE_WINDOW is matched on moduleName, without regard to case, rather than on a window id. A
// refused request, here one with no title, still has its windowID adopted.
TEST_F(RequestTest, CreateWindowRenamesAndDressesTheWindow) {
  Start();
  auto reply = Ask(L"UI_CONTAINER.CREATE_WINDOW", L"{\"moduleName\":\"testmodule\",\"windowID\":\"Win-1\"}");
  EXPECT_FALSE(Status(reply));  // no title
  std::wstring id;
  // The refusal carries no windowID field at all.
  EXPECT_FALSE(Parse(reply).getWindowID(id));
  // The id from the refused request has replaced the old one all the same.
  EXPECT_EQ(Id(), L"Win-1");
  reply = Ask(L"UI_CONTAINER.CREATE_WINDOW",
              L"{\"moduleName\":\"TESTMODULE\",\"title\":\"T\",\"windowStyles\":{\"taskBarEntry\":false}}");
  EXPECT_TRUE(Status(reply));
  // taskBarEntry false turns into WS_EX_TOOLWINDOW in the window's extended style.
  EXPECT_TRUE(State().exStyle & WS_EX_TOOLWINDOW);
  EXPECT_EQ(State().title, L"T");
  // A different module name is not this container's request, so nothing answers it.
  EXPECT_TRUE(Unanswered(L"UI_CONTAINER.CREATE_WINDOW", L"{\"moduleName\":\"Other\",\"title\":\"T\"}"));
}

TEST_F(RequestTest, SecondDestroyIsAnsweredInProgress) {
  TestContainer& c = Start();
  Access::blockClose(c, true);  // cleared by the request, else its close would only ask the host
  c.client->holdClose = true;   // the browser stays: the window's loop goes on after the first close
  auto first = Ask(L"UI_CONTAINER.DESTROY_WINDOW", Target());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->getPayload(), L"{\"status\":true,\"windowID\":\"" + Id() + L"\"}");
  // The first destroy thread has ended, but until the loop ends every further destroy is in progress.
  auto second = Ask(L"UI_CONTAINER.DESTROY_WINDOW", Target());
  ASSERT_TRUE(second);
  // Later requests get status false with inprogress true, not a second close.
  EXPECT_EQ(second->getPayload(), L"{\"status\":false,\"inprogress\":true,\"windowID\":\"" + Id() + L"\"}");
  // The held browser keeps the window alive after both requests.
  EXPECT_TRUE(windows_->IsWindow(window_));

  c.client->holdClose = false;
  // Releasing the hold and closing lets the window's loop end, which publishes Destroyed.
  EXPECT_TRUE(c.closeWindow());
  EXPECT_TRUE(Eventually([&] { return Watched(L"UiContainer.Destroyed") == 1; }));
  EXPECT_FALSE(windows_->IsWindow(window_));
  // The first destroy cleared the close block, so this close goes through without a CloseRequest
  // to the host.
  EXPECT_EQ(Watched(L"UiContainer.CloseRequest"), 0);
}

// A bundle attached from a package file gets a numeric id through GET_RESOURCE_BUNDLE_ID. Removing
// that id succeeds once. A second removal of the same id is refused because the bundle is already
// gone.
TEST_F(RequestTest, ResourceBundlesAndTheirIds) {
  Start();
  const std::string extra = root_ + "/extra.pam";
  WritePackage(extra, {{L"page.html", "<p>"}});
  auto attached = Ask(L"UI_CONTAINER.ATTACH_RESOURCE_BUNDLE", Target(L"\"pamFile\":\"" + Wide(extra) + L"\""));
  EXPECT_TRUE(Status(attached));
  // Another window's attach request is answered all the same, with this window's id.
  auto foreign = Ask(L"UI_CONTAINER.ATTACH_RESOURCE_BUNDLE", L"{\"windowID\":\"other\",\"pamFile\":\"x\"}");
  EXPECT_TRUE(Status(foreign));
  auto id = Ask(L"UI_CONTAINER.GET_RESOURCE_BUNDLE_ID", Target(L"\"pamFile\":\"" + Wide(extra) + L"\""));
  std::uint64_t bundle = 0;
  ASSERT_TRUE(Parse(id).getBundleID(bundle));
  EXPECT_TRUE(Status(Ask(L"UI_CONTAINER.REMOVE_RESOURCE_BUNDLE", Target(L"\"bundleID\":" + std::to_wstring(bundle)))));
  // Same id as the line before, now refused because the bundle was removed.
  EXPECT_FALSE(Status(Ask(L"UI_CONTAINER.REMOVE_RESOURCE_BUNDLE", Target(L"\"bundleID\":" + std::to_wstring(bundle)))));
}

// A refused address is answered with status false and never reaches the main frame. An allowed one
// is answered true and is the last call the frame records.
TEST_F(RequestTest, OpenUrlOnlyForAllowedAddresses) {
  Start();
  auto browser = engine_->browsers()[0];
  auto refused = Ask(L"UI_CONTAINER.OPEN_URL", Target(L"\"url\":\"http://tavrix.example/\""));
  EXPECT_FALSE(Status(refused));
  auto opened = Ask(L"UI_CONTAINER.OPEN_URL", Target(L"\"url\":\"https://resources/index.html\""));
  EXPECT_TRUE(Status(opened));
  auto calls = browser->main_frame()->calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().text, "https://resources/index.html");
  // No recorded call, in any position, carries the refused address.
  for (const auto& call : calls) EXPECT_NE(call.text, "http://tavrix.example/");
}

// Pairs each request name with the name its reply is published under. Most add _REPLY, but
// GET_WINDOW_PROPERTIES answers with _RESPONSE, and the high contrast query answers under the same
// name the container uses for its own status messages.
struct RequestName {
  const wchar_t* request;
  const wchar_t* reply;
};
// Sixteen requests, and TargetingAcrossEveryRequest builds its cases from every one of them.
const RequestName kRequests[] = {
    {L"UI_CONTAINER.OPEN_URL", L"UI_CONTAINER.OPEN_URL_REPLY"},
    {L"UI_CONTAINER.ATTACH_RESOURCE_BUNDLE", L"UI_CONTAINER.ATTACH_RESOURCE_BUNDLE_REPLY"},
    {L"UI_CONTAINER.GET_RESOURCE_BUNDLE_ID", L"UI_CONTAINER.GET_RESOURCE_BUNDLE_ID_REPLY"},
    {L"UI_CONTAINER.REMOVE_RESOURCE_BUNDLE", L"UI_CONTAINER.REMOVE_RESOURCE_BUNDLE_REPLY"},
    {L"UI_CONTAINER.CREATE_WINDOW", L"UI_CONTAINER.CREATE_WINDOW_REPLY"},
    {L"UI_CONTAINER.DESTROY_WINDOW", L"UI_CONTAINER.DESTROY_WINDOW_REPLY"},
    {L"UI_CONTAINER.MINIMIZE_WINDOW", L"UI_CONTAINER.MINIMIZE_WINDOW_REPLY"},
    {L"UI_CONTAINER.MAXIMIZE_WINDOW", L"UI_CONTAINER.MAXIMIZE_WINDOW_REPLY"},
    {L"UI_CONTAINER.RESTORE_WINDOW", L"UI_CONTAINER.RESTORE_WINDOW_REPLY"},
    {L"UI_CONTAINER.BRING_WINDOW_TO_TOP", L"UI_CONTAINER.BRING_WINDOW_TO_TOP_REPLY"},
    {L"UI_CONTAINER.SEND_WINDOW_TO_BACK", L"UI_CONTAINER.SEND_WINDOW_TO_BACK_REPLY"},
    {L"UI_CONTAINER.SET_FOCUS_TO_WINDOW", L"UI_CONTAINER.SET_FOCUS_TO_WINDOW_REPLY"},
    {L"UI_CONTAINER.SET_WINDOW_PROPERTIES", L"UI_CONTAINER.SET_WINDOW_PROPERTIES_REPLY"},
    {L"UI_CONTAINER.GET_WINDOW_PROPERTIES", L"UI_CONTAINER.GET_WINDOW_PROPERTIES_RESPONSE"},
    {L"UiContainer.Get.HighContrastMode.Status", L"UiContainer.HighContrastMode.Status"},
    {L"UI_CONTAINER.GET_WINDOW_IS_TOP", L"UI_CONTAINER.GET_WINDOW_IS_TOP_REPLY"},
};

// Which requests are answered, over every request name at once: a served request's reply has its reply name,
// the module as sender and the window's id; an unanswered one has no reply once a later request's has come.
TEST_F(RequestTest, TargetingAcrossEveryRequest) {
  // The recorder is set up before Start so that the decode failures of the unreadable payloads are
  // captured.
  auto& log = RecordLog();
  Start();
  std::wstring upper = Id();
  for (auto& ch : upper) ch = static_cast<wchar_t>(towupper(ch));
  const std::wstring id = L"\"windowID\":\"" + upper + L"\"";
  // replied says whether any reply is expected. For non-create requests it is true only for the
  // matching id, or for every case of the attach request.
  struct Case {
    std::wstring what;
    const RequestName* name;
    std::wstring payload;
    bool replied;
  };
  std::vector<Case> cases;
  for (const RequestName& r : kRequests) {
    const std::wstring name = r.request;
    // Create is targeted by module name, and attach is answered by every container, so these two
    // get their own expectations.
    const bool create = name == L"UI_CONTAINER.CREATE_WINDOW";
    const bool attach = name == L"UI_CONTAINER.ATTACH_RESOURCE_BUNDLE";
    if (create) {
      cases.push_back({L"module in other case", &r, L"{\"moduleName\":\"TESTMODULE\",\"title\":\"T\"}", true});
      cases.push_back({L"other module", &r, L"{\"moduleName\":\"Other\",\"title\":\"T\"}", false});
      // A window id alone does not target CREATE_WINDOW. Without a module name there is no reply,
      // even with this window's id.
      cases.push_back({L"no module, own id", &r, L"{" + id + L",\"title\":\"T\"}", false});
    } else {
      // DESTROY_WINDOW gets no matching-id case, so no case in this batch closes the window.
      if (name != L"UI_CONTAINER.DESTROY_WINDOW") cases.push_back({L"id in other case", &r, L"{" + id + L"}", true});
      // For a non-attach request such as MINIMIZE_WINDOW, replied is false. For
      // ATTACH_RESOURCE_BUNDLE it is true.
      cases.push_back({L"other id", &r, L"{\"windowID\":\"other\"}", attach});
      cases.push_back({L"id of another kind", &r, L"{\"windowID\":7}", attach});
      cases.push_back({L"no id", &r, L"{}", attach});
    }
    // Unreadable payloads follow the same rule: only the attach request answers them.
    cases.push_back({L"not JSON", &r, L"windowID", attach});
    cases.push_back({L"array", &r, L"[]", attach});
  }
  std::vector<std::pair<std::wstring, std::wstring>> requests;
  for (const Case& k : cases) requests.emplace_back(k.name->request, k.payload);
  // Case count: 14 ordinary requests give 6 cases each (84), DESTROY gives 5 and CREATE gives 5,
  // so 94 requests are sent in one batch. The replies are indexed like cases, with null standing
  // for no reply.
  const auto replies = AskAll(requests);
  ASSERT_EQ(replies.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& k = cases[i];
    SCOPED_TRACE(testing::Message() << plat::WideToUtf8Lossy(std::wstring(k.name->request) + L": " + k.what));
    // ASSERT stops at the first case whose reply presence is wrong, so the checks below only run
    // where the presence is right.
    ASSERT_EQ(replies[i] != nullptr, k.replied);
    if (!replies[i]) continue;
    EXPECT_EQ(replies[i]->getName(), k.name->reply);
    // The sender is the module's own spelling, even when the request used TESTMODULE.
    EXPECT_EQ(replies[i]->getSender(), L"TestModule");
    std::wstring windowId;
    // Replies to attach requests for other ids still carry this window's id.
    EXPECT_TRUE(Parse(replies[i]).getWindowID(windowId));
    EXPECT_EQ(windowId, Id());
  }
  // The attach request is answered by every container: false only when it cannot be read.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (std::wstring(cases[i].name->request) != L"UI_CONTAINER.ATTACH_RESOURCE_BUNDLE" || !replies[i]) continue;
    SCOPED_TRACE(plat::WideToUtf8Lossy(cases[i].what));
    // Expected status: "other id", "id of another kind" and "no id" succeed. The unreadable
    // payloads fail, and so does the own-id case, which sends no pamFile.
    const bool unreadable = cases[i].what == L"not JSON" || cases[i].what == L"array";
    const bool foreign = cases[i].what != L"id in other case";
    EXPECT_EQ(Status(replies[i]), foreign && !unreadable);
  }
  // The unreadable payloads leave a level 1 "failed to decode data" entry, which is read here
  // after the whole batch.
  EXPECT_TRUE(log->Has(1, L"failed to decode data"));
}

// A request with a mistake of its sender gets no reply, and nothing is logged for it.
TEST_F(RequestTest, RequestsWithAMistakeAreLeftUnansweredSilently) {
  auto& log = RecordLog();
  TestContainer& c = Start();
  using Handler = std::uint32_t (LumerisImpl::*)(std::shared_ptr<Message>);
  struct Case {
    const wchar_t* request;
    Handler handler;
    std::wstring payload;
    // The handler's return code: kFailed for an unreadable payload or a missing title, 0 for an id
    // of the wrong type or a foreign id.
    std::uint32_t status;
  };
  const Case cases[] = {
      {L"UI_CONTAINER.MINIMIZE_WINDOW", &LumerisImpl::minimizeWindowHandler, L"windowID", kFailed},
      {L"UI_CONTAINER.GET_WINDOW_PROPERTIES", &LumerisImpl::getWindowPropertiesHandler, L"[]", kFailed},
      {L"UI_CONTAINER.DESTROY_WINDOW", &LumerisImpl::destroyWindowHandler, L"{\"windowID\":7}", 0},
      {L"UI_CONTAINER.CREATE_WINDOW", &LumerisImpl::createWindowHandler, L"{\"title\":\"T\"}", kFailed},
      {L"UI_CONTAINER.MINIMIZE_WINDOW", &LumerisImpl::minimizeWindowHandler, L"{\"windowID\":\"other\"}", 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(plat::WideToUtf8Lossy(k.request + (L" " + k.payload)));
    // The log is cleared so that each case is judged only by its own entries.
    log->Clear();
    EXPECT_EQ((c.*k.handler)(Message::create(k.request, L"tester", k.payload)), k.status);
    // Every entry must be below level 2, and the failing entry's text is printed.
    for (const auto& e : log->Entries()) EXPECT_LT(e.level, 2u) << plat::WideToUtf8Lossy(e.text);
  }
}

// One hundred threads call the destroy handler directly. Exactly one closes the window, and each
// thread gets exactly one reply.
TEST_F(RequestTest, HundredConcurrentDestroysCloseTheWindowOnce) {
  TestContainer& c = Start();
  const std::wstring payload = Target();
  constexpr int kRequesters = 100;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequesters; ++i) {
    // Each thread spins until go is set, so the hundred calls start as close together as the
    // scheduler allows.
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      c.destroyWindowHandler(Message::create(L"UI_CONTAINER.DESTROY_WINDOW", L"tester", payload));
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  // The refused ones replied before their handlers returned; the one that closes replies from its thread.
  Access::joinDestroy(c);
  // Replies are counted from the host bus by name. The count must equal the number of requesters.
  const auto replies = hostBus_->named(L"UI_CONTAINER.DESTROY_WINDOW_REPLY");
  ASSERT_EQ(replies.size(), static_cast<std::size_t>(kRequesters));  // one reply each, no more
  int closed = 0;
  for (const auto& reply : replies) closed += Status(reply) ? 1 : 0;
  // Only one reply carries status true; the other 99 are refusals.
  EXPECT_EQ(closed, 1);
  EXPECT_TRUE(Eventually([&] { return Watched(L"UiContainer.Destroyed") == 1; }));
}

TEST_F(RequestTest, HighContrastStatusOnRequest) {
  auto& log = RecordLog();
  Start();
  windows_->SetHighContrast(true);
  // Turning high contrast on publishes one unsolicited status message.
  ASSERT_TRUE(Eventually([&] { return hostBus_->named(L"UiContainer.HighContrastMode.Status").size() == 1; }));
  // The reply goes out under the same name as the broadcasts, so it too is counted by named().
  auto reply = Ask(L"UiContainer.Get.HighContrastMode.Status", Target());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->getName(), L"UiContainer.HighContrastMode.Status");
  EXPECT_EQ(reply->getPayload(), L"{\"highContrastEnabled\":true,\"windowID\":\"" + Id() + L"\"}");

  // The query does not change the state last published: turning it off is still a change.
  windows_->SetHighContrast(false);
  // Three messages: the first change, the reply to the query, and this change to off.
  ASSERT_TRUE(Eventually([&] { return hostBus_->named(L"UiContainer.HighContrastMode.Status").size() == 3; }));
  EXPECT_EQ(hostBus_->named(L"UiContainer.HighContrastMode.Status").back()->getPayload(),
            L"{\"highContrastEnabled\":false,\"windowID\":\"" + Id() + L"\"}");

  // A state that cannot be read: no reply, a log line.
  windows_->SetHighContrast(std::nullopt);
  windows_->SetHighContrastQueryFails(true);
  EXPECT_TRUE(Unanswered(L"UiContainer.Get.HighContrastMode.Status", Target()));
  // The failure is logged at level 2.
  EXPECT_TRUE(log->Has(2, L"Win32 API call to determine HighContrastStatus failed."));
  windows_->SetHighContrastQueryFails(false);
}

TEST_F(RequestTest, ZOrderRequestsAndTheirPendingFlags) {
  TestContainer& c = Start();
  // The window spans 100..1000 by 100..700, so the foreign rectangle 150..400 lies inside it and
  // overlaps it.
  ASSERT_TRUE(windows_->SetWindowPos(window_, nullptr, 100, 100, 900, 600, SWP_NOZORDER));
  HWND foreign = windows_->AddForeignWindow(RECT{150, 150, 400, 400}, true, true);
  // Asks GET_WINDOW_IS_TOP and returns the windowIsTop field. It also checks that the query itself
  // succeeded.
  auto isTop = [&] {
    auto reply = Ask(L"UI_CONTAINER.GET_WINDOW_IS_TOP", Target());
    bool top = false;
    EXPECT_TRUE(Status(reply));
    EXPECT_TRUE(Parse(reply).getBool(WindowPropertyKeys::kWindowIsTop, top));
    return top;
  };
  struct Step {
    const wchar_t* request;
    bool status;
    bool front;  // ours is the top-level window in front afterwards
    bool pendingTop, pendingFocus;
  };
  // Hidden: raise and focus wait for the show, sending back fails.
  const Step hidden[] = {
      {L"UI_CONTAINER.BRING_WINDOW_TO_TOP", true, false, true, false},
      {L"UI_CONTAINER.SET_FOCUS_TO_WINDOW", true, false, true, true},
      {L"UI_CONTAINER.SEND_WINDOW_TO_BACK", false, false, true, true},
  };
  for (const Step& k : hidden) {
    SCOPED_TRACE(plat::WideToUtf8Lossy(k.request));
    EXPECT_EQ(Status(Ask(k.request, Target())), k.status);
    // While the window is hidden it is never moved to the front of the top-level order.
    EXPECT_EQ(windows_->TopLevelZOrder().front() == window_, k.front);
    EXPECT_EQ(Access::pendingTop(c), k.pendingTop);
    EXPECT_EQ(Access::pendingFocus(c), k.pendingFocus);
  }
  EXPECT_FALSE(isTop());
  ASSERT_TRUE(c.showWindow());  // carries out both
  EXPECT_FALSE(Access::pendingTop(c));
  EXPECT_FALSE(Access::pendingFocus(c));
  // After the show, the raise and the focus that were held back have both taken effect.
  EXPECT_EQ(windows_->TopLevelZOrder().front(), window_);
  EXPECT_EQ(windows_->GetForegroundWindow(), window_);
  EXPECT_TRUE(isTop());

  // Once the window is visible, send-back succeeds and puts the window last in the order.
  EXPECT_TRUE(Status(Ask(L"UI_CONTAINER.SEND_WINDOW_TO_BACK", Target())));
  EXPECT_EQ(windows_->TopLevelZOrder().back(), window_);
  EXPECT_FALSE(isTop());  // the foreign window overlaps it from above
  EXPECT_TRUE(Status(Ask(L"UI_CONTAINER.BRING_WINDOW_TO_TOP", Target())));
  EXPECT_EQ(windows_->TopLevelZOrder().front(), window_);
  auto reply = Ask(L"UI_CONTAINER.GET_WINDOW_IS_TOP", Target());
  ASSERT_TRUE(reply);
  // The payload has status, windowID and windowIsTop in that order.
  EXPECT_EQ(reply->getPayload(), L"{\"status\":true,\"windowID\":\"" + Id() + L"\",\"windowIsTop\":true}");
  windows_->RemoveForeignWindow(foreign);
}

// CREATE_WINDOW replaces the window's id on one bus thread while requests on others read it.
TEST_F(RequestTest, WindowIdReplacedWhileRequestsReadIt) {
  TestContainer& c = Start();
  constexpr int kRounds = 200;
  // 200 renames run against 200 property reads on another thread. The test checks that the id ends
  // as the last one written and still targets requests.
  std::thread renamer([&] {
    for (int i = 0; i < kRounds; ++i)
      c.createWindowHandler(Message::create(L"UI_CONTAINER.CREATE_WINDOW", L"tester",
                                            L"{\"moduleName\":\"TestModule\",\"windowID\":\"Win-" + std::to_wstring(i) +
                                                L"\",\"title\":\"T\"}"));
  });
  std::thread reader([&] {
    for (int i = 0; i < kRounds; ++i)
      c.getWindowPropertiesHandler(
          Message::create(L"UI_CONTAINER.GET_WINDOW_PROPERTIES", L"tester", L"{\"windowID\":\"Win-7\"}"));
  });
  renamer.join();
  reader.join();
  // The last rename wins: round 199 leaves Win-199.
  EXPECT_EQ(Id(), L"Win-" + std::to_wstring(kRounds - 1));
  // The lower-case spelling still reaches the window under its final id.
  EXPECT_TRUE(Ask(L"UI_CONTAINER.GET_WINDOW_PROPERTIES", L"{\"windowID\":\"win-199\"}"));
}

// The start-up packages take bundle ids 1 to 3 and can never be removed. Only the overlay's id 4
// is removable. Ids outside that range are refused even where narrowing them would land on 4.
TEST_F(RequestTest, RemoveRefusesStartUpPackagesAndIdsBeyondTheOverlayRange) {
  WritePackage(lumerisDir_ + "/lumeris.pam", {{L"lumeris.txt", "container"}});
  WritePackage(root_ + "/developer_tools.pam", {{L"devtools.txt", "tools"}});
  TestContainer& c = Start();
  const std::string extra = root_ + "/extra.pam";
  WritePackage(extra, {{L"extra.txt", "extra"}});
  ASSERT_TRUE(Status(Ask(L"UI_CONTAINER.ATTACH_RESOURCE_BUNDLE", Target(L"\"pamFile\":\"" + Wide(extra) + L"\""))));
  std::uint64_t extraId = 0;
  ASSERT_TRUE(Parse(Ask(L"UI_CONTAINER.GET_RESOURCE_BUNDLE_ID", Target(L"\"pamFile\":\"" + Wide(extra) + L"\"")))
                  .getBundleID(extraId));
  ASSERT_EQ(extraId, 4u);  // after the engine's, the container's and the developer tools' packages
  struct Case {
    std::wstring bundle;
    bool removed;
  };
  // Each case's bundle text is placed unquoted after "bundleID": so numbers too large for 32 bits,
  // and negative numbers, reach the handler as JSON numbers.
  const Case cases[] = {
      {L"1", false},                                     // the engine's
      {L"2", false},                                     // the container's
      {L"3", false},                                     // developer tools
      {std::to_wstring((1ull << 32) + extraId), false},  // would be the extra package if narrowed
      {L"4294967295", false},
      {L"-4", false},
      {L"4", true},
      {L"4", false},  // gone
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(plat::WideToUtf8Lossy(k.bundle));
    EXPECT_EQ(Status(Ask(L"UI_CONTAINER.REMOVE_RESOURCE_BUNDLE", Target(L"\"bundleID\":" + k.bundle))), k.removed);
  }
  const void* data = nullptr;
  DWORD size = 0;
  // The refused removals left every start-up package serving its file.
  for (const wchar_t* entry : {L"engine.txt", L"lumeris.txt", L"devtools.txt"}) {
    SCOPED_TRACE(plat::WideToUtf8Lossy(entry));
    EXPECT_TRUE(c.resourceManager()->getFile(entry, &data, &size));
  }
  // Only the removed overlay's entry is gone.
  EXPECT_FALSE(c.resourceManager()->getFile(L"extra.txt", &data, &size));
}

// What the bus library stamps as the sender's login session, played where this client's deliveries arrive:
// every message it receives says it was sent from session `sender` (0: no session).
class SessionStampingShim : public MessageBusShim {
 public:
  SessionStampingShim(std::shared_ptr<MessageBusShim> bus, std::shared_ptr<const std::atomic<std::uint32_t>> sender)
      : bus_(std::move(bus)), sender_(std::move(sender)) {}
  // Outgoing calls pass through unchanged. Only subscriptions are wrapped, since stamping happens
  // on delivery.
  std::uint32_t publish(const std::shared_ptr<Message>& message, bool secondary) override {
    return bus_->publish(message, secondary);
  }
  std::uint32_t request(const std::shared_ptr<Message>& message, std::uint64_t index, void* context,
                        std::uint64_t timeout, bool secondary) override {
    return bus_->request(message, index, context, timeout, secondary);
  }
  std::uint32_t cancelRequests() override { return bus_->cancelRequests(); }
  std::uint32_t subscribe(const std::wstring& name, void* context) override {
    // The bus gets a wrapping handler instead of the client's own, so every delivery under this
    // subscription is stamped first.
    return bus_->subscribe(name, stamping(context));
  }
  std::uint32_t subscribeFilter(const std::wstring& pattern, void* context) override {
    return bus_->subscribeFilter(pattern, stamping(context));
  }
  std::uint32_t unsubscribe(std::uint32_t subscriptionId) override { return bus_->unsubscribe(subscriptionId); }

 private:
  // Kept until the shim goes, after the client has unsubscribed them all.
  void* stamping(void* context) {
    auto* handler = static_cast<MessageHandler*>(context);
    std::lock_guard<std::mutex> lock(mutex_);
    handlers_.push_back(std::make_unique<MessageHandler>([this, handler](std::shared_ptr<Message> message) {
      // The session is read at delivery time, so changing the shared atomic between requests
      // changes the session each later message appears to come from.
      if (message) message->getHeader()->sessionId = sender_->load();
      return (*handler)(std::move(message));
    }));
    // The handler lives behind a unique_ptr, so the pointer given to the bus stays valid when the
    // vector grows.
    return handlers_.back().get();
  }

  std::shared_ptr<MessageBusShim> bus_;
  // Shared with the test, which sets it before each request.
  std::shared_ptr<const std::atomic<std::uint32_t>> sender_;
  // Guards handlers_ against subscriptions made from several threads.
  std::mutex mutex_;
  std::vector<std::unique_ptr<MessageHandler>> handlers_;
};

// Reports every process id as belonging to the fixed session and never fails, so the client takes
// that session as its own.
class SessionProcess : public ProcessAPI {
 public:
  explicit SessionProcess(std::uint32_t session) : session_(session) {}
  bool processIdToSessionId(std::uint32_t, std::uint32_t& sessionId) override {
    sessionId = session_;
    return true;
  }

 private:
  std::uint32_t session_;
};

// The container's requests are subscribed for its own login session: one from another session never reaches
// it, so even the attach request that every container answers is not answered and the requester times out.
TEST_F(RequestTest, RequestsFromAnotherSessionAreNotAnswered) {
  // The container's own session. Case sessions are this value, 0, or this value plus one.
  constexpr std::uint32_t kOwn = 7;
  auto sender = std::make_shared<std::atomic<std::uint32_t>>(0);
  // The bus client factory is replaced before Start, so the container's client uses the stamping
  // shim and the fixed session.
  busClient_ = [sender]() -> std::unique_ptr<MessageBus> {
    return std::make_unique<MessageBusClient>(
        std::make_shared<SessionStampingShim>(std::make_shared<MessageBusLib>(nullptr, nullptr), sender),
        std::make_shared<SessionProcess>(std::uint32_t{kOwn}));
  };
  Start();
  struct Case {
    const char* what;
    std::uint32_t session;
    const wchar_t* request;
    std::wstring payload;
    bool replied;
  };
  const Case cases[] = {
      {"same session", kOwn, L"UI_CONTAINER.MINIMIZE_WINDOW", Target(), true},
      {"sender outside any session", 0, L"UI_CONTAINER.MINIMIZE_WINDOW", Target(), true},
      {"another session", kOwn + 1, L"UI_CONTAINER.MINIMIZE_WINDOW", Target(), false},
      {"another session, for another window", kOwn + 1, L"UI_CONTAINER.ATTACH_RESOURCE_BUNDLE",
       L"{\"windowID\":\"other\",\"pamFile\":\"x\"}", false},
      {"same session, for another window", kOwn, L"UI_CONTAINER.ATTACH_RESOURCE_BUNDLE",
       L"{\"windowID\":\"other\",\"pamFile\":\"x\"}", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    *sender = k.session;
    // Requests expected to go unanswered wait only 300ms, and those expected to be answered allow
    // 5000ms.
    EXPECT_EQ(Ask(k.request, k.payload, k.replied ? 5000ms : 300ms) != nullptr, k.replied);
  }
}

}  // namespace
}  // namespace Orvex::containertest
