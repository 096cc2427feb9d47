// The window-properties record over the JSON formatter, compiled once for the whole tree.
#include "container/WindowPropertiesDefinition.h"

namespace Orvex {

template class WindowPropertiesDefinition<JSONFormatter>;

}  // namespace Orvex
