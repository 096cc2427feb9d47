// Orvex::Internal::LumerisApp: the engine's application object in the browser process. It fixes the engine's
// command-line switches and serves the engine's own pack resources (images, strings, per-scale images) from
// the container's resource packages. Its callbacks may run on any engine thread; they only read.
#pragma once
#include <memory>
#include <vector>

#include "cef/cef_app.h"
#include "platform/Mutex.h"
#include "platform/ThreadAnnotations.h"

namespace Orvex {
class ResourceManager;

namespace Internal {

class LumerisApp : public CefApp, public CefBrowserProcessHandler, public CefResourceBundleHandler {
 public:
  explicit LumerisApp(std::shared_ptr<ResourceManager> resources);
  ~LumerisApp() override;
  LumerisApp(const LumerisApp&) = delete;
  LumerisApp& operator=(const LumerisApp&) = delete;

  // CefApp
  void OnBeforeCommandLineProcessing(const CefString& process_type, CefRefPtr<CefCommandLine> command_line) override;
  void OnRegisterCustomSchemes(CefSchemeRegistrar* registrar) override;
  CefRefPtr<CefResourceBundleHandler> GetResourceBundleHandler() override { return this; }
  CefRefPtr<CefBrowserProcessHandler> GetBrowserProcessHandler() override { return this; }
  CefRefPtr<CefRenderProcessHandler> GetRenderProcessHandler() override { return nullptr; }

  // CefResourceBundleHandler. The bytes handed out point into a package, which this object keeps for its
  // own life, so they stay valid even when the package is detached from the manager.
  bool GetLocalizedString(int string_id, CefString& string) override;
  bool GetDataResource(int resource_id, void*& data, std::size_t& data_size) override;
  bool GetDataResourceForScale(int resource_id, ScaleFactor scale_factor, void*& data,
                               std::size_t& data_size) override;

 private:
  // Looks the entry up and keeps its package.
  bool findEntry(const std::wstring& name, void*& data, std::size_t& size);

  std::shared_ptr<ResourceManager> resources_;
  plat::Mutex keptMutex_;
  std::vector<std::shared_ptr<const void>> kept_ GUARDED_BY(keptMutex_);  // packages whose bytes were handed out
  IMPLEMENT_REFCOUNTING(LumerisApp);
};

}  // namespace Internal
}  // namespace Orvex
