// Request-to-reply time of window requests over the in-process bus: GET_WINDOW_PROPERTIES and a resize through
// SET_WINDOW_PROPERTIES answered by a container (fake engine, fake window layer), beside a bare request answered
// by a bus client that replies at once. The difference of the medians is the container's own share. Run by hand:
//   build/default/container/container_request_benchmark
// Each benchmark reports the median and 99th percentile per request as p50_us and p99_us.
#include "RequestRoundTrips.h"
#include "cef/fake/fake_engine.h"
#include "platform/window/FakeWindowSystem.h"

namespace {

// A started container on the fake engine and window layer.
class FakeWorld : public containerbench::RequestWorld {
 public:
  FakeWorld() {
    const char* why = makeRoot();
    if (!why) {
      windows_ = plat::FakeWindowSystem::Create();
      Orvex::Internal::installContainerWindows(windows_);
      engine_->SetUiIdle([windows = windows_] { windows->PumpMessages(); });
      // Work sent to the window thread wakes the engine's loop at once, as the real engine's does.
      windows_->SetOwnerWake([engine = engine_.get()] { engine->WakeUi(); });
      engine_->SetWindowCloser([windows = windows_, engine = engine_.get()](CefWindowHandle parent) {
        windows->SendMessageW(parent, WM_CLOSE, 0, 0);
        if (!windows->IsWindow(parent)) engine->ParentWindowDestroyed(parent);
      });
      why = startContainer();
    }
    if (why) why_ = std::string("the container did not start: ") + why;
    else ready_ = true;
  }
  ~FakeWorld() override {
    stopContainer();
    if (windows_) windows_->SetOwnerWake(nullptr);
    Orvex::Internal::installContainerWindows(nullptr);
  }

 private:
  std::shared_ptr<plat::FakeWindowSystem> windows_;
  cef_fake::ScopedFakeEngine engine_;
};

containerbench::RequestWorld& World() {
  static FakeWorld world;
  return world;
}

}  // namespace

int main(int argc, char** argv) {
  return containerbench::RunRequestBenchmarks(argc, argv, &World);
}
