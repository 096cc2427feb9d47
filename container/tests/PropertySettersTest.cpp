// UI_CONTAINER.SET_WINDOW_PROPERTIES and the properties response: the setters and their order, size limits,
// placements racing a drag, taskbar progress, the show asked for while the page loads.
#include <gtest/gtest.h>

#include "logging/testing/RecordingLogger.h"
#include "platform/Text.h"
#include "ContainerFixture.h"

namespace Orvex::containertest {
namespace {

TEST_F(RequestTest, PropertySettersInOrder) {
  TestContainer& c = Start();
  auto set = [&](const std::wstring& keys) { return Status(Ask(L"UI_CONTAINER.SET_WINDOW_PROPERTIES", Target(keys))); };
  auto get = [&] {
    return Parse(Ask(L"UI_CONTAINER.GET_WINDOW_PROPERTIES", Target()));
  };
  EXPECT_TRUE(set(L"\"width\":900"));  // no height yet: stored, nothing resized
  RECT client;
  ASSERT_TRUE(windows_->GetClientRect(window_, &client));
  EXPECT_EQ(client.right, 0);
  EXPECT_TRUE(set(L"\"minimumWidth\":400,\"maximumWidth\":1200,\"width\":300,\"height\":600"));
  ASSERT_TRUE(windows_->GetClientRect(window_, &client));
  EXPECT_EQ(client.right, 900);  // 300 is outside the limits
  EXPECT_EQ(client.bottom, 600);
  EXPECT_TRUE(set(L"\"isCentered\":false"));
  EXPECT_EQ(State().rect.left, (1920 - 900) / 2);
  EXPECT_TRUE(set(L"\"windowLocation\":9"));  // refused: the placement stays centred
  std::int32_t location = 0;
  EXPECT_TRUE(get().getInt(WindowPropertyKeys::kWindowLocation, location));
  EXPECT_EQ(location, 1);
  EXPECT_TRUE(set(L"\"positionX\":10"));  // without positionY: nothing moves
  EXPECT_EQ(State().rect.left, (1920 - 900) / 2);
  EXPECT_TRUE(set(L"\"blockClose\":true,\"title\":\"Hello\",\"dragRegionWidth\":100,\"isShown\":true"));
  EXPECT_TRUE(State().visible);
  EXPECT_EQ(State().title, L"Hello");
  EXPECT_TRUE(c.showRequested());

  Access::zoom(c, 1.5);
  ASSERT_TRUE(windows_->SetWindowPos(window_, nullptr, 0, 0, 1350, 900, SWP_NOMOVE | SWP_NOZORDER));
  LumerisImpl::Record properties = get();
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool block = false;
  std::wstring title;
  EXPECT_TRUE(properties.getWidth(width));
  EXPECT_TRUE(properties.getHeight(height));
  EXPECT_EQ(width, 900u);
  EXPECT_EQ(height, 600u);
  EXPECT_TRUE(properties.getBool(WindowPropertyKeys::kBlockClose, block));
  EXPECT_TRUE(block);
  EXPECT_TRUE(properties.getTitle(title));
  EXPECT_EQ(title, L"Hello");
}

// A key of the wrong JSON kind is ignored and the reply still says true; nothing is logged for it.
TEST_F(RequestTest, KeysOfTheWrongKindAreIgnoredSilently) {
  auto& log = RecordLog();
  Start();
  ASSERT_TRUE(Status(Ask(L"UI_CONTAINER.SET_WINDOW_PROPERTIES", Target(L"\"width\":500,\"height\":400"))));
  log->Clear();
  EXPECT_TRUE(Status(Ask(L"UI_CONTAINER.SET_WINDOW_PROPERTIES",
                         Target(L"\"width\":\"800\",\"height\":300,\"isShown\":1,\"title\":5,"
                                L"\"progressValue\":1,\"positionX\":1.5,\"positionY\":2,\"unknown\":\"x\""))));
  RECT client;
  ASSERT_TRUE(windows_->GetClientRect(window_, &client));
  EXPECT_EQ(client.right, 500);  // the width stayed
  EXPECT_EQ(client.bottom, 300);
  EXPECT_FALSE(State().visible);
  // The sizing's own level-3 lines only.
  for (const auto& e : log->Entries())
    EXPECT_TRUE(e.level == 1 || e.level == 3) << e.level << " " << plat::WideToUtf8Lossy(e.text);
}

// Sizes set whole are read back whole: a properties request on one bus thread never sees the width of one
// request with the height of another set on a second thread.
TEST_F(RequestTest, SizeReadBackIsNeverHalfOfTwoRequests) {
  TestContainer& c = Start();
  auto set = [&](const wchar_t* size) {
    c.setWindowPropertiesHandler(Message::create(L"UI_CONTAINER.SET_WINDOW_PROPERTIES", L"tester", Target(size)));
  };
  set(L"\"width\":800,\"height\":600");
  std::atomic<bool> done{false};
  std::thread setter([&] {
    for (int i = 0; i < 200; ++i) set(i % 2 == 0 ? L"\"width\":1000,\"height\":750" : L"\"width\":800,\"height\":600");
    done = true;
  });
  const std::shared_ptr<Message> get = Message::create(L"UI_CONTAINER.GET_WINDOW_PROPERTIES", L"tester", Target());
  while (!done.load()) c.getWindowPropertiesHandler(get);
  setter.join();
  const auto responses = hostBus_->named(L"UI_CONTAINER.GET_WINDOW_PROPERTIES_RESPONSE");
  ASSERT_FALSE(responses.empty());
  for (const auto& response : responses) {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    ASSERT_TRUE(Parse(response).getWidth(width));
    ASSERT_TRUE(Parse(response).getHeight(height));
    const bool whole = (width == 800 && height == 600) || (width == 1000 && height == 750);
    ASSERT_TRUE(whole) << width << "x" << height;
  }
}

// Size limits where 0 is "no limit", and sizes that no window can have.
TEST_F(RequestTest, SizeLimitsAndOutOfRangeSizes) {
  struct Dimension {
    const wchar_t* size;
    const wchar_t* minimum;
    const wchar_t* maximum;
    LONG RECT::*edge;
  };
  const Dimension dimensions[] = {{L"width", L"minimumWidth", L"maximumWidth", &RECT::right},
                                  {L"height", L"minimumHeight", L"maximumHeight", &RECT::bottom}};
  struct Case {
    const char* what;
    std::wstring limits;  // minimum, maximum (empty: not sent)
    std::wstring value;
    int expected;         // pixels afterwards; the size before is 500
  };
  const std::vector<Case> cases = {
      {"no limits", L"", L"640", 640},
      {"minimum only, above it", L"400,", L"800", 800},
      {"minimum only, below it", L"400,", L"300", 500},
      {"maximum only, below it", L",700", L"600", 600},
      {"maximum only, above it", L",700", L"800", 500},
      {"both, inside", L"400,700", L"700", 700},
      {"both, below", L"400,700", L"399", 500},
      {"both, above", L"400,700", L"701", 500},
      {"beyond 32 bits", L"", L"4294967296", 500},
      {"negative", L"", L"-600", 500},
      {"a fraction", L"", L"600.0", 500},
      {"no window is that large", L"", L"3000000000", 500},
  };
  TestContainer& c = Start();
  for (const Dimension& d : dimensions) {
    for (const Case& k : cases) {
      SCOPED_TRACE(testing::Message() << plat::WideToUtf8Lossy(d.size) << ": " << k.what);
      const std::wstring key = std::wstring(L"\"") + d.size + L"\":";
      ASSERT_TRUE(Status(Ask(L"UI_CONTAINER.SET_WINDOW_PROPERTIES",
                             Target(L"\"minimumWidth\":0,\"maximumWidth\":0,\"minimumHeight\":0,\"maximumHeight\":0,"
                                    L"\"width\":500,\"height\":500"))));
      std::wstring limits;
      if (!k.limits.empty()) {
        const std::size_t comma = k.limits.find(L',');
        const std::wstring low = k.limits.substr(0, comma);
        const std::wstring high = k.limits.substr(comma + 1);
        if (!low.empty()) limits += std::wstring(L"\"") + d.minimum + L"\":" + low + L",";
        if (!high.empty()) limits += std::wstring(L"\"") + d.maximum + L"\":" + high + L",";
      }
      EXPECT_TRUE(Status(Ask(L"UI_CONTAINER.SET_WINDOW_PROPERTIES", Target(limits + key + k.value))));
      RECT client;
      ASSERT_TRUE(windows_->GetClientRect(window_, &client));
      EXPECT_EQ(client.*(d.edge), k.expected);
    }
  }
  auto set = [&](const std::wstring& keys) { return Status(Ask(L"UI_CONTAINER.SET_WINDOW_PROPERTIES", Target(keys))); };
  auto client = [&] {
    RECT rect{};
    EXPECT_TRUE(windows_->GetClientRect(window_, &rect));
    return std::make_pair(rect.right, rect.bottom);
  };
  // A refused size is not kept: the next resize uses the one before it.
  EXPECT_TRUE(set(L"\"width\":500,\"height\":500"));
  EXPECT_TRUE(set(L"\"width\":3000000000"));
  EXPECT_TRUE(set(L"\"height\":400"));
  EXPECT_EQ(client(), std::make_pair(LONG{500}, LONG{400}));
  // A size that fits in the record but not in pixels at this screen's scale leaves the window as it is.
  Access::dpi(c, 2.0);
  EXPECT_TRUE(set(L"\"width\":1500000000"));
  EXPECT_EQ(client(), std::make_pair(LONG{500}, LONG{400}));
}

// The properties response gives the size that was asked for, also where the zoom scale does not divide the
// pixels exactly.
TEST_F(RequestTest, PropertiesResponseRoundsThePixelsBack) {
  TestContainer& c = Start();
  Access::zoom(c, 1.1);
  ASSERT_TRUE(windows_->SetWindowPos(window_, nullptr, 0, 0, 990, 550, SWP_NOMOVE | SWP_NOZORDER));
  auto reply = Ask(L"UI_CONTAINER.GET_WINDOW_PROPERTIES", Target());
  ASSERT_TRUE(reply);
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  EXPECT_TRUE(Parse(reply).getWidth(width));
  EXPECT_TRUE(Parse(reply).getHeight(height));
  EXPECT_EQ(width, 900u);
  EXPECT_EQ(height, 500u);
}

// Placement requests from the bus while the window's thread drags the window by its caption.
TEST_F(RequestTest, PlacementRequestsRacingACaptionDrag) {
  TestContainer& c = Start();
  ShowAt(100, 100, 800, 600);
  Access::dragRegion(c, 800, 30);
  const std::wstring payloads[] = {
      Target(L"\"positionX\":40,\"positionY\":50"), Target(L"\"windowLocation\":4"), Target(L"\"isCentered\":true"),
      Target(L"\"width\":700,\"height\":500"),      Target(L"\"width\":800,\"height\":600,\"windowLocation\":0"),
  };
  std::atomic<bool> dragging{true};
  std::atomic<int> answered{0};
  std::thread requester([&] {
    for (std::size_t i = 0; dragging.load(); ++i) {
      if (Ask(L"UI_CONTAINER.SET_WINDOW_PROPERTIES", payloads[i % std::size(payloads)])) ++answered;
    }
  });
  const auto end = std::chrono::steady_clock::now() + 1s;
  while (std::chrono::steady_clock::now() < end) {
    RECT rect = State().rect;
    windows_->MouseInput(window_, WM_LBUTTONDOWN, POINT{rect.left + 10, rect.top + 10});
    for (int step = 1; step <= 20; ++step)
      windows_->MouseInput(window_, WM_MOUSEMOVE, POINT{rect.left + 10 + step * 3, rect.top + 10 + step});
    windows_->MouseInput(window_, WM_LBUTTONUP, POINT{rect.left + 70, rect.top + 30});
  }
  dragging = false;
  requester.join();
  EXPECT_GT(answered.load(), 0);
  // Both sides still work: a last placement request lands where it asks.
  EXPECT_TRUE(Status(Ask(L"UI_CONTAINER.SET_WINDOW_PROPERTIES", Target(L"\"positionX\":33,\"positionY\":44"))));
  EXPECT_EQ(State().rect.left, 33);
  EXPECT_EQ(State().rect.top, 44);
}

// Records what the container window's procedure is told of changes made through the window layer (title,
// move, size, visibility), then passes every message on to the container's procedure.
class ProcedureLog {
 public:
  ProcedureLog(plat::WindowSystem& windows, HWND window) : windows_(windows), window_(window) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      original_ = reinterpret_cast<WNDPROC>(windows_.GetWindowLongPtrW(window_, GWLP_WNDPROC));
      current_ = this;
    }
    windows_.SetWindowLongPtrW(window_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&Logged));
  }
  ~ProcedureLog() {
    windows_.SetWindowLongPtrW(window_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(original_));
    std::lock_guard<std::mutex> lock(mutex_);
    current_ = nullptr;
  }
  std::vector<std::string> entries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }

 private:
  static LRESULT Logged(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    WNDPROC next = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (current_ == nullptr) return 0;
      next = current_->original_;
      const int low = static_cast<short>(LOWORD(lParam));
      const int high = static_cast<short>(HIWORD(lParam));
      switch (message) {
        case WM_SETTEXT:
          current_->entries_.push_back("title " + plat::WideToUtf8Lossy(reinterpret_cast<LPCWSTR>(lParam)));
          break;
        case WM_MOVE:
          current_->entries_.push_back("move " + std::to_string(low) + "," + std::to_string(high));
          break;
        case WM_SIZE:
          current_->entries_.push_back("size " + std::to_string(low) + "x" + std::to_string(high));
          break;
        case WM_SHOWWINDOW:
          current_->entries_.push_back(wParam ? "show" : "hide");
          break;
        default:
          break;
      }
    }
    return next(window, message, wParam, lParam);
  }

  static inline std::mutex mutex_;
  static inline ProcedureLog* current_ = nullptr;
  plat::WindowSystem& windows_;
  HWND window_;
  WNDPROC original_ = nullptr;
  std::vector<std::string> entries_;
};

