// The page bridge beside its anchors, in one run on a private Xvfb: a bare WebKitGTK program's message-handler
// round trip and posts, against a container page's UiContainer.request and UiContainer.publish on the real
// engine, over the bus (a broker of its own) to a responder in another process. Rounds alternate between the
// two sides; the same script times both in the page. --help says how to run it.
#include <gtk/gtk.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "RequestRoundTrips.h"
#include "platform/window/GtkWindowSystem.h"
#include "platform/window/testing/BenchProgram.h"
#include "platform/window/testing/XServer.h"

namespace {

using Clock = std::chrono::steady_clock;
using plat::testing::Median;

constexpr char kUsage[] =
    "usage: page_bridge_display_benchmark [ROUNDS [CALLS [PUBLISHES]]]\n"
    "       page_bridge_display_benchmark --help\n";

constexpr char kHelp[] =
    "Measures the page bridge beside a bare WebKitGTK program on a private Xvfb server that it starts, in\n"
    "ROUNDS rounds (default 5) that alternate between the two sides:\n"
    "  - round trip: CALLS (default 500) sequential calls, timed in the page in batches of 25 (its clock may\n"
    "    count whole milliseconds; p50 and p99 are over the batches' means): a bare page's\n"
    "    window.webkit.messageHandlers postMessage answered by its program, against a container page's\n"
    "    UiContainer.request answered by a responder in another process over the bus;\n"
    "  - rate: PUBLISHES (default 20000) posts of a bare page to its program, against a container page's\n"
    "    UiContainer.publish to the responder, until the receiver has counted them all;\n"
    "  - and the bus alone: a request from this process to the same responder, timed here.\n"
    "It prints each round, the medians and the ratios page/bare. It starts a bus broker of its own in a temporary\n"
    "folder (KORRIT_RUNTIME_DIR), the responder and the bare program (this program again), and makes a temporary\n"
    "machine root (LUMERIS_ROOT) for the container, all removed at the end. Exit code 0, 1 when something does not\n"
    "start, 2 on bad arguments.\n";

// Timing script shared by both sides. ask(cb) makes one round trip, post() one post, count(cb) asks the receiver
// how many posts it has counted (after all posts sent, as messages keep their order), result(text) reports
// "p50_us p99_us mean_us posts_per_s", the percentiles over batches of 25 round trips.
constexpr char kMeasure[] = R"(
function measure(calls, posts, ask, post, count, result) {
  // The page's clock may count whole milliseconds: round trips are timed in batches.
  var batch = 25, warm = 50, times = [], i = 0, t0 = 0;
  function next() {
    if (i >= warm && (i - warm) % batch == 0) {
      var now = performance.now();
      if (i > warm) times.push((now - t0) / batch);
      t0 = now;
    }
    if (i == warm + Math.ceil(calls / batch) * batch) return flood();
    ++i;
    ask(next);
  }
  function flood() {
    var start = performance.now();
    for (var k = 0; k < posts; ++k) post();
    function counted(n) {
      if (n < posts) return count(counted);
      var seconds = (performance.now() - start) / 1000, sum = 0;
      times.sort(function(a, b) { return a - b; });
      times.forEach(function(t) { sum += t; });
      result([times[times.length >> 1] * 1000, times[Math.min(times.length - 1, Math.floor(times.length * 0.99))] * 1000,
              sum / times.length * 1000, posts / seconds].join(' '));
    }
    count(counted);
  }
  next();
}
function parameter(name) {
  var m = new RegExp('[?&]' + name + '=([0-9]+)').exec(location.search);
  return m ? +m[1] : 0;
}
)";

// The "bench" handler answers "ask", "count" and "result" with a reply promise. "post" has no
// reply, so posts are one-way. The unary plus turns the count reply into a number for measure's
// comparison.
constexpr char kBareAdapter[] = R"(
var h = window.webkit.messageHandlers;
measure(parameter('calls'), parameter('posts'),
        function(cb) { h.bench.postMessage('ask').then(cb); },
        function() { h.post.postMessage('x'); },
        function(cb) { h.bench.postMessage('count').then(function(n) { cb(+n); }); },
        function(text) { h.bench.postMessage('result ' + text); });
)";

