// Sender keys: distribution to many members, the group cipher and its limits, and records through the
// store's codec.
#include "zadazi/libsignal/protocol/sender.h"

#include <gtest/gtest.h>

#include "crypto/tests/wipe_probe.h"
#include "helpers.h"
#include "internal/prim.h"
#include "memory_stores.h"

namespace zadazi::libsignal::engine {
namespace {

using testing::MemorySenderKeyStore;
using testing::run_sync;
using testing::SeededRandom;

std::vector<std::uint8_t> text(std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); }

struct Group {
  SeededRandom rng{5};
  SenderKeyRecord own;
  std::vector<SenderKeyRecord> members;
  explicit Group(std::size_t n) : members(n) {
    own.states.push_back(*generate_sender_key_state(42, rng));
    const std::vector<std::uint8_t> skdm = *own_distribution_message(own);
    for (auto& m : members) EXPECT_TRUE(m.process_distribution(skdm).has_value());
  }
  std::vector<std::uint8_t> send(std::string_view s) { return group_encrypt(own, text(s), rng)->bytes; }
};

TEST(GroupCipherTest, ManyMembersDecryptInAnyOrder) {
  Group g(12);
  std::vector<std::vector<std::uint8_t>> sent;
  for (int i = 0; i < 30; ++i) sent.push_back(g.send("msg " + std::to_string(i)));
  for (std::size_t m = 0; m < g.members.size(); ++m) {
    std::vector<std::size_t> order(sent.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::mt19937 gen(static_cast<unsigned>(m));
    std::shuffle(order.begin(), order.end(), gen);
    for (auto i : order) {
      auto p = group_decrypt(g.members[m], sent[i], "g:s");
      ASSERT_TRUE(p.has_value()) << m << "/" << i << ": " << p.error().message();
      EXPECT_EQ(std::string(p->begin(), p->end()), "msg " + std::to_string(i));
    }
    EXPECT_EQ(g.members[m].states[0].iteration, 30u);
    EXPECT_EQ(g.members[m].states[0].stored_count(), 0u);
  }
}

TEST(GroupCipherTest, DuplicatesGapsAndTampering) {
  Group g(1);
  auto& rec = g.members[0];
  const std::vector<std::uint8_t> m0 = g.send("a");
  std::vector<std::vector<std::uint8_t>> later;
  for (int i = 1; i <= 5; ++i) later.push_back(g.send("b"));
  ASSERT_TRUE(group_decrypt(rec, m0, "g:s").has_value());
  ASSERT_TRUE(group_decrypt(rec, later[4], "g:s").has_value());  // iteration 5
  ASSERT_TRUE(group_decrypt(rec, later[2], "g:s").has_value());  // iteration 3
  auto dup = group_decrypt(rec, later[2], "g:s");
  EXPECT_EQ(dup.error().message(), "duplicate message, chain 0, counter 3");

  std::vector<std::uint8_t> flipped = later[0];
  flipped[flipped.size() - 1] ^= 0x01;
  const std::vector<std::uint8_t> before = encode_sender_key_record(rec, std::nullopt);
  EXPECT_EQ(group_decrypt(rec, flipped, "g:s").error().message(), "invalid signature");
  EXPECT_EQ(encode_sender_key_record(rec, std::nullopt), before);

  SenderKeyRecord empty;
  auto missing = group_decrypt(empty, m0, "123@g.us:bob.1");
  EXPECT_EQ(missing.error().message(), "sender key state missing");
  EXPECT_EQ(missing.error().detail(), "123@g.us:bob.1");

  // 2000 iterations ahead decrypts and keeps 2000 keys; 2001 ahead is refused.
  Group far(2);
  for (int i = 0; i < 2001; ++i) (void)far.send("skip");
  const std::vector<std::uint8_t> at2001 = far.send("x");
  const std::vector<std::uint8_t> at2002 = far.send("y");
  auto jump = group_decrypt(far.members[0], at2001, "g:s");
  EXPECT_EQ(jump.error().message(), "invalid SenderKey: message counter exceeds future limit");
  EXPECT_FALSE(group_decrypt(far.members[1], at2002, "g:s").has_value());
  Group near(1);
  for (int i = 0; i < 2000; ++i) (void)near.send("skip");
  ASSERT_TRUE(group_decrypt(near.members[0], near.send("z"), "g:s").has_value());
  EXPECT_EQ(near.members[0].states[0].stored_count(), 2000u);
}

TEST(GroupCipherTest, PaddingErrorsAreReported) {
  Group g(1);
  auto& s = g.own.states[0];
  for (std::size_t len : {std::size_t{0}, std::size_t{17}}) {
    std::vector<std::uint8_t> msg = protocol::SenderKeyMessage::write_header(s.chain_id, 0, len);
    msg.insert(msg.end(), len, 0x11);
    auto sig = prim_internal::xeddsa_sign(*s.signing_private, msg, g.rng);
    msg.insert(msg.end(), sig->begin(), sig->end());
    auto copy = g.members[0];
    EXPECT_EQ(group_decrypt(copy, msg, "g:s").error().message(), "invalid SenderKey: invalid ciphertext padding")
        << len;
  }
}

TEST(SenderKeyRecordTest, DistributionRules) {
  SeededRandom rng(9);
  SenderKeyRecord r;
  std::vector<std::vector<std::uint8_t>> skdms;
  for (std::uint32_t id = 1; id <= 6; ++id) {
    SenderKeyRecord sender;
    sender.states.push_back(*generate_sender_key_state(id, rng));
    skdms.push_back(*own_distribution_message(sender));
    ASSERT_TRUE(r.process_distribution(skdms.back()).has_value());
  }
  EXPECT_EQ(r.states.size(), 5u);
  EXPECT_EQ(r.states.front().chain_id, 6u);
  EXPECT_EQ(r.states.back().chain_id, 2u);
  // A known chain id and key keeps its own position in the chain and moves to the front.
  r.states[2].iteration = 99;
  const auto id4 = r.states[2].chain_id;
  ASSERT_TRUE(r.process_distribution(skdms[id4 - 1]).has_value());
  EXPECT_EQ(r.states.front().chain_id, id4);
  EXPECT_EQ(r.states.front().iteration, 99u);
  // The same chain id with another key replaces the old chain.
  SenderKeyRecord other;
  other.states.push_back(*generate_sender_key_state(id4, rng));
  ASSERT_TRUE(r.process_distribution(*own_distribution_message(other)).has_value());
  EXPECT_EQ(std::count_if(r.states.begin(), r.states.end(), [&](auto& s) { return s.chain_id == id4; }), 1);
  EXPECT_EQ(r.states.front().iteration, 0u);
  EXPECT_EQ(r.process_distribution(test::from_hex("3308")).error().message(), "invalid encoding: truncated varint");
  // Adoption of a state from another record.
  SenderKeyRecord adopter;
  EXPECT_TRUE(adopter.adopt_state(r, r.states[1].chain_id, r.states[1].signing_public));
  EXPECT_FALSE(adopter.adopt_state(r, r.states[1].chain_id, r.states[1].signing_public));
  adopter.recovery_policy = true;
  EXPECT_FALSE(adopter.adopt_state(r, r.states[2].chain_id, r.states[2].signing_public));
}

TEST(SenderKeyRecordTest, StoredThroughTheCodecWithReservations) {
  Group g(3);
  MemorySenderKeyStore store;
  store.token.fill(7);
  const core::SenderKeyName name("123@g.us", "alice.1");
  ASSERT_TRUE(run_sync(store.store_sender_key(name, g.members[0])).has_value());
  for (int i = 0; i < 5; ++i) {
    const std::vector<std::uint8_t> m = g.send("x");
    auto rec = run_sync(store.load_sender_key(name));
    ASSERT_TRUE(rec.has_value() && rec->has_value());
    ASSERT_TRUE(group_decrypt(**rec, m, name.text()).has_value());
    ASSERT_TRUE(run_sync(store.store_sender_key(name, std::move(**rec))).has_value());
  }
  // The sender's own record: a reservation raised on first use, every 64 messages after that.
  EXPECT_EQ(*g.own.reservation_ceiling, 64u);
  const std::vector<std::uint8_t> own = encode_sender_key_record(g.own, ReservationToken{});
  ReservationToken fresh;
  fresh.fill(1);
  auto reloaded = decode_sender_key_record(own, fresh);
  EXPECT_EQ(reloaded->states[0].iteration, 64u);
  ASSERT_TRUE(reloaded->states[0].signing_private.has_value());
}

}  // namespace
}  // namespace zadazi::libsignal::engine

