// Holders of Signal key material (chain keys, message keys, signing keys of sender-key states) that wipe
// their secret bytes whenever they are dropped, replaced or pruned. Shared stores are only released: their
// last holder frees them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "zadazi/crypto/wipe.h"

namespace zadazi::crypto {

struct MessageKeyEntry {
  SecretArray<32> key;
  std::uint32_t counter = 0;
};

// Skipped message keys waiting for their messages; every entry's key is wiped when it leaves.
class MessageKeyQueue {
 public:
  void push(MessageKeyEntry entry) { entries_.push_back(std::move(entry)); }
  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
  [[nodiscard]] const std::vector<MessageKeyEntry>& entries() const noexcept { return entries_; }
  // Removes and returns the entry of `counter`, if any; the order of the others is kept.
  [[nodiscard]] std::unique_ptr<MessageKeyEntry> take(std::uint32_t counter);
  void clear() noexcept { entries_.clear(); }

 private:
  std::vector<MessageKeyEntry> entries_;
};

using MessageKeyStore = MessageKeyQueue;
using SharedMessageKeyStore = std::shared_ptr<MessageKeyStore>;

// Key material of one message: a 32-byte key held inline, 80 bytes of derived material in a box, or a
// reference to material shared with another holder.
class MessageKeyHolder {
 public:
  using Inline = SecretArray<32>;
  using Boxed = std::unique_ptr<SecretArray<80>>;
  using Shared = std::shared_ptr<const SecretArray<80>>;

  MessageKeyHolder() : form_(Inline{}) {}
  explicit MessageKeyHolder(Inline key) : form_(std::move(key)) {}
  explicit MessageKeyHolder(Boxed material) : form_(std::move(material)) {}
  explicit MessageKeyHolder(Shared material) : form_(std::move(material)) {}

  [[nodiscard]] const std::variant<Inline, Boxed, Shared>& form() const noexcept { return form_; }

 private:
  // SecretArray wipes itself in every form; the boxed one before the box is freed.
  std::variant<Inline, Boxed, Shared> form_;
};

// One generation of a group sender's key.
struct SenderKeyState {
  std::uint32_t key_id = 0;
  std::uint32_t iteration = 0;
  SecretArray<32> chain_key;
  std::array<std::uint8_t, 32> signing_public{};
  KeySlot signing_private;
  SharedMessageKeyStore message_keys;

  // Zeros the chain key and the signing key slot and lets go of the message-key store.
  void wipe() noexcept;
};

// One chain of a session state: its key, an optional key slot and its message-key store.
struct ChainEntry {
  SecretArray<32> key;
  KeySlot slot;
  SharedMessageKeyStore message_keys;

  void wipe() noexcept;
};

// Removes every state with `key_id`, wiping each removed one; the others keep their order.
void remove_sender_key_states_with_id(std::vector<SenderKeyState>& states, std::uint32_t key_id) noexcept;

// Wipes and releases each state of a run (the storage itself stays with its owner).
void drop_sender_key_states(std::span<SenderKeyState> states) noexcept;

}  // namespace zadazi::crypto
