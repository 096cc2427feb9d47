// A container on the real engine in a private Xvfb, driven over the bus by a second client playing the product:
// it names and dresses the window, attaches a package, opens a page of it, sizes, moves, shows, hides, retitles
// and destroys the window, and the X server shows each step.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "DisplayFixture.h"
#include "WebKitTesting.h"
#include "cef/cef_task.h"
#include "cef/wrapper/cef_closure_task.h"
#include "platform/window/GtkWindowSystem.h"
#include "platform/testing/Eventually.h"

using namespace std::chrono_literals;

namespace {

using Record = Orvex::LumerisImpl::Record;

using plat::testing::Eventually;

std::wstring Wide(const std::string& s) { return plat::Utf8ToWideLossy(s); }

class RequestDisplayTest : public containertest::DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    x_ = std::make_unique<plat::testing::XQuery>(*xvfb_);
    ASSERT_TRUE(x_->ok());

    // Empty installation folders but for the engine's resource package.
    const std::string cef = root_ + "/cef";
    const std::string lumeris = root_ + "/lumeris";
    std::filesystem::create_directories(cef);
    std::filesystem::create_directories(lumeris);
    SetInstallFolders(cef, lumeris);
    ASSERT_NO_FATAL_FAILURE(WritePackage(cef + "/resources.pam", {{L"engine.txt", "engine"}}));
    ASSERT_NO_FATAL_FAILURE(ConnectProduct());
    product_->subscribe(L"UiContainer.Destroyed", L"UiContainer.Destroyed",
                        [this](std::shared_ptr<Orvex::Message>) -> std::uint32_t {
                          ++destroyed_;
                          return 0;
                        });
  }

  void TearDown() override {
    x_.reset();
    DisplayTest::TearDown();
  }

  // The product's request and the container's reply; null when none came.
  std::shared_ptr<Orvex::Message> Ask(const std::wstring& name, const std::wstring& keys) {
    const std::wstring payload = L"{\"windowID\":\"Product-1\"" + (keys.empty() ? L"" : L"," + keys) + L"}";
    std::shared_ptr<Orvex::Reply> reply;
    EXPECT_EQ(product_->request(Orvex::Message::create(name, L"Product", payload), reply, 10000), 0u);
    if (!reply || reply->wait() != Orvex::Reply::kReceived) return nullptr;
    return reply->getMessage();
  }
  static bool Status(const std::shared_ptr<Orvex::Message>& reply) {
    Record record;
    bool status = false;
    return reply && record.parse(reply->getPayload()) && record.getStatus(status) && status;
  }

  // The screen pixel at x,y (0xRRGGBB), read on the engine's thread.
  static unsigned Pixel(int x, int y) {
    auto result = std::make_shared<std::promise<unsigned>>();
    auto future = result->get_future();
    if (!CefPostTask(TID_UI, CefCreateClosureTask([result, x, y] {
                       result->set_value(cef_webkit::ScreenPixelForTesting(x, y));
                     })))
      return 0;
    return future.wait_for(5s) == std::future_status::ready ? future.get() : 0;
  }

  // Names the window (title given) and opens a page of a package of the product's in it.
  void OpenProductPage(const std::wstring& title) {
    auto created = Orvex::Message::create(L"UI_CONTAINER.CREATE_WINDOW", L"Product",
                                          L"{\"moduleName\":\"productui\",\"windowID\":\"Product-1\",\"title\":\"" +
                                              title + L"\"}");
    std::shared_ptr<Orvex::Reply> reply;
    ASSERT_EQ(product_->request(created, reply, 10000), 0u);
    ASSERT_EQ(reply->wait(), Orvex::Reply::kReceived);
    ASSERT_EQ(reply->getMessage()->getPayload(), L"{\"status\":true,\"windowID\":\"Product-1\"}");
    const std::string package = root_ + "/product.pam";
    ASSERT_NO_FATAL_FAILURE(WritePackage(
        package, {{L"product\\page.html",
                   "<html><head><title>product</title></head><body style=\"margin:0;background:#2a6bd1\"></body>"
                   "</html>"}}));
    ASSERT_TRUE(Status(Ask(L"UI_CONTAINER.ATTACH_RESOURCE_BUNDLE", L"\"pamFile\":\"" + Wide(package) + L"\"")));
    ASSERT_TRUE(Status(Ask(L"UI_CONTAINER.OPEN_URL", L"\"url\":\"https://package/product/page.html\"")));
  }

  // The position and size GET_WINDOW_PROPERTIES answers, as "x,y wxh".
  std::string AnsweredGeometry() {
    Record record;
    auto properties = Ask(L"UI_CONTAINER.GET_WINDOW_PROPERTIES", L"");
    std::uint32_t width = 0, height = 0;
    std::int32_t px = 0, py = 0;
    if (!properties || !record.parse(properties->getPayload()) || !record.getWidth(width) ||
        !record.getHeight(height) || !record.getPositionX(px) || !record.getPositionY(py))
      return "none";
    return std::to_string(px) + "," + std::to_string(py) + " " + std::to_string(width) + "x" + std::to_string(height);
  }
  // The X window's, in the same form.
  std::string ScreenGeometry(std::uint32_t xid) {
    auto g = x_->GeometryOf(xid);
    if (!g) return "none";
    return std::to_string(g->x) + "," + std::to_string(g->y) + " " + std::to_string(g->width) + "x" +
           std::to_string(g->height);
  }

  std::unique_ptr<plat::testing::XQuery> x_;
  std::atomic<int> destroyed_{0};
};

