// The window requests a container answers and its property setters.
#include "container/LumerisImpl.h"

namespace Orvex {

void LumerisImpl::buildRequestHandlers() { requestHandlers_.clear(); }

void LumerisImpl::buildPropertySetters() {
  propertySetters_.clear();
  propertySetters_.reserve(13);
}

}  // namespace Orvex
