#include "orvalis/devices/pair_success.h"

#include <gtest/gtest.h>

#include <functional>

#include "message_schema/identity_entries.h"
#include "zadazi/crypto/digest.h"
#include "zadazi/crypto/random.h"
#include "zadazi/iq/info_query.h"
#include "zadazi/pairing/device_identity.h"
#include "zadazi/runtime/test_runtime.h"

namespace orvalis::devices {
namespace {

using zadazi::base::DynError;
using zadazi::binary::Jid;
using zadazi::binary::JidServer;
using zadazi::binary::Node;
using zadazi::binary::NodeBuilder;
using zadazi::libsignal::curve::KeyPair;
using zadazi::runtime::Task;

std::string str(std::span<const std::uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// The phone's side: it signs our identity key with the account key and seals it under the ADV secret.
struct Phone {
  KeyPair account = KeyPair::generate();
  std::array<std::uint8_t, 32> adv_secret{};
  Phone() { adv_secret.fill(0x42); }

  std::vector<std::uint8_t> identity_for(const KeyPair& companion, bool spoil_hmac = false) const {
    message_schema::ADVDeviceIdentity inner;
    inner.key_index = 7;
    const auto details = inner.encode_to_vec();
    zadazi::crypto::ThreadRandom random;
    message_schema::ADVSignedDeviceIdentity s;
    s.details = str(details);
    const auto message =
        zadazi::pairing::adv_account_signature_message(details, companion.public_key.bytes(), inner.kind);
    s.account_signature = str(*account.private_key.sign(message, random));
    s.account_signature_key = str(account.public_key.bytes());
    message_schema::ADVHmacContainer container;
    const auto signed_bytes = s.encode_to_vec();
    container.details = str(signed_bytes);
    auto mac = zadazi::crypto::Hmac::sha256(adv_secret);
    mac.update(signed_bytes);
    container.hmac = str(mac.finalize());
    if (spoil_hmac) (*container.hmac)[0] ^= 1;
    return container.encode_to_vec();
  }
};

class RecordingHost final : public PairSuccessHost {
 public:
  KeyPair identity = KeyPair::generate();
  std::optional<Jid> current_pn;
  bool lid_migrated = false;
  bool is_stopped = false;
  std::function<bool(const Node&)> refuse_send;  // true: this send fails
  std::vector<std::string> calls;
  std::vector<Node> sent;
  std::optional<PairedAccount> committed;
  std::vector<PairingOutcome> outcomes;
  std::vector<std::string> qr_refs;

  bool stopped() const override { return is_stopped; }
  void note_server_time(const Node&) override { calls.push_back("time"); }
  PairingKeys pairing_keys() override {
    PairingKeys k{identity, {}, current_pn, lid_migrated};
    k.adv_secret.fill(0x42);
    return k;
  }
  Task<std::expected<void, DynError>> send_node(Node node) override {
    const bool refused = refuse_send && refuse_send(node);
    calls.push_back(refused ? "send refused" : "send");
    sent.push_back(std::move(node));
    if (refused) co_return std::unexpected(zadazi::base::make_error("client is not connected"));
    co_return std::expected<void, DynError>{};
  }
  Task<void> start_qr_codes(std::vector<std::string> refs) override {
    calls.push_back("qr");
    qr_refs = std::move(refs);
    co_return;
  }
  Task<void> commit_pairing(PairedAccount account) override {
    calls.push_back("commit");
    committed = std::move(account);
    co_return;
  }
  Task<std::expected<void, DynError>> add_own_lid_mapping(std::string lid, std::string pn) override {
    calls.push_back("mapping " + lid + " " + pn);
    co_return std::expected<void, DynError>{};
  }
  void after_pairing() override { calls.push_back("after"); }
  void publish(PairingOutcome outcome) override {
    calls.push_back(std::holds_alternative<PairSuccessEvent>(outcome) ? "success" : "error");
    outcomes.push_back(std::move(outcome));
  }
};

Node pair_success(const std::vector<std::uint8_t>& identity, std::vector<std::pair<std::string, std::string>> device,
                  std::string biz = "Shop") {
  std::vector<Node> children;
  children.push_back(NodeBuilder("device-identity").bytes_content(identity).build());
  children.push_back(NodeBuilder("biz").attr_string_core("name", std::move(biz)).build());
  children.push_back(NodeBuilder("platform").attr_str_core("name", "android").build());
  children.push_back(NodeBuilder("device").attrs(std::move(device)).build());
  return NodeBuilder("iq")
      .attr_jid_core("from", zadazi::iq::server_address())
      .attr_str_core("id", "p1")
      .attr_str_core("type", "set")
      .attr_str_core("t", "1700000000")
      .children({NodeBuilder("pair-success").children(std::move(children)).build()})
      .build();
}

const std::vector<std::pair<std::string, std::string>> kDevice{{"jid", "15551234567:3@s.whatsapp.net"},
                                                               {"lid", "900:3@lid"}};

class PairSuccessTest : public ::testing::Test {
 protected:
  bool handle(const Node& iq) { return rt_.run(handle_pair_success(host_, iq)).value_or(false); }
  const PairErrorEvent* error() const {
    return host_.outcomes.empty() ? nullptr : std::get_if<PairErrorEvent>(&host_.outcomes.back());
  }

  zadazi::runtime::TestRuntime rt_;
  Phone phone_;
  RecordingHost host_;
};

TEST_F(PairSuccessTest, LinksInOrderAndStoresOnlyAfterTheAnswerWentOut) {
  ASSERT_TRUE(handle(pair_success(phone_.identity_for(host_.identity), kDevice)));
  EXPECT_EQ(host_.calls,
            (std::vector<std::string>{"time", "send", "commit", "mapping 900 15551234567", "after", "success"}));
  ASSERT_EQ(host_.sent.size(), 1u);
  ASSERT_NE(host_.sent[0].child_by_tag("pair-device-sign"), nullptr);
  ASSERT_TRUE(host_.committed.has_value());
  EXPECT_EQ(host_.committed->pn, Jid("15551234567", JidServer::Pn, 0, 3));
  EXPECT_EQ(host_.committed->lid, Jid("900", JidServer::Lid, 0, 3));
  EXPECT_EQ(host_.committed->push_name, "Shop");
  auto account = message_schema::decode_adv_signed_device_identity(host_.committed->account);
  ASSERT_TRUE(account.has_value());
  EXPECT_TRUE(account->device_signature.has_value());  // our countersignature
  const auto& ok = std::get<PairSuccessEvent>(host_.outcomes[0]);
  EXPECT_EQ(ok.platform, "android");
  EXPECT_EQ(ok.business_name, "Shop");
}

TEST_F(PairSuccessTest, AFailedAnswerLeavesNoPairedDevice) {
  host_.refuse_send = [](const Node& n) { return n.child_by_tag("pair-device-sign") != nullptr; };
  ASSERT_TRUE(handle(pair_success(phone_.identity_for(host_.identity), kDevice)));
  EXPECT_FALSE(host_.committed.has_value());
  EXPECT_EQ(host_.calls, (std::vector<std::string>{"time", "send refused", "error"}));
  ASSERT_NE(error(), nullptr);
  EXPECT_EQ(error()->error, "failed to send pair-device-sign: client is not connected");
  EXPECT_EQ(error()->pn, Jid("15551234567", JidServer::Pn, 0, 3));
}

TEST_F(PairSuccessTest, DeviceAddresses) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> device;
    bool linked;
    bool mapping;
  };
  const Case cases[] = {
      {"both", kDevice, true, true},
      {"no lid", {{"jid", "15551234567@s.whatsapp.net"}}, true, false},
      {"no jid", {{"lid", "900@lid"}}, false, false},
      {"unreadable jid", {{"jid", "15551234567@@"}, {"lid", "900@lid"}}, false, false},
      {"unreadable lid", {{"jid", "15551234567@s.whatsapp.net"}, {"lid", "@lid"}}, false, false},
      {"empty jid user", {{"jid", "@s.whatsapp.net"}}, false, false},
  };
  for (const auto& c : cases) {
    host_ = RecordingHost{};
    ASSERT_TRUE(handle(pair_success(phone_.identity_for(host_.identity), c.device))) << c.name;
    EXPECT_EQ(host_.committed.has_value(), c.linked) << c.name;
    const bool mapped = std::any_of(host_.calls.begin(), host_.calls.end(),
                                    [](const std::string& s) { return s.starts_with("mapping"); });
    EXPECT_EQ(mapped, c.mapping) << c.name;
    if (!c.linked) {
      ASSERT_NE(error(), nullptr) << c.name;
      EXPECT_TRUE(error()->error.starts_with("pair-success has no readable device ")) << c.name;
      ASSERT_EQ(host_.sent.size(), 1u) << c.name;
      EXPECT_EQ(host_.sent[0].attr_string_owned("type")->view(), "error") << c.name;
    }
  }
}

TEST_F(PairSuccessTest, RefusedIdentity) {
  ASSERT_TRUE(handle(pair_success(phone_.identity_for(host_.identity, true), kDevice)));
  EXPECT_FALSE(host_.committed.has_value());
  ASSERT_EQ(host_.sent.size(), 1u);
  const Node* err = host_.sent[0].child_by_tag("error");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->attr_string_owned("code")->view(), "401");
  EXPECT_EQ(err->attr_string_owned("text")->view(), "hmac-mismatch");
  ASSERT_NE(error(), nullptr);
}

