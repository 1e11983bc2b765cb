// The direct fan-out end to end over real Signal sessions: every device of the recipient and of the own
// account decrypts its copy, own devices find the device-sent envelope, and the stanza carries what the
// server and the peers read.
#include "zadazi/send/dm_fanout.h"

#include <gtest/gtest.h>

#include "fanout_fixture.h"
#include "message_schema/message.schema.h"
#include "message_schema/message_context_info.schema.h"

namespace zadazi::send {
namespace {

using binary::Jid;
using binary::JidServer;
using testing::Account;
using testing::FakeContext;
using testing::Peer;
using testing::text_message;
using testing::to_entries;

struct DmWorld {
  Account account{Jid("111", JidServer::Pn, 0, 3), Jid("9111", JidServer::Lid, 0, 3)};
  std::vector<std::unique_ptr<Peer>> peers;
  FakeContext context;
  runtime::TestRuntime rt;

  Peer& add(Jid jid) {
    peers.push_back(std::make_unique<Peer>(std::move(jid), 100 + peers.size()));
    context.peers.push_back(peers.back().get());
    return *peers.back();
  }
  Peer* find(const Jid& j) {
    for (auto& p : peers)
      if (binary::JidEqual{}(p->jid, j)) return p.get();
    return nullptr;
  }
  std::expected<DmFanoutResult, base::DynError> send(const Jid& to, const message_schema::Message& m,
                                                     std::vector<Jid> devices,
                                                     std::optional<EditAttribute> edit = std::nullopt) {
    DmDevices arranged = dm_recipient_devices(std::move(devices), account.own_pn, account.own_lid);
    DmFanoutRequest request{.own_pn = account.own_pn,
                            .to = to,
                            .message = m,
                            .id = "3EB0AA",
                            .extra_nodes = {},
                            .devices = arranged,
                            .own_lid = account.own_lid,
                            .edit = edit};
    auto out = rt.run(encrypt_dm_fanout(rt, context, account.stores, request));
    if (!out) return std::unexpected(base::make_error("fan-out did not finish"));
    return std::move(*out);
  }
};

TEST(DmFanoutTest, EveryDeviceDecryptsItsCopy) {
  for (const std::size_t n : {1u, 6u, 9u}) {
    DmWorld w;
    std::vector<Jid> devices;
    for (std::size_t d = 0; d < n; ++d) devices.push_back(w.add(Jid("222", JidServer::Pn, 0, d)).jid);
    devices.push_back(w.add(Jid("111", JidServer::Pn, 0, 0)).jid);  // the own phone
    devices.push_back(Jid("111", JidServer::Pn, 0, 3));             // the sending device itself
    for (int round = 0; round < 2; ++round) {
      const std::string text = "hello " + std::to_string(round);
      auto out = w.send(Jid("222", JidServer::Pn), text_message(text), devices);
      ASSERT_TRUE(out.has_value()) << out.error().alternate();
      EXPECT_EQ(out->recipient_device_count, n);
      EXPECT_EQ(out->recipient_ciphertext_count, n);
      EXPECT_TRUE(out->missing_devices.empty());
      const auto entries = to_entries(out->node);
      ASSERT_EQ(entries.size(), n + 1) << n;
      for (const auto& e : entries) {
        Peer* peer = w.find(e.device);
        ASSERT_NE(peer, nullptr) << e.device.to_string();
        EXPECT_EQ(e.type, round == 0 ? "pkmsg" : "pkmsg");  // no answer yet: the session stays a pre-key one
        auto padded = peer->decrypt(w.account.own_pn, e.type, e.bytes);
        ASSERT_TRUE(padded.has_value()) << padded.error();
        auto plain = testing::unpad(*padded);
        ASSERT_TRUE(plain.has_value());
        auto decoded = message_schema::Message::decode(*plain);
        ASSERT_TRUE(decoded.has_value());
        if (e.device.user.view() == "222") {
          EXPECT_EQ(decoded->text, text);
        } else {
          ASSERT_TRUE(decoded->field31);
          EXPECT_EQ(decoded->field31->field1, "222@s.whatsapp.net");
          ASSERT_TRUE(decoded->field31->message);
          EXPECT_EQ(decoded->field31->message->text, text);
        }
      }
      EXPECT_EQ(testing::attr(out->node, "to"), "222@s.whatsapp.net");
      EXPECT_EQ(testing::attr(out->node, "type"), "text");
    }
    // Sessions were fetched once, in one request, for every device without one.
    ASSERT_EQ(w.context.fetches.size(), 2u);  // the recipient part, then the own part
    EXPECT_EQ(w.context.fetches[0].size(), n);
  }
}

}  // namespace
}  // namespace zadazi::send
