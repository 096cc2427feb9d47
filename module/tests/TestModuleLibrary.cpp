// A module library for the module manager's tests: the library's entries and exports over a small module
// whose behaviour its properties choose, and which writes each call it gets to the file named by "trace".
//   "destroyAfter" = ms   publishes UiContainer.Destroyed for its window that long after initialize
//   "unloadAfter" = ms    asks its manager to unload it that long after initialize
//   "fail" = "1"          initialize fails with 0x80000002
#include <chrono>
#include <fstream>
#include <thread>

#include "module/ModuleHandle.h"
#include "modulesdk/BaseModule.h"
#include "modulesdk/ModuleStatus.h"
#include "platform/Session.h"
#include "platform/Text.h"

namespace {

class TracingModule : public Orvex::BaseModule {
 public:
  ~TracingModule() override {
    if (worker_.joinable()) worker_.join();
    Trace("destroyed");
  }
  std::uint32_t initialize() override {
    Trace("initialize " + plat::WideToUtf8Lossy(getName()));
    if (Property(L"fail") == L"1") return Orvex::MODULE_STATUS_UNSUCCESSFUL;
    const std::wstring destroyAfter = Property(L"destroyAfter");
    const std::wstring unloadAfter = Property(L"unloadAfter");
    if (!destroyAfter.empty() || !unloadAfter.empty()) {
      const bool destroy = !destroyAfter.empty();
      const auto delay = std::chrono::milliseconds(std::stoi(destroy ? destroyAfter : unloadAfter));
      worker_ = std::thread([this, destroy, delay] {
        std::this_thread::sleep_for(delay);
        if (destroy) {
          const std::wstring id = getName() + L"." + std::to_wstring(plat::CurrentProcessId()) + L".1";
          publish(Orvex::Message::create(L"UiContainer.Destroyed", L"", L"{\"status\":true,\"windowID\":\"" + id + L"\"}"));
        } else {
          manager()->unload(1, 2, 3);
        }
      });
    }
    return 0;
  }
  std::uint32_t start() override { return Trace("start"), 0; }
  std::uint32_t stop() override { return Trace("stop"), 0; }
  std::uint32_t uninitialize() override { return Trace("uninitialize"), 0; }

 private:
  std::wstring Property(const wchar_t* name) const {
    auto it = getProperties().find(name);
    return it == getProperties().end() ? L"" : it->second;
  }
  void Trace(const std::string& line) const {
    const std::wstring path = Property(L"trace");
    if (!path.empty()) std::ofstream(plat::WideToUtf8Lossy(path), std::ios::app) << line << "\n";
  }
  std::thread worker_;
};

}  // namespace

namespace Orvex {
std::uint32_t createModule(Module** out) {
  *out = new TracingModule;
  return 0;
}
}  // namespace Orvex