// One payload with a key for every setter is applied in the setters' order, not in the order of its keys: the
// title; the limits (so the width the old maximum refused is taken); the width and the height, in one resize
// (the window never takes the new width with the old height); the move; the placement; the centring; and the
// show last, after a resize that changes nothing.
TEST_F(RequestTest, OnePayloadIsAppliedInTheSettersOrder) {
  Start();
  auto set = [&](const std::wstring& keys) { return Status(Ask(L"UI_CONTAINER.SET_WINDOW_PROPERTIES", Target(keys))); };
  ASSERT_TRUE(set(L"\"maximumWidth\":600,\"width\":500,\"height\":400"));
  ASSERT_TRUE(set(L"\"positionX\":50,\"positionY\":60"));
  ASSERT_FALSE(State().visible);

  ProcedureLog log(*windows_, window_);
  EXPECT_TRUE(
      set(L"\"isShown\":true,\"isCentered\":true,\"windowLocation\":2,\"positionY\":20,\"positionX\":10,"
          L"\"height\":600,\"width\":900,\"maximumWidth\":1200,\"title\":\"Ordered\",\"blockClose\":true"));
  // Location 2 is the top left of the work area; the centring comes after it.
  const std::vector<std::string> expected = {
      "title Ordered", "size 900x600", "move 10,20", "move 0,0",
      "move " + std::to_string((1920 - 900) / 2) + "," + std::to_string((1040 - 600) / 2), "show",
  };
  EXPECT_EQ(log.entries(), expected);
  EXPECT_TRUE(State().visible);
}

