// Keys that hold addresses: the sent-message cache's (chat, message id), the retry-receipt and
// primary-device request caches' (chat, message id, sender) and the handled-stanza tables' (address,
// connection generation, stanza id). Equal when every field is: texts byte for byte, numbers by value,
// addresses by the address rule (the agent only where the server kind writes it); the hashes follow the
// same rule, so a key made from another spelling of the agent finds the same entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "zadazi/binary/jid.h"

namespace zadazi::binary {

namespace address_keys_detail {
inline void mix(std::size_t& seed, std::size_t value) noexcept {
  seed ^= value + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
}
}  // namespace address_keys_detail

struct MessageKey {
  Jid chat;
  std::string id;
  friend bool operator==(const MessageKey&, const MessageKey&) = default;
};

struct MessageKeyWithSender {
  Jid chat;
  std::string id;
  Jid sender;
  friend bool operator==(const MessageKeyWithSender&, const MessageKeyWithSender&) = default;
};
using RetryReceiptKey = MessageKeyWithSender;
using PrimaryDeviceRequestKey = MessageKeyWithSender;

struct PendingStanzaKey {
  Jid from;
  std::uint64_t generation = 0;
  std::string stanza_id;  // bytes as received
  friend bool operator==(const PendingStanzaKey&, const PendingStanzaKey&) = default;
};

struct AddressKeyHash {
  std::size_t operator()(const MessageKey& k) const noexcept {
    std::size_t seed = JidHash{}(k.chat);
    address_keys_detail::mix(seed, std::hash<std::string_view>{}(k.id));
    return seed;
  }
  std::size_t operator()(const MessageKeyWithSender& k) const noexcept {
    std::size_t seed = JidHash{}(k.chat);
    address_keys_detail::mix(seed, std::hash<std::string_view>{}(k.id));
    address_keys_detail::mix(seed, JidHash{}(k.sender));
    return seed;
  }
  std::size_t operator()(const PendingStanzaKey& k) const noexcept {
    std::size_t seed = JidHash{}(k.from);
    address_keys_detail::mix(seed, std::hash<std::uint64_t>{}(k.generation));
    address_keys_detail::mix(seed, std::hash<std::string_view>{}(k.stanza_id));
    return seed;
  }
};

}  // namespace zadazi::binary
