#include "zadazi/crypto/wipe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <vector>

#include "zadazi/crypto/key_material.h"

namespace zadazi::crypto {
namespace {

std::array<std::uint8_t, 32> pattern(std::uint8_t seed) {
  std::array<std::uint8_t, 32> p;
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(seed + 13 * i + 1);
  return p;
}

// Whether any 8 consecutive bytes of `key` still appear in `storage`.
bool contains_fragment(std::span<const std::uint8_t> storage, std::span<const std::uint8_t> key) {
  for (std::size_t at = 0; at + 8 <= key.size(); at += 8) {
    const auto frag = key.subspan(at, 8);
    if (std::search(storage.begin(), storage.end(), frag.begin(), frag.end()) != storage.end()) return true;
  }
  return false;
}

// Builds T in storage we own, destroys it, and hands back what the storage holds afterwards.
template <typename T, typename Make>
std::vector<std::uint8_t> storage_after_destroy(Make make, std::span<const std::uint8_t> secret) {
  alignas(T) std::array<std::uint8_t, sizeof(T)> storage{};
  T* obj = make(storage.data());
  EXPECT_TRUE(contains_fragment(storage, secret)) << "secret not held in the object itself";
  obj->~T();
  return {storage.begin(), storage.end()};
}

TEST(SecureWipe, ZerosEveryByte) {
  auto bytes = pattern(3);
  secure_wipe(bytes);
  EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](auto b) { return b == 0; }));
  secure_wipe(nullptr, 0);  // a no-op, not a crash
}

TEST(SecretArray, DestructorWipesItsStorage) {
  const auto secret = pattern(1);
  const auto after = storage_after_destroy<SecretArray<32>>(
      [&](std::uint8_t* at) { return new (at) SecretArray<32>(std::span<const std::uint8_t, 32>(secret)); }, secret);
  EXPECT_TRUE(std::all_of(after.begin(), after.end(), [](auto b) { return b == 0; }));
}

TEST(SecretArray, MoveLeavesNoCopyBehind) {
  const auto secret = pattern(2);
  SecretArray<32> a(secret);
  SecretArray<32> b(std::move(a));
  EXPECT_FALSE(contains_fragment(a.span(), secret));  // NOLINT(bugprone-use-after-move): checking the wipe
  EXPECT_TRUE(std::equal(b.span().begin(), b.span().end(), secret.begin()));
  SecretArray<32> c;
  c = std::move(b);
  EXPECT_FALSE(contains_fragment(b.span(), secret));  // NOLINT(bugprone-use-after-move)
}

TEST(KeySlot, ZeroingLeavesAllBytesZeroAndAbsent) {
  const auto secret = pattern(4);
  KeySlot slot(secret);
  ASSERT_TRUE(slot.has_key());
  slot.zero();
  EXPECT_FALSE(slot.has_key());
  const auto* raw = reinterpret_cast<const std::uint8_t*>(&slot);
  EXPECT_EQ(sizeof(KeySlot), 33u);
  EXPECT_TRUE(std::all_of(raw, raw + sizeof(KeySlot), [](auto b) { return b == 0; }));
}

TEST(KeySlot, DestructorWipesTagAndKey) {
  const auto secret = pattern(5);
  const auto after = storage_after_destroy<KeySlot>([&](std::uint8_t* at) { return new (at) KeySlot(secret); }, secret);
  EXPECT_TRUE(std::all_of(after.begin(), after.end(), [](auto b) { return b == 0; }));
}

