#include "zadazi/libsignal/protocol/state.h"

#include <gtest/gtest.h>

#include "helpers.h"
#include "internal/prim.h"

namespace zadazi::libsignal::engine {
namespace {

using C = EngineError::Code;
using test::key_of;

RatchetChain chain_at(std::uint32_t index) {
  RatchetChain c;
  c.ratchet_key = key_of(9);
  c.chain_key = Secret32(key_of(0x31));
  c.index = index;
  return c;
}

TEST(RatchetChainTest, LookupChecksInOrder) {
  struct Row {
    std::uint32_t index;
    std::uint32_t counter;
    std::uint32_t jump;
    bool closed;
    std::optional<EngineError> error;
  };
  const Row rows[] = {
      {0, 0, 2000, false, std::nullopt},
      {0, 2000, 2000, false, std::nullopt},
      {0, 2001, 2000, false, C::FutureGapExceeded},
      {0, 25000, 25000, false, std::nullopt},
      {0xFFFFFFFFu, 0xFFFFFFFFu, 2000, false, C::CounterExhausted},
      {5, 0xFFFFFFFFu, 2000, false, C::FutureGapExceeded},
      {5, 5, 2000, true, C::ReceiverChainClosed},
      {5, 2, 2000, true, C::MessageKeyUnavailable},
      {5, 2, 2000, false, C::MessageKeyUnavailable},
  };
  for (const auto& r : rows) {
    auto c = chain_at(r.index);
    c.closed = r.closed;
    auto l = c.lookup_message_key(r.counter, r.jump);
    if (r.error) {
      ASSERT_FALSE(l.has_value()) << r.index << "/" << r.counter;
      EXPECT_EQ(l.error(), *r.error) << r.index << "/" << r.counter;
    } else {
      ASSERT_TRUE(l.has_value()) << r.index << "/" << r.counter;
      EXPECT_EQ(std::get<MessageKeyLookup::Derived>(l->v).skipped.size(), r.counter - r.index);
    }
  }
}

TEST(RatchetChainTest, DerivationMatchesChainSteps) {
  auto c = chain_at(0);
  auto l = c.lookup_message_key(2, 2000);
  ASSERT_TRUE(l.has_value());
  auto& d = std::get<MessageKeyLookup::Derived>(l->v);
  Secret32 ck = c.chain_key;
  for (std::uint32_t n = 0; n < 2; ++n) {
    auto s = prim_internal::chain_key_step(ck);
    EXPECT_EQ(d.skipped[n].counter, n);
    EXPECT_TRUE(std::get<SeedKey>(d.skipped[n].source).seed == s.seed);
    ck = s.next;
  }
  auto last = prim_internal::chain_key_step(ck);
  EXPECT_TRUE(std::get<SeedKey>(d.source).seed == last.seed);
  EXPECT_TRUE(d.next_chain_key == last.next);
  EXPECT_EQ(d.next_index, 3u);
  // A dropped lookup changes nothing.
  EXPECT_EQ(c.index, 0u);
  EXPECT_EQ(c.message_keys, nullptr);
}

TEST(RatchetChainTest, OutOfOrderConsumption) {
  auto c = chain_at(0);
  c.apply_lookup(*c.lookup_message_key(5, 2000));
  EXPECT_EQ(c.index, 6u);
  EXPECT_EQ(c.stored_count(), 5u);
  auto two = c.lookup_message_key(2, 2000);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(std::get<MessageKeyLookup::Stored>(two->v).position, 2u);
  c.apply_lookup(std::move(*two));
  // The last entry took the freed place.
  EXPECT_EQ((*c.message_keys)[2].counter, 4u);
  EXPECT_EQ(c.stored_count(), 4u);
  EXPECT_EQ(c.lookup_message_key(2, 2000).error(), EngineError(C::MessageKeyUnavailable));
  // Counter equal to the index: nothing stored.
  c.apply_lookup(*c.lookup_message_key(6, 2000));
  EXPECT_EQ(c.index, 7u);
  EXPECT_EQ(c.stored_count(), 4u);
}

TEST(RatchetChainTest, CopiesDoNotSeeEachOthersStores) {
  auto c = chain_at(0);
  c.apply_lookup(*c.lookup_message_key(3, 2000));
  RatchetChain copy = c;
  EXPECT_EQ(copy.message_keys.get(), c.message_keys.get());
  copy.apply_lookup(*copy.lookup_message_key(1, 2000));
  EXPECT_EQ(copy.stored_count(), 2u);
  EXPECT_EQ(c.stored_count(), 3u);
}

TEST(RatchetChainTest, StoreTrimming) {
  struct Row {
    std::optional<std::uint32_t> limit;
    std::uint32_t effective;
  };
  for (const Row r : {Row{std::nullopt, 2000}, Row{1500, 2000}, Row{5000, 5000}}) {
    auto c = chain_at(0);
    c.stored_key_limit = r.limit;
    auto& s = c.keys_mut();
    for (std::uint32_t i = 0; i < r.effective + 50; ++i) s.push_back({i, SeedKey{}});
    c.index = r.effective + 50;
    // At limit + 50 one more is taken without trimming.
    c.apply_lookup(*c.lookup_message_key(c.index + 1, 2000));
    EXPECT_EQ(c.stored_count(), r.effective + 51);
    // The next insertion cuts to the limit first, keeping the highest counters.
    c.apply_lookup(*c.lookup_message_key(c.index + 1, 2000));
    EXPECT_EQ(c.stored_count(), r.effective + 1);
    std::uint32_t lowest = 0xFFFFFFFF;
    for (const auto& e : *c.message_keys) lowest = std::min(lowest, e.counter);
    EXPECT_EQ(lowest, 51u);
  }
}

TEST(PairwiseStateTest, ReceiverChainEvictionAndJump) {
  auto s = PairwiseState::create(key_of(1), key_of(2), Secret32(key_of(3)), 1, 2);
  for (std::uint8_t k = 10; k < 16; ++k)
    EXPECT_EQ(s.add_receiver_chain(key_of(k), Secret32(key_of(k))), std::min<std::size_t>(k - 10, 4));
  EXPECT_EQ(s.receiver_chains.size(), 5u);
  EXPECT_EQ(s.receiver_chains.front().ratchet_key, key_of(11));
  EXPECT_EQ(s.max_forward_jump(), 2000u);
  auto self = PairwiseState::create(key_of(1), key_of(1), Secret32(key_of(3)), 1, 2);
  EXPECT_EQ(self.max_forward_jump(), 25000u);
  // A decoded state with eight chains loses one per added chain.
  for (std::uint8_t k = 20; k < 23; ++k) {
    RatchetChain c;
    c.ratchet_key = key_of(k);
    s.receiver_chains.push_back(c);
  }
  s.add_receiver_chain(key_of(30), Secret32());
  EXPECT_EQ(s.receiver_chains.size(), 8u);
  // Clones share the core until one writes.
  auto clone = s.clone();
  EXPECT_EQ(clone.core_ptr().get(), s.core_ptr().get());
  clone.core_mut().previous_counter = 9;
  EXPECT_NE(clone.core_ptr().get(), s.core_ptr().get());
  EXPECT_EQ(s.core().previous_counter, 0u);
}

TEST(KeyScheduleTest, ChecksAndLayouts) {
  const std::vector<std::uint8_t> seven(7, 1), eight(8, 1);
  std::vector<std::uint8_t> eight_b = eight;
  eight_b[7] ^= 1;
  EXPECT_FALSE(check_mac(seven, eight).has_value());
  EXPECT_TRUE(check_mac(eight, eight).has_value());
  EXPECT_EQ(check_mac(eight, eight_b).error(), EngineError(C::AuthenticationFailed));
  EXPECT_EQ(check_not_all_zero(Key32{}).error(), EngineError(C::CryptoFailed));
  EXPECT_TRUE(check_not_all_zero(key_of(1)).has_value());

  const Secret32 seed(key_of(0x5A));
  auto from_seed = derive_message_keys(SeedKey{seed});
  ASSERT_TRUE(from_seed.has_value());
  Secret<80> raw;
  const std::string_view info = "WhisperMessageKeys";
  ASSERT_TRUE(prim_internal::hkdf_sha256(
      {}, seed.view(), ByteView(reinterpret_cast<const std::uint8_t*>(info.data()), info.size()), raw.span()));
  EXPECT_TRUE(constant_time_equal(from_seed->cipher_key.view(), raw.view().first(32)));
  EXPECT_TRUE(constant_time_equal(from_seed->mac_key.view(), raw.view().subspan(32, 32)));
  EXPECT_TRUE(constant_time_equal(from_seed->iv.view(), raw.view().subspan(64)));
  auto shared = std::make_shared<const SharedMaterial>(SharedMaterial{seed, *from_seed});
  auto from_shared = derive_message_keys(shared);
  EXPECT_TRUE(from_shared->cipher_key == from_seed->cipher_key);

  auto group = derive_sender_message_keys(seed);
  Secret<48> g;
  const std::string_view ginfo = "WhisperGroup";
  ASSERT_TRUE(prim_internal::hkdf_sha256(
      {}, seed.view(), ByteView(reinterpret_cast<const std::uint8_t*>(ginfo.data()), ginfo.size()), g.span()));
  EXPECT_TRUE(constant_time_equal(group->iv.view(), g.view().first(16)));
  EXPECT_TRUE(constant_time_equal(group->cipher_key.view(), g.view().subspan(16)));
}

TEST(KeyScheduleTest, InitialKeysFollowAgreementOrder) {
  Secret32 a(key_of(0x11)), b(key_of(0x22));
  a.data()[0] &= 0xF8;
  b.data()[0] &= 0xF8;
  const Key32 pa = prim_internal::public_from_private(a), pb = prim_internal::public_from_private(b);
  const Agreement three[] = {{&a, &pb}, {&b, &pa}, {&a, &pa}};
  const Agreement swapped[] = {{&b, &pa}, {&a, &pb}, {&a, &pa}};
  const Agreement four[] = {{&a, &pb}, {&b, &pa}, {&a, &pa}, {&b, &pb}};
  auto x = derive_initial_keys(three), y = derive_initial_keys(swapped), z = derive_initial_keys(four);
  ASSERT_TRUE(x && y && z);
  // The first two agreements are equal (a·B = b·A), so swapping them keeps the input.
  EXPECT_TRUE(x->root_key == y->root_key);
  EXPECT_FALSE(x->root_key == z->root_key);
  // An input of 0xFF×32 followed by the agreements, "WhisperText", 64 bytes.
  std::vector<std::uint8_t> ikm(32, 0xFF);
  for (const auto& g : three) {
    auto s = prim_internal::x25519(*g.our_private, *g.their_public);
    ikm.insert(ikm.end(), s->data(), s->data() + 32);
  }
  Secret<64> out;
  const std::string_view info = "WhisperText";
  ASSERT_TRUE(prim_internal::hkdf_sha256(
      {}, ikm, ByteView(reinterpret_cast<const std::uint8_t*>(info.data()), info.size()), out.span()));
  EXPECT_TRUE(constant_time_equal(x->root_key.view(), out.view().first(32)));
  EXPECT_TRUE(constant_time_equal(x->chain_key.view(), out.view().subspan(32)));
  // A small-order point gives an all-zero agreement.
  const Key32 zero{};
  const Agreement bad[] = {{&a, &zero}, {&b, &pa}, {&a, &pa}};
  EXPECT_EQ(derive_initial_keys(bad).error(), EngineError(C::CryptoFailed));
  EXPECT_EQ(ratchet_root_key(a, a, zero).error(), EngineError(C::CryptoFailed));
  auto r = ratchet_root_key(Secret32(key_of(0x77)), a, pb);
  Secret<64> rr;
  const std::string_view rinfo = "WhisperRatchet";
  auto shared = prim_internal::x25519(a, pb);
  ASSERT_TRUE(prim_internal::hkdf_sha256(key_of(0x77), shared->view(),
                                         ByteView(reinterpret_cast<const std::uint8_t*>(rinfo.data()), rinfo.size()),
                                         rr.span()));
  EXPECT_TRUE(constant_time_equal(r->root_key.view(), rr.view().first(32)));
  EXPECT_TRUE(constant_time_equal(r->chain_key.view(), rr.view().subspan(32)));
}

}  // namespace
}  // namespace zadazi::libsignal::engine
