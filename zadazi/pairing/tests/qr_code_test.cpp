#include "zadazi/pairing/qr_code.h"

#include <gtest/gtest.h>

#include <array>

#include "zadazi/pairing/platform.h"

namespace zadazi::pairing {
namespace {

TEST(QrCodeTest, FiveCommaSeparatedFields) {
  std::array<std::uint8_t, 32> noise{};
  std::array<std::uint8_t, 32> identity{};
  std::array<std::uint8_t, 32> adv{};
  noise.fill(0x00);
  identity.fill(0xff);
  for (std::size_t i = 0; i < adv.size(); ++i) adv[i] = static_cast<std::uint8_t>(i);
  const std::string text = make_qr_code_text("2@abc/DEF+g==", noise, identity, adv, companion_client_type_char(1));
  EXPECT_EQ(text,
            "2@abc/DEF+g==,"
            "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=,"
            "//////////////////////////////////////////8=,"
            "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=,"
            "1");
  EXPECT_EQ(std::count(text.begin(), text.end(), ','), 4);
}

}  // namespace
}  // namespace zadazi::pairing
