#include "zadazi/pairing/platform.h"

#include <gtest/gtest.h>

namespace zadazi::pairing {
namespace {

TEST(PlatformTest, OsNames) {
  struct Case {
    const char* name;
    std::optional<OsPlatform> platform;
  } cases[] = {
      {"  Windows 11  ", OsPlatform::Windows},
      {"macOS 14", OsPlatform::Mac},
      {"Darwin", OsPlatform::Mac},
      {"OSX", OsPlatform::Mac},
      {"iOS 17", OsPlatform::Ios},
      {"iPadOS", OsPlatform::Ios},
      {"kiosk", std::nullopt},
      {"Arch Linux", OsPlatform::Linux},
      {"arch", OsPlatform::Linux},
      {"cros", OsPlatform::Linux},
      {"ChromeOS", OsPlatform::Linux},
      {"Debian GNU/Hurd", OsPlatform::Linux},
      {"Android 14 (Linux kernel)", OsPlatform::Android},
      {"Windows Subsystem for Linux", OsPlatform::Windows},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"\xe3\x80\x80\xc2\xa0", std::nullopt},                // ideographic and no-break spaces only
      {"\xe3\x80\x80Linux\xe2\x80\x83", OsPlatform::Linux},  // trimmed Unicode spaces
      {"Haiku", std::nullopt},
      {"my\xc3\xa9ios", OsPlatform::Ios},  // a non-ASCII letter separates words
      {"archlinux-ish", OsPlatform::Linux},
      {"monarch", std::nullopt},  // "arch" is a word test, not a substring one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform_from_os_name(c.name), c.platform);
  }
  EXPECT_EQ(display_name(OsPlatform::Mac), "Mac OS");
  EXPECT_EQ(display_name(OsPlatform::Ios), "iOS");
}

TEST(PlatformTest, ClientTypes) {
  struct Case {
    std::int32_t platform_type;
    char qr;
    std::string_view name;
  } cases[] = {
      {7, '7', "Chrome"},  {21, '8', "Chrome"}, {0, '9', "Chrome"},  {9, '1', "Chrome"},  {1, '1', "Chrome"},
      {6, '2', "Edge"},    {2, '3', "Firefox"}, {3, '4', "IE"},      {4, '5', "Opera"},   {5, '6', "Safari"},
      {-1, '9', "Chrome"}, {30, '9', "Chrome"}, {31, '9', "Chrome"}, {-7, '9', "Chrome"}, {16, '1', "Chrome"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform_type);
    EXPECT_EQ(companion_client_type_char(c.platform_type), c.qr);
    EXPECT_EQ(companion_client_type(c.platform_type).display_name(), c.name);
  }
}

}  // namespace
}  // namespace zadazi::pairing
