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

using binary::Jid;
using binary::JidServer;

TEST(ProtocolAddressTest, DeviceSuffix) {
  struct Case {
    std::uint32_t device_id;
    std::string full;
    std::uint8_t suffix_len;
  };
  const Case cases[] = {
      {0, "alice.0", 2}, {7, "alice.7", 2}, {12345, "alice.12345", 6}, {4294967295u, "alice.4294967295", 11}};
  for (const auto& c : cases) {
    ProtocolAddress a("alice", c.device_id);
    EXPECT_EQ(a.full_text(), c.full) << c.device_id;
    EXPECT_EQ(a.suffix_len(), c.suffix_len) << c.device_id;
    EXPECT_EQ(a.name(), "alice");
  }
}

TEST(ProtocolAddressTest, ResetKeepsDeviceId) {
  ProtocolAddress a("777:3@lid", 0);
  a.reset();
  EXPECT_EQ(a.full_text(), ".0");
  EXPECT_EQ(a.name(), "");
  ProtocolAddress b("x", 9);
  b.reset();
  EXPECT_EQ(b.full_text(), ".9");
  EXPECT_EQ(b.device_id(), 9u);
}

TEST(ProtocolAddressTest, StatusOf) {
  const ProtocolAddress lid("777:3@lid", 0);
  ProtocolAddress buf(0);
  buf.assign_status_of(lid);
  EXPECT_EQ(buf.full_text(), "777:3@lid_status.0");
  EXPECT_EQ(buf.name(), "777:3@lid_status");

  ProtocolAddress other(5);
  other.assign_status_of(ProtocolAddress("u@lid", 2));
  EXPECT_EQ(other.full_text(), "u@lid_status.5");

  ProtocolAddress self("u@lid", 1);
  self.assign_status_of(self);
  EXPECT_EQ(self.full_text(), "u@lid_status.1");
}

TEST(ProtocolAddressTest, AssignJidUsesLegacyServerNames) {
  struct Case {
    Jid jid;
    std::uint32_t device_id;
    std::string full;
  };
  const Case cases[] = {
      {Jid("555", JidServer::Pn), 0, "555@c.us.0"},
      {Jid("555", JidServer::Pn, 0, 12), 0, "555:12@c.us.0"},
      {Jid("777", JidServer::Lid, 0, 3), 0, "777:3@lid.0"},
      {Jid("", JidServer::Lid), 0, "@lid.0"},
      {Jid("123-456", JidServer::Group), 0, "123-456@g.us.0"},
      {Jid("1", JidServer::Hosted, 0, 2), 0, "1:2@hosted.0"},
      {Jid("1", JidServer::HostedLid, 0, 2), 0, "1:2@hosted.lid.0"},
      {Jid("9", JidServer::Messenger, 5, 1, 7), 0, "9:1@msgr.0"},  // agent and integrator not written
      {Jid("c", JidServer::Call), 0, "c@call.0"},
      {Jid("b", JidServer::Bot), 0, "b@bot.0"},
      {Jid("i", JidServer::Interop), 0, "i@interop.0"},
      {Jid("n", JidServer::Newsletter), 0, "n@newsletter.0"},
      {Jid("s", JidServer::Broadcast), 0, "s@broadcast.0"},
      {Jid("555", JidServer::Pn), 7, "555@c.us.7"},
  };
  for (const auto& c : cases) {
    ProtocolAddress a(c.device_id);
    a.assign_jid(c.jid);
    EXPECT_EQ(a.full_text(), c.full) << c.jid.to_string();
    EXPECT_EQ(a.device_id(), c.device_id);
  }
}

TEST(ProtocolAddressTest, ReusedBufferAcrossDevices) {
  ProtocolAddress a(0);
  a.assign_jid(Jid(std::string(40, '9'), JidServer::Lid, 0, 65535));  // 40 + ":65535@lid" + ".0" > 47
  EXPECT_FALSE(a.is_inline());
  EXPECT_EQ(a.name(), std::string(40, '9') + ":65535@lid");
  a.assign_jid(Jid("1", JidServer::Lid, 0, 2));
  EXPECT_TRUE(a.is_inline());
  EXPECT_EQ(a.full_text(), "1:2@lid.0");
}

TEST(ProtocolAddressTest, InlineUpTo47Bytes) {
  ProtocolAddress a(0);
  a.clear_text();
  a.append_text(std::string(47, 'n'));
  EXPECT_TRUE(a.is_inline());
  a.append_text("x");
  EXPECT_FALSE(a.is_inline());
  a.append_device_suffix();
  EXPECT_EQ(a.full_text(), std::string(47, 'n') + "x.0");
  // A name of 45 bytes plus ".0" fills the inline area exactly.
  ProtocolAddress b(std::string(45, 'm'), 0);
  EXPECT_TRUE(b.is_inline());
  ProtocolAddress c(std::string(46, 'm'), 0);
  EXPECT_FALSE(c.is_inline());
  EXPECT_EQ(c.name(), std::string(46, 'm'));
  // Reuse after the heap: back inline.
  c.assign_name("short");
  EXPECT_TRUE(c.is_inline());
  EXPECT_EQ(c.full_text(), "short.0");
}

TEST(ProtocolAddressTest, CopiesAndMovesKeepText) {
  ProtocolAddress heap(std::string(60, 'h'), 4);
  ProtocolAddress copy = heap;
  EXPECT_EQ(copy, heap);
  ProtocolAddress moved = std::move(copy);
  EXPECT_EQ(moved.full_text(), std::string(60, 'h') + ".4");
  ProtocolAddress small("s", 1);
  moved = small;
  EXPECT_EQ(moved.full_text(), "s.1");
  EXPECT_TRUE(moved.is_inline());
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
