#include "zadazi/messages/key_digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_bytes.h"
#include "zadazi/crypto/encoding.h"
#include "zadazi/pairing/key_index_list.h"

namespace zadazi::messages {
namespace key_digest_tests {

using test_bytes::Bytes;
using test_bytes::hex;
using test_bytes::text;

TEST(KeyIndexAccepted, ListedOrNewerWhenEnabled) {
  pairing::KeyIndexList list;
  list.raw_id = 1;
  list.timestamp = 2;
  list.current_index = 5;
  list.valid_indexes = {1, 3};
  struct Row {
    std::uint32_t enabled;
    std::uint32_t index;
    bool accepted;
  };
  const Row rows[] = {
      {1, 3, true},  {1, 6, true},          {1, 1, true},  {1, 2, false}, {1, 5, false},
      {1, 0, false}, {1, 0xFFFFFFFF, true}, {0, 3, false}, {0, 6, false}, {2, 6, false},
  };
  for (const auto& row : rows)
    EXPECT_EQ(key_index_accepted(row.enabled, row.index, list), row.accepted) << row.enabled << " " << row.index;

  // More than sixteen listed indexes, the match past the first sixteen.
  pairing::KeyIndexList many;
  many.current_index = 1000;
  for (std::uint32_t i = 0; i < 40; ++i) many.valid_indexes.push_back(i * 7);
  EXPECT_TRUE(key_index_accepted(1, 39 * 7, many));
  EXPECT_TRUE(key_index_accepted(1, 17 * 7, many));
  EXPECT_FALSE(key_index_accepted(1, 17 * 7 + 1, many));

  pairing::KeyIndexList empty;
  EXPECT_FALSE(key_index_accepted(1, 0, empty));
  EXPECT_TRUE(key_index_accepted(1, 1, empty));
}

TEST(KeyDigest, Sha1OverTheKeysInOrder) {
  const Bytes a = hex("05");
  const Bytes b = hex("0102");
  const std::vector<Bytes> rest = {text("key-a"), text("key-b")};
  EXPECT_EQ(crypto::hex_lower(key_digest(a, b, {}, rest)), "c156e7ee8cb8a858de568867e85215f2f88381e8");
  EXPECT_EQ(crypto::hex_lower(key_digest({}, {}, {}, {})), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  // Only the concatenation counts.
  const Bytes ab = hex("050102");
  const Bytes ka = text("key-a");
  const std::vector<Bytes> kb = {text("key-b")};
  EXPECT_EQ(key_digest(ab, {}, ka, kb), key_digest(a, b, {}, rest));
}

TEST(ReadStrictVarint, Table) {
  struct Row {
    std::string_view bytes;
    std::optional<std::pair<std::uint64_t, std::size_t>> read;
  };
  const Row rows[] = {
      {"00", std::pair<std::uint64_t, std::size_t>{0, 1}},
      {"7f", std::pair<std::uint64_t, std::size_t>{127, 1}},
      {"ac02ff", std::pair<std::uint64_t, std::size_t>{300, 2}},
      {"ffffffffffffffffff01", std::pair<std::uint64_t, std::size_t>{~0ULL, 10}},
      {"80808080808080808000", std::pair<std::uint64_t, std::size_t>{0, 10}},
      {"ffffffffffffffffff02", std::nullopt},
      {"8080808080808080808001", std::nullopt},
      {"80", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(read_strict_varint(hex(row.bytes)), row.read) << row.bytes;
}

TEST(PreKeyPublicFromRecord, Table) {
  struct Row {
    std::string_view record;
    std::optional<std::string_view> public_key;
  };
  const Row rows[] = {
      // id 7, public key, private key.
      {"0807"
       "1203aabbcc"
       "1a02dddd",
       "aabbcc"},
      // Every skipped wire type before the key.
      {"08ff01"
       "110102030405060708"
       "1d01020304"
       "2a00"
       "1202eeff",
       "eeff"},
      // The last of two.
      {"1201aa"
       "1202bbcc",
       "bbcc"},
      {"1200", ""},
      {"0807", std::nullopt},
      {"", std::nullopt},
      // Truncated content, varint, fixed fields.
      {"1205aabb", std::nullopt},
      {"1201aa08", std::nullopt},
      {"1201aa0901020304", std::nullopt},
      {"1201aa0d0102", std::nullopt},
      {"12", std::nullopt},
      // Group wire types and the unused ones.
      {"1201aa0b", std::nullopt},
      {"1201aa0c", std::nullopt},
      {"1201aa0e", std::nullopt},
      {"1201aa0f", std::nullopt},
      // A length past the end and one past 64 bits.
      {"12ffffffffffffffffff01", std::nullopt},
      {"12ffffffffffffffffff02", std::nullopt},
  };
  for (const auto& row : rows) {
    const Bytes record = hex(row.record);
    const auto got = pre_key_public_from_record(record);
    ASSERT_EQ(got.has_value(), row.public_key.has_value()) << row.record;
    if (got) {
      EXPECT_EQ(Bytes(got->begin(), got->end()), hex(*row.public_key)) << row.record;
    }
  }
}

}  // namespace key_digest_tests
}  // namespace zadazi::messages
