#include "zadazi/crypto/sha1.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zadazi/crypto/encoding.h"

namespace zadazi::crypto {
namespace sha1_tests {

TEST(Sha1, KnownAnswers) {
  struct Row {
    std::string_view input;
    std::string_view digest;
  };
  // FIPS 180 examples.
  const Row rows[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
  };
  for (const auto& row : rows) EXPECT_EQ(hex_lower(sha1(as_bytes(row.input))), row.digest) << row.input;
}

TEST(Sha1, IncrementalEqualsOneShotAndStartsOver) {
  const std::string million(1'000'000, 'a');
  Sha1 h;
  for (std::size_t i = 0; i < million.size(); i += 999) h.update(as_bytes(std::string_view(million).substr(i, 999)));
  EXPECT_EQ(hex_lower(h.finalize()), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
  EXPECT_EQ(hex_lower(h.finalize()), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

}  // namespace sha1_tests
}  // namespace zadazi::crypto