TEST_F(RequestDisplayTest, ProductDrivesTheWindowOverTheBus) {
  ASSERT_NO_FATAL_FAILURE(StartContainer(std::make_shared<Orvex::LumerisImpl>(nullptr, nullptr), L"ProductUi"));
  const std::uint32_t xid = plat::GetXWindowId(container_->windowHandle());
  ASSERT_NE(xid, 0u);
  EXPECT_FALSE(x_->Viewable(xid));

  // Named and dressed by the product, then a page of a second package of the product's opened.
  ASSERT_NO_FATAL_FAILURE(OpenProductPage(L"Lumeris requests"));
  EXPECT_TRUE(Eventually([&] { return x_->TextProperty(xid, "_NET_WM_NAME").value_or("") == "Lumeris requests"; }));

  // Sized and shown: the window appears once the page has loaded.
  EXPECT_TRUE(Status(Ask(L"UI_CONTAINER.SET_WINDOW_PROPERTIES",
                         L"\"width\":640,\"height\":400,\"positionX\":40,\"positionY\":30,\"isShown\":true")));
  ASSERT_TRUE(Eventually([&] { return x_->Viewable(xid); }));
  auto geometry = x_->GeometryOf(xid);
  ASSERT_TRUE(geometry);
  EXPECT_EQ(geometry->x, 40);
  EXPECT_EQ(geometry->y, 30);
  EXPECT_EQ(geometry->width, 640);
  EXPECT_EQ(geometry->height, 400);
  EXPECT_TRUE(Eventually([&] { return Pixel(40 + 320, 30 + 200) == 0x2a6bd1u; }))
      << std::hex << Pixel(40 + 320, 30 + 200);

  auto properties = Ask(L"UI_CONTAINER.GET_WINDOW_PROPERTIES", L"");
  ASSERT_TRUE(properties);
  EXPECT_EQ(properties->getName(), L"UI_CONTAINER.GET_WINDOW_PROPERTIES_RESPONSE");
  Record record;
  ASSERT_TRUE(record.parse(properties->getPayload()));
  std::uint32_t width = 0, height = 0;
  std::int32_t px = 0, py = 0;
  std::wstring title;
  EXPECT_TRUE(record.getWidth(width));
  EXPECT_TRUE(record.getHeight(height));
  EXPECT_TRUE(record.getPositionX(px));
  EXPECT_TRUE(record.getPositionY(py));
  EXPECT_TRUE(record.getTitle(title));
  EXPECT_EQ(width, 640u);
  EXPECT_EQ(height, 400u);
  EXPECT_EQ(px, 40);
  EXPECT_EQ(py, 30);
  EXPECT_EQ(title, L"Lumeris requests");

  // Moved, resized, centred, retitled.
  EXPECT_TRUE(Status(Ask(L"UI_CONTAINER.SET_WINDOW_PROPERTIES", L"\"positionX\":200,\"positionY\":150")));
  EXPECT_TRUE(Eventually([&] {
    auto g = x_->GeometryOf(xid);
    return g && g->x == 200 && g->y == 150;
  }));
  EXPECT_TRUE(Status(Ask(L"UI_CONTAINER.SET_WINDOW_PROPERTIES",
                         L"\"width\":800,\"height\":500,\"isCentered\":true,\"title\":\"Renamed\"")));
  const auto [screenW, screenH] = x_->ScreenPixels();
  EXPECT_TRUE(Eventually([&] {
    auto g = x_->GeometryOf(xid);
    return g && g->width == 800 && g->height == 500 && g->x == (screenW - 800) / 2;
  })) << x_->GeometryOf(xid)->x << "," << x_->GeometryOf(xid)->y << " " << x_->GeometryOf(xid)->width << "x"
      << x_->GeometryOf(xid)->height << " on " << screenW << "x" << screenH;
  EXPECT_TRUE(Eventually([&] { return x_->TextProperty(xid, "_NET_WM_NAME").value_or("") == "Renamed"; }));

  // Hidden and shown again.
  EXPECT_TRUE(Status(Ask(L"UI_CONTAINER.SET_WINDOW_PROPERTIES", L"\"isShown\":false")));
  EXPECT_TRUE(Eventually([&] { return !x_->Viewable(xid); }));
  EXPECT_TRUE(Status(Ask(L"UI_CONTAINER.SET_WINDOW_PROPERTIES", L"\"isShown\":true")));
  EXPECT_TRUE(Eventually([&] { return x_->Viewable(xid); }));

  // Destroyed: answered once the window took the close; the window and its loop end.
  auto destroyed = Ask(L"UI_CONTAINER.DESTROY_WINDOW", L"");
  ASSERT_TRUE(destroyed);
  EXPECT_EQ(destroyed->getPayload(), L"{\"status\":true,\"windowID\":\"Product-1\"}");
  EXPECT_TRUE(Eventually([&] { return destroyed_.load() == 1; }));
  EXPECT_TRUE(Eventually([&] { return !x_->GeometryOf(xid); }));
}

