// The synchronous steps of a pre-key message's decryption that run between taking a record's state out and
// putting it back: reading the message with a state that already matches it, and reading the message that
// opens a new session.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "zadazi/libsignal/protocol/codec.h"
#include "zadazi/libsignal/protocol/messages.h"
#include "zadazi/libsignal/protocol/pairwise.h"

namespace zadazi::libsignal::decrypt_internal {

using engine::EngineError;
using engine::SessionRecord;
using protocol::CryptoProvider;
using Plaintext = std::expected<std::vector<std::uint8_t>, EngineError>;

// The own keys a new session is built from, as the stores handed them out (wiped when this goes).
struct OpeningKeys {
  KeyPair identity;
  std::uint32_t registration_id = 0;
  engine::SignedPreKeyRecord signed_pre_key;
  std::optional<engine::PreKeyRecord> one_time;
};

struct OpeningRead {
  Plaintext plaintext = std::unexpected(EngineError::Code::MissingSessionOrKey);
  // A new session was built and read the message (and with it the one-time pre-key was used).
  bool new_session = false;
};

// Reads the message with the current state (`archived_index` absent) or the decoded archived state at
// that index, in the taken record, and promotes the archived state that read it.
[[nodiscard]] Plaintext read_with_match(SessionRecord& record, const protocol::PreKeySignalMessage& message,
                                        std::optional<engine::PairwiseState> archived, std::size_t archived_index,
                                        RandomSource& rng, const CryptoProvider* provider);

// Reads the message again from its bytes, tries the record's states that the message's base and identity
// keys name, and otherwise builds the responder's session from `keys`; the new session replaces the record
// only when it read the message.
[[nodiscard]] OpeningRead read_opening(SessionRecord& record, const protocol::PreKeySignalMessage& message,
                                       const OpeningKeys& keys, RandomSource& rng, const CryptoProvider* provider);

}  // namespace zadazi::libsignal::decrypt_internal
