#include "zadazi/base/small_string.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

namespace zadazi::base {
namespace {

TEST(SmallString, KeepsUpTo24BytesInline) {
  struct Case {
    std::size_t length;
    bool inline_expected;
  };
  const Case cases[] = {{0, true}, {1, true}, {23, true}, {24, true}, {25, false}, {200, false}};
  for (const auto& c : cases) {
    std::string text(c.length, 'x');
    SmallString s(text);
    EXPECT_EQ(s.is_inline(), c.inline_expected) << "length " << c.length;
    EXPECT_EQ(s.view(), text) << "length " << c.length;
    SmallString copy = s;
    EXPECT_EQ(copy, s);
    SmallString moved = std::move(copy);
    EXPECT_EQ(moved.view(), text);
    EXPECT_TRUE(copy.empty());  // NOLINT: moved-from state is defined as empty
  }
}

TEST(SmallString, UnownedRefersWithoutCopyingAndToOwnedCopies) {
  std::string backing = "a text that is longer than twenty-four bytes";
  SmallString s = SmallString::unowned(backing);
  EXPECT_TRUE(s.is_unowned());
  EXPECT_EQ(s.data(), backing.data());
  SmallString copy = s;
  EXPECT_EQ(copy.data(), backing.data());
  SmallString owned = s.to_owned();
  EXPECT_TRUE(owned.is_heap());
  EXPECT_NE(owned.data(), backing.data());
  EXPECT_EQ(owned, s);
}

TEST(SmallString, AppendGrowsAcrossTheInlineLimitAndFromUnowned) {
  SmallString s("0123456789");
  for (int i = 0; i < 10; ++i) s.append("abcdef");
  EXPECT_EQ(s.size(), 70u);
  EXPECT_EQ(s.view().substr(64), "abcdef");
  SmallString u = SmallString::unowned("static");
  u.append("-more");
  EXPECT_FALSE(u.is_unowned());
  EXPECT_EQ(u.view(), "static-more");
  SmallString self("abc");
  self.append(self.view());
  EXPECT_EQ(self.view(), "abcabc");
  SmallString big(std::string(30, 'q'));
  big.append(big.view());
  EXPECT_EQ(big.view(), std::string(60, 'q'));
}

TEST(SmallString, OrdersAndHashesByBytes) {
  EXPECT_LT(SmallString("ab"), SmallString("abc"));
  EXPECT_LT(SmallString("abc"), SmallString("abd"));
  std::unordered_set<SmallString> set{SmallString("x"), SmallString(std::string(40, 'y'))};
  EXPECT_TRUE(set.contains(SmallString::unowned("x")));
  EXPECT_TRUE(set.contains(SmallString(std::string(40, 'y'))));
}

}  // namespace
}  // namespace zadazi::base
