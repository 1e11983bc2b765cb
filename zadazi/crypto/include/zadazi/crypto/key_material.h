// Holders of Signal key material (key slots, stored message keys, chain entries) that wipe their secret
// bytes whenever they are dropped, replaced or pruned. Shared stores are only released: their last holder
// frees them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "zadazi/crypto/secret.h"

namespace zadazi::crypto {

// An optional 32-byte key: a tag byte (1 = present) and the key bytes. Zeroing it leaves all 33 bytes 0,
// which reads as absent.
class KeySlot {
 public:
  static constexpr std::uint8_t kPresent = 1;

  KeySlot() noexcept : tag_(0), key_{} {}
  explicit KeySlot(std::span<const std::uint8_t, 32> key) noexcept : tag_(kPresent) {
    for (std::size_t i = 0; i < 32; ++i) key_[i] = key[i];
  }
  KeySlot(const KeySlot&) noexcept = default;
  KeySlot& operator=(const KeySlot& other) noexcept {
    if (this != &other) {
      zero();
      tag_ = other.tag_;
      key_ = other.key_;
    }
    return *this;
  }
  KeySlot(KeySlot&& other) noexcept : tag_(other.tag_), key_(other.key_) { other.zero(); }
  KeySlot& operator=(KeySlot&& other) noexcept {
    if (this != &other) {
      zero();
      tag_ = other.tag_;
      key_ = other.key_;
      other.zero();
    }
    return *this;
  }
  ~KeySlot() { zero(); }

  // The key bytes first (when present), then the whole slot, tag included.
  void zero() noexcept;

  [[nodiscard]] bool has_key() const noexcept { return tag_ == kPresent; }
  [[nodiscard]] std::span<const std::uint8_t, 32> key() const noexcept { return key_; }

 private:
  std::uint8_t tag_;
  std::array<std::uint8_t, 32> key_;
};

struct MessageKeyEntry {
  Secret<32> key;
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
  using Inline = Secret<32>;
  using Boxed = std::unique_ptr<Secret<80>>;
  using Shared = std::shared_ptr<const Secret<80>>;

  MessageKeyHolder() : form_(Inline{}) {}
  explicit MessageKeyHolder(Inline key) : form_(std::move(key)) {}
  explicit MessageKeyHolder(Boxed material) : form_(std::move(material)) {}
  explicit MessageKeyHolder(Shared material) : form_(std::move(material)) {}

  [[nodiscard]] const std::variant<Inline, Boxed, Shared>& form() const noexcept { return form_; }

 private:
  // Secret wipes itself in every form; the boxed one before the box is freed.
  std::variant<Inline, Boxed, Shared> form_;
};

// One chain: its key, an optional key slot and its message-key store.
struct ChainEntry {
  Secret<32> key;
  KeySlot slot;
  SharedMessageKeyStore message_keys;

  void wipe() noexcept;
};

}  // namespace zadazi::crypto
