#include "velmora/util/util.h"

#include <gtest/gtest.h>

#include <fstream>

namespace velmora::util {
namespace {

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
  const std::vector<std::uint8_t> bytes{0x00, 0xAB, 0xFF};
  EXPECT_EQ(hex_encode(bytes), "00abff");
  EXPECT_EQ(hex_encode({}), "");
  EXPECT_EQ(hex_decode("00ABff"), bytes);
  struct Case {
    std::string_view text;
    bool ok;
  };
  for (const auto& c : {Case{"", true}, Case{"abc", false}, Case{"zz", false}, Case{"0g", false}, Case{"Ff", true}}) {
    EXPECT_EQ(hex_decode(c.text).has_value(), c.ok) << c.text;
  }
}

TEST(AccountId, OnlyPlainDecimalWithoutLeadingZero) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  const Case cases[] = {{"", false},    {"0", false},  {"01", false},       {"1", true},         {"10", true},
                        {"12a", false}, {"+1", false}, {"\xd9\xa1", false}, {"4294967296", true}};
  for (const auto& c : cases) EXPECT_EQ(is_account_id(c.text), c.ok) << c.text;
}

TEST(Lists, MembersNotAddedKeepsRequestOrder) {
  const std::vector<std::string> req{"a", "b", "c", "a"};
  EXPECT_EQ(members_not_added(req, std::vector<std::string>{"b"}), (std::vector<std::string>{"a", "c", "a"}));
  EXPECT_EQ(members_not_added(req, {}), req);
}

TEST(Lists, ExistingNamesKeepListOrder) {
  const auto dir = std::filesystem::temp_directory_path() / ("velmora-util-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "b") << "x";
  std::ofstream(dir / "a") << "x";
  const std::string_view names[] = {"a", "missing", "b"};
  EXPECT_EQ(existing_names(dir, names), (std::vector<std::string_view>{"a", "b"}));
  std::filesystem::remove_all(dir);
}

TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {{"  code  ", "code"},
                        {"\t\n code \r", "code"},
                        {"\xe3\x80\x80"
                         "code\xc2\xa0",
                         "code"},
                        {"a b", "a b"},
                        {"   ", ""},
                        {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace velmora::util