TEST_F(PairSuccessTest, LidMigratedFlag) {
  struct Case {
    std::optional<Jid> current_pn;
    bool was_migrated;
    bool props_flag;
    bool expected;
  };
  const Jid same("15551234567", JidServer::Pn);
  const Case cases[] = {
      {std::nullopt, true, false, false}, {same, true, false, true},
      {same, false, true, true},          {Jid("1999", JidServer::Pn), true, false, false},
      {same, false, false, false},
  };
  for (const auto& c : cases) {
    host_ = RecordingHost{};
    host_.current_pn = c.current_pn;
    host_.lid_migrated = c.was_migrated;
    Node iq = pair_success(phone_.identity_for(host_.identity), kDevice);
    if (c.props_flag) {
      message_schema::ClientPropsPayload props;
      props.flag = true;
      auto& children = std::get<std::vector<Node>>(std::get<std::vector<Node>>(iq.content)[0].content);
      children.push_back(NodeBuilder("client-props").bytes_content(props.encode_to_vec()).build());
    }
    ASSERT_TRUE(handle(iq));
    ASSERT_TRUE(host_.committed.has_value());
    EXPECT_EQ(host_.committed->lid_migrated, c.expected);
  }
}

TEST_F(PairSuccessTest, RecognitionAndTheQrPath) {
  Node from_user = pair_success(phone_.identity_for(host_.identity), kDevice);
  from_user.attrs = {};
  EXPECT_FALSE(handle(from_user));
  EXPECT_FALSE(handle(NodeBuilder("iq").attr_jid_core("from", zadazi::iq::server_address()).build()));
  EXPECT_FALSE(handle(NodeBuilder("iq")
                          .attr_jid_core("from", zadazi::iq::server_address())
                          .children({NodeBuilder("ping").build()})
                          .build()));
  EXPECT_TRUE(host_.calls.empty());

  const Node pair_device = NodeBuilder("iq")
                               .attr_jid_core("from", zadazi::iq::server_address())
                               .attr_str_core("id", "q1")
                               .children({NodeBuilder("pair-device")
                                              .children({NodeBuilder("ref").text_content("r1").build(),
                                                         NodeBuilder("ref").text_content("r2").build()})
                                              .build(),
                                          NodeBuilder("pair-success").build()})
                               .build();
  EXPECT_TRUE(handle(pair_device));
  EXPECT_EQ(host_.calls, (std::vector<std::string>{"send", "qr"}));
  EXPECT_EQ(host_.qr_refs, (std::vector<std::string>{"r1", "r2"}));

  host_ = RecordingHost{};
  host_.is_stopped = true;
  EXPECT_TRUE(handle(pair_success(phone_.identity_for(host_.identity), kDevice)));
  EXPECT_TRUE(host_.calls.empty());
}

}  // namespace
}  // namespace orvalis::devices
