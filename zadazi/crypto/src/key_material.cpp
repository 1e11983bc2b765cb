#include "zadazi/crypto/key_material.h"

#include <algorithm>

namespace zadazi::crypto {

std::unique_ptr<MessageKeyEntry> MessageKeyQueue::take(std::uint32_t counter) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.counter == counter; });
  if (it == entries_.end()) return nullptr;
  auto out = std::make_unique<MessageKeyEntry>(std::move(*it));
  entries_.erase(it);
  return out;
}

void SenderKeyState::wipe() noexcept {
  chain_key.wipe();
  signing_private.zero();
  message_keys.reset();
}

void ChainEntry::wipe() noexcept {
  key.wipe();
  slot.zero();
  message_keys.reset();
}

void remove_sender_key_states_with_id(std::vector<SenderKeyState>& states, std::uint32_t key_id) noexcept {
  auto first = std::find_if(states.begin(), states.end(), [&](const auto& s) { return s.key_id == key_id; });
  if (first == states.end()) return;
  first->wipe();
  auto out = first;
  for (auto it = std::next(first); it != states.end(); ++it) {
    if (it->key_id == key_id) {
      it->wipe();
    } else {
      *out++ = std::move(*it);
    }
  }
  // The tail holds wiped or moved-from (and so wiped) states.
  states.erase(out, states.end());
}

void drop_sender_key_states(std::span<SenderKeyState> states) noexcept {
  for (auto& s : states) s.wipe();
}

}  // namespace zadazi::crypto