// GET_WINDOW_IS_TOP answers as the screen shows while other windows come and go elsewhere on it: another
// program's window above ours counts while it overlaps ours and does not once it is moved clear of it.
TEST_F(RequestDisplayTest, IsTopFollowsTheScreenWhileOtherWindowsComeAndGo) {
  ASSERT_NO_FATAL_FAILURE(StartContainer(std::make_shared<Orvex::LumerisImpl>(nullptr, nullptr), L"ProductUi"));
  const std::uint32_t xid = plat::GetXWindowId(container_->windowHandle());
  ASSERT_NO_FATAL_FAILURE(OpenProductPage(L"Lumeris z-order"));
  EXPECT_TRUE(Status(Ask(L"UI_CONTAINER.SET_WINDOW_PROPERTIES",
                         L"\"width\":640,\"height\":400,\"positionX\":40,\"positionY\":30,\"isShown\":true")));
  ASSERT_TRUE(Eventually([&] { return x_->Viewable(xid); }));
  std::string error;
  auto program = plat::testing::ChildProcess::Start(
      {"xmessage", "-title", "Other program", "-geometry", "200x120+150+150", "other"}, xvfb_->Environment(), &error);
  ASSERT_NE(program, nullptr) << error;
  std::uint32_t theirs = 0;
  ASSERT_TRUE(Eventually([&] { return (theirs = x_->TopLevelWindowTitled("Other program")) != 0; }));
  EXPECT_TRUE(Status(Ask(L"UI_CONTAINER.SEND_WINDOW_TO_BACK", L"")));
  ASSERT_TRUE(Eventually([&] { return x_->StackIndex(xid) >= 0 && x_->StackIndex(xid) < x_->StackIndex(theirs); }));

  // Small windows far from ours appear and go all along (under a window manager, each in a frame of its own).
  std::atomic<bool> stop{false};
  std::thread comings([&] {
    plat::testing::XQuery q(*xvfb_);
    while (!stop) {
      const std::uint32_t w = q.CreateWindow(1200, 950, 10, 10);
      std::this_thread::sleep_for(2ms);
      q.DestroyWindow(w);
    }
  });
  auto isTop = [&]() -> std::optional<bool> {
    Record record;
    bool top = false;
    auto reply = Ask(L"UI_CONTAINER.GET_WINDOW_IS_TOP", L"");
    if (!reply || !record.parse(reply->getPayload()) || !record.getBool(L"windowIsTop", top)) return std::nullopt;
    return top;
  };
  // Whether the two overlap on the screen (a window manager's frames included).
  auto overlapOnScreen = [&]() -> std::optional<bool> {
    auto a = x_->FrameOf(xid), b = x_->FrameOf(theirs);
    if (!a || !b) return std::nullopt;
    return a->x < b->x + b->width && b->x < a->x + a->width && a->y < b->y + b->height && b->y < a->y + a->height;
  };
  const struct {
    int x, y;
    bool overlaps;
  } moves[] = {{900, 600, false}, {500, 300, true}, {700, 100, false}, {100, 350, true}};
  for (const auto& m : moves) {
    SCOPED_TRACE(std::to_string(m.x) + "," + std::to_string(m.y));
    const auto before = x_->FrameOf(theirs);
    ASSERT_EQ(plat::testing::RunProgram({"xdotool", "windowmove", std::to_string(theirs), std::to_string(m.x),
                                         std::to_string(m.y)},
                                        xvfb_->Environment()),
              0);
    ASSERT_TRUE(Eventually([&] {
      auto now = x_->FrameOf(theirs);
      return now && before && (now->x != before->x || now->y != before->y);
    }));
    ASSERT_EQ(overlapOnScreen(), m.overlaps);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(isTop(), !m.overlaps) << "asked " << i + 1 << " times";
  }
  stop = true;
  comings.join();
}