TEST(SenderKeyState, DestructorWipesChainAndSigningKeysAndReleasesStore) {
  const auto chain = pattern(6);
  const auto signing = pattern(7);
  auto store = std::make_shared<MessageKeyStore>();
  std::weak_ptr<MessageKeyStore> watch = store;
  const auto after = storage_after_destroy<SenderKeyState>(
      [&](std::uint8_t* at) {
        auto* s = new (at) SenderKeyState;
        s->key_id = 1;
        s->chain_key = SecretArray<32>(chain);
        s->signing_private = KeySlot(signing);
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
  auto store = std::make_shared<MessageKeyStore>();
  SenderKeyState s;
  s.chain_key = SecretArray<32>(pattern(8));
  s.signing_private = KeySlot(pattern(9));
  s.signing_public = pattern(10);
  s.message_keys = store;
  s.wipe();
  EXPECT_EQ(s.chain_key, SecretArray<32>{});
  EXPECT_FALSE(s.signing_private.has_key());
  EXPECT_EQ(s.signing_public, pattern(10));
  EXPECT_EQ(s.message_keys, nullptr);
  EXPECT_EQ(store.use_count(), 1);  // the other holder keeps it
}

TEST(MessageKeyHolder, BoxedMaterialIsWipedBeforeTheBoxIsFreed) {
  std::array<std::uint8_t, 80> material;
  for (std::size_t i = 0; i < material.size(); ++i) material[i] = static_cast<std::uint8_t>(i + 100);
  alignas(SecretArray<80>) std::array<std::uint8_t, sizeof(SecretArray<80>)> box_storage{};
  // The box's own destructor is what the holder runs; observe it on storage we own.
  auto* box = new (box_storage.data()) SecretArray<80>(std::span<const std::uint8_t, 80>(material));
  box->~SecretArray<80>();
  EXPECT_TRUE(std::all_of(box_storage.begin(), box_storage.end(), [](auto b) { return b == 0; }));

  auto shared = std::make_shared<const SecretArray<80>>(std::span<const std::uint8_t, 80>(material));
  {
    MessageKeyHolder holder(shared);
    EXPECT_EQ(shared.use_count(), 2);
  }
  EXPECT_EQ(shared.use_count(), 1);
}

TEST(MessageKeyQueue, TakeRemovesOneEntryAndKeepsOrder) {
  MessageKeyQueue q;
  for (std::uint32_t c : {5u, 6u, 7u}) q.push({SecretArray<32>(pattern(static_cast<std::uint8_t>(c))), c});
  auto taken = q.take(6);
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->key, SecretArray<32>(pattern(6)));
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q.entries()[0].counter, 5u);
  EXPECT_EQ(q.entries()[1].counter, 7u);
  EXPECT_EQ(q.take(6), nullptr);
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
    std::vector<std::weak_ptr<MessageKeyStore>> stores;
    for (std::size_t i = 0; i < c.ids.size(); ++i) {
      states[i].key_id = c.ids[i];
      states[i].iteration = static_cast<std::uint32_t>(i);
      states[i].chain_key = SecretArray<32>(pattern(static_cast<std::uint8_t>(i)));
      states[i].message_keys = std::make_shared<MessageKeyStore>();
      stores.push_back(states[i].message_keys);
    }
    remove_sender_key_states_with_id(states, c.remove);
    std::vector<std::uint32_t> kept;
    for (const auto& s : states) {
      kept.push_back(s.iteration);
      EXPECT_NE(s.key_id, c.remove);
      EXPECT_EQ(s.chain_key, SecretArray<32>(pattern(static_cast<std::uint8_t>(s.iteration))));
    }
    EXPECT_EQ(kept, c.kept_iterations) << "removing " << c.remove;
    for (std::size_t i = 0; i < c.ids.size(); ++i) EXPECT_EQ(stores[i].expired(), c.ids[i] == c.remove) << i;
  }
}

TEST(DropSenderKeyStates, WipesEachStateOfTheRun) {
  std::vector<SenderKeyState> states(3);
  for (auto& s : states) {
    s.chain_key = SecretArray<32>(pattern(1));
    s.signing_private = KeySlot(pattern(2));
    s.message_keys = std::make_shared<MessageKeyStore>();
  }
  drop_sender_key_states(std::span(states).first(2));
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(states[i].chain_key, SecretArray<32>{});
    EXPECT_FALSE(states[i].signing_private.has_key());
    EXPECT_EQ(states[i].message_keys, nullptr);
  }
  EXPECT_TRUE(states[2].signing_private.has_key());
}

}  // namespace
}  // namespace zadazi::crypto
