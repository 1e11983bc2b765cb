#include "zadazi/libsignal/protocol/operations.h"

#include "zadazi/base/try.h"
#include "zadazi/libsignal/protocol/codec.h"
#include "zadazi/libsignal/protocol/pairwise.h"

namespace zadazi::libsignal::protocol {

namespace {

using engine::TakenSession;
using E = SignalProtocolError;
constexpr std::uint32_t kSending = 0;

}  // namespace

Async<Result<EncryptedMessage>> message_encrypt(const ProtocolAddress& address, ByteView plaintext,
                                                SessionStore& sessions, IdentityKeyStore& identities,
                                                const CryptoProvider* provider) {
  auto quick = SessionCheckout::try_acquire(sessions, address);
  if (!quick) quick.emplace(co_await SessionCheckout::acquire_waiting(sessions, address));
  if (!*quick) co_return std::unexpected(std::move(*quick).error());
  std::optional<SessionCheckout>& acquired = **quick;  // used in place: a checkout holds the whole record
  if (!acquired || !acquired->record().current) co_return std::unexpected(E::no_session(address));
  SessionCheckout& checkout = *acquired;
  SessionRecord& rec = checkout.record();
  const Key32 theirs = rec.current->core().remote_identity;
  std::optional<Result<bool>> trust;
  auto saved_identity = try_trust_and_save(identities, address, theirs, kSending, trust);
  if (!saved_identity)
    saved_identity.emplace(co_await trust_and_save_waiting(identities, address, theirs, kSending, std::move(trust)));
  CO_TRY(std::move(*saved_identity));
  if (!rec.current->sending_chain) co_return std::unexpected(E::invalid_persisted_session("sender absent"));
  const std::uint32_t i = rec.current->sending_chain->index;

  // What a failed encryption puts back.
  const auto saved = engine::ReservationSnapshot::of(rec);
  const bool saved_mark = rec.refresh_mark;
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
    saved.restore(rec);
    rec.refresh_mark = saved_mark;
    co_return std::unexpected(E::engine(bytes.error()));
  }
  CO_TRY_ASSIGN(validated, validate_pairwise_ciphertext(std::move(*bytes), pre_key));
  CO_TRY(co_await checkout.commit(raised ? kCommitDurableReservation : 0, 0));
  if (raised) {
    // The counters under the new ceiling may be used only once the ceiling itself is durable.
    CO_TRY(co_await sessions.persist_reservation(address));
  }
  co_return EncryptedMessage{std::move(validated.bytes), validated.kind};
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

Async<Result<IdentityChange>> process_prekey_bundle(const ProtocolAddress& address, SessionStore& sessions,
                                                    IdentityKeyStore& identities, const PreKeyBundle& bundle,
                                                    RandomSource& rng, bool post_quantum) {
  if (post_quantum) co_return std::unexpected(E::invalid_argument("post-quantum ratchet unsupported"));
  CO_TRY_ASSIGN(trusted, co_await check_trusted_identity(identities, address, bundle.identity_key, 0));
  if (!trusted) co_return std::unexpected(E::untrusted_identity(address));
  CO_TRY_ASSIGN(identity, co_await identities.get_identity_key_pair());
  CO_TRY_ASSIGN(registration, co_await identities.get_local_registration_id());
  CO_TRY_ASSIGN_WITH(base, engine::generate_key_pair(rng), E::engine);
  if (bundle.signed_pre_key_signature.size() != 64) co_return std::unexpected(E::invalid_signature());
  engine::InitiatorParameters params;
  params.one_time_pre_key = bundle.pre_key;
  params.our_identity = identity;
  params.local_registration_id = registration;
  params.their_identity = bundle.identity_key;
  params.remote_registration_id = bundle.registration_id;
  params.their_signed_pre_key = bundle.signed_pre_key;
  params.their_signed_pre_key_id = bundle.signed_pre_key_id;
  std::copy(bundle.signed_pre_key_signature.begin(), bundle.signed_pre_key_signature.end(),
            params.their_signed_pre_key_signature.begin());
  params.our_base_key = std::move(base);
  CO_TRY_ASSIGN_WITH(state, engine::initialize_initiator_session(rng, params), E::engine);
  CO_TRY_ASSIGN(acquired, co_await SessionCheckout::acquire_or_new(sessions, address));
  SessionCheckout& checkout = acquired;
  std::expected<void, EngineError> installed;
  {
    TakenSession taken(checkout.record());
    installed = engine::burn_reserved_counters(taken.parts());
    if (installed) taken.parts().promote_state(std::move(state));
    taken.mark_refresh_if_rekeyed(installed.has_value());
  }
  if (!installed) co_return std::unexpected(E::engine(installed.error()));
  CO_TRY_ASSIGN(change, co_await save_identity_fast(identities, address, bundle.identity_key));
  CO_TRY(co_await checkout.commit(0, 0));
  co_return change;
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