// A failed request publishes "error <status>" on Bench.Result. The C++ side then reports the
// failure at once instead of waiting out its limit.
constexpr char kPageAdapter[] = R"(
function nothing() {}
function failed(status) { UiContainer.publish('Bench.Result', 'error ' + status, nothing, nothing); }
measure(parameter('calls'), parameter('posts'),
        function(cb) { UiContainer.request('Bench.Ask', 'x', 5000, cb, failed); },
        function() { UiContainer.publish('Bench.Publish', 'x', nothing, nothing); },
        function(cb) { UiContainer.request('Bench.Count', '', 5000, function(n) { cb(+n); }, failed); },
        function(text) { UiContainer.publish('Bench.Result', text, nothing, nothing); });
)";

// measure comes first in the single script so the adapter can call it, and both sides run the
// identical timing code.
std::string Page(const char* adapter) {
  return std::string("<html><body><script>") + kMeasure + adapter + "</script></body></html>";
}

// A whole positive decimal number of at most seven digits, else 0.
int Count(const char* text) {
  // For example, "123" gives 123, while "12a" gives 0. "12345678" also gives 0 when the eighth
  // digit is reached at offset 7. An empty string gives 0, which callers treat as invalid, and the
  // largest accepted value, 9999999, fits in an int.
  int value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9' || c - text >= 7) return 0;
    value = value * 10 + (*c - '0');
  }
  return value;
}

// The executable's own path is used to start the bare program and the responder as this same
// program with other arguments.
std::string Self() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// One side's figures of one round.
struct Figures {
  // p50, p99 and mean are in microseconds, and rate is in posts per second.
  double p50 = 0, p99 = 0, mean = 0, rate = 0;
  bool valid = false;
};

// valid is true only when all four numbers parse in order. Empty or truncated child output, for
// example from a bare program that timed out, therefore gives an invalid result.
Figures Parse(const std::string& text) {
  Figures f;
  std::istringstream in(text);
  f.valid = static_cast<bool>(in >> f.p50 >> f.p99 >> f.mean >> f.rate);
  return f;
}

// ---- the bare program ----------------------------------------------------------------------------------

struct Bare {
  // posts is counted by the post handler. result holds the text after "result ", and its arrival
  // quits loop.
  std::uint64_t posts = 0;
  std::string result;
  GMainLoop* loop = nullptr;
};

// Every bench message gets a reply. "count" is answered with the number of posts counted so far,
// and anything else with "x". Because the page asks for the count only after sending all posts,
// and messages keep their order, the count reflects those posts.
gboolean OnBareAsk(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* bare = static_cast<Bare*>(data);
  char* text = jsc_value_to_string(value);
  // A null string from the conversion is treated as an empty message.
  const std::string message = text ? text : "";
  g_free(text);
  JSCContext* context = jsc_value_get_context(value);
  JSCValue* answer = message == "count" ? jsc_value_new_number(context, static_cast<double>(bare->posts))
                                        : jsc_value_new_string(context, "x");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  // rfind with start position 0 is a prefix test. The 7 characters of "result " are stripped, and
  // the run ends.
  if (message.rfind("result ", 0) == 0) {
    bare->result = message.substr(7);
    g_main_loop_quit(bare->loop);
  }
  return TRUE;
}

void OnBarePost(WebKitUserContentManager*, JSCValue*, gpointer data) { ++static_cast<Bare*>(data)->posts; }

// A window with a web view whose page times the message handlers; prints its figures.
int RunBare(int calls, int posts) {
  // Without a display, initialization fails and the program exits with 1, which leaves the parent
  // with no figures for the round.
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  Bare bare;
  bare.loop = g_main_loop_new(nullptr, FALSE);
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  // The "::bench" and "::post" signal details bind each callback to one named handler. The
  // register calls below make window.webkit.messageHandlers.bench and .post exist in the page.
  g_signal_connect(manager, "script-message-with-reply-received::bench", G_CALLBACK(OnBareAsk), &bare);
  g_signal_connect(manager, "script-message-received::post", G_CALLBACK(OnBarePost), &bare);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "bench", nullptr);
  webkit_user_content_manager_register_script_message_handler(manager, "post");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(manager);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  // The query carries calls and posts, which the page reads with parameter().
  const std::string base = "https://bench.example/bare.html?calls=" + std::to_string(calls) +
                           "&posts=" + std::to_string(posts);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), Page(kBareAdapter).c_str(), base.c_str());
  // After 300 seconds the loop is quit even without a result. An empty line is then printed and
  // the exit code is 1.
  g_timeout_add_seconds(
      300, [](gpointer loop) -> gboolean { g_main_loop_quit(static_cast<GMainLoop*>(loop)); return G_SOURCE_REMOVE; },
      bare.loop);
  g_main_loop_run(bare.loop);
  // The figures go to stdout, where the parent reads them through popen. The flush ensures they
  // are written before teardown.
  std::printf("%s\n", bare.result.c_str());
  std::fflush(stdout);
  gtk_widget_destroy(window);
  g_object_unref(manager);
  return bare.result.empty() ? 1 : 0;
}