namespace zadazi::libsignal::engine {
namespace {

TEST(SenderKeyCacheTest, KeysAreCachedAndPruned) {
  testing::SeededRandom rng(21);
  SenderKeyRecord member;
  std::vector<SenderKeyRecord> senders(7);
  for (std::uint32_t i = 0; i < senders.size(); ++i) {
    senders[i].states.push_back(*generate_sender_key_state(i + 1, rng));
    senders[i].warm_signing_entry();
    EXPECT_EQ(senders[i].cached_key_counts().first, 1u);
    ASSERT_TRUE(member.process_distribution(*own_distribution_message(senders[i])).has_value());
    EXPECT_LE(member.cached_key_counts().second, 5u);
  }
  // Only the five newest chains remain, and the cache holds their keys and nothing else.
  EXPECT_EQ(member.states.size(), 5u);
  EXPECT_EQ(member.cached_key_counts(), (std::pair<std::size_t, std::size_t>{0, 5}));
  for (std::uint32_t i = 2; i < senders.size(); ++i) {
    auto m = group_encrypt(senders[i], std::vector<std::uint8_t>(3, 1), rng);
    ASSERT_TRUE(group_decrypt(member, m->bytes, "g:s").has_value());
  }
  EXPECT_EQ(member.cached_key_counts().second, 5u);
  // A copy shares the cache until one of them changes it.
  SenderKeyRecord copy = member;
  EXPECT_EQ(copy.cache.get(), member.cache.get());
  copy.remove_states_with_chain_id(3);
  copy.prune_cache();
  EXPECT_NE(copy.cache.get(), member.cache.get());
  EXPECT_EQ(member.cached_key_counts().second, 5u);
  EXPECT_EQ(copy.cached_key_counts().second, 4u);
  SenderKeyRecord none;
  none.cache = member.cache;
  none.prune_cache();
  EXPECT_EQ(none.cached_key_counts(), (std::pair<std::size_t, std::size_t>{0, 0}));
}

TEST(SenderKeyCacheTest, InvalidSigningKeysFailVerification) {
  testing::SeededRandom rng(22);
  SenderKeyRecord sender;
  sender.states.push_back(*generate_sender_key_state(9, rng));
  auto m = group_encrypt(sender, std::vector<std::uint8_t>(3, 1), rng);
  for (Key32 bad : {Key32{}, test::key_of(0xFF)}) {  // small order; non-canonical
    SenderKeyRecord member;
    ASSERT_TRUE(
        member
            .process_distribution(protocol::SenderKeyDistributionMessage::encode(9, 0, sender.states[0].chain_key, bad))
            .has_value());
    EXPECT_EQ(group_decrypt(member, m->bytes, "g:s").error().message(), "invalid signature");
    EXPECT_EQ(member.states[0].iteration, 0u);
  }
}

using test_wipe::contains_fragment;
using test_wipe::pattern;
using test_wipe::storage_after_destroy;

TEST(SenderKeyState, DestructorWipesChainAndSigningKeysAndReleasesStore) {
  const auto chain = pattern(6);
  const auto signing = pattern(7);
  auto store = std::make_shared<const SenderMessageKeyList>();
  std::weak_ptr<const SenderMessageKeyList> watch = store;
  const auto after = storage_after_destroy<SenderKeyState>(
      [&](std::uint8_t* at) {
        auto* s = new (at) SenderKeyState;
        s->chain_id = 1;
        s->chain_key = Secret32(chain);
        s->signing_private = Secret32(signing);
        s->message_keys = std::move(store);
        EXPECT_TRUE(contains_fragment(std::span(at, sizeof(SenderKeyState)), signing));
        return s;
      },
      chain);
  EXPECT_FALSE(contains_fragment(after, chain));
  EXPECT_FALSE(contains_fragment(after, signing));
  EXPECT_TRUE(watch.expired());
}

TEST(SenderKeyState, WipeKeepsPublicPartsAndSharedStoreOfOthers) {
  auto store = std::make_shared<const SenderMessageKeyList>();
  SenderKeyState s;
  s.chain_key = Secret32(pattern(8));
  s.signing_private = Secret32(pattern(9));
  s.signing_public = pattern(10);
  s.message_keys = store;
  s.wipe();
  EXPECT_EQ(s.chain_key, Secret32{});
  EXPECT_FALSE(s.signing_private.has_value());
  EXPECT_EQ(s.signing_public, pattern(10));
  EXPECT_EQ(s.message_keys, nullptr);
  EXPECT_EQ(store.use_count(), 1);  // the other holder keeps it
}

TEST(RemoveSenderKeyStates, PrunesByIdAndKeepsOrder) {
  struct Case {
    std::vector<std::uint32_t> ids;
    std::uint32_t remove;
    std::vector<std::uint32_t> kept_iterations;
  };
  const Case cases[] = {
      {{1, 2, 3, 4}, 9, {0, 1, 2, 3}},  // unknown id: unchanged
      {{7, 2, 7, 4}, 7, {1, 3}},        // first and third removed
      {{7, 7}, 7, {}},
      {{}, 7, {}},
      {{1, 2, 3, 5}, 5, {0, 1, 2}},
  };
  for (const auto& c : cases) {
    std::vector<SenderKeyState> states(c.ids.size());
    std::vector<std::weak_ptr<const SenderMessageKeyList>> stores;
    for (std::size_t i = 0; i < c.ids.size(); ++i) {
      states[i].chain_id = c.ids[i];
      states[i].iteration = static_cast<std::uint32_t>(i);
      states[i].chain_key = Secret32(pattern(static_cast<std::uint8_t>(i)));
      states[i].message_keys = std::make_shared<const SenderMessageKeyList>();
      stores.push_back(states[i].message_keys);
    }
    remove_sender_key_states_with_id(states, c.remove);
    std::vector<std::uint32_t> kept;
    for (const auto& s : states) {
      kept.push_back(s.iteration);
      EXPECT_NE(s.chain_id, c.remove);
      EXPECT_EQ(s.chain_key, Secret32(pattern(static_cast<std::uint8_t>(s.iteration))));
    }
    EXPECT_EQ(kept, c.kept_iterations) << "removing " << c.remove;
    for (std::size_t i = 0; i < c.ids.size(); ++i) EXPECT_EQ(stores[i].expired(), c.ids[i] == c.remove) << i;
  }
}

TEST(DropSenderKeyStates, WipesEachStateOfTheRun) {
  std::vector<SenderKeyState> states(3);
  for (auto& s : states) {
    s.chain_key = Secret32(pattern(1));
    s.signing_private = Secret32(pattern(2));
    s.message_keys = std::make_shared<const SenderMessageKeyList>();
  }
  drop_sender_key_states(std::span(states).first(2));
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(states[i].chain_key, Secret32{});
    EXPECT_FALSE(states[i].signing_private.has_value());
    EXPECT_EQ(states[i].message_keys, nullptr);
  }
  EXPECT_TRUE(states[2].signing_private.has_value());
}

// The record prunes through the two: a distribution for a known chain id drops that chain's other states,
// and a sixth state pushes the oldest out; what leaves is wiped, what stays keeps its keys.
TEST(SenderKeyRecordTest, PruningWipesWhatLeavesTheRecord) {
  SeededRandom rng(9);
  SenderKeyRecord record;
  std::vector<std::weak_ptr<const SenderMessageKeyList>> stores;
  for (std::uint32_t id = 1; id <= 5; ++id) {
    auto s = *generate_sender_key_state(id, rng);
    s.message_keys = std::make_shared<const SenderMessageKeyList>();
    stores.push_back(s.message_keys);
    record.insert_front(std::move(s));
  }
  // States are newest first: ids 5, 4, 3, 2, 1.
  const Secret32 oldest_chain = record.states.back().chain_key;
  auto sixth = *generate_sender_key_state(6, rng);
  record.insert_front(std::move(sixth));
  ASSERT_EQ(record.states.size(), 5u);
  EXPECT_EQ(record.states.back().chain_id, 2u);
  EXPECT_TRUE(stores[0].expired());  // chain 1 left and let go of its keys
  for (const auto& s : record.states) EXPECT_FALSE(s.chain_key == oldest_chain);

  const std::vector<std::uint8_t> fresh = protocol::SenderKeyDistributionMessage::encode(
      3, 100, Secret32(pattern(30)), record.states.front().signing_public);
  ASSERT_TRUE(record.process_distribution(fresh).has_value());
  std::vector<std::uint32_t> ids;
  for (const auto& s : record.states) ids.push_back(s.chain_id);
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{3, 6, 5, 4, 2}));
  EXPECT_TRUE(stores[2].expired());  // the old chain 3
  EXPECT_EQ(record.states.front().iteration, 100u);
}

}  // namespace
}  // namespace zadazi::libsignal::engine
