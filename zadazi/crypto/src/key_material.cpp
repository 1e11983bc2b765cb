#include "zadazi/crypto/key_material.h"

#include <algorithm>

namespace zadazi::crypto {

void KeySlot::zero() noexcept {
  if (tag_ == kPresent) secure_wipe(key_.data(), key_.size());
  secure_wipe(&tag_, 1);
  secure_wipe(key_.data(), key_.size());
}

std::unique_ptr<MessageKeyEntry> MessageKeyQueue::take(std::uint32_t counter) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.counter == counter; });
  if (it == entries_.end()) return nullptr;
  auto out = std::make_unique<MessageKeyEntry>(std::move(*it));
  entries_.erase(it);
  return out;
}

void ChainEntry::wipe() noexcept {
  key.wipe();
  slot.zero();
  message_keys.reset();
}

}  // namespace zadazi::crypto