// A hidden window shown with a placement lands where the placement puts it in the work area, every time, also
// after it was placed elsewhere before (a window manager puts a newly mapped window into a frame, and the
// window's position is only known once that is done); the window on the screen and the answer to
// GET_WINDOW_PROPERTIES agree.
TEST_F(RequestDisplayTest, AHiddenWindowShownWithAPlacementLandsWhereThePlacementPutsIt) {
  ASSERT_NO_FATAL_FAILURE(StartContainer(std::make_shared<Orvex::LumerisImpl>(nullptr, nullptr), L"ProductUi"));
  const std::uint32_t xid = plat::GetXWindowId(container_->windowHandle());
  ASSERT_NE(xid, 0u);
  ASSERT_NO_FATAL_FAILURE(OpenProductPage(L"Placed"));
  EXPECT_TRUE(Status(Ask(L"UI_CONTAINER.SET_WINDOW_PROPERTIES", L"\"width\":640,\"height\":400")));
  const auto [screenW, screenH] = x_->ScreenPixels();
  struct Placement {
    int id, x, y;
  };
  const Placement placements[] = {{4, screenW - 640, 0}, {5, screenW - 640, screenH - 400}, {3, 0, screenH - 400},
                                  {2, 0, 0},            {1, (screenW - 640) / 2, (screenH - 400) / 2},
                                  {2, 0, 0},            {5, screenW - 640, screenH - 400}, {2, 0, 0}};
  for (const Placement& p : placements) {
    SCOPED_TRACE(::testing::Message() << "placement " << p.id);
    EXPECT_TRUE(Status(Ask(L"UI_CONTAINER.SET_WINDOW_PROPERTIES", L"\"isShown\":false")));
    ASSERT_TRUE(Eventually([&] { return !x_->Viewable(xid); }));
    EXPECT_TRUE(Status(Ask(L"UI_CONTAINER.SET_WINDOW_PROPERTIES",
                           L"\"windowLocation\":" + std::to_wstring(p.id) + L",\"isShown\":true")));
    const std::string want = std::to_string(p.x) + "," + std::to_string(p.y) + " 640x400";
    EXPECT_TRUE(Eventually([&] {
      return x_->Viewable(xid) && (!xvfb_->managed() || x_->WmState(xid) == 1) && ScreenGeometry(xid) == want &&
             AnsweredGeometry() == want;
    })) << "screen " << ScreenGeometry(xid) << ", answered " << AnsweredGeometry() << ", wanted " << want;
  }
}

}  // namespace
