#include "zadazi/libsignal/protocol/state.h"

#include <algorithm>

#include "internal/prim.h"
#include "zadazi/base/try.h"

namespace zadazi::libsignal::engine {

namespace {
using C = EngineError::Code;

MessageKeySource copy_source(const MessageKeySource& s) { return s; }
}  // namespace

std::shared_ptr<MessageKeyStore> clone_message_key_store(const MessageKeyStore& s) {
  return std::make_shared<MessageKeyStore>(s);
}

std::expected<MessageKeyLookup, EngineError> RatchetChain::lookup_message_key(std::uint32_t counter,
                                                                              std::uint32_t max_forward_jump,
                                                                              const CryptoProvider* provider) const {
  if (closed && counter >= index) return std::unexpected(C::ReceiverChainClosed);
  if (counter < index) {
    if (message_keys) {
      for (std::size_t i = 0; i < message_keys->size(); ++i) {
        const auto& e = (*message_keys)[i];
        if (e.counter == counter) return MessageKeyLookup{MessageKeyLookup::Stored{i, copy_source(e.source), counter}};
      }
    }
    return std::unexpected(C::MessageKeyUnavailable);
  }
  if (counter - index > max_forward_jump) return std::unexpected(C::FutureGapExceeded);
  if (counter == 0xFFFFFFFFu) return std::unexpected(C::CounterExhausted);
  const prim_internal::Backend backend{provider};
  MessageKeyLookup::Derived d;
  d.skipped.reserve(counter - index);
  Secret32 work = chain_key;
  for (std::uint32_t n = index; n < counter; ++n) {
    TRY_ASSIGN(step, backend.chain_step(work));
    d.skipped.push_back(SkippedMessageKey{n, SeedKey{step.seed}});
    work = step.next;
  }
  TRY_ASSIGN(last, backend.chain_step(work));
  d.next_chain_key = last.next;
  d.next_index = counter + 1;
  d.source = SeedKey{last.seed};
  d.counter = counter;
  return MessageKeyLookup{std::move(d)};
}

MessageKeyStore& RatchetChain::keys_mut() {
  if (!message_keys) {
    auto fresh = std::make_shared<MessageKeyStore>();
    auto* p = fresh.get();
    message_keys = std::move(fresh);
    return *p;
  }
  if (message_keys.use_count() == 1) return const_cast<MessageKeyStore&>(*message_keys);
  auto copy = clone_message_key_store(*message_keys);
  auto* p = copy.get();
  message_keys = std::move(copy);
  return *p;
}

void trim_message_keys(MessageKeyStore& store, std::size_t limit) {
  if (store.size() <= limit) return;
  const std::size_t drop = store.size() - limit;
  std::vector<std::uint32_t> counters;
  counters.reserve(store.size());
  for (const auto& e : store) counters.push_back(e.counter);
  std::nth_element(counters.begin(), counters.begin() + static_cast<std::ptrdiff_t>(drop - 1), counters.end());
  const std::uint32_t cut = counters[drop - 1];
  MessageKeyStore kept;
  for (auto& e : store)
    if (e.counter > cut) kept.push_back(std::move(e));
  store = std::move(kept);  // the dropped entries wipe themselves
}

void RatchetChain::apply_lookup(MessageKeyLookup lookup) {
  if (auto* s = std::get_if<MessageKeyLookup::Stored>(&lookup.v)) {
    if (message_keys && s->position < message_keys->size()) {
      auto& store = keys_mut();
      if (s->position != store.size() - 1) std::swap(store[s->position], store.back());
      store.pop_back();
    }
    return;
  }
  auto& d = std::get<MessageKeyLookup::Derived>(lookup.v);
  index = d.next_index;
  chain_key = d.next_chain_key;
  d.next_chain_key.wipe();
  const std::size_t limit = key_limit();
  for (auto& k : d.skipped) {
    if (message_keys && message_keys->size() > limit && message_keys->size() - limit > kTrimSlack)
      trim_message_keys(keys_mut(), limit);
    keys_mut().push_back(std::move(k));
  }
}

PairwiseState PairwiseState::create(const Key32& local_identity, const Key32& remote_identity, const Secret32& root_key,
                                    std::uint32_t local_registration_id, std::uint32_t remote_registration_id) {
  PairwiseState s;
  auto& c = *s.core_;
  c.local_identity = local_identity;
  c.remote_identity = remote_identity;
  c.root_key = root_key;
  c.local_registration_id = local_registration_id;
  c.remote_registration_id = remote_registration_id;
  return s;
}

StateCore& PairwiseState::core_mut() {
  if (core_.use_count() != 1) core_ = std::make_shared<StateCore>(*core_);
  return *core_;
}

std::size_t PairwiseState::add_receiver_chain(const Key32& their_ratchet_key, const Secret32& chain_key) {
  RatchetChain c;
  c.ratchet_key = their_ratchet_key;
  c.chain_key = chain_key;
  receiver_chains.push_back(std::move(c));
  if (receiver_chains.size() > kMaxReceiverChains) receiver_chains.erase(receiver_chains.begin());
  return receiver_chains.size() - 1;
}

std::uint32_t PairwiseState::max_forward_jump() const noexcept {
  return constant_time_equal(core_->local_identity, core_->remote_identity) ? kMaxForwardJumpSelf : kMaxForwardJump;
}

RatchetChain* PairwiseState::find_receiver_chain(const Key32& ratchet_key) noexcept {
  for (auto& c : receiver_chains)
    if (c.ratchet_key == ratchet_key) return &c;
  return nullptr;
}

}  // namespace zadazi::libsignal::engine
