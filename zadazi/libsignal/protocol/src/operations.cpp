#include "zadazi/libsignal/protocol/operations.h"

#include "zadazi/libsignal/protocol/codec.h"
#include "zadazi/libsignal/protocol/pairwise.h"

namespace zadazi::libsignal::protocol {

namespace {

using engine::PairwiseState;
using engine::SessionSelector;
using engine::TakenSession;
using E = SignalProtocolError;
constexpr std::uint32_t kSending = 0;
constexpr std::uint32_t kReceiving = 1;

Async<Result<IdentityChange>> finish_decrypt(SessionCheckout& checkout, SessionRecord record, const ProtocolAddress& a,
                                             IdentityKeyStore& ids, CommitFlags flags, std::uint32_t pre_key_id) {
  if (!record.current) co_return std::unexpected(E::no_session(a));
  const Key32 theirs = record.current->core().remote_identity;
  auto trusted = co_await check_trusted_identity(ids, a, theirs, kReceiving);
  if (!trusted) co_return std::unexpected(trusted.error());
  if (!*trusted) co_return std::unexpected(E::untrusted_identity(a));
  auto change = co_await save_identity_fast(ids, a, theirs);
  if (!change) co_return std::unexpected(change.error());
  checkout.replace_record(std::move(record));
  auto committed = co_await checkout.commit(flags, pre_key_id);
  if (!committed) co_return std::unexpected(committed.error());
  co_return *change;
}

std::expected<void, EngineError> burn_counters(SessionRecord& record, const CryptoProvider* provider) {
  return provider ? engine::burn_reserved_counters(record, *provider) : engine::burn_reserved_counters(record);
}

struct PreKeyResult {
  std::expected<std::vector<std::uint8_t>, EngineError> plaintext;
  bool new_session = false;
};

}  // namespace

Async<Result<EncryptedMessage>> message_encrypt(const ProtocolAddress& address, ByteView plaintext,
                                                SessionStore& sessions, IdentityKeyStore& identities,
                                                const CryptoProvider* provider) {
  auto acquired = co_await SessionCheckout::acquire(sessions, address);
  if (!acquired) co_return std::unexpected(acquired.error());
  if (!*acquired || !(*acquired)->record().current) co_return std::unexpected(E::no_session(address));
  SessionCheckout& checkout = **acquired;
  SessionRecord& rec = checkout.record();
  const Key32 theirs = rec.current->core().remote_identity;
  auto trusted = co_await check_trusted_identity(identities, address, theirs, kSending);
  if (!trusted) co_return std::unexpected(trusted.error());
  if (!*trusted) co_return std::unexpected(E::untrusted_identity(address));
  auto saved = co_await save_identity_fast(identities, address, theirs);
  if (!saved) co_return std::unexpected(saved.error());
  if (!rec.current->sending_chain) co_return std::unexpected(E::invalid_persisted_session("sender absent"));
  const std::uint32_t i = rec.current->sending_chain->index;

  const auto saved_ceiling = rec.reservation_ceiling;
  const auto saved_token = rec.reservation_token;
  const bool saved_confirmed = rec.reservation_confirmed, saved_exempt = rec.reservation_exempt,
             saved_extra = rec.reservation_extra, saved_mark = rec.refresh_mark;
  bool raised = false;
  if (!rec.reservation_exempt && !(rec.reservation_ceiling && *rec.reservation_ceiling > i)) {
    const std::uint32_t c = i > 0xFFFFFFFFu - engine::kReservationWindow ? 0xFFFFFFFFu : i + engine::kReservationWindow;
    if (!(rec.reservation_ceiling && *rec.reservation_ceiling >= c)) {
      rec.reservation_ceiling = c;
      rec.refresh_mark = true;
      raised = true;
    }
  }
  rec.reservation_confirmed = true;
  const bool pre_key = rec.current->pending_pre_key != nullptr;

  std::expected<std::vector<std::uint8_t>, EngineError> bytes = std::unexpected(EngineError::Code::MissingSessionOrKey);
  {
    TakenSession taken(rec);
    bytes = engine::encrypt_with_state(taken, plaintext, provider);
    taken.mark_refresh_if_rekeyed(bytes.has_value());
  }
  if (!bytes) {
    rec.reservation_ceiling = saved_ceiling;
    rec.reservation_token = saved_token;
    rec.reservation_confirmed = saved_confirmed;
    rec.reservation_exempt = saved_exempt;
    rec.reservation_extra = saved_extra;
    if (!saved_mark) rec.refresh_mark = false;
    co_return std::unexpected(E::engine(bytes.error()));
  }
  auto validated = validate_pairwise_ciphertext(std::move(*bytes), pre_key);
  if (!validated) co_return std::unexpected(validated.error());
  auto committed = co_await checkout.commit(raised ? kCommitDurableReservation : 0, 0);
  if (!committed) co_return std::unexpected(committed.error());
  if (raised) {
    // The counters under the new ceiling may be used only once the ceiling itself is durable.
    auto persisted = co_await sessions.persist_reservation(address);
    if (!persisted) co_return std::unexpected(persisted.error());
  }
  co_return EncryptedMessage{std::move(validated->bytes), validated->kind};
}

Async<std::expected<DeviceCiphertext, ContextError>> encrypt_for_device(std::string device,
                                                                        const ProtocolAddress& address,
                                                                        ByteView plaintext, SessionStore& sessions,
                                                                        IdentityKeyStore& identities,
                                                                        const CryptoProvider* provider) {
  auto r = co_await message_encrypt(address, plaintext, sessions, identities, provider);
  if (!r) co_return std::unexpected(ContextError{"failed to encrypt for " + device, r.error()});
  std::string enc = r->kind == MessageKind::PreKey ? "pkmsg" : "msg";
  co_return DeviceCiphertext{std::move(device), std::move(enc), std::move(r->bytes)};
}

Async<Result<DecryptOutcome>> message_decrypt(const CiphertextMessage& message, const ProtocolAddress& address,
                                              DecryptStores stores, RandomSource& rng, bool post_quantum,
                                              const CryptoProvider* provider) {
  if (post_quantum) co_return std::unexpected(E::invalid_argument("post-quantum ratchet unsupported"));
  if (const auto* m = std::get_if<SignalMessage>(&message.get())) {
    auto acquired = co_await SessionCheckout::acquire(stores.sessions, address);
    if (!acquired) co_return std::unexpected(acquired.error());
    if (!*acquired) co_return std::unexpected(E::no_session(address));
    SessionCheckout& checkout = **acquired;
    SessionRecord copy = checkout.record();
    if (!copy.current && copy.archived_count() == 0) co_return std::unexpected(E::no_session(address));
    std::expected<std::vector<std::uint8_t>, EngineError> r = std::unexpected(EngineError::Code::MissingSessionOrKey);
    {
      TakenSession taken(copy);
      r = engine::decrypt_with_record(taken.parts(), m->serialized(), SessionSelector{}, rng, provider);
      taken.mark_refresh_if_rekeyed(r.has_value());
    }
    if (!r) co_return std::unexpected(E::from_engine(r.error(), MessageKind::Whisper, 0, m->counter()));
    WipingBytes plain(std::move(*r));
    auto fin = co_await finish_decrypt(checkout, std::move(copy), address, stores.identities, 0, 0);
    if (!fin) co_return std::unexpected(fin.error());
    co_return DecryptOutcome{std::move(plain.bytes), IdentityChange{}};
  }
  const auto* pk = std::get_if<PreKeySignalMessage>(&message.get());
  if (pk == nullptr) co_return std::unexpected(E::invalid_argument("sender-key message requires group decrypt"));

  const auto& view = pk->view();
  const std::uint32_t v = pk->version();
  const std::uint32_t counter = view.message.counter;
  const SessionSelector selector{true, v, view.base_key};
  auto acquired = co_await SessionCheckout::acquire_or_new(stores.sessions, address);
  if (!acquired) co_return std::unexpected(acquired.error());
  SessionCheckout& checkout = *acquired;
  SessionRecord copy = checkout.record();
  auto match = copy.find_matching_state(v, view.base_key);
  if (!match) co_return std::unexpected(match.error());

  std::expected<std::vector<std::uint8_t>, EngineError> r = std::unexpected(EngineError::Code::MissingSessionOrKey);
  bool built = false;
  if (match->kind == engine::StateMatch::Kind::Current) {
    TakenSession taken(copy);
    r = engine::decrypt_with_record(taken.parts(), view.message.serialized, selector, rng, provider);
    taken.mark_refresh_if_rekeyed(r.has_value());
  } else if (match->kind == engine::StateMatch::Kind::Archived) {
    TakenSession taken(copy);
    auto inner = SignalMessage::parse_view(view.message.serialized);
    if (!inner) {
      r = std::unexpected(inner.error());
    } else {
      auto d = engine::decrypt_with_state(*match->archived, *inner, rng, provider);
      if (!d) {
        r = std::unexpected(d.error());
      } else if (auto burn = burn_counters(taken.parts(), provider); !burn) {
        secure_wipe(d->plaintext);
        r = std::unexpected(burn.error());
      } else {
        (void)engine::ArchivedStates::remove(taken.parts().archived, match->index);
        taken.parts().promote_state(std::move(*match->archived));
        r = std::move(d->plaintext);
      }
    }
    taken.mark_refresh_if_rekeyed(r.has_value());
  } else {
    built = true;
    auto identity = co_await stores.identities.get_identity_key_pair();
    if (!identity) co_return std::unexpected(identity.error());
    auto registration = co_await stores.identities.get_local_registration_id();
    if (!registration) co_return std::unexpected(registration.error());
    auto signed_pre_key = co_await stores.signed_pre_keys.load_signed_pre_key(view.signed_pre_key_id);
    if (!signed_pre_key) co_return std::unexpected(signed_pre_key.error());
    std::optional<engine::PreKeyRecord> one_time;
    if (view.pre_key_id) {
      auto loaded = co_await stores.pre_keys.load_pre_key(*view.pre_key_id);
      if (!loaded) co_return std::unexpected(loaded.error());
      one_time = std::move(*loaded);
    }
    if (copy.current && copy.current->core().remote_identity != view.identity_key) {
      auto archived = copy.archive_current_state();
      if (!archived) co_return std::unexpected(archived.error());
    }
    TakenSession taken(copy);
    auto& parts = taken.parts();
    auto again = PreKeySignalMessage::parse_view(pk->serialized());
    if (!again) {
      r = std::unexpected(again.error());
    } else if (again->identity_key != view.identity_key || again->base_key != view.base_key ||
               again->registration_id != view.registration_id) {
      r = std::unexpected(EngineError::Code::IdentityKeyChanged);
    } else {
      bool existing = false;
      auto usable = [&](const PairwiseState& s) {
        return s.core().session_version == v && s.core().base_key && *s.core().base_key == view.base_key &&
               s.core().remote_identity == view.identity_key;
      };
      std::optional<EngineError> search_error;
      if (parts.current && usable(*parts.current)) existing = true;
      for (std::size_t i = 0; !existing && !search_error && i < parts.archived_count(); ++i) {
        auto s = engine::decode_session_structure((*parts.archived)[i]);
        if (!s) {
          search_error = s.error();
        } else if (usable(*s)) {
          existing = true;
        }
      }
      if (search_error) {
        r = std::unexpected(*search_error);
      } else if (existing) {
        r = engine::decrypt_with_record(parts, view.message.serialized, selector, rng, provider);
      } else if (view.pre_key_id.has_value() != one_time.has_value()) {
        r = std::unexpected(EngineError::Code::MissingSessionOrKey);
      } else if (parts.current && parts.current->core().remote_identity != view.identity_key) {
        r = std::unexpected(EngineError::Code::IdentityKeyChanged);
      } else {
        SessionRecord work = parts;
        if (auto burn = burn_counters(work, provider); !burn) {
          r = std::unexpected(burn.error());
        } else {
          engine::ResponderParameters params;
          params.our_identity = *identity;
          params.local_registration_id = *registration;
          params.our_signed_pre_key = signed_pre_key->key_pair;
          params.their_identity = view.identity_key;
          params.their_base_key = view.base_key;
          params.remote_registration_id = view.registration_id;
          if (one_time) params.our_one_time_pre_key = one_time->key_pair.private_key.bytes();
          auto state = engine::initialize_responder_session(params);
          if (!state) {
            r = std::unexpected(state.error());
          } else {
            state->core_mut().session_version = v;
            work.promote_state(std::move(*state));
            r = engine::decrypt_with_record(work, view.message.serialized, selector, rng, provider);
            if (r) {
              parts.current = std::move(work.current);
              parts.archived = std::move(work.archived);
              parts.reservation_ceiling = work.reservation_ceiling;
              parts.reservation_token = work.reservation_token;
              parts.reservation_confirmed = work.reservation_confirmed;
            }
          }
        }
      }
    }
    taken.mark_refresh_if_rekeyed(r.has_value());
  }
  if (!r) co_return std::unexpected(E::from_engine(r.error(), MessageKind::PreKey, 0, counter));
  WipingBytes plain(std::move(*r));
  const bool consumed = built && view.pre_key_id.has_value();
  auto fin = co_await finish_decrypt(checkout, std::move(copy), address, stores.identities,
                                     consumed ? kCommitConsumedPreKey : 0, consumed ? *view.pre_key_id : 0);
  if (!fin) co_return std::unexpected(fin.error());
  co_return DecryptOutcome{std::move(plain.bytes), built ? *fin : IdentityChange{}};
}

Async<Result<IdentityChange>> process_prekey_bundle(const ProtocolAddress& address, SessionStore& sessions,
                                                    IdentityKeyStore& identities, const PreKeyBundle& bundle,
                                                    RandomSource& rng, bool post_quantum) {
  if (post_quantum) co_return std::unexpected(E::invalid_argument("post-quantum ratchet unsupported"));
  auto trusted = co_await check_trusted_identity(identities, address, bundle.identity_key, 0);
  if (!trusted) co_return std::unexpected(trusted.error());
  if (!*trusted) co_return std::unexpected(E::untrusted_identity(address));
  auto identity = co_await identities.get_identity_key_pair();
  if (!identity) co_return std::unexpected(identity.error());
  auto registration = co_await identities.get_local_registration_id();
  if (!registration) co_return std::unexpected(registration.error());
  auto base = engine::generate_key_pair(rng);
  if (!base) co_return std::unexpected(E::engine(base.error()));
  if (bundle.signed_pre_key_signature.size() != 64) co_return std::unexpected(E::invalid_signature());
  engine::InitiatorParameters params;
  params.one_time_pre_key = bundle.pre_key;
  params.our_identity = *identity;
  params.local_registration_id = *registration;
  params.their_identity = bundle.identity_key;
  params.remote_registration_id = bundle.registration_id;
  params.their_signed_pre_key = bundle.signed_pre_key;
  params.their_signed_pre_key_id = bundle.signed_pre_key_id;
  std::copy(bundle.signed_pre_key_signature.begin(), bundle.signed_pre_key_signature.end(),
            params.their_signed_pre_key_signature.begin());
  params.our_base_key = std::move(*base);
  auto state = engine::initialize_initiator_session(rng, params);
  if (!state) co_return std::unexpected(E::engine(state.error()));
  auto acquired = co_await SessionCheckout::acquire_or_new(sessions, address);
  if (!acquired) co_return std::unexpected(acquired.error());
  SessionCheckout& checkout = *acquired;
  std::expected<void, EngineError> installed;
  {
    TakenSession taken(checkout.record());
    installed = engine::burn_reserved_counters(taken.parts());
    if (installed) taken.parts().promote_state(std::move(*state));
    taken.mark_refresh_if_rekeyed(installed.has_value());
  }
  if (!installed) co_return std::unexpected(E::engine(installed.error()));
  auto change = co_await save_identity_fast(identities, address, bundle.identity_key);
  if (!change) co_return std::unexpected(change.error());
  auto committed = co_await checkout.commit(0, 0);
  if (!committed) co_return std::unexpected(committed.error());
  co_return *change;
}

Async<std::expected<bool, ContextError>> pairwise_retry_preflight(const ProtocolAddress& address,
                                                                  SessionStore& sessions) {
  auto acquired = co_await SessionCheckout::acquire(sessions, address);
  if (!acquired)
    co_return std::unexpected(ContextError{"checking out session for pairwise retry pre-flight", acquired.error()});
  if (!*acquired) co_return true;
  SessionCheckout& checkout = **acquired;
  const auto& rec = checkout.record();
  const bool pre_key = !rec.current || rec.current->pending_pre_key != nullptr;
  auto committed = co_await checkout.commit(0, 0);
  if (!committed)
    co_return std::unexpected(
        ContextError{"restoring checked-out session after pairwise retry pre-flight", committed.error()});
  co_return pre_key;
}

}  // namespace zadazi::libsignal::protocol
