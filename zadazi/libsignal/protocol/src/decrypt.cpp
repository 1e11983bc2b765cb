// Decryption of pairwise and pre-key messages under one session checkout. Everything changes in a copy of
// the checked-out record; only finish_decrypt saves the identity and commits, so any earlier failure gives
// the record back as it was.
#include "internal/decrypt_steps.h"
#include "zadazi/base/try.h"
#include "zadazi/libsignal/protocol/operations.h"

namespace zadazi::libsignal::decrypt_internal {

namespace {

using engine::SessionSelector;
using engine::TakenSession;

std::expected<void, EngineError> burn_counters(SessionRecord& record, const CryptoProvider* provider) {
  return provider ? engine::burn_reserved_counters(record, *provider) : engine::burn_reserved_counters(record);
}

SessionSelector selector_of(const protocol::PreKeySignalMessage& message) {
  return SessionSelector{true, message.version(), message.view().base_key};
}

// A state of the record that can read the message: its version, base key and remote identity are the
// message's (the current state first, then the archived ones from the newest).
std::expected<bool, EngineError> has_usable_state(const SessionRecord& record,
                                                  const protocol::PreKeySignalMessage& message) {
  const auto& view = message.view();
  const std::uint32_t version = message.version();
  auto usable = [&](const engine::PairwiseState& s) {
    return s.core().session_version == version && s.core().base_key && *s.core().base_key == view.base_key &&
           s.core().remote_identity == view.identity_key;
  };
  if (record.current && usable(*record.current)) return true;
  for (std::size_t i = 0; i < record.archived_count(); ++i) {
    TRY_ASSIGN(state, engine::decode_session_structure((*record.archived)[i]));
    if (usable(state)) return true;
  }
  return false;
}

// Builds the responder's session on a copy of the taken record; the copy replaces it once it read the
// message.
OpeningRead open_new_session(SessionRecord& taken, const protocol::PreKeySignalMessage& message,
                             const OpeningKeys& keys, RandomSource& rng, const CryptoProvider* provider) {
  const auto& view = message.view();
  SessionRecord work = taken;
  if (auto burn = burn_counters(work, provider); !burn) return {std::unexpected(burn.error())};
  engine::ResponderParameters params;
  params.our_identity = keys.identity;
  params.local_registration_id = keys.registration_id;
  params.our_signed_pre_key = keys.signed_pre_key.key_pair;
  params.their_identity = view.identity_key;
  params.their_base_key = view.base_key;
  params.remote_registration_id = view.registration_id;
  if (keys.one_time) params.our_one_time_pre_key = keys.one_time->key_pair.private_key.bytes();
  auto state = engine::initialize_responder_session(params);
  if (!state) return {std::unexpected(state.error())};
  state->core_mut().session_version = message.version();
  work.promote_state(std::move(*state));
  auto plain = engine::decrypt_with_record(work, view.message.serialized, selector_of(message), rng, provider);
  if (!plain) return {std::unexpected(plain.error())};
  taken = std::move(work);
  return {std::move(plain), true};
}

OpeningRead read_taken_opening(SessionRecord& taken, const protocol::PreKeySignalMessage& message,
                               const OpeningKeys& keys, RandomSource& rng, const CryptoProvider* provider) {
  const auto& view = message.view();
  auto again = protocol::PreKeySignalMessage::parse_view(message.serialized());
  if (!again) return {std::unexpected(again.error())};
  if (again->identity_key != view.identity_key || again->base_key != view.base_key ||
      again->registration_id != view.registration_id)
    return {std::unexpected(EngineError::Code::IdentityKeyChanged)};
  auto usable = has_usable_state(taken, message);
  if (!usable) return {std::unexpected(usable.error())};
  if (*usable)
    return {engine::decrypt_with_record(taken, view.message.serialized, selector_of(message), rng, provider), false};
  if (view.pre_key_id.has_value() != keys.one_time.has_value())
    return {std::unexpected(EngineError::Code::MissingSessionOrKey)};
  if (taken.current && taken.current->core().remote_identity != view.identity_key)
    return {std::unexpected(EngineError::Code::IdentityKeyChanged)};
  return open_new_session(taken, message, keys, rng, provider);
}

// Runs `step` on the parts taken out of the record and reports its success to the taken session.
template <typename Step>
auto on_taken_parts(SessionRecord& record, Step step) {
  TakenSession taken(record);
  auto out = step(taken.parts());
  taken.mark_refresh_if_rekeyed(out.has_value());
  return out;
}

}  // namespace

Plaintext read_with_match(SessionRecord& record, const protocol::PreKeySignalMessage& message,
                          std::optional<engine::PairwiseState> archived, std::size_t archived_index, RandomSource& rng,
                          const CryptoProvider* provider) {
  const auto& inner = message.view().message.serialized;
  return on_taken_parts(record, [&](SessionRecord& taken) -> Plaintext {
    if (!archived) return engine::decrypt_with_record(taken, inner, selector_of(message), rng, provider);
    TRY_ASSIGN(view, protocol::SignalMessage::parse_view(inner));
    TRY_ASSIGN(read, engine::decrypt_with_state(*archived, view, rng, provider));
    if (auto burn = burn_counters(taken, provider); !burn) {
      secure_wipe(read.plaintext);
      return std::unexpected(burn.error());
    }
    (void)engine::ArchivedStates::remove(taken.archived, archived_index);
    taken.promote_state(std::move(*archived));
    return std::move(read.plaintext);
  });
}

OpeningRead read_opening(SessionRecord& record, const protocol::PreKeySignalMessage& message, const OpeningKeys& keys,
                         RandomSource& rng, const CryptoProvider* provider) {
  TakenSession taken(record);
  OpeningRead out = read_taken_opening(taken.parts(), message, keys, rng, provider);
  taken.mark_refresh_if_rekeyed(out.plaintext.has_value());
  return out;
}

}  // namespace zadazi::libsignal::decrypt_internal

