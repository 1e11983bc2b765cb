// Sender keys for groups: a record of up to five sender chains per (group, sender), applying received
// distribution messages, and the group cipher (signed AES-256-CBC messages, "WhisperGroup" keys).
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "zadazi/libsignal/protocol/bytes.h"
#include "zadazi/libsignal/protocol/error.h"
#include "zadazi/libsignal/protocol/record.h"

namespace zadazi::libsignal::engine {

inline constexpr std::size_t kMaxSenderStates = 5;
inline constexpr std::uint32_t kMaxSenderStoredKeys = 2000;
inline constexpr std::uint32_t kMaxSenderForwardJump = 2000;

struct SenderMessageKey {
  std::uint32_t iteration = 0;
  Secret32 seed;
};
using SenderMessageKeyList = std::deque<SenderMessageKey>;

struct SenderKeyState {
  Secret32 chain_key;
  Key32 signing_public{};
  std::shared_ptr<const SenderMessageKeyList> message_keys;
  std::uint32_t chain_id = 0;
  std::uint32_t iteration = 0;
  std::optional<Secret32> signing_private;

  // Zeros the chain key, empties the signing key slot (its key bytes wiped) and lets go of the message keys.
  void wipe() noexcept;
  [[nodiscard]] std::size_t stored_count() const noexcept { return message_keys ? message_keys->size() : 0; }
};

// Removes every state with `chain_id`, wiping each removed one; the others keep their order.
void remove_sender_key_states_with_id(std::vector<SenderKeyState>& states, std::uint32_t chain_id) noexcept;
// Wipes and releases each state of a run (the storage itself stays with its owner).
void drop_sender_key_states(std::span<SenderKeyState> states) noexcept;

// Decoded signing and verifying keys of a record's states (five of each), rebuilt on demand.
struct SenderKeyCache;

struct SenderKeyRecord {
  std::vector<SenderKeyState> states;  // newest first
  std::optional<std::uint32_t> reservation_ceiling;
  std::optional<ReservationToken> reservation_token;
  bool reservation_confirmed = false;
  bool recovery_policy = false;
  std::shared_ptr<const SenderKeyCache> cache;  // in memory only, shared between copies until changed

  [[nodiscard]] bool has_state(std::uint32_t chain_id, const Key32& signing_key) const noexcept;
  void remove_states_with_chain_id(std::uint32_t chain_id);
  [[nodiscard]] std::expected<void, SignalProtocolError> process_distribution(ByteView serialized);
  [[nodiscard]] bool adopt_state(const SenderKeyRecord& other, std::uint32_t chain_id, const Key32& signing_key);
  // Inserts a state at the front, dropping (and wiping) the ones past the fifth.
  void insert_front(SenderKeyState state);
  // Releases cached keys that no state uses any more.
  void prune_cache();
  // Expands the newest state's signing key ahead of the first send.
  void warm_signing_entry();
  // Occupied signing and verifying slots of the cache.
  [[nodiscard]] std::pair<std::size_t, std::size_t> cached_key_counts() const noexcept;
};

// A fresh own sending chain with a new signing key pair.
[[nodiscard]] std::expected<SenderKeyState, SignalProtocolError> generate_sender_key_state(std::uint32_t chain_id,
                                                                                           RandomSource& rng);
// The distribution message that hands the newest own state to group members.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, SignalProtocolError> own_distribution_message(
    const SenderKeyRecord& record);

// Decrypts one SenderKeyMessage; the record changes only on success. With a provider the chain steps
// and the body run on it.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, SignalProtocolError> group_decrypt(
    SenderKeyRecord& record, ByteView message, std::string_view name, const CryptoProvider* provider = nullptr);

struct GroupCiphertext {
  std::vector<std::uint8_t> bytes;
  // The reservation was raised: the record must be stored durably before the bytes are sent.
  bool reservation_raised = false;
};
// Encrypts with the newest own state, raising the durable counter reservation ahead of use.
[[nodiscard]] std::expected<GroupCiphertext, SignalProtocolError> group_encrypt(SenderKeyRecord& record,
                                                                                ByteView plaintext, RandomSource& rng);

}  // namespace zadazi::libsignal::engine
