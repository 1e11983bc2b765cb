// probe_pending_inbound: refuses a store whose pending-inbound journal does not honour its conditions. The
// receive path relies on the journal's compare-and-swap to keep a message until its hook has accepted it;
// a store that wrote or deleted regardless would lose or duplicate messages. The probe writes one
// placeholder row, reads it back in every form the receive path uses, deletes it again and checks it is gone.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <expected>
#include <memory>
#include <string>

namespace orvalis::store {
class ProtocolBackend;
}

namespace orvalis::client {

// Ends with the store's error text, or with the probe's own text when the store answered wrongly.
[[nodiscard]] zadazi::runtime::Task<std::expected<void, std::string>> probe_pending_inbound(
    std::shared_ptr<const store::ProtocolBackend> store);

}  // namespace orvalis::client
