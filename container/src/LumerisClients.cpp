// The browser-side objects a container makes: its application object and its browser client.
#include "container/LumerisApp.h"
#include "container/LumerisHandler.h"
#include "container/LumerisImpl.h"

namespace Orvex {

CefRefPtr<CefApp> LumerisImpl::createApplication() { return new Internal::LumerisApp(resourceManager_); }

CefRefPtr<Internal::ContainerClient> LumerisImpl::createHandler(HWND window) {
  return new Internal::LumerisHandler(this, resourceManager_, window, zoomScale_.load(), developerTools_);
}

}  // namespace Orvex
