// Sessions built directly with the engine, for tests below the store layer.
#pragma once

#include <cstdlib>

#include "internal/prim.h"
#include "memory_stores.h"
#include "zadazi/libsignal/protocol/pairwise.h"

namespace zadazi::libsignal::test {

struct EnginePair {
  engine::PairwiseState alice;  // initiator
  engine::PairwiseState bob;    // responder
  KeyPair bob_signed;
  Key32 alice_base{};
};

inline KeyPair key_pair(RandomSource& rng) {
  auto kp = engine::generate_key_pair(rng);
  if (!kp) std::abort();
  return std::move(*kp);
}

inline engine::InitiatorParameters initiator_params(RandomSource& rng, const KeyPair& alice_id, const KeyPair& bob_id,
                                                    const KeyPair& bob_signed,
                                                    const std::optional<KeyPair>& bob_one_time) {
  engine::InitiatorParameters p;
  p.our_identity = alice_id;
  p.local_registration_id = 1;
  p.their_identity = bob_id.public_key.bytes();
  p.remote_registration_id = 2;
  p.their_signed_pre_key = bob_signed.public_key.bytes();
  p.their_signed_pre_key_id = 7;
  std::vector<std::uint8_t> serialized;
  protocol::put_public_key(serialized, bob_signed.public_key.bytes());
  p.their_signed_pre_key_signature = *prim_internal::xeddsa_sign(bob_id.private_key.bytes(), serialized, rng);
  if (bob_one_time) p.one_time_pre_key = std::make_pair(5u, bob_one_time->public_key.bytes());
  p.our_base_key = key_pair(rng);
  return p;
}

inline EnginePair engine_pair(RandomSource& rng, bool one_time = true) {
  const auto alice_id = key_pair(rng), bob_id = key_pair(rng), bob_signed = key_pair(rng);
  std::optional<KeyPair> otk;
  if (one_time) otk = key_pair(rng);
  auto ip = initiator_params(rng, alice_id, bob_id, bob_signed, otk);
  auto alice = engine::initialize_initiator_session(rng, ip);
  engine::ResponderParameters rp;
  rp.our_identity = bob_id;
  rp.local_registration_id = 2;
  rp.our_signed_pre_key = bob_signed;
  rp.their_identity = alice_id.public_key.bytes();
  rp.their_base_key = ip.our_base_key.public_key.bytes();
  rp.remote_registration_id = 1;
  if (otk) rp.our_one_time_pre_key = otk->private_key.bytes();
  auto bob = engine::initialize_responder_session(rp);
  if (!alice || !bob) std::abort();
  return EnginePair{std::move(*alice), std::move(*bob), bob_signed, ip.our_base_key.public_key.bytes()};
}

inline std::expected<std::vector<std::uint8_t>, engine::EngineError> seal(engine::SessionRecord& r,
                                                                          ByteView plaintext) {
  r.reservation_exempt = true;
  engine::TakenSession t(r);
  return engine::encrypt_with_state(t, plaintext);
}

// The inner SignalMessage of an encryption output.
inline ByteView inner_of(const std::vector<std::uint8_t>& out) {
  if (out[1] == 0x0A) return out;
  return protocol::PreKeySignalMessage::parse_view(out)->message.serialized;
}

}  // namespace zadazi::libsignal::test
