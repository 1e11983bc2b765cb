// The pairwise ciphers below the store layer: session set-up, encryption limits and reservation rules,
// decryption choices between current and archived states.
#include <gtest/gtest.h>

#include "engine_helpers.h"
#include "zadazi/libsignal/protocol/codec.h"

namespace zadazi::libsignal::engine {
namespace {

using C = EngineError::Code;
using test::engine_pair;
using test::inner_of;
using test::seal;
using testing::SeededRandom;

TEST(SessionInitTest, BothSidesAgree) {
  SeededRandom rng(1);
  for (bool one_time : {true, false}) {
    auto p = engine_pair(rng, one_time);
    ASSERT_EQ(p.alice.receiver_chains.size(), 1u);
    EXPECT_TRUE(p.alice.receiver_chains[0].chain_key == p.bob.sending_chain->chain_key);
    EXPECT_EQ(p.alice.receiver_chains[0].ratchet_key, p.bob_signed.public_key.bytes());
    EXPECT_NE(p.alice.sending_chain->ratchet_key, p.alice_base);
    EXPECT_TRUE(p.bob.receiver_chains.empty());
    EXPECT_EQ(p.bob.sending_chain->ratchet_key, p.bob_signed.public_key.bytes());
    for (const auto* s : {&p.alice, &p.bob}) {
      EXPECT_EQ(s->core().session_version, 3u);
      EXPECT_EQ(s->core().previous_counter, 0u);
      EXPECT_EQ(*s->core().base_key, p.alice_base);
    }
    ASSERT_NE(p.alice.pending_pre_key, nullptr);
    EXPECT_EQ(p.alice.pending_pre_key->pre_key_id.has_value(), one_time);
    EXPECT_EQ(*p.alice.pending_pre_key->signed_pre_key_id, 7u);
    EXPECT_EQ(p.bob.pending_pre_key, nullptr);
  }
}

TEST(SessionInitTest, Refusals) {
  SeededRandom rng(2);
  const auto alice = test::key_pair(rng), bob = test::key_pair(rng), spk = test::key_pair(rng),
             otk = test::key_pair(rng);
  auto p = test::initiator_params(rng, alice, bob, spk, otk);
  // A signature over the 32-byte form of the key is not accepted.
  auto raw = *prim_internal::xeddsa_sign(bob.private_key.bytes(), spk.public_key, rng);
  auto q = p;
  q.their_signed_pre_key_signature = raw;
  EXPECT_EQ(initialize_initiator_session(rng, q).error(), EngineError(C::AuthenticationFailed));
  // A small-order signed pre-key (validly signed) makes the agreement fail.
  q = p;
  q.their_signed_pre_key = Key32{};
  std::vector<std::uint8_t> zero{0x05};
  zero.resize(33, 0);
  q.their_signed_pre_key_signature = *prim_internal::xeddsa_sign(bob.private_key.bytes(), zero, rng);
  EXPECT_EQ(initialize_initiator_session(rng, q).error(), EngineError(C::CryptoFailed));
  // Three agreements on one side and four on the other give different keys.
  auto a = initialize_initiator_session(rng, p);
  ResponderParameters r;
  r.our_identity = bob;
  r.our_signed_pre_key = spk;
  r.their_identity = alice.public_key.bytes();
  r.their_base_key = p.our_base_key.public_key.bytes();
  auto b = initialize_responder_session(r);
  EXPECT_FALSE(a->receiver_chains[0].chain_key == b->sending_chain->chain_key);
}

TEST(PairwiseEncryptTest, LayoutAndLimits) {
  SeededRandom rng(3);
  auto p = engine_pair(rng, true);
  SessionRecord r;
  r.current = p.alice;
  struct Size {
    std::size_t plain, cipher;
  };
  for (auto s : {Size{0, 16}, Size{15, 16}, Size{16, 32}}) {
    auto out = seal(r, std::vector<std::uint8_t>(s.plain, 1));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ((*out)[0], 0x33);
    EXPECT_EQ((*out)[1], 0x08);  // with a one-time pre-key
    EXPECT_EQ(protocol::SignalMessage::parse_view(inner_of(*out))->ciphertext.size(), s.cipher);
  }
  auto a = protocol::SignalMessage::parse_view(inner_of(*seal(r, std::vector<std::uint8_t>(3, 1))));
  auto b = protocol::SignalMessage::parse_view(inner_of(*seal(r, std::vector<std::uint8_t>(3, 1))));
  EXPECT_EQ(a->counter + 1, b->counter);
  EXPECT_EQ(a->ratchet_key, b->ratchet_key);
  EXPECT_EQ(a->previous_counter, b->previous_counter);
  auto no_otk = engine_pair(rng, false);
  SessionRecord r2;
  r2.current = no_otk.alice;
  EXPECT_EQ((*seal(r2, std::vector<std::uint8_t>(1, 1)))[1], 0x12);
}

TEST(PairwiseEncryptTest, CoreRefusals) {
  SeededRandom rng(4);
  auto p = engine_pair(rng, true);
  struct Row {
    const char* name;
    std::function<void(SessionRecord&)> setup;
    EngineError error;
  };
  const Row rows[] = {
      {"no state", [](SessionRecord& r) { r.current.reset(); }, C::MissingSessionOrKey},
      {"version", [](SessionRecord& r) { r.current->core_mut().session_version = 5; }, C::UnsupportedVersion},
      {"no sending chain", [](SessionRecord& r) { r.current->sending_chain.reset(); }, C::MissingSessionOrKey},
      {"closed", [](SessionRecord& r) { r.current->sending_chain->closed = true; }, C::MissingSessionOrKey},
      {"exhausted", [](SessionRecord& r) { r.current->sending_chain->index = 0xFFFFFFFFu; }, C::CounterExhausted},
      {"additional ciphertext",
       [](SessionRecord& r) {
         auto pk = std::make_shared<PendingPreKey>(*r.current->pending_pre_key);
         pk->additional_ciphertext = std::vector<std::uint8_t>{1};
         r.current->pending_pre_key = pk;
       },
       C::UnsupportedVersion},
      {"no signed pre-key id",
       [](SessionRecord& r) {
         auto pk = std::make_shared<PendingPreKey>(*r.current->pending_pre_key);
         pk->signed_pre_key_id.reset();
         r.current->pending_pre_key = pk;
       },
       C::MissingSessionOrKey},
  };
  for (const auto& row : rows) {
    SessionRecord r;
    r.current = p.alice;
    row.setup(r);
    const std::uint32_t index = r.current && r.current->sending_chain ? r.current->sending_chain->index : 0;
    auto out = seal(r, std::vector<std::uint8_t>(5, 1));
    ASSERT_FALSE(out.has_value()) << row.name;
    EXPECT_EQ(out.error(), row.error) << row.name;
    if (r.current && r.current->sending_chain) {
      EXPECT_EQ(r.current->sending_chain->index, index) << row.name;
    }
  }
  // Without exemption the reservation must be confirmed and cover the index.
  SessionRecord r;
  r.current = p.alice;
  {
    TakenSession t(r);
    EXPECT_EQ(encrypt_with_state(t, std::vector<std::uint8_t>(1, 1)).error(), EngineError(C::ReservationRequired));
  }
  r.reservation_ceiling = 1;
  r.reservation_confirmed = true;
  {
    TakenSession t(r);
    EXPECT_TRUE(encrypt_with_state(t, std::vector<std::uint8_t>(1, 1)).has_value());
  }
  {
    TakenSession t(r);
    EXPECT_EQ(encrypt_with_state(t, std::vector<std::uint8_t>(1, 1)).error(), EngineError(C::ReservationRequired));
  }
}

std::vector<std::uint8_t> encode(const SessionRecord& r) {
  std::vector<std::uint8_t> out;
  encode_session_record(r, std::nullopt, out);
  return out;
}

TEST(PairwiseDecryptTest, RatchetTurnLowersTheReservation) {
  for (std::uint32_t ceiling : {500u, 10u}) {
    SeededRandom rng(5);
    auto p = engine_pair(rng, false);
    SessionRecord alice, bob;
    alice.current = p.alice;
    bob.current = p.bob;
    auto open = seal(alice, std::vector<std::uint8_t>(4, 1));
    auto in = protocol::PreKeySignalMessage::parse_view(*open);
    ASSERT_TRUE(decrypt_with_record(bob, in->message.serialized, {}, rng).has_value());
    // Bob answers on his signed pre-key chain: no turn for alice, and her opening data is cleared.
    auto reply = seal(bob, std::vector<std::uint8_t>(4, 2));
    ASSERT_TRUE(decrypt_with_record(alice, *reply, {}, rng).has_value());
    EXPECT_EQ(alice.current->pending_pre_key, nullptr);
    // Alice's next message carries a new ratchet key: Bob turns.
    bob.reservation_ceiling = ceiling;
    bob.reservation_token = ReservationToken{};
    bob.reservation_confirmed = true;
    bob.reservation_exempt = false;
    auto next = seal(alice, std::vector<std::uint8_t>(4, 3));
    const auto old_index = bob.current->sending_chain->index;
    ASSERT_TRUE(decrypt_with_record(bob, *next, {}, rng).has_value());
    EXPECT_EQ(*bob.reservation_ceiling, std::min(ceiling, 64u));
    EXPECT_FALSE(bob.reservation_token.has_value());
    EXPECT_FALSE(bob.reservation_confirmed);
    EXPECT_EQ(bob.current->sending_chain->index, 0u);
    EXPECT_EQ(bob.current->core().previous_counter, old_index - 1);
  }
}

TEST(PairwiseDecryptTest, SelectorsVersionsAndArchivedStates) {
  SeededRandom rng(6);
  std::vector<test::EnginePair> pairs;
  for (int i = 0; i < 5; ++i) pairs.push_back(engine_pair(rng, false));
  SessionRecord bob;
  for (auto& p : pairs) bob.promote_state(p.bob);
  ASSERT_EQ(bob.archived_count(), 4u);
  SessionRecord alice1;
  alice1.current = pairs[1].alice;
  auto msg = seal(alice1, std::vector<std::uint8_t>(9, 9));
  auto view = protocol::PreKeySignalMessage::parse_view(*msg);
  const std::vector<std::uint8_t> inner(view->message.serialized.begin(), view->message.serialized.end());

  // Version nibble 4 against version 3 states.
  std::vector<std::uint8_t> v4 = inner;
  v4[0] = 0x43;
  const std::vector<std::uint8_t> before = encode(bob);
  EXPECT_EQ(decrypt_with_record(bob, v4, {}, rng).error(), EngineError(C::UnsupportedVersion));
  auto st = pairs[1].bob;
  EXPECT_EQ(decrypt_with_state(st, *protocol::SignalMessage::parse_view(v4), rng).error(),
            EngineError(C::UnsupportedVersion));
  // A selector that names no state refuses even though an archived state could read the message.
  SessionSelector other{true, 3, pairs[0].alice_base};
  EXPECT_EQ(decrypt_with_record(bob, inner, other, rng).error(), EngineError(C::AuthenticationFailed));
  SessionSelector none{true, 3, Key32{}};
  EXPECT_EQ(decrypt_with_record(bob, inner, none, rng).error(), EngineError(C::MissingSessionOrKey));
  EXPECT_EQ(encode(bob), before);
  // Archived state 2 (the second session) reads it and becomes current; the list keeps its length.
  auto plain = decrypt_with_record(bob, inner, {}, rng);
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  EXPECT_EQ(*bob.current->core().base_key, pairs[1].alice_base);
  EXPECT_EQ(bob.archived_count(), 4u);
  EXPECT_EQ(*decode_session_structure((*bob.archived)[0])->core().base_key, pairs[4].alice_base);
  EXPECT_EQ(decrypt_with_record(bob, inner, {}, rng).error(), EngineError(C::MessageKeyUnavailable));
}

}  // namespace
}  // namespace zadazi::libsignal::engine
