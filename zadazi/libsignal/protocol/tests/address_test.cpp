#include "zadazi/libsignal/protocol/address.h"

#include <gtest/gtest.h>

#include <string>

namespace zadazi::libsignal::core {
namespace {

TEST(ProtocolAddressTest, SuffixAndInlineStorage) {
  struct Row {
    std::size_t name_len;
    std::uint32_t device;
    const char* suffix;
    bool inline_after;
  };
  const Row rows[] = {
      {40, 12, ".12", true}, {40, 4294967295u, ".4294967295", false},
      {3, 0, ".0", true},    {44, 7, ".7", true},  // 46 bytes still fit inline
      {46, 7, ".7", false},                        // 48 do not
  };
  for (const auto& r : rows) {
    const std::string name(r.name_len, 'a');
    ProtocolAddress a(name, r.device);
    EXPECT_EQ(a.text(), name + r.suffix) << r.name_len << " " << r.device;
    EXPECT_EQ(a.suffix_len(), std::string(r.suffix).size());
    EXPECT_EQ(a.is_inline(), r.inline_after) << r.name_len;
    EXPECT_EQ(a.name(), name);
    if (!r.inline_after) {
      EXPECT_EQ(a.heap_capacity(), 64u);
    }
  }
}

TEST(ProtocolAddressTest, NameCutsTheSuffix) {
  ProtocolAddress a;
  a.set_text("ab.12", 12, 2);
  EXPECT_EQ(a.name(), "ab.");
  a.set_text("abcde", 0, 5);
  EXPECT_EQ(a.name(), "");
  ProtocolAddress b("user@lid", 3);
  EXPECT_EQ(b.display(), "user@lid.3");
  ProtocolAddress copy = b;
  EXPECT_EQ(copy, b);
}

TEST(SenderKeyNameTest, SeparatorPosition) {
  SenderKeyName empty_group("", "s");
  EXPECT_EQ(empty_group.text(), ":s");
  EXPECT_EQ(empty_group.separator(), 0u);
  SenderKeyName empty_sender("g", "");
  EXPECT_EQ(empty_sender.text(), "g:");
  EXPECT_EQ(empty_sender.separator(), 1u);
  SenderKeyName n("123@g.us", "alice.2");
  EXPECT_EQ(n.group(), "123@g.us");
  EXPECT_EQ(n.sender(), "alice.2");
}

}  // namespace
}  // namespace zadazi::libsignal::core
