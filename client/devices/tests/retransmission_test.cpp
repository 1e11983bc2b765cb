#include "orvalis/devices/retransmission.h"

#include <gtest/gtest.h>

#include "zadazi/group_routing/routing_info.h"

namespace orvalis::devices {
namespace {

using zadazi::binary::Jid;
using S = zadazi::binary::JidServer;

TEST(RetransmissionTest, RequestsAreClassifiedOrRefusedByTheFirstFailingCheck) {
  const Jid alice("111", S::Pn, 0, 3);
  const Jid dm("111", S::Pn);
  const Jid group("120363", S::Group);
  const Jid status("status", S::Broadcast);
  const Jid list("1700", S::Broadcast);
  struct Case {
    const char* name;
    Jid chat, requester;
    std::string_view id;
    std::uint8_t retries;
    std::optional<Jid> recipient;
    std::optional<RetransmissionClass> want;
    std::string_view error;
  };
  const Case cases[] = {
      {"direct", dm, alice, "M1", 1, std::nullopt, RetransmissionClass::Direct, ""},
      {"direct with recipient", dm, alice, "M1", 4, Jid("222", S::Lid), RetransmissionClass::Direct, ""},
      {"direct on the bot server", Jid("1313", S::Bot), alice, "M1", 2, std::nullopt, RetransmissionClass::Direct, ""},
      {"bot requester, direct", dm, Jid("1313", S::Bot), "M1", 2, std::nullopt, RetransmissionClass::Direct, ""},
      {"group", group, alice, "M1", 2, std::nullopt, RetransmissionClass::Group, ""},
      {"status", status, Jid("900", S::Lid, 0, 2), "M1", 3, std::nullopt, RetransmissionClass::Status, ""},
      {"broadcast list", list, alice, "M1", 3, std::nullopt, RetransmissionClass::Broadcast, ""},
      {"empty chat user", Jid("", S::Pn), alice, "M1", 1, std::nullopt, std::nullopt,
       "retransmission JIDs must not be empty"},
      {"empty requester user", dm, Jid("", S::Pn), "M1", 1, std::nullopt, std::nullopt,
       "retransmission JIDs must not be empty"},
      {"empty id before a bad requester", dm, Jid("x", S::Group), "", 9, std::nullopt, std::nullopt,
       "retransmission message ID must not be empty"},
      {"retry count 0", dm, alice, "M1", 0, std::nullopt, std::nullopt, "retry count must be in 1..5"},
      {"retry count 5", dm, alice, "M1", 5, std::nullopt, std::nullopt, "retry count must be in 1..5"},
      {"retry count 255", dm, alice, "M1", 255, std::nullopt, std::nullopt, "retry count must be in 1..5"},
      {"group requester", dm, Jid("120363", S::Group), "M1", 1, std::nullopt, std::nullopt,
       "retransmission requester must be a user device JID"},
      {"recipient on a group server", dm, alice, "M1", 1, Jid("1", S::Group), std::nullopt,
       "retransmission recipient must be a user JID"},
      {"recipient without user", dm, alice, "M1", 1, Jid("", S::Pn), std::nullopt,
       "retransmission recipient must be a user JID"},
      {"hosted requester of a status", status, Jid("111", S::Hosted, 0, 99), "M1", 1, std::nullopt, std::nullopt,
       "status retransmission requester must be a PN or LID device"},
      {"bot requester of a status", status, Jid("1313", S::Bot), "M1", 1, std::nullopt, std::nullopt,
       "status retransmission requester must be a PN or LID device"},
      {"bot requester of a list", list, Jid("1313", S::Bot), "M1", 1, std::nullopt, std::nullopt,
       "broadcast retransmission requester must be a PN or LID device"},
      {"newsletter", Jid("1", S::Newsletter), alice, "M1", 1, std::nullopt, std::nullopt,
       "unsupported retransmission chat class"},
      {"group with recipient", group, alice, "M1", 1, Jid("222", S::Pn), std::nullopt,
       "recipient is only valid for direct retransmissions"},
      {"status with recipient", status, alice, "M1", 1, Jid("222", S::Pn), std::nullopt,
       "recipient is only valid for direct retransmissions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = validate_retransmission_request(c.chat, c.requester, c.id, c.retries, c.recipient);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().text;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text, c.error);
    }
  }
}

TEST(RetransmissionTest, KeyNamesChatIdAndRequesterInFull) {
  EXPECT_EQ(retransmission_request_key(Jid("120363", S::Group), "3EB0A1", Jid("111", S::Pn, 0, 3)),
            "120363@g.us:3EB0A1:111:3@s.whatsapp.net");
  EXPECT_EQ(retransmission_request_key(Jid("111", S::Pn), "", Jid("900", S::Lid, 0, 12)),
            "111@s.whatsapp.net::900:12@lid");
}

TEST(RetransmissionTest, HistoryAudience) {
  zadazi::group_routing::GroupRoutingInfo group;
  group.replace_lid_pn_map({{"900", Jid("111", S::Pn)}});
  const Jid members[] = {Jid("111", S::Pn), Jid("950", S::Lid)};
  const HistoryAudience audience{members, &group};
  const std::optional<Jid> own_pn = Jid("222", S::Pn, 0, 7);
  const std::optional<Jid> own_lid = Jid("800", S::Lid, 0, 7);
  struct Case {
    const char* name;
    Jid device;
    bool accepted;
  };
  const Case cases[] = {
      {"member by phone number", Jid("111", S::Pn, 0, 2), true},
      {"member by its LID alias", Jid("900", S::Lid, 0, 2), true},
      {"member by LID", Jid("950", S::Lid, 0, 1), true},
      {"LID member as a phone number it is not paired with", Jid("950", S::Pn), false},
      {"stranger", Jid("333", S::Pn), false},
      {"device 99 of a member", Jid("111", S::Pn, 0, 99), false},
      {"hosted member", Jid("111", S::Hosted), false},
      {"hosted LID member", Jid("900", S::HostedLid), false},
      {"the account's other device", Jid("222", S::Pn, 0, 0), true},
      {"the account's other device by LID", Jid("800", S::Lid, 0, 3), true},
      {"this device", Jid("222", S::Pn, 0, 7), false},
      {"this device by LID", Jid("800", S::Lid, 0, 7), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(history_audience_accepts(c.device, audience, own_pn, own_lid), c.accepted);
  }
  // Without the table the LID alias is no member.
  EXPECT_FALSE(history_audience_accepts(Jid("900", S::Lid, 0, 2), HistoryAudience{members, nullptr}, own_pn, own_lid));
}

}  // namespace
}  // namespace orvalis::devices
