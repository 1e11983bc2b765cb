// The pairwise ciphers: session set-up as initiator (from a pre-key bundle) and responder (from a
// pre-key message), decryption with a session record (ratchet turns, stored keys, archived states), and
// encryption on a taken session under a durable counter reservation. A failed call leaves the record as
// it was.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>

#include "zadazi/libsignal/protocol/bytes.h"
#include "zadazi/libsignal/protocol/messages.h"
#include "zadazi/libsignal/protocol/record.h"

namespace zadazi::libsignal::engine {

struct SessionSelector {
  bool must_match = false;
  std::uint32_t version = 0;
  Key32 base_key{};
};

struct StateDecryption {
  std::vector<std::uint8_t> plaintext;
  bool ratchet_turned = false;
};

// With a provider, the chain steps, the message MAC and the body run on it (HKDF and the agreements
// stay the engine's own); without one, on the engine's primitives. Both give the same bytes.
[[nodiscard]] std::expected<StateDecryption, EngineError> decrypt_with_state(PairwiseState& state,
                                                                             const protocol::SignalMessage::View& msg,
                                                                             RandomSource& rng,
                                                                             const CryptoProvider* provider = nullptr);
[[nodiscard]] std::expected<std::vector<std::uint8_t>, EngineError> decrypt_with_record(
    SessionRecord& record, ByteView message, const SessionSelector& selector, RandomSource& rng,
    const CryptoProvider* provider = nullptr);
// The same for a message already read.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, EngineError> decrypt_with_record(
    SessionRecord& record, const protocol::SignalMessage::View& msg, const SessionSelector& selector,
    RandomSource& rng, const CryptoProvider* provider = nullptr);

// Encrypts with the taken current state and advances its sending chain on success only.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, EngineError> encrypt_with_state(
    TakenSession& taken, ByteView plaintext, const CryptoProvider* provider = nullptr);

struct InitiatorParameters {
  std::optional<std::pair<std::uint32_t, Key32>> one_time_pre_key;
  KeyPair our_identity;
  std::uint32_t local_registration_id = 0;
  Key32 their_identity{};
  std::uint32_t remote_registration_id = 0;
  Key32 their_signed_pre_key{};
  std::uint32_t their_signed_pre_key_id = 0;
  std::array<std::uint8_t, 64> their_signed_pre_key_signature{};
  KeyPair our_base_key;
};

struct ResponderParameters {
  KeyPair our_identity;
  std::uint32_t local_registration_id = 0;
  KeyPair our_signed_pre_key;
  Key32 their_identity{};
  Key32 their_base_key{};
  std::uint32_t remote_registration_id = 0;
  std::optional<Secret32> our_one_time_pre_key;
};

[[nodiscard]] std::expected<PairwiseState, EngineError> initialize_initiator_session(RandomSource& rng,
                                                                                     const InitiatorParameters& p);
[[nodiscard]] std::expected<PairwiseState, EngineError> initialize_responder_session(const ResponderParameters& p);

// A fresh clamped Curve25519 key pair from the source.
[[nodiscard]] std::expected<KeyPair, EngineError> generate_key_pair(RandomSource& rng);

}  // namespace zadazi::libsignal::engine