// Each round starts a fresh child with --bare, so every bare round begins with a new web view. A
// failed start or unparsable output gives invalid Figures.
Figures BareRound(int calls, int posts) {
  const std::string command = Self() + " --bare " + std::to_string(calls) + " " + std::to_string(posts);
  FILE* out = ::popen(command.c_str(), "r");
  if (!out) return {};
  std::string text;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, out)) text += buffer;
  ::pclose(out);
  return Parse(text);
}

// ---- the responder in another process -------------------------------------------------------------------

int RunResponder() {
  // The responder connects its own bus client, so every page or process request to it crosses
  // between processes.
  std::unique_ptr<Orvex::MessageBus> bus = Orvex::MessageBusClient::getInstance();
  if (!bus) return 1;
  Orvex::MessageBus* b = bus.get();
  std::atomic<std::uint64_t> counted{0};
  // Ask echoes the payload back in a reply. Count replies with the decimal count, and Reset zeroes
  // the count so each round starts from zero.
  bus->subscribe(L"Bench.Ask", L"ask", [b](std::shared_ptr<Orvex::Message> m) -> std::uint32_t {
    return b->publish(m->createReply(L"Bench.Ask.Reply", L"responder", m->getPayload()));
  });
  bus->subscribe(L"Bench.Publish", L"publish", [&counted](std::shared_ptr<Orvex::Message>) -> std::uint32_t {
    ++counted;
    return 0;
  });
  // Publishes counted since the last reset.
  bus->subscribe(L"Bench.Count", L"count", [b, &counted](std::shared_ptr<Orvex::Message> m) -> std::uint32_t {
    return b->publish(m->createReply(L"Bench.Count.Reply", L"responder", std::to_wstring(counted.load())));
  });
  bus->subscribe(L"Bench.Reset", L"reset", [b, &counted](std::shared_ptr<Orvex::Message> m) -> std::uint32_t {
    counted = 0;
    return b->publish(m->createReply(L"Bench.Reset.Reply", L"responder", L""));
  });
  // Bench.Ready tells the main process that every subscription is in place. Main waits up to 30
  // seconds for it before starting any round.
  bus->publish(Orvex::Message::create(L"Bench.Ready", L"responder", L"ready"));
  // The process never returns from here, and runs until it is ended from outside.
  for (;;) ::pause();
}

// ---- the container side ---------------------------------------------------------------------------------

// What the container page reports on the bus.
class Results {
 public:
  // The closure captures this, so a Results object must outlive every subscription that uses its
  // handler.
  Orvex::MessageHandler Handler() {
    return [this](std::shared_ptr<Orvex::Message> m) -> std::uint32_t {
      std::lock_guard<std::mutex> lock(mutex_);
      texts_.push_back(m->getPayload());
      arrived_.notify_all();
      return 0;
    };
  }
  // The next text, or empty after the limit.
  std::wstring Next(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate also catches texts that arrived before the call. A timeout returns empty,
    // which callers treat as failure.
    if (!arrived_.wait_for(lock, limit, [&] { return !texts_.empty(); })) return {};
    std::wstring text = texts_.front();
    // Texts are handed out in arrival order.
    texts_.erase(texts_.begin());
    return text;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::wstring> texts_;
};

class BridgeWorld : public containerbench::RequestWorld {
 public:
  // Null when the container shows its page, else what went wrong.
  const char* Start() {
    // Each step returns a reason on failure, in this order: the machine root is made, and the
    // install folders of the engine and the delegate module are recorded. The working directory
    // moves to the root, GTK windows are installed, and the signed package is written. Then the
    // container starts, subscribes to results, attaches the package and sizes the window before
    // showing it.
    if (const char* why = makeRoot()) return why;
    containerbench::SetString(L"SOFTWARE\\Tavrix\\CEF", L"Install Dir", plat::Utf8ToWideLossy(CEF_ENGINE_DIR));
    containerbench::SetString(L"SOFTWARE\\Tavrix\\Lumeris", L"Install Dir",
                              plat::Utf8ToWideLossy(std::filesystem::path(DELEGATE_MODULE).parent_path().string()));
    std::filesystem::current_path(root_);
    Orvex::Internal::installContainerWindows(plat::GetGtkWindowSystem());
    package_ = root_ + "/bench.pam";
    if (!containerbench::WritePackage(package_, *signer_, L"bench.html", Page(kPageAdapter)))
      return "the page's package could not be written";
    if (const char* why = startContainer()) return why;
    // The results subscription is made before any page is opened, so no result can be published
    // unseen.
    if (product_->subscribe(L"Bench.Result", L"results", results_.Handler()) != 0) return "no subscription";
    if (!container_->attachResourceBundle(plat::Utf8ToWideLossy(package_)) || !container_->setWindowSize(800, 600))
      return "the package could not be attached";
    container_->showWindow();
    return nullptr;
  }

