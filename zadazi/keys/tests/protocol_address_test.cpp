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

}  // namespace
}  // namespace zadazi::keys
