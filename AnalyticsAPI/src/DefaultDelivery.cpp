// The delivery used when no other is installed: one connector per event, as the sender's thread runs it.
#include "AnalyticsAPI/Transport.h"
#include "AnalyticsAPI/internal/Delivery.h"

namespace Orvex::Analytics::internal {

namespace {
class ConnectorDelivery : public IDelivery {
 public:
  void Deliver(DimensionMap& dimensions) override {
    CSDKConnector connector;
    if (connector.Open()) connector.Send(dimensions);
    connector.Close();
  }
};
}  // namespace

std::shared_ptr<IDelivery> DefaultDelivery() {
  static const std::shared_ptr<IDelivery> instance = std::make_shared<ConnectorDelivery>();
  return instance;
}

}  // namespace Orvex::Analytics::internal
