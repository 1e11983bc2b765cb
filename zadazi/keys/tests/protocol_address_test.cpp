#include "zadazi/keys/protocol_address.h"

#include <gtest/gtest.h>

#include <string>

namespace zadazi::keys {
namespace {

TEST(ProtocolAddress, StatusAddressOfSkipsHostedServers) {
  struct Case {
    std::string name;
    bool has_status;
  };
  const Case cases[] = {
      {"555@hosted", false}, {"555@hosted.lid", false}, {"555:1@lid", true}, {"555@c.us", true}, {"hosted", true}};
  for (const auto& c : cases) {
    const auto status = status_address_of(ProtocolAddress(c.name, 3));
    EXPECT_EQ(status.has_value(), c.has_status) << c.name;
    if (status) {
      EXPECT_EQ(status->full_text(), c.name + "_status.3");
      EXPECT_EQ(status->device_id(), 3u);
    }
  }
}

TEST(ProtocolAddress, UnhostedServers) {
  using binary::JidServer;
  EXPECT_EQ(unhosted_server(JidServer::Hosted), JidServer::Pn);
  EXPECT_EQ(unhosted_server(JidServer::HostedLid), JidServer::Lid);
  EXPECT_EQ(unhosted_server(JidServer::Group), JidServer::Group);
}

TEST(ProtocolAddress, SenderKeyNamesFromBothSidesMeet) {
  using binary::Jid;
  using binary::JidServer;
  const Jid group("120363001", JidServer::Group);
  ProtocolAddress sender(0);  // the device travels in the name
  sender.assign_jid(Jid("555", JidServer::Pn, 0, 3));
  const auto receive_side = libsignal::core::SenderKeyName::from_group_and_address(group, sender);
  const auto send_side = libsignal::core::SenderKeyName::from_group_and_jid(group, Jid("555", JidServer::Pn, 0, 3));
  EXPECT_EQ(receive_side, send_side);
  EXPECT_EQ(receive_side.separator(), group.to_string().size());
  EXPECT_EQ(send_side.text(), "120363001@g.us:555:3@c.us.0");
}

TEST(ProtocolAddress, StatusAddressBase) {
  const struct {
    std::string_view name;
    std::optional<std::string_view> base;
  } cases[] = {{"_status", std::nullopt},
               {"120363001@g.us_status", std::nullopt},
               {"555@s.whatsapp.net_status", "555@s.whatsapp.net"},
               {"9@lid_status", "9@lid"},
               {"555@s.whatsapp.net", std::nullopt},
               {"@@_status", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(status_address_base(c.name), c.base) << c.name;
}

}  // namespace
}  // namespace zadazi::keys
