#include "zadazi/crypto/md5.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zadazi/crypto/encoding.h"

namespace zadazi::crypto {
namespace {

std::string md5_hex(std::string_view text) {
  Md5 md5;
  md5.update(text);
  return hex_lower(md5.finalize());
}

TEST(Md5, Rfc1321Suite) {
  struct Case {
    std::string input;
    std::string digest;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) EXPECT_EQ(md5_hex(c.input), c.digest) << "input: " << c.input;
}

TEST(Md5, SplitFeedsMatchOneFeed) {
  // Split points around the 55/56/64-byte padding boundaries.
  std::string text;
  for (int i = 0; i < 200; ++i) text += static_cast<char>('a' + i % 26);
  for (std::size_t len : {3u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 200u}) {
    const std::string_view whole(text.data(), len);
    const std::string expected = md5_hex(whole);
    for (std::size_t step : {1u, 7u, 64u}) {
      Md5 md5;
      for (std::size_t at = 0; at < len; at += step) md5.update(whole.substr(at, step));
      EXPECT_EQ(hex_lower(md5.finalize()), expected) << "len " << len << " step " << step;
    }
  }
}

TEST(Md5, BuildHashText) {
  struct Case {
    std::vector<std::uint32_t> version;
    std::string text;
  };
  const Case cases[] = {
      {{2, 3000, 1}, "2.3000.1"},
      {{2, 3000}, "2.3000.0"},
      {{}, "0.0.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_hash_text(c.version), c.text);
    EXPECT_EQ(hex_lower(build_hash(c.version)), md5_hex(c.text));
  }
}

TEST(Md5, AddNotificationKeyIsPrefixOfSuffixedDigest) {
  const std::string full = md5_hex("12345WA_ADD_NOTIF");
  const auto key = add_notification_key("12345");
  EXPECT_EQ(hex_lower(key), full.substr(0, 6));
  EXPECT_EQ(add_notification_key_number("12345"), std::stoul(full.substr(0, 6), nullptr, 16));
}

}  // namespace
}  // namespace zadazi::crypto