// Taskbar progress goes through the process's taskbar object, which exists once a window's taskbar button
// does: before that a value is dropped (not even remembered as the shown percentage); after it, the object is
// called only when the percentage changes. Values are clamped to 0-1, and an integer is not a progress value.
TEST_F(RequestTest, TaskbarProgressThroughTheTaskbarObject) {
  Access::forgetTaskbar();
  Start();
  auto calls = [&] {
    std::vector<std::string> out;
    for (const plat::TaskbarCall& call : windows_->TaskbarCalls()) {
      if (call.hwnd != window_) continue;
      if (call.kind == plat::TaskbarCall::Value)
        out.push_back("value " + std::to_string(call.completed) + "/" + std::to_string(call.total));
      else
        out.push_back("state " + std::to_string(call.state));
    }
    return out;
  };
  auto stored = [&] {
    double value = -1;
    EXPECT_TRUE(Parse(Ask(L"UI_CONTAINER.GET_WINDOW_PROPERTIES", Target())).getProgressValue(value));
    return value;
  };
  const std::string none = "state " + std::to_string(TBPF_NOPROGRESS);

  // No taskbar button yet: the value is not applied and not kept.
  EXPECT_TRUE(Status(Ask(L"UI_CONTAINER.SET_WINDOW_PROPERTIES", Target(L"\"progressValue\":0.5"))));
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(stored(), 0.0);

  // The first show makes the button; the taskbar object starts it without progress.
  ShowAt(100, 100, 800, 600);
  ASSERT_TRUE(Eventually([&] { return !calls().empty(); }));
  EXPECT_EQ(calls(), std::vector<std::string>{none});

  struct Step {
    const char* what;
    std::wstring value;  // as written in the payload
    std::string call;    // the one call expected, empty for none
    double stored;
  };
  const Step steps[] = {
      {"half", L"0.5", "value 50/100", 0.5},
      {"half again", L"0.5", "", 0.5},
      {"zero", L"0.0", none, 0.0},
      {"the integer 1", L"1", "", 0.0},
      {"rounded up by its last half hundredth", L"0.29", "value 29/100", 0.29},
      {"above 1", L"1.7", "value 100/100", 1.0},
      {"1 as a double, the same percentage", L"1.0", "", 1.0},
      {"below 0", L"-0.3", none, 0.0},
  };
  for (const Step& k : steps) {
    SCOPED_TRACE(k.what);
    const std::size_t before = calls().size();
    EXPECT_TRUE(Status(Ask(L"UI_CONTAINER.SET_WINDOW_PROPERTIES", Target(L"\"progressValue\":" + k.value))));
    const std::vector<std::string> made = calls();
    const std::vector<std::string> added(made.begin() + static_cast<std::ptrdiff_t>(before), made.end());
    EXPECT_EQ(added, k.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{k.call});
    EXPECT_DOUBLE_EQ(stored(), k.stored);
  }
  EXPECT_EQ(State().taskbar.state, TBPF_NOPROGRESS);
}

