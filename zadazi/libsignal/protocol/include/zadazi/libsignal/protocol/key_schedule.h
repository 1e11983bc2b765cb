// Key derivations of the double ratchet and of sender keys ("WhisperText", "WhisperRatchet",
// "WhisperMessageKeys", "WhisperGroup") and the constant-time checks that guard them.
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <utility>
#include <variant>

#include "zadazi/libsignal/protocol/bytes.h"
#include "zadazi/libsignal/protocol/error.h"

namespace zadazi::libsignal::engine {

using protocol::EngineError;

struct MessageKeyMaterial {
  Secret32 cipher_key;
  Secret32 mac_key;
  Secret<16> iv;
};

// A seed with its expansion, as read from stored records that carried both; shared between copies.
struct SharedMaterial {
  Secret32 seed;
  MessageKeyMaterial material;
};

struct SeedKey {
  Secret32 seed;
};

// What a chain holds for one message number.
using MessageKeySource = std::variant<SeedKey, MessageKeyMaterial, std::shared_ptr<const SharedMaterial>>;

struct SenderMessageKeys {
  Secret32 cipher_key;
  Secret<16> iv;
};

struct Agreement {
  const Secret32* our_private;
  const Key32* their_public;
};

struct RootAndChain {
  Secret32 root_key;
  Secret32 chain_key;
};

[[nodiscard]] std::expected<RootAndChain, EngineError> derive_initial_keys(std::span<const Agreement> agreements);
[[nodiscard]] std::expected<RootAndChain, EngineError> ratchet_root_key(const Secret32& root_key,
                                                                        const Secret32& our_private,
                                                                        const Key32& their_public);
[[nodiscard]] std::expected<MessageKeyMaterial, EngineError> derive_message_keys(const MessageKeySource& source);
[[nodiscard]] std::expected<SenderMessageKeys, EngineError> derive_sender_message_keys(const Secret32& seed);
[[nodiscard]] std::expected<void, EngineError> check_not_all_zero(ByteView bytes32);
[[nodiscard]] std::expected<void, EngineError> check_mac(ByteView computed, ByteView received);

}  // namespace zadazi::libsignal::engine