namespace zadazi::libsignal::protocol {

namespace {

using namespace decrypt_internal;
using E = SignalProtocolError;
constexpr std::uint32_t kReceiving = 1;

// `record` (the caller's work copy) becomes the checkout's record once the identity is saved.
Async<Result<IdentityChange>> finish_decrypt(SessionCheckout& checkout, SessionRecord& record, const ProtocolAddress& a,
                                             IdentityKeyStore& ids, CommitFlags flags, std::uint32_t pre_key_id) {
  if (!record.current) co_return std::unexpected(E::no_session(a));
  const Key32 theirs = record.current->core().remote_identity;
  std::optional<Result<bool>> trust;
  auto quick = try_trust_and_save(ids, a, theirs, kReceiving, trust);
  if (!quick) quick.emplace(co_await trust_and_save_waiting(ids, a, theirs, kReceiving, std::move(trust)));
  CO_TRY_ASSIGN(change, std::move(*quick));
  checkout.replace_record(std::move(record));
  CO_TRY(co_await checkout.commit(flags, pre_key_id));
  co_return change;
}

Async<Result<DecryptOutcome>> decrypt_signal_message(const SignalMessage& message, const ProtocolAddress& address,
                                                     DecryptStores stores, RandomSource& rng,
                                                     const CryptoProvider* provider) {
  auto quick = SessionCheckout::try_acquire(stores.sessions, address);
  if (!quick) quick.emplace(co_await SessionCheckout::acquire_waiting(stores.sessions, address));
  if (!*quick) co_return std::unexpected(std::move(*quick).error());
  std::optional<SessionCheckout>& acquired = **quick;  // used in place: a checkout holds the whole record
  if (!acquired) co_return std::unexpected(E::no_session(address));
  SessionCheckout& checkout = *acquired;
  SessionRecord copy = checkout.record();
  if (!copy.current && copy.archived_count() == 0) co_return std::unexpected(E::no_session(address));
  auto read = on_taken_parts(copy, [&](SessionRecord& taken) {
    return engine::decrypt_with_record(taken, message.view(), engine::SessionSelector{}, rng, provider);
  });
  if (!read) co_return std::unexpected(E::from_engine(read.error(), MessageKind::Whisper, 0, message.counter()));
  WipingBytes plain(std::move(*read));
  CO_TRY(co_await finish_decrypt(checkout, copy, address, stores.identities, 0, 0));
  co_return DecryptOutcome{std::move(plain.bytes), IdentityChange{}};
}

// The own keys of a new session, loaded in this order; a store error is returned as it is.
Async<Result<OpeningKeys>> load_opening_keys(DecryptStores stores, const PreKeySignalMessage::View& view) {
  OpeningKeys keys;
  CO_TRY_ASSIGN(identity, co_await stores.identities.get_identity_key_pair());
  keys.identity = std::move(identity);
  CO_TRY_ASSIGN(registration, co_await stores.identities.get_local_registration_id());
  keys.registration_id = registration;
  CO_TRY_ASSIGN(signed_pre_key, co_await stores.signed_pre_keys.load_signed_pre_key(view.signed_pre_key_id));
  keys.signed_pre_key = std::move(signed_pre_key);
  if (view.pre_key_id) {
    CO_TRY_ASSIGN(one_time, co_await stores.pre_keys.load_pre_key(*view.pre_key_id));
    keys.one_time = std::move(one_time);
  }
  co_return keys;
}

Async<Result<DecryptOutcome>> decrypt_pre_key_message(const PreKeySignalMessage& message,
                                                      const ProtocolAddress& address, DecryptStores stores,
                                                      RandomSource& rng, const CryptoProvider* provider) {
  const auto& view = message.view();
  auto quick = SessionCheckout::try_acquire_or_new(stores.sessions, address);
  if (!quick) quick.emplace(co_await SessionCheckout::acquire_or_new_waiting(stores.sessions, address));
  if (!*quick) co_return std::unexpected(std::move(*quick).error());
  SessionCheckout& checkout = **quick;
  SessionRecord copy = checkout.record();
  CO_TRY_ASSIGN(match, copy.find_matching_state(message.version(), view.base_key));
  OpeningRead read;
  if (match.kind != engine::StateMatch::Kind::None) {
    read.plaintext = read_with_match(copy, message, std::move(match.archived), match.index, rng, provider);
  } else {
    CO_TRY_ASSIGN(keys, co_await load_opening_keys(stores, view));
    if (copy.current && copy.current->core().remote_identity != view.identity_key) CO_TRY(copy.archive_current_state());
    read = read_opening(copy, message, keys, rng, provider);
  }
  if (!read.plaintext)
    co_return std::unexpected(E::from_engine(read.plaintext.error(), MessageKind::PreKey, 0, view.message.counter));
  WipingBytes plain(std::move(*read.plaintext));
  // Only a session built from the message used the one-time pre-key it names.
  const bool consumed = read.new_session && view.pre_key_id.has_value();
  CO_TRY_ASSIGN(change, co_await finish_decrypt(checkout, copy, address, stores.identities,
                                                consumed ? kCommitConsumedPreKey : 0, consumed ? *view.pre_key_id : 0));
  co_return DecryptOutcome{std::move(plain.bytes), read.new_session ? change : IdentityChange{}};
}

}  // namespace

Async<Result<DecryptOutcome>> message_decrypt(const CiphertextMessage& message, const ProtocolAddress& address,
                                              DecryptStores stores, RandomSource& rng, bool post_quantum,
                                              const CryptoProvider* provider) {
  if (post_quantum) co_return std::unexpected(E::invalid_argument("post-quantum ratchet unsupported"));
  if (const auto* m = std::get_if<SignalMessage>(&message.get()))
    co_return co_await decrypt_signal_message(*m, address, stores, rng, provider);
  if (const auto* m = std::get_if<PreKeySignalMessage>(&message.get()))
    co_return co_await decrypt_pre_key_message(*m, address, stores, rng, provider);
  co_return std::unexpected(E::invalid_argument("sender-key message requires group decrypt"));
}

}  // namespace zadazi::libsignal::protocol