// "isShown" while the page loads: the show is asked for at once but happens when the load ends; a hide asked
// for before then withdraws it.
TEST_F(RequestTest, ShowAskedForWhileThePageLoads) {
  ownBrowserClient_ = true;
  TestContainer& c = Start();
  auto browser = engine_->browsers()[0];
  auto loading = [&](bool on) { ASSERT_TRUE(engine_->RunOnUi([&] { browser->FireLoadingStateChange(on); })); };
  auto set = [&](const std::wstring& keys) { return Status(Ask(L"UI_CONTAINER.SET_WINDOW_PROPERTIES", Target(keys))); };
  auto isShown = [&] {
    bool shown = false;
    EXPECT_TRUE(
        Parse(Ask(L"UI_CONTAINER.GET_WINDOW_PROPERTIES", Target())).getBool(WindowPropertyKeys::kIsShown, shown));
    return shown;
  };
  auto shownEvents = [&] { return hostBus_->named(L"UiContainer.Window.Shown").size(); };

  loading(true);
  EXPECT_TRUE(set(L"\"width\":800,\"height\":600,\"isShown\":true"));
  EXPECT_TRUE(isShown());
  EXPECT_TRUE(c.showRequested());
  EXPECT_FALSE(State().visible);
  EXPECT_EQ(shownEvents(), 0u);
  EXPECT_TRUE(set(L"\"isShown\":false"));
  loading(false);
  EXPECT_FALSE(State().visible);
  EXPECT_EQ(shownEvents(), 0u);

  loading(true);
  EXPECT_TRUE(set(L"\"isShown\":true"));
  EXPECT_FALSE(State().visible);
  loading(false);
  EXPECT_TRUE(State().visible);
  EXPECT_EQ(shownEvents(), 1u);
  RECT client;
  ASSERT_TRUE(windows_->GetClientRect(window_, &client));
  EXPECT_EQ(client.right, 800);
  EXPECT_EQ(client.bottom, 600);
}

}  // namespace
}  // namespace Orvex::containertest
