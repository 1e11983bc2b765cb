#include "orvalis/pair/pairing_events.h"

namespace orvalis::pair {

client::ClientEvent to_client_event(PairingEvent event) {
  struct Visit {
    client::ClientEvent operator()(QrCodeEvent&& e) const { return {client::EventType::QrCode, std::move(e)}; }
    client::ClientEvent operator()(QrCodesExpiredEvent&& e) const {
      return {client::EventType::QrCodesExpired, std::move(e)};
    }
    client::ClientEvent operator()(PairCodeFailedEvent&& e) const {
      return {client::EventType::PairCodeFailed, std::move(e)};
    }
  };
  return std::visit(Visit{}, std::move(event));
}

}  // namespace orvalis::pair
