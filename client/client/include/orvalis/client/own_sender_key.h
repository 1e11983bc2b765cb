// Before a group message is encrypted with the account's own sender key for the group: whether that key's
// record has a usable state, and whether the current state's chain has reached the iteration at which the
// send path replaces the key.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <cstdint>
#include <expected>

#include "zadazi/libsignal/protocol/address.h"
#include "zadazi/store/signal_rows.h"

namespace zadazi::store {
class SignalCache;
class SignalRowStore;
}  // namespace zadazi::store

namespace orvalis::client {

class Client;

inline constexpr std::uint32_t kSenderKeyRotationIteration = 1000;

struct OwnSenderKeyStatus {
  bool usable = false;        // a record with at least one state
  bool rotation_due = false;  // usable, and the current state's chain is at 1000 or beyond
  friend bool operator==(const OwnSenderKeyStatus&, const OwnSenderKeyStatus&) = default;
};

// A missing record, or one without states, is an answer (not usable); only a failed load is a failure.
[[nodiscard]] zadazi::runtime::Task<std::expected<OwnSenderKeyStatus, zadazi::store::CacheError>> check_own_sender_key(
    zadazi::store::SignalCache& cache, zadazi::store::SignalRowStore& rows,
    const zadazi::libsignal::core::SenderKeyName& name);
// Over the client's Signal cache and store; a client whose store keeps no Signal state fails the load.
[[nodiscard]] zadazi::runtime::Task<std::expected<OwnSenderKeyStatus, zadazi::store::CacheError>> check_own_sender_key(
    Client& client, const zadazi::libsignal::core::SenderKeyName& name);

}  // namespace orvalis::client
