// What linking tells the application: the QR codes to show and their end, and the pairing code's failure.
// They travel on the client's event bus as its ClientEvent payloads.
#pragma once

#include <orvalis/core/client_event.h>

#include <variant>

namespace orvalis::pair {

using client::PairCodeFailedEvent;
using client::QrCodeEvent;
using client::QrCodesExpiredEvent;

using PairingEvent = std::variant<QrCodeEvent, QrCodesExpiredEvent, PairCodeFailedEvent>;

// The bus's form: the event type of the payload, the payload moved over.
[[nodiscard]] client::ClientEvent to_client_event(PairingEvent event);

}  // namespace orvalis::pair
