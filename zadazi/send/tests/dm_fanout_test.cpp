// The direct fan-out end to end over real Signal sessions: every device of the recipient and of the own
// account decrypts its copy, own devices find the device-sent envelope, and the stanza carries what the
// server and the peers read.
#include "zadazi/send/dm_fanout.h"

#include <gtest/gtest.h>

#include "fanout_fixture.h"
#include "message_schema/common.schema.h"
#include "message_schema/control_message.schema.h"
#include "message_schema/message.schema.h"
#include "message_schema/message_context_info.schema.h"

namespace zadazi::send {
namespace {

using binary::Jid;
using binary::JidServer;
using testing::Peer;
using testing::text_message;
using testing::to_entries;

struct DmWorld : testing::World {
  DmWorld() : World(Jid("111", JidServer::Pn, 0, 3), Jid("9111", JidServer::Lid, 0, 3), 100) {}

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

TEST(DmFanoutTest, ArrangesRecipientsFirstWithoutTheSendingDevice) {
  const Jid pn("111", JidServer::Pn, 0, 3);
  const Jid lid("9111", JidServer::Lid, 0, 3);
  std::vector<Jid> list = {Jid("111", JidServer::Pn, 0, 0), Jid("111", JidServer::Pn, 0, 3),
                           Jid("222", JidServer::Pn, 0, 0), Jid("9111", JidServer::Lid, 0, 3),
                           Jid("222", JidServer::Pn, 0, 5), Jid("9111", JidServer::Lid, 0, 7)};
  DmDevices d = dm_recipient_devices(list, pn, lid);
  ASSERT_EQ(d.recipient_count(), 2u);
  ASSERT_EQ(d.devices().size(), 4u);
  EXPECT_EQ(d.devices()[0].user.view(), "222");
  EXPECT_EQ(d.devices()[1].user.view(), "222");
  for (std::size_t i = 2; i < 4; ++i) EXPECT_NE(d.devices()[i].device, 3) << i;
  EXPECT_EQ(dm_recipient_devices({}, pn, lid).devices().size(), 0u);
}

TEST(DmFanoutTest, SendKindTable) {
  using K = EditAttribute::Kind;
  struct Row {
    const char* name;
    message_schema::Message message;
    std::optional<K> kind;
    std::optional<std::string_view> text;
  };
  std::vector<Row> rows;
  rows.push_back({"text", text_message("a"), std::nullopt, std::nullopt});
  {
    message_schema::Message m;
    m.reaction_message.emplace().text = "";
    rows.push_back({"removed reaction", std::move(m), K::SenderRevoke, "7"});
  }
  {
    message_schema::Message m;
    auto& control = m.protocol_message.emplace();
    control.type = 0;
    control.key.emplace().from_me = false;
    rows.push_back({"revoke of another's message", std::move(m), K::AdminRevoke, "8"});
  }
  {
    message_schema::Message m;
    auto& control = m.protocol_message.emplace();
    control.type = 0;
    control.key.emplace().from_me = true;
    rows.push_back({"revoke of own message", std::move(m), K::SenderRevoke, "7"});
  }
  {
    message_schema::Message m;
    m.protocol_message.emplace().type = 14;
    rows.push_back({"edit", std::move(m), K::MessageEdit, "1"});
  }
  {
    message_schema::Message m;
    m.pin_message_63.emplace();
    rows.push_back({"field 63", std::move(m), K::PinInChat, "2"});
  }
  for (const Row& row : rows) {
    const auto kind = send_kind(row.message);
    ASSERT_EQ(kind.has_value(), row.kind.has_value()) << row.name;
    if (!kind) continue;
    EXPECT_EQ(kind->kind(), *row.kind) << row.name;
    EXPECT_EQ(kind->text(), row.text) << row.name;
  }
  // An edit always hides failures; a revoke follows the message's own rule.
  EXPECT_TRUE(hide_decrypt_fail(text_message("a"), EditAttribute(K::MessageEdit)));
  EXPECT_FALSE(hide_decrypt_fail(text_message("a"), EditAttribute(K::SenderRevoke)));
}

TEST(DmFanoutTest, SelfChatCarriesOnlyOwnDevicesInTheEnvelope) {
  DmWorld w;
  const Jid phone = w.add(Jid("111", JidServer::Pn, 0, 0)).jid;
  auto out = w.send(Jid("111", JidServer::Pn), text_message("note"), {phone});
  ASSERT_TRUE(out.has_value()) << out.error().alternate();
  EXPECT_EQ(out->recipient_device_count, 0u);
  const auto entries = to_entries(out->node);
  ASSERT_EQ(entries.size(), 1u);
  auto plain = testing::unpad(*w.find(phone)->decrypt(w.account.own_pn, entries[0].type, entries[0].bytes));
  ASSERT_TRUE(plain.has_value());
  auto decoded = message_schema::Message::decode(*plain);
  ASSERT_TRUE(decoded && decoded->field31 && decoded->field31->message);
  EXPECT_EQ(decoded->field31->message->text, "note");
  // No other own device: an empty <participants>.
  DmWorld alone;
  auto empty = alone.send(Jid("111", JidServer::Pn), text_message("note"), {});
  ASSERT_TRUE(empty.has_value()) << empty.error().alternate();
  ASSERT_NE(empty->node.child_by_tag("participants"), nullptr);
  EXPECT_TRUE(to_entries(empty->node).empty());
}

TEST(DmFanoutTest, FailuresTable) {
  struct Row {
    const char* name;
    bool recipient_devices;
    bool bundles;
    SendingIdentityRole role;
    std::string_view error;
  };
  const Row rows[] = {
      {"no recipient device", false, true, SendingIdentityRole::Companion, "no device resolved for the recipient"},
      {"no recipient bundle", true, false, SendingIdentityRole::Companion,
       "encryption failed for all 2 recipient device(s)"},
      {"unknown role", true, true, SendingIdentityRole::Unknown, "unknown sending identity role"},
  };
  for (const Row& row : rows) {
    DmWorld w;
    w.context.role = row.role;
    std::vector<Jid> devices;
    if (row.recipient_devices) {
      for (std::uint16_t d : {0, 1}) {
        Peer& p = w.add(Jid("222", JidServer::Pn, 0, d));
        devices.push_back(p.jid);
        if (!row.bundles) w.context.peers.pop_back();
      }
    }
    auto out = w.send(Jid("222", JidServer::Pn), text_message("x"), devices);
    ASSERT_FALSE(out.has_value()) << row.name;
    EXPECT_EQ(out.error().message(), row.error) << row.name;
    if (row.recipient_devices && !row.bundles) {
      EXPECT_EQ(w.context.counters[static_cast<std::uint16_t>(SendCounterKind::MissingBundle)], 2u) << row.name;
    }
  }
}

TEST(DmFanoutTest, MissingDeviceIsListedAndTheOthersStillGetTheirCopy) {
  DmWorld w;
  const Jid primary = w.add(Jid("222", JidServer::Pn, 0, 0)).jid;
  const Jid companion = w.add(Jid("222", JidServer::Pn, 0, 4)).jid;
  w.context.device_errors[primary.to_string()] = 500;
  auto out = w.send(Jid("222", JidServer::Pn), text_message("x"), {primary, companion});
  ASSERT_TRUE(out.has_value()) << out.error().alternate();
  EXPECT_EQ(out->recipient_ciphertext_count, 1u);
  EXPECT_TRUE(out->recipient_primary_missed);
  ASSERT_EQ(out->missing_devices.size(), 1u);
  EXPECT_TRUE(binary::JidEqual{}(out->missing_devices[0], primary));
  // The device error is counted once; no missing-bundle count for a device the server named.
  EXPECT_EQ(w.context.counters[static_cast<std::uint16_t>(SendCounterKind::PrekeyDeviceError)], 1u);
  EXPECT_EQ(w.context.counters.count(static_cast<std::uint16_t>(SendCounterKind::MissingBundle)), 0u);
}

TEST(DmFanoutTest, ReportingTokenSecretTravelsInEveryCopy) {
  DmWorld w;
  const Jid recipient = w.add(Jid("222", JidServer::Pn, 0, 0)).jid;
  const Jid phone = w.add(Jid("111", JidServer::Pn, 0, 0)).jid;
  auto out = w.send(Jid("222", JidServer::Pn), text_message("with a token"), {recipient, phone});
  ASSERT_TRUE(out.has_value()) << out.error().alternate();
  ASSERT_TRUE(out->message_secret.has_value());
  ASSERT_NE(out->node.child_by_tag("reporting"), nullptr);
  const std::string secret(out->message_secret->begin(), out->message_secret->end());
  for (const auto& e : to_entries(out->node)) {
    auto plain = testing::unpad(*w.find(e.device)->decrypt(w.account.own_pn, e.type, e.bytes));
    ASSERT_TRUE(plain.has_value());
    auto decoded = message_schema::Message::decode(*plain);
    ASSERT_TRUE(decoded && decoded->message_context_info) << e.device.to_string();
    EXPECT_EQ(decoded->message_context_info->message_secret, secret);
  }
}

}  // namespace
}  // namespace zadazi::send
