// The control messages of edits and deletes, as bytes: only field 12 of the message, the key's parts as
// given, and a type that is written even at 0.
#include <gtest/gtest.h>

#include "message_schema/control_message.schema.h"
#include "orvalis/send/actions.h"

namespace orvalis::send {
namespace {

using zadazi::binary::Jid;
using zadazi::binary::JidServer;

// The one top-level field of an encoding that holds field 12 alone, or none.
std::optional<std::vector<std::uint8_t>> only_field_12(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() < 2 || bytes[0] != ((12 << 3) | 2)) return std::nullopt;
  std::size_t length = 0, shift = 0, i = 1;
  for (; i < bytes.size(); ++i, shift += 7) {
    length |= static_cast<std::size_t>(bytes[i] & 0x7f) << shift;
    if ((bytes[i] & 0x80) == 0) break;
  }
  ++i;
  if (i + length != bytes.size()) return std::nullopt;
  return std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(i), bytes.end());
}

TEST(ControlMessages, EditAndRevokeCarryTheirKeyTypeAndNothingElse) {
  message_schema::Message content;
  content.text = "fixed typo";
  const Jid chat("15550100001", JidServer::Pn);
  const Jid group("120363000111", JidServer::Group);
  const struct {
    const char* name;
    message_schema::Message message;
    std::string remote;
    bool from_me;
    std::optional<std::string> participant;
    int type;
  } cases[] = {
      {"edit, direct", build_edit_message(chat, "M1", std::nullopt, content, 1700000000123), "15550100001@s.whatsapp.net",
       true, std::nullopt, 14},
      {"edit, group", build_edit_message(group, "M2", "15551230000@s.whatsapp.net", content, 5), "120363000111@g.us",
       true, "15551230000@s.whatsapp.net", 14},
      {"revoke, own", build_revoke_message(chat, true, "M3", std::nullopt), "15550100001@s.whatsapp.net", true,
       std::nullopt, 0},
      {"revoke, someone else's", build_revoke_message(group, false, "M4", "15550100002@s.whatsapp.net"),
       "120363000111@g.us", false, "15550100002@s.whatsapp.net", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = c.message.encode_to_vec();
    const auto control_bytes = only_field_12(bytes);
    ASSERT_TRUE(control_bytes);
    auto control = message_schema::ControlMessage::decode(*control_bytes);
    ASSERT_TRUE(control);
    ASSERT_TRUE(control->key);
    EXPECT_EQ(control->key->remote_jid, c.remote);
    ASSERT_TRUE(control->key->from_me.has_value());  // present even when false
    EXPECT_EQ(*control->key->from_me, c.from_me);
    EXPECT_EQ(control->key->participant, c.participant);
    ASSERT_TRUE(control->type.has_value());
    EXPECT_EQ(static_cast<int>(*control->type), c.type);
    if (c.type == 14) {
      ASSERT_TRUE(control->edited_message);
      EXPECT_EQ(control->edited_message->text, "fixed typo");
      EXPECT_TRUE(control->timestamp_ms.has_value());
    } else {
      EXPECT_FALSE(control->edited_message);
      EXPECT_FALSE(control->timestamp_ms.has_value());
      // Field 2 is on the wire with the value 0.
      const std::vector<std::uint8_t> type_zero{0x10, 0x00};
      EXPECT_NE(std::search(control_bytes->begin(), control_bytes->end(), type_zero.begin(), type_zero.end()),
                control_bytes->end());
    }
  }
  auto edit = message_schema::ControlMessage::decode(*only_field_12(cases[0].message.encode_to_vec()));
  EXPECT_EQ(edit->timestamp_ms, 1700000000123u);
}

}  // namespace
}  // namespace orvalis::send
