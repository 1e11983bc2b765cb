#include "zadazi/libsignal/protocol/pairwise.h"

#include "internal/prim.h"
#include "zadazi/base/try.h"
#include "zadazi/libsignal/protocol/codec.h"

namespace zadazi::libsignal::engine {

namespace {
using C = EngineError::Code;
namespace prim = prim_internal;
using protocol::SignalMessage;

std::vector<std::uint8_t> serialized_key(const Key32& k) {
  std::vector<std::uint8_t> b;
  b.reserve(33);
  protocol::put_public_key(b, k);
  return b;
}

std::array<std::uint8_t, 33> typed(const Key32& k) {
  std::array<std::uint8_t, 33> b{};
  b[0] = 0x05;
  std::copy(k.begin(), k.end(), b.begin() + 1);
  return b;
}

bool matches(const PairwiseState& s, const SessionSelector& sel) {
  return s.core().session_version == sel.version && s.core().base_key && *s.core().base_key == sel.base_key;
}
}  // namespace

std::expected<KeyPair, EngineError> generate_key_pair(RandomSource& rng) {
  Secret32 scalar;
  if (!prim::generate_private(rng, scalar)) return std::unexpected(C::CryptoFailed);
  return KeyPair::from_private(curve::PrivateKey(scalar.span()));
}

std::expected<StateDecryption, EngineError> decrypt_with_state(PairwiseState& state, const SignalMessage::View& msg,
                                                               RandomSource& rng, const CryptoProvider* provider) {
  const prim::Backend backend{provider};
  const auto version = state.core().session_version;
  if ((version != 3 && version != 4) || version != msg.version()) return std::unexpected(C::UnsupportedVersion);
  StateDecryption out;
  std::optional<Secret32> root1;
  std::size_t chain_pos = 0;
  bool found = false;
  for (std::size_t i = 0; i < state.receiver_chains.size(); ++i) {
    if (state.receiver_chains[i].ratchet_key == msg.ratchet_key) {
      chain_pos = i;
      found = true;
      break;
    }
  }
  if (!found) {
    if (!state.sending_chain || !state.sending_chain->private_key) return std::unexpected(C::MissingSessionOrKey);
    TRY_ASSIGN(rc, ratchet_root_key(state.core().root_key, *state.sending_chain->private_key, msg.ratchet_key));
    root1 = rc.root_key;
    chain_pos = state.add_receiver_chain(msg.ratchet_key, rc.chain_key);
    out.ratchet_turned = true;
  }
  TRY_ASSIGN(lookup,
             state.receiver_chains[chain_pos].lookup_message_key(msg.counter, state.max_forward_jump(), provider));
  TRY_ASSIGN(keys, derive_message_keys(lookup.source()));
  const auto remote = typed(state.core().remote_identity);
  const auto local = typed(state.core().local_identity);
  TRY_ASSIGN(mac, backend.hmac(keys.mac_key.view(), {remote, local, msg.authenticated()}));
  TRY(check_mac(mac.view().first(8), msg.mac()));
  if (out.ratchet_turned) {
    TRY_ASSIGN(fresh, generate_key_pair(rng));
    TRY_ASSIGN(rc2, ratchet_root_key(*root1, fresh.private_key.bytes(), msg.ratchet_key));
    const std::uint32_t old_index = state.sending_chain->index;
    auto& core = state.core_mut();
    core.previous_counter = old_index == 0 ? 0 : old_index - 1;
    core.root_key = rc2.root_key;
    RatchetChain sending;
    sending.ratchet_key = fresh.public_key.bytes();
    sending.chain_key = rc2.chain_key;
    sending.private_key = fresh.private_key.bytes();
    state.sending_chain = std::move(sending);
  }
  TRY_ASSIGN(body, backend.decrypt(keys.cipher_key.view(), keys.iv.view(), msg.ciphertext));
  state.receiver_chains[chain_pos].apply_lookup(std::move(lookup));
  state.pending_pre_key.reset();
  out.plaintext = std::move(body);
  return out;
}

std::expected<std::vector<std::uint8_t>, EngineError> decrypt_with_record(SessionRecord& record, ByteView message,
                                                                          const SessionSelector& selector,
                                                                          RandomSource& rng,
                                                                          const CryptoProvider* provider) {
  TRY_ASSIGN(msg, SignalMessage::parse_view(message));
  return decrypt_with_record(record, msg, selector, rng, provider);
}

std::expected<std::vector<std::uint8_t>, EngineError> decrypt_with_record(SessionRecord& record,
                                                                          const SignalMessage::View& msg,
                                                                          const SessionSelector& selector,
                                                                          RandomSource& rng,
                                                                          const CryptoProvider* provider) {
  EngineError e = C::MissingSessionOrKey;
  if (record.current && (!selector.must_match || matches(*record.current, selector))) {
    if (record.current->find_receiver_chain(msg.ratchet_key) != nullptr) {
      // No ratchet turn can happen here, and the state changes only once the body has decrypted.
      auto r = decrypt_with_state(*record.current, msg, rng, provider);
      if (r) return std::move(r->plaintext);
      e = r.error();
    } else {
      PairwiseState trial = record.current->clone();
      auto r = decrypt_with_state(trial, msg, rng, provider);
      if (r) {
        record.current = std::move(trial);
        if (r->ratchet_turned) {
          if (record.reservation_ceiling && *record.reservation_ceiling > kReservationWindow)
            record.reservation_ceiling = kReservationWindow;
          record.reservation_token.reset();
          record.reservation_confirmed = false;
        }
        return std::move(r->plaintext);
      }
      e = r.error();
    }
    if (selector.must_match) return std::unexpected(e);
  }
  for (std::size_t i = 0; i < record.archived_count(); ++i) {
    TRY_ASSIGN(state, decode_session_structure((*record.archived)[i]));
    if (selector.must_match && !matches(state, selector)) continue;
    auto r = decrypt_with_state(state, msg, rng, provider);
    if (r) {
      auto b = provider ? burn_reserved_counters(record, *provider) : burn_reserved_counters(record);
      if (!b) {
        secure_wipe(r->plaintext);
        return std::unexpected(b.error());
      }
      (void)ArchivedStates::remove(record.archived, i);
      record.promote_state(std::move(state));
      return std::move(r->plaintext);
    }
    if (selector.must_match) return std::unexpected(r.error());
    if (r.error().code() == C::MessageKeyUnavailable || e.code() == C::MissingSessionOrKey) e = r.error();
  }
  return std::unexpected(e);
}

std::expected<std::vector<std::uint8_t>, EngineError> encrypt_with_state(TakenSession& taken, ByteView plaintext,
                                                                         const CryptoProvider* provider) {
  const prim::Backend backend{provider};
  auto& rec = taken.parts();
  if (!rec.current) return std::unexpected(C::MissingSessionOrKey);
  auto& state = *rec.current;
  const auto version = state.core().session_version;
  if (version != 3 && version != 4) return std::unexpected(C::UnsupportedVersion);
  if (!state.sending_chain) return std::unexpected(C::MissingSessionOrKey);
  auto& chain = *state.sending_chain;
  const std::uint32_t i = chain.index;
  const bool reserved =
      rec.reservation_exempt || (rec.reservation_confirmed && rec.reservation_ceiling && *rec.reservation_ceiling > i);
  if (!reserved) return std::unexpected(C::ReservationRequired);
  if (chain.closed) return std::unexpected(C::MissingSessionOrKey);
  if (i == 0xFFFFFFFFu) return std::unexpected(C::CounterExhausted);
  TRY_ASSIGN(step, backend.chain_step(chain.chain_key));
  TRY_ASSIGN(keys, derive_message_keys(SeedKey{step.seed}));
  const std::size_t n = plaintext.size();
  const std::size_t padded = (n & ~static_cast<std::size_t>(0xF)) + 16;
  if (padded < n) return std::unexpected(EngineError::encoding("ciphertext length overflow"));
  const auto& core = state.core();
  const std::size_t inner_len = SignalMessage::encoded_len(i, core.previous_counter, padded);
  const auto& pending = state.pending_pre_key;
  std::vector<std::uint8_t> out;
  if (pending) {
    protocol::PreKeyHeaderFields f;
    f.pre_key_id = pending->pre_key_id;
    f.base_key = pending->base_key;
    f.identity_key = core.local_identity;
    f.registration_id = core.local_registration_id;
    f.signed_pre_key_id = pending->signed_pre_key_id.value_or(0);
    out = protocol::PreKeySignalMessage::write_header(f, version, inner_len);
  } else {
    out.reserve(inner_len);
  }
  const std::size_t inner_start = out.size();
  SignalMessage::write_header(out, version, chain.ratchet_key, i, core.previous_counter, padded);
  if (auto body = backend.encrypt_append(keys.cipher_key.view(), keys.iv.view(), plaintext, out, padded); !body) {
    secure_wipe(out);
    return std::unexpected(body.error());
  }
  const auto local = typed(core.local_identity);
  const auto remote = typed(core.remote_identity);
  const auto mac = backend.hmac(keys.mac_key.view(), {local, remote, ByteView(out).subspan(inner_start)});
  if (!mac) {
    secure_wipe(out);
    return std::unexpected(mac.error());
  }
  out.insert(out.end(), mac->data(), mac->data() + 8);
  const std::size_t inner = out.size() - inner_start;
  if (inner < 9 || inner > protocol::kMaxBody + 9) {
    secure_wipe(out);
    return std::unexpected(EngineError::encoding("protobuf size limit"));
  }
  if (pending) {
    if (pending->additional_ciphertext || pending->additional_pre_key_id) {
      secure_wipe(out);
      return std::unexpected(C::UnsupportedVersion);
    }
    if (!pending->signed_pre_key_id) {
      secure_wipe(out);
      return std::unexpected(C::MissingSessionOrKey);
    }
    protocol::PreKeySignalMessage::write_trailer(out, core.local_registration_id, *pending->signed_pre_key_id);
    if (out.empty() || out.size() > protocol::kMaxBody + 1) {
      secure_wipe(out);
      return std::unexpected(EngineError::encoding("protobuf size limit"));
    }
  }
  chain.chain_key = step.next;
  chain.index = i + 1;
  return out;
}

std::expected<PairwiseState, EngineError> initialize_initiator_session(RandomSource& rng,
                                                                       const InitiatorParameters& p) {
  const std::vector<std::uint8_t> spk = serialized_key(p.their_signed_pre_key);
  if (!prim::xeddsa_verify(p.their_identity, spk, p.their_signed_pre_key_signature))
    return std::unexpected(C::AuthenticationFailed);
  std::vector<Agreement> list = {{&p.our_identity.private_key.bytes(), &p.their_signed_pre_key},
                                 {&p.our_base_key.private_key.bytes(), &p.their_identity},
                                 {&p.our_base_key.private_key.bytes(), &p.their_signed_pre_key}};
  if (p.one_time_pre_key) list.push_back({&p.our_base_key.private_key.bytes(), &p.one_time_pre_key->second});
  TRY_ASSIGN(initial, derive_initial_keys(list));
  TRY_ASSIGN(sending, generate_key_pair(rng));
  TRY_ASSIGN(rc, ratchet_root_key(initial.root_key, sending.private_key.bytes(), p.their_signed_pre_key));
  auto state = PairwiseState::create(p.our_identity.public_key.bytes(), p.their_identity, rc.root_key,
                                     p.local_registration_id, p.remote_registration_id);
  state.add_receiver_chain(p.their_signed_pre_key, initial.chain_key);
  RatchetChain chain;
  chain.ratchet_key = sending.public_key.bytes();
  chain.chain_key = rc.chain_key;
  chain.private_key = sending.private_key.bytes();
  state.sending_chain = std::move(chain);
  state.core_mut().base_key = p.our_base_key.public_key.bytes();
  auto pending = std::make_shared<PendingPreKey>();
  if (p.one_time_pre_key) pending->pre_key_id = p.one_time_pre_key->first;
  pending->signed_pre_key_id = p.their_signed_pre_key_id;
  pending->base_key = p.our_base_key.public_key.bytes();
  state.pending_pre_key = std::move(pending);
  return state;
}

std::expected<PairwiseState, EngineError> initialize_responder_session(const ResponderParameters& p) {
  std::vector<Agreement> list = {{&p.our_signed_pre_key.private_key.bytes(), &p.their_identity},
                                 {&p.our_identity.private_key.bytes(), &p.their_base_key},
                                 {&p.our_signed_pre_key.private_key.bytes(), &p.their_base_key}};
  if (p.our_one_time_pre_key) list.push_back({&*p.our_one_time_pre_key, &p.their_base_key});
  TRY_ASSIGN(initial, derive_initial_keys(list));
  auto state = PairwiseState::create(p.our_identity.public_key.bytes(), p.their_identity, initial.root_key,
                                     p.local_registration_id, p.remote_registration_id);
  RatchetChain chain;
  chain.ratchet_key = p.our_signed_pre_key.public_key.bytes();
  chain.chain_key = initial.chain_key;
  chain.private_key = p.our_signed_pre_key.private_key.bytes();
  state.sending_chain = std::move(chain);
  state.core_mut().base_key = p.their_base_key;
  return state;
}

}  // namespace zadazi::libsignal::engine
