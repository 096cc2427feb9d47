// The objects a container makes for itself: its application object, its browser client and its own bus client.
#include "container/LumerisApp.h"
#include "container/LumerisHandler.h"
#include "container/LumerisImpl.h"
#include "modulesdk/MessageBusClient.h"

namespace Orvex {

CefRefPtr<CefApp> LumerisImpl::createApplication() { return new Internal::LumerisApp(resourceManager_); }

CefRefPtr<Internal::ContainerClient> LumerisImpl::createHandler(HWND window) {
  return new Internal::LumerisHandler(this, resourceManager_, window, zoomScale(), developerTools_);
}

std::unique_ptr<MessageBus> LumerisImpl::createBusClient() { return MessageBusClient::getInstance(); }

}  // namespace Orvex
