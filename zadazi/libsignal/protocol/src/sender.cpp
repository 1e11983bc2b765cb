#include "zadazi/libsignal/protocol/sender.h"

#include <algorithm>

#include "internal/prim.h"
#include "zadazi/base/try.h"
#include "zadazi/libsignal/protocol/messages.h"
#include "zadazi/libsignal/protocol/pairwise.h"

namespace zadazi::libsignal::engine {

namespace {
using C = EngineError::Code;
using E = SignalProtocolError;
using protocol::MessageKind;
namespace prim = prim_internal;

SenderMessageKeyList& keys_mut(SenderKeyState& s) {
  if (!s.message_keys) s.message_keys = std::make_shared<SenderMessageKeyList>();
  if (s.message_keys.use_count() != 1) s.message_keys = std::make_shared<SenderMessageKeyList>(*s.message_keys);
  return const_cast<SenderMessageKeyList&>(*s.message_keys);
}

constexpr std::size_t kCacheSlots = 5;
using prim::SigningEntry;
using prim::VerifyingEntry;
}  // namespace

struct SenderKeyCache {
  std::array<std::shared_ptr<const SigningEntry>, kCacheSlots> signing;
  std::array<std::shared_ptr<const VerifyingEntry>, kCacheSlots> verifying;
  std::uint8_t signing_cursor = 0;
  std::uint8_t verifying_cursor = 0;
};

namespace {

SenderKeyCache& cache_mut(std::shared_ptr<const SenderKeyCache>& slot) {
  if (!slot) slot = std::make_shared<SenderKeyCache>();
  if (slot.use_count() != 1) slot = std::make_shared<SenderKeyCache>(*slot);
  return const_cast<SenderKeyCache&>(*slot);
}

template <typename Entry, typename Match, typename Build>
std::shared_ptr<const Entry> get_or_build(std::shared_ptr<const SenderKeyCache>& slot,
                                          std::array<std::shared_ptr<const Entry>, kCacheSlots> SenderKeyCache::*slots,
                                          std::uint8_t SenderKeyCache::*cursor, Match match, Build build) {
  if (slot)
    for (const auto& e : (*slot).*slots)
      if (e && match(*e)) return e;
  auto& c = cache_mut(slot);
  for (const auto& e : c.*slots)
    if (e && match(*e)) return e;
  auto fresh = build();
  std::size_t at = kCacheSlots;
  for (std::size_t i = 0; i < kCacheSlots; ++i) {
    if (!(c.*slots)[i]) {
      at = i;
      break;
    }
  }
  if (at == kCacheSlots) at = c.*cursor;
  (c.*slots)[at] = fresh;
  c.*cursor = static_cast<std::uint8_t>((at + 1) % kCacheSlots);
  return fresh;
}

std::shared_ptr<const SigningEntry> signing_for(SenderKeyRecord& r, const SenderKeyState& s) {
  return get_or_build<SigningEntry>(
      r.cache, &SenderKeyCache::signing, &SenderKeyCache::signing_cursor,
      [&](const SigningEntry& e) { return prim::signing_entry_matches(e, s.signing_public, *s.signing_private); },
      [&] { return prim::make_signing_entry(*s.signing_private); });
}

std::shared_ptr<const VerifyingEntry> verifying_for(SenderKeyRecord& r, const Key32& key) {
  return get_or_build<VerifyingEntry>(
      r.cache, &SenderKeyCache::verifying, &SenderKeyCache::verifying_cursor,
      [&](const VerifyingEntry& e) { return prim::verifying_entry_matches(e, key); },
      [&] { return prim::make_verifying_entry(key); });
}

E convert(EngineError e, std::uint32_t iteration) { return E::from_engine(e, MessageKind::SenderKey, 0, iteration); }
}  // namespace

void SenderKeyRecord::prune_cache() {
  if (!cache) return;
  auto signing_used = [&](const SigningEntry& e) {
    return std::any_of(states.begin(), states.end(), [&](const auto& s) {
      return s.signing_private && prim::signing_entry_matches(e, s.signing_public, *s.signing_private);
    });
  };
  auto verifying_used = [&](const VerifyingEntry& e) {
    return std::any_of(states.begin(), states.end(),
                       [&](const auto& s) { return prim::verifying_entry_matches(e, s.signing_public); });
  };
  bool clean = true;
  for (const auto& e : cache->signing) clean = clean && (!e || signing_used(*e));
  for (const auto& e : cache->verifying) clean = clean && (!e || verifying_used(*e));
  if (clean) return;
  auto& c = cache_mut(cache);
  for (auto& e : c.signing)
    if (e && !signing_used(*e)) e.reset();
  for (auto& e : c.verifying)
    if (e && !verifying_used(*e)) e.reset();
}

void SenderKeyRecord::warm_signing_entry() {
  prune_cache();
  if (!states.empty() && states.front().signing_private) (void)signing_for(*this, states.front());
}

std::pair<std::size_t, std::size_t> SenderKeyRecord::cached_key_counts() const noexcept {
  if (!cache) return {0, 0};
  auto count = [](const auto& slots) {
    return static_cast<std::size_t>(
        std::count_if(slots.begin(), slots.end(), [](const auto& e) { return e != nullptr; }));
  };
  return {count(cache->signing), count(cache->verifying)};
}

void SenderKeyState::wipe() noexcept {
  chain_key.wipe();
  signing_private.reset();
  message_keys.reset();
}

void remove_sender_key_states_with_id(std::vector<SenderKeyState>& states, std::uint32_t chain_id) noexcept {
  auto first = std::find_if(states.begin(), states.end(), [&](const auto& s) { return s.chain_id == chain_id; });
  if (first == states.end()) return;
  first->wipe();
  auto out = first;
  for (auto it = std::next(first); it != states.end(); ++it) {
    if (it->chain_id == chain_id) {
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

bool SenderKeyRecord::has_state(std::uint32_t chain_id, const Key32& signing_key) const noexcept {
  return std::any_of(states.begin(), states.end(),
                     [&](const auto& s) { return s.chain_id == chain_id && s.signing_public == signing_key; });
}

void SenderKeyRecord::remove_states_with_chain_id(std::uint32_t chain_id) {
  remove_sender_key_states_with_id(states, chain_id);
}

void SenderKeyRecord::insert_front(SenderKeyState state) {
  states.insert(states.begin(), std::move(state));
  if (states.size() <= kMaxSenderStates) return;
  const auto excess = std::span(states).subspan(kMaxSenderStates);
  drop_sender_key_states(excess);
  states.erase(states.begin() + static_cast<std::ptrdiff_t>(kMaxSenderStates), states.end());
}

std::expected<void, SignalProtocolError> SenderKeyRecord::process_distribution(ByteView serialized) {
  TRY_ASSIGN_WITH(d, protocol::SenderKeyDistributionMessage::parse_view(serialized), E::engine);
  std::optional<SenderKeyState> kept;
  for (auto it = states.begin(); it != states.end(); ++it) {
    if (it->chain_id == d.chain_id && it->signing_public == d.signing_key) {
      kept = std::move(*it);
      states.erase(it);
      break;
    }
  }
  remove_states_with_chain_id(d.chain_id);
  if (!kept) {
    kept.emplace();
    kept->chain_key = Secret32(d.chain_key);
    kept->iteration = d.iteration;
    kept->chain_id = d.chain_id;
    kept->signing_public = d.signing_key;
  }
  insert_front(std::move(*kept));
  reservation_ceiling.reset();
  reservation_token.reset();
  reservation_confirmed = false;
  prune_cache();
  (void)verifying_for(*this, states.front().signing_public);
  return {};
}

bool SenderKeyRecord::adopt_state(const SenderKeyRecord& other, std::uint32_t chain_id, const Key32& signing_key) {
  if (recovery_policy || has_state(chain_id, signing_key)) return false;
  const auto it = std::find_if(other.states.begin(), other.states.end(), [&](const auto& s) {
    return s.chain_id == chain_id && s.signing_public == signing_key && !s.signing_private;
  });
  if (it == other.states.end()) return false;
  remove_states_with_chain_id(chain_id);
  insert_front(*it);
  return true;
}

std::expected<SenderKeyState, SignalProtocolError> generate_sender_key_state(std::uint32_t chain_id,
                                                                             RandomSource& rng) {
  SenderKeyState s;
  s.chain_id = chain_id;
  if (!rng.fill(s.chain_key.span())) return std::unexpected(E::engine(C::CryptoFailed));
  TRY_ASSIGN_WITH(kp, generate_key_pair(rng), E::engine);
  s.signing_public = kp.public_key.bytes();
  s.signing_private = kp.private_key.bytes();
  return s;
}

std::expected<std::vector<std::uint8_t>, SignalProtocolError> own_distribution_message(const SenderKeyRecord& record) {
  if (record.states.empty() || !record.states.front().signing_private)
    return std::unexpected(E::invalid_sender_key_session());
  const auto& s = record.states.front();
  return protocol::SenderKeyDistributionMessage::encode(s.chain_id, s.iteration, s.chain_key, s.signing_public);
}

std::expected<std::vector<std::uint8_t>, SignalProtocolError> group_decrypt(SenderKeyRecord& record, ByteView message,
                                                                            std::string_view name,
                                                                            const CryptoProvider* provider) {
  auto m = protocol::SenderKeyMessage::parse_view(message);
  if (!m) return std::unexpected(convert(m.error(), 0));
  auto it = std::find_if(record.states.begin(), record.states.end(),
                         [&](const auto& s) { return s.chain_id == m->chain_id; });
  if (it == record.states.end()) return std::unexpected(E::sender_key_state_missing(std::string(name)));
  record.prune_cache();
  const auto verifier = verifying_for(record, it->signing_public);
  const bool valid = prim::verifying_entry_valid(*verifier)
                         ? prim::verify_with_entry(*verifier, m->signed_part(), m->signature())
                         : prim::xeddsa_verify(it->signing_public, m->signed_part(), m->signature());
  if (!valid) return std::unexpected(E::invalid_signature());
  const prim::Backend backend{provider};
  SenderKeyState work = *it;
  const std::uint32_t n = m->iteration;
  Secret32 seed;
  if (n < work.iteration) {
    bool found = false;
    if (work.message_keys) {
      auto& keys = keys_mut(work);
      auto k = std::find_if(keys.begin(), keys.end(), [&](const auto& e) { return e.iteration == n; });
      if (k != keys.end()) {
        seed = k->seed;
        keys.erase(k);
        found = true;
      }
    }
    if (!found) return std::unexpected(convert(C::MessageKeyUnavailable, n));
  } else {
    if (n - work.iteration > kMaxSenderForwardJump) return std::unexpected(convert(C::FutureGapExceeded, n));
    while (work.iteration < n) {
      if (work.iteration == 0xFFFFFFFFu) return std::unexpected(convert(C::CounterExhausted, n));
      auto step = backend.chain_step(work.chain_key);
      if (!step) return std::unexpected(convert(step.error(), n));
      auto& keys = keys_mut(work);
      keys.push_back(SenderMessageKey{work.iteration, step->seed});
      if (keys.size() > kMaxSenderStoredKeys) keys.pop_front();
      work.chain_key = step->next;
      ++work.iteration;
    }
    if (work.iteration == 0xFFFFFFFFu) return std::unexpected(convert(C::CounterExhausted, n));
    auto step = backend.chain_step(work.chain_key);
    if (!step) return std::unexpected(convert(step.error(), n));
    seed = step->seed;
    work.chain_key = step->next;
    ++work.iteration;
  }
  auto keys = derive_sender_message_keys(seed);
  if (!keys) return std::unexpected(convert(keys.error(), n));
  if (m->ciphertext.empty() || m->ciphertext.size() % 16 != 0) return std::unexpected(convert(C::InvalidFraming, n));
  auto plain = backend.decrypt(keys->cipher_key.view(), keys->iv.view(), m->ciphertext);
  if (!plain) return std::unexpected(convert(plain.error(), n));
  *it = std::move(work);
  return std::move(*plain);
}

std::expected<GroupCiphertext, SignalProtocolError> group_encrypt(SenderKeyRecord& record, ByteView plaintext,
                                                                  RandomSource& rng) {
  if (record.states.empty() || !record.states.front().signing_private)
    return std::unexpected(E::invalid_sender_key_session());
  auto& s = record.states.front();
  if (s.iteration == 0xFFFFFFFFu) return std::unexpected(E::engine(C::CounterExhausted));
  GroupCiphertext out;
  if (!(record.reservation_ceiling && *record.reservation_ceiling > s.iteration)) {
    record.reservation_ceiling =
        s.iteration > 0xFFFFFFFFu - kReservationWindow ? 0xFFFFFFFFu : s.iteration + kReservationWindow;
    out.reservation_raised = true;
  }
  auto step = prim::chain_key_step(s.chain_key);
  TRY_ASSIGN_WITH(keys, derive_sender_message_keys(step.seed), E::engine);
  const std::size_t padded = (plaintext.size() / 16 + 1) * 16;
  std::vector<std::uint8_t> msg = protocol::SenderKeyMessage::write_header(s.chain_id, s.iteration, padded);
  if (!prim::aes256_cbc_encrypt_append(keys.cipher_key.view(), keys.iv.view(), plaintext, msg))
    return std::unexpected(E::engine(C::CryptoFailed));
  record.prune_cache();
  const auto signer = signing_for(record, s);
  auto sig = prim::sign_with_entry(*signer, *s.signing_private, msg, rng);
  if (!sig) return std::unexpected(E::engine(C::CryptoFailed));
  msg.insert(msg.end(), sig->begin(), sig->end());
  s.chain_key = step.next;
  ++s.iteration;
  out.bytes = std::move(msg);
  return out;
}

}  // namespace zadazi::libsignal::engine
