// One pairwise session in memory: root key, sending chain, up to five receiver chains with their
// stored message keys, and the data of an unanswered session opening. Shared parts are copied on write,
// and every secret is wiped when its holder goes.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "zadazi/libsignal/protocol/bytes.h"
#include "zadazi/libsignal/protocol/key_schedule.h"
#include "zadazi/libsignal/protocol/provider.h"

namespace zadazi::libsignal::engine {

using protocol::CryptoProvider;

inline constexpr std::size_t kMaxReceiverChains = 5;
inline constexpr std::uint32_t kMaxStoredKeys = 2000;
inline constexpr std::size_t kTrimSlack = 50;
inline constexpr std::uint32_t kMaxForwardJump = 2000;
inline constexpr std::uint32_t kMaxForwardJumpSelf = 25000;

struct SkippedMessageKey {
  std::uint32_t counter = 0;
  MessageKeySource source;
};

using MessageKeyStore = std::deque<SkippedMessageKey>;

// Copy of a store: Seed and Material entries copied, SharedMaterial entries shared.
[[nodiscard]] std::shared_ptr<MessageKeyStore> clone_message_key_store(const MessageKeyStore& s);

struct MessageKeyLookup {
  struct Derived {
    Secret32 next_chain_key;
    std::uint32_t next_index = 0;
    std::vector<SkippedMessageKey> skipped;
    MessageKeySource source;
    std::uint32_t counter = 0;
  };
  struct Stored {
    std::size_t position = 0;
    MessageKeySource source;
    std::uint32_t counter = 0;
  };
  std::variant<Derived, Stored> v;
  [[nodiscard]] const MessageKeySource& source() const noexcept {
    return v.index() == 0 ? std::get<0>(v).source : std::get<1>(v).source;
  }
};

struct RatchetChain {
  std::optional<std::uint32_t> stored_key_limit;
  Key32 ratchet_key{};
  Secret32 chain_key;
  std::shared_ptr<const MessageKeyStore> message_keys;
  std::uint32_t index = 0;
  std::optional<Secret32> private_key;
  bool closed = false;

  // The chain steps run on the provider when one is given, else on the engine's own HMAC.
  [[nodiscard]] std::expected<MessageKeyLookup, EngineError> lookup_message_key(
      std::uint32_t counter, std::uint32_t max_forward_jump, const CryptoProvider* provider = nullptr) const;
  void apply_lookup(MessageKeyLookup lookup);
  [[nodiscard]] std::uint32_t key_limit() const noexcept {
    return stored_key_limit && *stored_key_limit > kMaxStoredKeys ? *stored_key_limit : kMaxStoredKeys;
  }
  [[nodiscard]] std::size_t stored_count() const noexcept { return message_keys ? message_keys->size() : 0; }
  // A writable store: the held one when unshared, else a fresh copy.
  MessageKeyStore& keys_mut();
};

// Keeps the entries with the highest counters, limit of them, in their order.
void trim_message_keys(MessageKeyStore& store, std::size_t limit);

struct StateCore {
  std::optional<std::vector<std::uint8_t>> pending_key_exchange;
  Key32 local_identity{};
  Key32 remote_identity{};
  Secret32 root_key;
  std::uint32_t session_version = 3;
  std::uint32_t previous_counter = 0;
  std::uint32_t local_registration_id = 0;
  std::uint32_t remote_registration_id = 0;
  bool needs_refresh = false;
  std::optional<Key32> base_key;
  bool base_key_with_type = true;
};

struct PendingPreKey {
  std::optional<std::vector<std::uint8_t>> additional_ciphertext;
  std::optional<std::uint32_t> pre_key_id;
  std::optional<std::uint32_t> signed_pre_key_id;
  std::optional<std::uint32_t> additional_pre_key_id;
  Key32 base_key{};
};

class PairwiseState {
 public:
  static PairwiseState create(const Key32& local_identity, const Key32& remote_identity, const Secret32& root_key,
                              std::uint32_t local_registration_id, std::uint32_t remote_registration_id);
  PairwiseState() : core_(std::make_shared<StateCore>()) {}

  std::vector<RatchetChain> receiver_chains;
  std::optional<RatchetChain> sending_chain;
  std::shared_ptr<const PendingPreKey> pending_pre_key;

  [[nodiscard]] const StateCore& core() const noexcept { return *core_; }
  StateCore& core_mut();
  void set_core(std::shared_ptr<StateCore> c) { core_ = std::move(c); }
  [[nodiscard]] const std::shared_ptr<StateCore>& core_ptr() const noexcept { return core_; }

  std::size_t add_receiver_chain(const Key32& their_ratchet_key, const Secret32& chain_key);
  [[nodiscard]] std::uint32_t max_forward_jump() const noexcept;
  // The receiver chain that answers to a ratchet key.
  [[nodiscard]] RatchetChain* find_receiver_chain(const Key32& ratchet_key) noexcept;

  // Copies the chains, shares the core, the key stores and the pending pre-key.
  [[nodiscard]] PairwiseState clone() const { return *this; }

 private:
  std::shared_ptr<StateCore> core_;
};

}  // namespace zadazi::libsignal::engine
