// The delivery used when no other is installed. Until the transports to the analytics server are built,
// events go where they go when no server is present: nowhere, silently.
#include "AnalyticsAPI/internal/Delivery.h"

namespace Orvex::Analytics::internal {

namespace {
class DroppingDelivery : public IDelivery {
 public:
  void Deliver(DimensionMap&) override {}
};
}  // namespace

std::shared_ptr<IDelivery> DefaultDelivery() {
  static const std::shared_ptr<IDelivery> instance = std::make_shared<DroppingDelivery>();
  return instance;
}

}  // namespace Orvex::Analytics::internal
