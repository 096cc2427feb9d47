// Request-to-reply time of window requests answered by a container on the real engine, in a shown window on a
// private Xvfb that it starts: GET_WINDOW_PROPERTIES and a resize through SET_WINDOW_PROPERTIES, beside a bare
// request answered by a bus client that replies at once. The same requests as container_request_benchmark, which
// measures the container alone on the fake engine and window layer; here the GTK window, the X server and the
// engine's view take their share. Run by hand:
//   build/default/container/container_request_display_benchmark
// Each benchmark reports the median and 99th percentile per request as p50_us and p99_us.
#include <thread>

#include "RequestRoundTrips.h"
#include "platform/window/GtkWindowSystem.h"
#include "platform/window/testing/BenchProgram.h"

namespace {

// A container on the real engine, its window shown with a package page on a private Xvfb.
class DisplayWorld : public containerbench::RequestWorld {
 public:
  DisplayWorld() {
    if (const char* why = start()) why_ = why;
    else ready_ = true;
  }
  ~DisplayWorld() override { stopContainer(); }

 private:
  // Null when all is set up, else what went wrong.
  const char* start() {
    if (const char* why = makeRoot()) return why;
    ::setenv("NO_AT_BRIDGE", "1", 1);
    xvfb_ = plat::testing::StartBenchDisplay(true);
    if (!xvfb_) return "no Xvfb";
    Orvex::Internal::installContainerWindows(plat::GetGtkWindowSystem());
    const std::string page = root_ + "/page.pam";
    if (!containerbench::WritePackage(page, *signer_, L"page.html",
                                      "<html><body style=\"margin:0;background:#2a6bd1\">A page</body></html>"))
      return "the page's package could not be written";
    if (const char* why = startContainer()) return why;
    if (!ask(L"UI_CONTAINER.ATTACH_RESOURCE_BUNDLE", target(L"\"pamFile\":\"" + plat::Utf8ToWideLossy(page) + L"\"")) ||
        !ask(L"UI_CONTAINER.OPEN_URL", target(L"\"url\":\"https://package/page.html\"")) ||
        !ask(L"UI_CONTAINER.SET_WINDOW_PROPERTIES", target(L"\"width\":800,\"height\":600,\"isShown\":true"))) {
      return "the page could not be opened";
    }
    // Shown once the page has loaded.
    const auto deadline = containerbench::Clock::now() + std::chrono::seconds(30);
    while (!shown()) {
      if (containerbench::Clock::now() > deadline) return "the window was not shown";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return nullptr;
  }
  bool shown() {
    std::shared_ptr<Orvex::Reply> reply;
    Orvex::LumerisImpl::Record record;
    bool isShown = false;
    return product_->request(Orvex::Message::create(L"UI_CONTAINER.GET_WINDOW_PROPERTIES", L"bench", target({})),
                             reply, 5000) == 0 &&
           reply && reply->wait() == Orvex::Reply::kReceived && record.parse(reply->getMessage()->getPayload()) &&
           record.getBool(Orvex::WindowPropertyKeys::kIsShown, isShown) && isShown && container_->windowHandle() != nullptr &&
           plat::GetXWindowId(container_->windowHandle()) != 0;
  }

  std::unique_ptr<plat::testing::XvfbServer> xvfb_;
};

containerbench::RequestWorld& World() {
  static DisplayWorld world;
  return world;
}

constexpr char kUsage[] =
    "usage: container_request_display_benchmark [--file-log] [--rounds N] [benchmark options]\n"
    "       container_request_display_benchmark --help\n";

constexpr char kHelp[] =
    "Measures the request-to-reply time of window requests answered by a container on the real engine, its\n"
    "window shown with a package page on a private Xvfb server that it starts: GET_WINDOW_PROPERTIES and a resize\n"
    "through SET_WINDOW_PROPERTIES, beside a bare request answered by a bus client that replies at once. Each\n"
    "benchmark prints the median and 99th percentile per request (p50_us, p99_us). It writes a temporary machine\n"
    "root under /tmp (LUMERIS_ROOT: the registry, the engine's and the page's packages), removed at the end.\n"
    "--file-log: the container writes every log line to files under that root (the file logger at severity 1).\n"
    "--rounds N: then N rounds (7 by default) taking turns between the three requests, 300 of each a round;\n"
    "the ratios printed last are the medians of the rounds' ratios (0: of the benchmarks' medians).\n"
    "The options of the benchmark library (such as --benchmark_filter) are accepted.\n";

}  // namespace

int main(int argc, char** argv) {
  if (plat::testing::PrintedHelp(argc, argv, kUsage, kHelp)) return 0;
  return containerbench::RunRequestBenchmarks(argc, argv, &World);
}
