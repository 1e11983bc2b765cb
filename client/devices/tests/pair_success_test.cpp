#include "orvalis/devices/pair_success.h"

#include <gtest/gtest.h>

#include <functional>

#include "message_schema/identity_entries.h"
#include "zadazi/crypto/digest.h"
#include "zadazi/crypto/random.h"
#include "zadazi/iq/info_query.h"
#include "zadazi/pairing/device_identity.h"
#include "zadazi/runtime/semaphore.h"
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
  std::string stop_after;                        // the call after which the connection closes
  std::function<bool(const Node&)> refuse_send;  // true: this send fails
  std::shared_ptr<zadazi::runtime::AsyncMutex> pair_code_state = std::make_shared<zadazi::runtime::AsyncMutex>();
  std::vector<bool> state_held;  // whether the pair-code state was locked, at each call
  std::vector<std::string> calls;
  std::vector<Node> sent;
  std::optional<PairedAccount> committed;
  std::vector<PairingOutcome> outcomes;
  std::vector<std::string> qr_refs;

  bool stopped() const override { return is_stopped; }
  void note_server_time(const Node&) override { calls.push_back("time"); }
  Task<zadazi::runtime::MutexGuard> lock_pair_code_state() override { co_return co_await pair_code_state->lock(); }
  PairingKeys pairing_keys() override {
    record("keys");
    PairingKeys k{identity, {}};
    k.adv_secret.fill(0x42);
    return k;
  }
  Task<std::expected<void, DynError>> send_node(Node node) override {
    const bool refused = refuse_send && refuse_send(node);
    sent.push_back(std::move(node));
    record(refused ? "send refused" : "send");
    if (refused) co_return std::unexpected(zadazi::base::make_error("client is not connected"));
    co_return std::expected<void, DynError>{};
  }
  Task<void> start_qr_codes(std::vector<std::string> refs) override {
    calls.push_back("qr");
    qr_refs = std::move(refs);
    co_return;
  }
  Task<void> commit_pairing(PairedAccount account) override {
    stored_lid_migrated = next_lid_migrated(current_pn, lid_migrated, account);
    committed = std::move(account);
    record("commit");
    co_return;
  }
  Task<std::expected<void, DynError>> add_own_lid_mapping(std::string lid, std::string pn) override {
    record("mapping " + lid + " " + pn);
    co_return std::expected<void, DynError>{};
  }
  void after_pairing() override { record("after"); }
  void publish(PairingOutcome outcome) override {
    record(std::holds_alternative<PairSuccessEvent>(outcome) ? "success" : "error");
    outcomes.push_back(std::move(outcome));
  }
  bool stored_lid_migrated = false;

 private:
  void record(std::string call) {
    state_held.push_back(pair_code_state->is_locked());
    if (!stop_after.empty() && call.starts_with(stop_after)) is_stopped = true;
    calls.push_back(std::move(call));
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
  EXPECT_EQ(host_.calls, (std::vector<std::string>{"time", "keys", "send", "commit", "mapping 900 15551234567", "after",
                                                   "success"}));
  // The pair-code state is held from the identity check until the account is stored.
  EXPECT_EQ(host_.state_held, (std::vector<bool>{true, true, true, false, false, false}));
  EXPECT_FALSE(host_.pair_code_state->is_locked());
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
  EXPECT_EQ(host_.calls, (std::vector<std::string>{"time", "keys", "send refused", "error"}));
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
  EXPECT_EQ(error()->error,
            "pairing crypto failed with code 401: hmac-mismatch (source: ADV signed-device-identity HMAC verification "
            "failed)");
  EXPECT_EQ(error()->pn, Jid("15551234567", JidServer::Pn, 0, 3));
  // Released before the refusal is answered.
  EXPECT_EQ(host_.calls, (std::vector<std::string>{"time", "keys", "send", "error"}));
  EXPECT_EQ(host_.state_held, (std::vector<bool>{true, false, false}));
}

// Once the countersignature has gone out the server has paired us: a connection that closes afterwards
// still gets the account stored, the after-pairing work and the event. Before it, nothing is changed.
TEST_F(PairSuccessTest, AClosedConnectionEndsTheWorkOnlyBeforeTheAnswer) {
  struct Case {
    const char* stop_after;
    std::vector<std::string> calls;
  };
  const std::vector<std::string> linked{"time",  "keys",   "send", "commit", "mapping 900 15551234567",
                                        "after", "success"};
  const Case cases[] = {
      {"send", linked},
      {"commit", linked},
      {"mapping", linked},
      {"keys", {"time", "keys"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stop_after);
    host_ = RecordingHost{};
    host_.stop_after = c.stop_after;
    ASSERT_TRUE(handle(pair_success(phone_.identity_for(host_.identity), kDevice)));
    EXPECT_EQ(host_.calls, c.calls);
    EXPECT_EQ(host_.committed.has_value(), c.calls.size() > 2);
    EXPECT_FALSE(host_.pair_code_state->is_locked());
  }
}

// A pair-success that arrives while the pair-code state is held (a code being written off) waits for it,
// so it checks the ADV secret the write-off leaves.
TEST_F(PairSuccessTest, WaitsForThePairCodeStateBeforeTheIdentityCheck) {
  auto held = host_.pair_code_state->try_lock();
  ASSERT_TRUE(held);
  const Node iq = pair_success(phone_.identity_for(host_.identity), kDevice);
  bool done = false;
  rt_.spawn_detached([](PairSuccessHost& host, const Node& n, bool& out) -> Task<void> {
    out = co_await handle_pair_success(host, n);
  }(host_, iq, done));
  rt_.run_until_idle();
  EXPECT_FALSE(done);
  EXPECT_EQ(host_.calls, (std::vector<std::string>{"time"}));
  held->unlock();
  rt_.run_until_idle();
  EXPECT_TRUE(done);
  EXPECT_TRUE(host_.committed.has_value());
}

TEST(AppStateBootstrapGate, ArmsTheGenerationAfterTheNewerOfStoredAndCurrent) {
  constexpr std::uint64_t kMax = (std::uint64_t{1} << 63) - 1;
  struct Case {
    std::uint64_t stored;
    std::uint64_t connection;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {0, 0, (1u << 1) | 1},
      {0, 4, (5u << 1) | 1},
      {(9u << 1), 4, (10u << 1) | 1},           // a newer stored generation wins
      {(3u << 1) | 1, 3, (4u << 1) | 1},        // already armed: armed again for the next
      {kMax << 1, 0, (kMax << 1) | 1},          // saturates
      {0, ~std::uint64_t{0}, (kMax << 1) | 1},  // a connection counter beyond 63 bits saturates too
  };
  for (const auto& c : cases) {
    std::atomic<std::uint64_t> gate{c.stored};
    EXPECT_EQ(arm_app_state_bootstrap_gate(gate, c.connection), c.expected) << c.stored << " " << c.connection;
    EXPECT_EQ(gate.load(), c.expected);
  }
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
    EXPECT_EQ(host_.stored_lid_migrated, c.expected);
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
