#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <vector>

#include "tests/wipe_probe.h"
#include "zadazi/crypto/key_material.h"
#include "zadazi/crypto/secret.h"

namespace zadazi::crypto {
namespace {

using test_wipe::contains_fragment;
using test_wipe::pattern;
using test_wipe::storage_after_destroy;

TEST(SecureWipe, ZerosEveryByte) {
  auto bytes = pattern(3);
  secure_wipe(bytes);
  EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](auto b) { return b == 0; }));
  secure_wipe(nullptr, 0);  // a no-op, not a crash
}

TEST(Secret, DestructorWipesItsStorage) {
  const auto secret = pattern(1);
  const auto after = storage_after_destroy<Secret<32>>(
      [&](std::uint8_t* at) { return new (at) Secret<32>(std::span<const std::uint8_t, 32>(secret)); }, secret);
  EXPECT_TRUE(std::all_of(after.begin(), after.end(), [](auto b) { return b == 0; }));
}

TEST(Secret, MoveLeavesNoCopyBehind) {
  const auto secret = pattern(2);
  Secret<32> a(secret);
  Secret<32> b(std::move(a));
  EXPECT_FALSE(contains_fragment(a.span(), secret));  // NOLINT(bugprone-use-after-move): checking the wipe
  EXPECT_TRUE(std::equal(b.span().begin(), b.span().end(), secret.begin()));
  Secret<32> c;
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

TEST(MessageKeyHolder, BoxedMaterialIsWipedBeforeTheBoxIsFreed) {
  std::array<std::uint8_t, 80> material;
  for (std::size_t i = 0; i < material.size(); ++i) material[i] = static_cast<std::uint8_t>(i + 100);
  alignas(Secret<80>) std::array<std::uint8_t, sizeof(Secret<80>)> box_storage{};
  // The box's own destructor is what the holder runs; observe it on storage we own.
  auto* box = new (box_storage.data()) Secret<80>(std::span<const std::uint8_t, 80>(material));
  box->~Secret<80>();
  EXPECT_TRUE(std::all_of(box_storage.begin(), box_storage.end(), [](auto b) { return b == 0; }));

  auto shared = std::make_shared<const Secret<80>>(std::span<const std::uint8_t, 80>(material));
  {
    MessageKeyHolder holder(shared);
    EXPECT_EQ(shared.use_count(), 2);
  }
  EXPECT_EQ(shared.use_count(), 1);
}

TEST(MessageKeyQueue, TakeRemovesOneEntryAndKeepsOrder) {
  MessageKeyQueue q;
  for (std::uint32_t c : {5u, 6u, 7u}) q.push({Secret<32>(pattern(static_cast<std::uint8_t>(c))), c});
  auto taken = q.take(6);
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->key, Secret<32>(pattern(6)));
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q.entries()[0].counter, 5u);
  EXPECT_EQ(q.entries()[1].counter, 7u);
  EXPECT_EQ(q.take(6), nullptr);
}

}  // namespace
}  // namespace zadazi::crypto