  Figures PageRound(int calls, int publishes, int round) {
    // Reset zeroes the responder's count, so the page's count() sees only this round's publishes.
    // The round number makes each round's address distinct.
    ask(L"Bench.Reset", L"");
    const std::wstring url = L"https://package/bench.html?calls=" + std::to_wstring(calls) +
                             L"&posts=" + std::to_wstring(publishes) + L"&round=" + std::to_wstring(round);
    if (!container_->openURL(url)) return {};
    // A missing text, or an "error ..." text from the page's failed(), fails the round.
    const std::wstring text = results_.Next(std::chrono::seconds(300));
    if (text.empty() || text.starts_with(L"error")) {
      std::fprintf(stderr, "page round: %s\n", text.empty() ? "no result" : plat::WideToUtf8Lossy(text).c_str());
      return {};
    }
    return Parse(plat::WideToUtf8Lossy(text));
  }

  // The bus alone: this process asks the responder.
  Figures BusRound(int calls) {
    std::vector<double> micros;
    for (int i = 0; i < calls + 50; ++i) {
      const auto start = Clock::now();
      if (!ask(L"Bench.Ask", L"x")) return {};
      if (i >= 50) micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(micros.begin(), micros.end());
    Figures f;
    f.p50 = micros[micros.size() / 2];
    f.p99 = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    double sum = 0;
    for (double m : micros) sum += m;
    f.mean = sum / static_cast<double>(micros.size());
    f.valid = true;
    return f;
  }

  void Stop() { stopContainer(); }

 private:
  std::string package_;
  Results results_;
};

}  // namespace

int main(int argc, char** argv) {
  // The child modes are checked first because the bare program and the responder are this
  // executable started with these arguments.
  if (argc == 4 && std::strcmp(argv[1], "--bare") == 0) return RunBare(Count(argv[2]), Count(argv[3]));
  if (argc == 2 && std::strcmp(argv[1], "--responder") == 0) return RunResponder();
  if (plat::testing::PrintedHelp(argc, argv, kUsage, kHelp)) return 0;
  // Count returns 0 for malformed text, so the zero check below rejects both bad and zero values.
  // The defaults are 5, 500 and 20000.
  const int rounds = argc > 1 ? Count(argv[1]) : 5;
  const int calls = argc > 2 ? Count(argv[2]) : 500;
  const int publishes = argc > 3 ? Count(argv[3]) : 20000;
  if (argc > 4 || rounds == 0 || calls == 0 || publishes == 0) {
    std::fprintf(stderr, "%sROUNDS, CALLS and PUBLISHES are whole numbers from 1 to 9999999\n", kUsage);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  ::setenv("NO_AT_BRIDGE", "1", 1);

  // A broker of this run's own.
  std::string dir = (std::filesystem::temp_directory_path() / "page-bridge-bench-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in dir's own buffer with the actual folder name. If it fails, the
  // run exits with 1.
  if (::mkdtemp(dir.data()) == nullptr) return 1;
  const std::string folder = dir + "/korrit";
  ::mkdir(folder.c_str(), 0700);
  ::setenv("KORRIT_RUNTIME_DIR", dir.c_str(), 1);
  ::unsetenv("KORRIT_NO_BROKER");
  // The broker is started from this program's directory with the new folder, and "--idle-exit" is
  // given "0".
  std::unique_ptr<plat::testing::ChildProcess> broker = plat::testing::ChildProcess::Start(
      {(std::filesystem::path(Self()).parent_path() / "korrit-broker").string(), "--folder", folder, "--idle-exit",
       "0"},
      {}, nullptr);
  // The socket is polled for up to about 1 second (500 polls of 2 ms). The run continues even if
  // the socket never appears, and the bus client check below then reports the failure.
  for (int i = 0; i < 500 && !std::filesystem::exists(folder + "/bus.sock"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto xvfb = plat::testing::StartBenchDisplay(true);

  int exitCode = 0;
  std::unique_ptr<plat::testing::ChildProcess> responder;
  {
    // The world, the ready listener and the watcher live in this block. They are destroyed before
    // the responder, broker and Xvfb are stopped below.
    BridgeWorld world;
    Results ready;
    std::unique_ptr<Orvex::MessageBus> watcher = Orvex::MessageBusClient::getInstance();
    // The first failure is reported, checked in this order: broker, Xvfb, bus.
    const char* why = !broker ? "the broker did not start" : !xvfb ? "no Xvfb" : !watcher ? "no bus" : nullptr;
    if (!why) {
      // The subscription to Bench.Ready comes before the responder starts, so its announcement
      // cannot be missed.
      watcher->subscribe(L"Bench.Ready", L"ready", ready.Handler());
      responder = plat::testing::ChildProcess::Start({Self(), "--responder"}, {}, nullptr);
      if (!responder || ready.Next(std::chrono::seconds(30)).empty()) why = "the responder did not start";
    }
    if (!why) why = world.Start();
    if (why) {
      std::fprintf(stderr, "%s\n", why);
      exitCode = 1;
    } else {
      std::printf("Page bridge against a bare WebKitGTK program (%d rounds, %d round trips, %d posts each)\n", rounds,
                  calls, publishes);
      std::printf("%-6s %-30s %-30s %-16s %-28s\n", "round", "bare rt p50/p99/mean us", "page rt p50/p99/mean us",
                  "bus rt p50 us", "posts/s bare, page");
      std::vector<double> bareP50, pageP50, busP50, bareRate, pageRate, rtRatio, rateRatio;
      for (int r = 1; r <= rounds; ++r) {
        // Each round runs bare, then page, then bus. A failed round stops the loop with exit code
        // 1, and the rounds already done are still summarized.
        const Figures bare = BareRound(calls, publishes);
        const Figures page = world.PageRound(calls, publishes, r);
        const Figures bus = world.BusRound(calls);
        if (!bare.valid || !page.valid || !bus.valid) {
          std::fprintf(stderr, "round %d failed (bare %d, page %d, bus %d)\n", r, bare.valid, page.valid, bus.valid);
          exitCode = 1;
          break;
        }
        std::printf("%-6d %8.0f %8.0f %8.0f      %8.0f %8.0f %8.0f      %8.0f         %8.0f %8.0f\n", r, bare.p50,
                    bare.p99, bare.mean, page.p50, page.p99, page.mean, bus.p50, bare.rate, page.rate);
        bareP50.push_back(bare.p50);
        pageP50.push_back(page.p50);
        busP50.push_back(bus.p50);
        bareRate.push_back(bare.rate);
        pageRate.push_back(page.rate);
        // The ratios are computed per round and summarized by their median. For example, bare 400
        // µs and page 600 µs give 1.50x.
        rtRatio.push_back(page.p50 / bare.p50);
        rateRatio.push_back(page.rate / bare.rate);
      }
      // The summary is printed only when at least one round completed.
      if (!rtRatio.empty()) {
        std::printf("medians: bare round trip %.0f us, page round trip %.0f us, bus alone %.0f us\n", Median(bareP50),
                    Median(pageP50), Median(busP50));
        std::printf("         bare posts %.0f/s, page publishes %.0f/s\n", Median(bareRate), Median(pageRate));
        std::printf("page request round trip / bare message round trip: %.2fx (median of the rounds' ratios)\n",
                    Median(rtRatio));
        std::printf("page publish rate / bare post rate: %.2fx (median of the rounds' ratios)\n", Median(rateRatio));
      }
    }
    // Stop runs whether Start succeeded or not.
    world.Stop();
  }
  // Teardown runs in order: responder, broker, then Xvfb. The temporary folder is removed last,
  // and the error_code keeps a removal failure from throwing.
  responder.reset();
  broker.reset();
  xvfb.reset();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return exitCode;
}
