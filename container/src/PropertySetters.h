// The property setters of UI_CONTAINER.SET_WINDOW_PROPERTIES: thirteen in a fixed order, each reading its own
// keys of the payload and doing nothing when they are absent.
//
// Threads: the setters change the window's state, so they run on the window's thread; the request handler
// hands all of one payload's setters to it as one operation (ContainerWindow::operate).
#pragma once
#include <string>
#include <vector>

#include "container/LumerisImpl.h"

namespace Orvex::Internal {

class ContainerWindow;

// The setters bound to the window, in their order.
std::vector<LumerisImpl::PropertySetter> makePropertySetters(ContainerWindow& window);

}  // namespace Orvex::Internal
