#include "zadazi/noise/cipher.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace zadazi::noise {
namespace {

// Where open_to writes the plaintext relative to the sealed bytes inside one buffer: elsewhere, over the
// ciphertext itself, behind it, or after it over the tag, which must still be read intact.
TEST(GcmCipherTest, OpensWhereverTheOutputLies) {
  struct Case {
    const char* name;
    size_t sealed_at;
    size_t out_at;
  };
  constexpr size_t kBody = 40;
  const Case cases[] = {
      {"apart", 0, 200},
      {"in place", 0, 0},
      {"over the tag", 0, kBody},
      {"over part of the tag", 0, kBody + 8},
      {"before the sealed bytes", 8, 0},
  };
  std::array<uint8_t, 32> key;
  key.fill(0x37);
  const GcmCipher cipher(key);
  std::vector<uint8_t> plain(kBody);
  std::iota(plain.begin(), plain.end(), uint8_t{1});
  std::vector<uint8_t> sealed = plain;
  std::array<uint8_t, kGcmTagSize> tag;
  ASSERT_TRUE(cipher.seal_in_place(5, {}, sealed, tag).has_value());
  sealed.insert(sealed.end(), tag.begin(), tag.end());
  for (const auto& c : cases) {
    for (const bool corrupt : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (corrupt ? ", corrupted tag" : ""));
      std::vector<uint8_t> buf(300, 0);
      std::copy(sealed.begin(), sealed.end(), buf.begin() + static_cast<std::ptrdiff_t>(c.sealed_at));
      if (corrupt) buf[c.sealed_at + kBody + 3] ^= 1;
      const std::span<const uint8_t> in(buf.data() + c.sealed_at, sealed.size());
      const std::span<uint8_t> out(buf.data() + c.out_at, kBody);
      auto opened = cipher.open_to(5, {}, in, out);
      if (corrupt) {
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error(), CryptoError::AuthFailed);
      } else {
        ASSERT_TRUE(opened.has_value());
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()), plain);
      }
    }
  }
}

}  // namespace
}  // namespace zadazi::noise
