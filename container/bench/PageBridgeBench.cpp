// Page bridge benchmark (run by hand): a page's UiContainer.request to a responder on the bus in the same
// process and back to the page's callback, beside the bare bus round trip in the same run (median and 99th
// percentile over 1000 calls), and page publish throughput to a subscriber. The engine is the fake back-end,
// whose queues the benchmark pumps as the engine's threads would.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "cef/cef_app.h"
#include "cef/fake/fake_engine.h"
#include "container/LumerisHandler.h"
#include "delegate/DelegateApp.h"
#include "modulesdk/MessageBusClient.h"
#include "pamsdk/ResourceManager.h"
#include "platform/window/FakeWindowSystem.h"

namespace {

using Clock = std::chrono::steady_clock;

// micros is taken by value, so sorting does not disturb the caller. The median is the middle
// element, and the 99th percentile is at index size*99/100, clamped to the last element. With 1000
// calls these are indices 500 and 990.
void Report(const char* what, std::vector<double> micros) {
  std::sort(micros.begin(), micros.end());
  const double median = micros[micros.size() / 2];
  const double p99 = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  std::printf("%-34s median %8.1f us   p99 %8.1f us   (%zu calls)\n", what, median, p99, micros.size());
}

}  // namespace

int main() {
  constexpr int kCalls = 1000;
  constexpr int kPublishes = 20000;
  // The fake window system replaces the current one for the run, and the previous one is put back
  // on the normal exit path.
  auto previous = Orvex::Internal::installContainerWindows(plat::FakeWindowSystem::Create());
  int exitCode = 0;
  {
    // The engine lives in this inner block, so it is destroyed after CefShutdown and before the
    // previous window system is reinstalled.
    cef_fake::ScopedFakeEngine engine;
    if (!CefInitialize(CefMainArgs(), CefSettings(), nullptr, nullptr)) return 1;
    auto responder = Orvex::MessageBusClient::getInstance();
    auto requester = Orvex::MessageBusClient::getInstance();
    if (!responder || !requester) {
      std::fprintf(stderr, "the bus library is not beside the benchmark\n");
      return 1;
    }
    Orvex::MessageBus* responderBus = responder.get();
    std::atomic<int> published{0};
    // The responder echoes each Bench.Ask payload back in a reply. It captures the raw bus pointer
    // because the owning responder lives until the end of this block.
    responder->subscribe(L"Bench.Ask", L"responder", [responderBus](std::shared_ptr<Orvex::Message> m) -> std::uint32_t {
      return responderBus->publish(m->createReply(L"Bench.Ask.Reply", L"bench", m->getPayload()));
    });
    // published is atomic because the wait loop after the publish run reads it while the
    // subscriber adds to it.
    responder->subscribe(L"Bench.Publish", L"counter", [&published](std::shared_ptr<Orvex::Message>) -> std::uint32_t {
      ++published;
      return 0;
    });

    auto resources = std::make_shared<Orvex::ResourceManager>();
    CefRefPtr<Orvex::Internal::LumerisHandler> handler =
        new Orvex::Internal::LumerisHandler(nullptr, resources, nullptr, 1.0, false);
    CefRefPtr<CefBrowser> created =
        CefBrowserHost::CreateBrowserSync(CefWindowInfo(), handler.get(), "about:blank", CefBrowserSettings(), nullptr);
    auto browser = engine->browser(created->GetIdentifier());
    // A blank page is loaded under the package origin so that the render side has a page context.
    // RunUntilIdle lets the fake engine deliver the load.
    browser->GetMainFrame()->LoadString("<html></html>", "https://package/bench.html");
    engine->RunUntilIdle();
    CefRefPtr<Orvex::Internal::DelegateApp> app = new Orvex::Internal::DelegateApp(resources, nullptr);
    // The render process is attached only after the load settles, and the page context is then
    // read from the main frame.
    engine->AttachRenderProcess(app.get());
    engine->RunUntilIdle();
    CefRefPtr<CefV8Context> page = browser->main_frame()->context().get();

    std::atomic<int> answered{0};
    auto success = cef_fake::FakeV8Value::CreateCallable("ok", [&answered](const CefV8ValueList&) {
      ++answered;
      return nullptr;
    });
    auto failure = cef_fake::FakeV8Value::CreateCallable("error", [](const CefV8ValueList&) { return nullptr; });

    std::vector<double> pageTimes, busTimes;
    for (int i = 0; i < kCalls; ++i) {
      const int before = answered.load();
      const auto start = Clock::now();
      // Calls the bridge's native function with topic, payload, a 5000 ms timeout and the two
      // callbacks. The loop then pumps until the answer count moves, so each timing includes every
      // queued hop the engine's threads would run.
      engine->CallNative(page, "makePublishRequestRequest",
                         {CefV8Value::CreateString("Bench.Ask"), CefV8Value::CreateString("{\"i\":1}"),
                          CefV8Value::CreateInt(5000), success, failure});
      while (answered.load() == before) engine->RunUntilIdle();
      pageTimes.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());

      const auto busStart = Clock::now();
      std::shared_ptr<Orvex::Reply> reply;
      // The same request is sent straight over the bus for comparison. A missing or unreceived
      // reply sets exit code 1, but the sample is still recorded.
      requester->request(Orvex::Message::create(L"Bench.Ask", L"bench", L"{\"i\":1}"), reply, 5000);
      if (!reply || reply->wait() != Orvex::Reply::kReceived) exitCode = 1;
      busTimes.push_back(std::chrono::duration<double, std::micro>(Clock::now() - busStart).count());
    }
    Report("page request round trip", pageTimes);
    Report("bare bus request round trip", busTimes);

    const auto start = Clock::now();
    // Each publish is pumped once, and the final wait runs until the subscriber has counted all of
    // them. The rate therefore measures delivery, not just sending: 20000 messages in 0.5 s prints
    // 40000 messages/s.
    for (int i = 0; i < kPublishes; ++i) {
      engine->CallNative(page, "makePublishMessageRequest",
                         {CefV8Value::CreateString("Bench.Publish"), CefV8Value::CreateString("x"), success, failure});
      engine->RunUntilIdle();
    }
    while (published.load() < kPublishes) engine->RunUntilIdle();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%-34s %8.0f messages/s reaching a subscriber\n", "page publish throughput", kPublishes / seconds);

    // The close is pumped through the fake engine before the handler reference is dropped and
    // CefShutdown runs.
    browser->GetHost()->CloseBrowser(true);
    engine->RunUntilIdle();
    handler = nullptr;
    CefShutdown();
  }
  Orvex::Internal::installContainerWindows(previous);
  return exitCode;
}
