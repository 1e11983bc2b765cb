// Asking the primary for a collection: only snapshot MAC failures ask, never for the block list or with
// the feature turned off; the request goes to the own LID (else phone-number) user at device 0, once per
// collection while an ask stands on the same connection, and is resent once when the connection changed
// while it went out. Also the payload of the primary's answer: plain, zlib or gzip, bounded.
#include "orvalis/appstate/recovery_request.h"

#include <gtest/gtest.h>
#include <zadazi/appstate/errors.h>
#include <zadazi/runtime/test_runtime.h>
#include <zlib.h>

#include "message_schema/app_state_patch.schema.h"
#include "message_schema/control_message.schema.h"
#include "message_schema/message.schema.h"
#include "orvalis/appstate/recovery_payload.h"

namespace orvalis::appstate {
namespace {

using namespace std::chrono_literals;
using zadazi::base::DynError;
using zadazi::binary::JidServer;
using zadazi::runtime::Task;
namespace za = zadazi::appstate;

class Messenger final : public PeerMessenger {
 public:
  std::optional<Jid> pn = Jid("100", JidServer::Pn, 0, 5);
  std::optional<Jid> lid = Jid("777", JidServer::Lid, 0, 5);
  std::vector<std::pair<Jid, message_schema::Message>> sent;
  std::function<void()> while_sending;
  bool fail = false;
  int ids = 0;

  std::optional<Jid> own_address() const override { return pn; }
  std::optional<Jid> own_lid() const override { return lid; }
  Task<std::expected<std::vector<Jid>, DynError>> devices_of(std::vector<Jid>) override {
    co_return std::vector<Jid>{};
  }
  Task<std::expected<void, DynError>> ensure_session(Jid) override { co_return std::expected<void, DynError>{}; }
  std::string new_message_id() override { return "R" + std::to_string(++ids); }
  Task<std::expected<void, DynError>> send_message(Jid device, std::string,
                                                   const message_schema::Message& message) override {
    if (while_sending) while_sending();
    if (fail) co_return std::unexpected(zadazi::base::make_error("stream gone"));
    sent.emplace_back(device, message);
    co_return std::expected<void, DynError>{};
  }
  std::int64_t unix_millis() const override { return 1700000000123; }
};

class Connection final : public RecoveryConnection {
 public:
  std::optional<std::string> prop;
  std::uint64_t gen = 1;
  Task<std::optional<std::string>> ab_prop_text(std::int32_t code) override {
    EXPECT_EQ(code, 16329);
    co_return prop;
  }
  std::uint64_t generation() const override { return gen; }
  bool authenticated() const override { return true; }
  Task<std::expected<void, DynError>> wait_authenticated(zadazi::runtime::Duration) override {
    co_return std::expected<void, DynError>{};
  }
};

DynError snapshot_mismatch() { return DynError(za::AppStateError(za::AppStateError::Kind::SnapshotMACMismatch)); }

struct RecoveryRequestTest : ::testing::Test {
  std::shared_ptr<zadazi::runtime::TestRuntime> rt = std::make_shared<zadazi::runtime::TestRuntime>();
  AppStateProcessor processor{nullptr, rt};
  Messenger messenger;
  Connection connection;

  void fail(za::WAPatchName name, DynError error) {
    ASSERT_TRUE(rt->run(request_snapshot_recovery(processor, messenger, connection, name, error)));
  }
  std::expected<void, DynError> send(std::string name) {
    auto done = rt->run(send_snapshot_recovery_request(processor, messenger, connection, std::move(name)));
    EXPECT_TRUE(done.has_value());
    return done ? std::move(*done) : std::unexpected(zadazi::base::make_error("unfinished"));
  }
};

TEST_F(RecoveryRequestTest, OnlyASnapshotMacFailureOfARecoverableCollectionAsks) {
  fail(za::WAPatchName::Regular, DynError(za::AppStateError(za::AppStateError::Kind::PatchMACMismatch)));
  fail(za::WAPatchName::CriticalBlock, snapshot_mismatch());
  EXPECT_TRUE(messenger.sent.empty());

  fail(za::WAPatchName::RegularHigh, snapshot_mismatch());
  ASSERT_EQ(messenger.sent.size(), 1u);
  const auto& [to, message] = messenger.sent[0];
  EXPECT_EQ(to, Jid("777", JidServer::Lid)) << "the LID user at device 0";
  const auto& control = *message.protocol_message;
  EXPECT_EQ(control.type, message_schema::ControlMessage::PDO_REQUEST);
  EXPECT_EQ(control.pdo_request->kind, message_schema::PdoRequest::SNAPSHOT_RECOVERY);
  EXPECT_EQ(control.pdo_request->snapshot_recovery->collection_name, "regular_high");
  EXPECT_EQ(control.pdo_request->snapshot_recovery->requested_at, 1700000000);
}

TEST_F(RecoveryRequestTest, ThePropertyTurnsTheFeatureOff) {
  const std::pair<std::optional<std::string>, bool> rows[] = {
      {std::nullopt, true}, {"", true}, {"true", true}, {"FaLsE", false}, {"false", false}, {"0", false}, {"00", true}};
  for (const auto& [prop, asks] : rows) {
    EXPECT_EQ(peer_snapshot_recovery_enabled(prop), asks) << prop.value_or("<none>");
  }
  connection.prop = "False";
  fail(za::WAPatchName::Regular, snapshot_mismatch());
  EXPECT_TRUE(messenger.sent.empty());
  auto refused = send("regular");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the account has peer snapshot recovery turned off");
}

TEST_F(RecoveryRequestTest, TheSendingLayerRefusesWhatIsNoRecoverableCollection) {
  const std::pair<std::string, std::string> rows[] = {
      {"nope", "nope is not an app-state collection this client knows"},
      {"critical_block", "the block list is not recovered from the primary"},
  };
  for (const auto& [name, text] : rows) {
    auto refused = send(name);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().message(), text);
  }
  messenger.lid.reset();
  messenger.pn.reset();
  auto not_logged_in = send("regular");
  ASSERT_FALSE(not_logged_in);
  EXPECT_EQ(not_logged_in.error().message(), "client is not logged in");
  EXPECT_TRUE(messenger.sent.empty());
}

TEST_F(RecoveryRequestTest, AnOutstandingAskIsNotRepeatedOnTheSameConnection) {
  messenger.lid.reset();
  ASSERT_TRUE(send("regular"));
  ASSERT_EQ(messenger.sent.size(), 1u);
  EXPECT_EQ(messenger.sent[0].first, Jid("100", JidServer::Pn)) << "no LID: the phone number at device 0";
  rt->advance(30s);
  ASSERT_TRUE(send("regular"));
  EXPECT_EQ(messenger.sent.size(), 1u) << "asked 30 seconds ago";
  connection.gen = 2;
  ASSERT_TRUE(send("regular"));
  EXPECT_EQ(messenger.sent.size(), 2u) << "asked again after a reconnect";
}

TEST_F(RecoveryRequestTest, AFailedSendForgetsTheAskAndAConnectionThatKeepsChangingGivesUp) {
  messenger.fail = true;
  auto failed = send("regular");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "stream gone");
  messenger.fail = false;
  ASSERT_TRUE(send("regular"));
  EXPECT_EQ(messenger.sent.size(), 1u) << "the failed ask did not stand";

  messenger.while_sending = [this] { ++connection.gen; };
  auto moved = send("regular_low");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(), "connection changed twice while sending snapshot recovery");
}

TEST(HistoryOnDemandRequest, CarriesTheChatAndTheOldestMessage) {
  const auto message = build_history_on_demand_request(Jid("123", JidServer::Pn), "3EB0AB", true, 1700000000000, 50);
  const auto& pdo = *message.protocol_message->pdo_request;
  EXPECT_EQ(message.protocol_message->type, message_schema::ControlMessage::PDO_REQUEST);
  EXPECT_EQ(pdo.kind, message_schema::PdoRequest::HISTORY_SYNC_ON_DEMAND);
  EXPECT_EQ(pdo.history_sync_on_demand->chat_jid, "123@s.whatsapp.net");
  EXPECT_EQ(pdo.history_sync_on_demand->oldest_message_id, "3EB0AB");
  EXPECT_EQ(pdo.history_sync_on_demand->oldest_message_from_me, true);
  EXPECT_EQ(pdo.history_sync_on_demand->oldest_message_timestamp, 1700000000000);
  EXPECT_EQ(pdo.history_sync_on_demand->count, 50);
  EXPECT_FALSE(pdo.snapshot_recovery);
}

std::vector<std::uint8_t> recovery_bytes(std::string collection, std::size_t padding = 0) {
  message_schema::SyncdSnapshotRecovery r;
  r.collection_name = std::move(collection);
  r.version.emplace().version = 7;
  r.field4 = std::string(128, 'h');
  auto& m = r.mutations.emplace_back();
  m.field2 = "key";
  m.field3 = std::string(32, 'm');
  m.payload.emplace().index = std::string(R"(["pin_v1","1@s.whatsapp.net"])") + std::string(padding, ' ');
  return r.encode_to_vec();
}

std::vector<std::uint8_t> compress(const std::vector<std::uint8_t>& in, int window_bits) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::vector<std::uint8_t> out(deflateBound(&z, in.size()) + 32);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(RecoveryPayload, PlainZlibAndGzipDecodeAlike) {
  const auto plain = recovery_bytes("regular");
  const std::vector<std::uint8_t> forms[] = {plain, compress(plain, 15), compress(plain, 16 + 15)};
  for (std::size_t i = 0; i < 3; ++i) {
    auto r = inflate_snapshot_recovery_payload(forms[i], i > 0);
    ASSERT_TRUE(r) << i << ": " << r.error();
    EXPECT_EQ(r->collection, "regular");
    EXPECT_EQ(r->version, 7u);
    EXPECT_EQ(r->lthash->size(), 128u);
    ASSERT_EQ(r->records.size(), 1u);
    EXPECT_EQ(r->records[0].key_id, "key");
    EXPECT_EQ(r->records[0].value_mac->size(), 32u);
  }
}

TEST(RecoveryPayload, BrokenAndOversizedStreamsAreRefused) {
  const auto plain = recovery_bytes("regular");
  auto zlib = compress(plain, 15);
  auto trailing = zlib;
  trailing.push_back(0);
  auto truncated = std::vector<std::uint8_t>(zlib.begin(), zlib.end() - 4);
  const std::pair<std::vector<std::uint8_t>, std::string> rows[] = {
      {trailing, "carries 1 byte(s) after its compressed stream; not a complete gzip stream either"},
      {truncated, "is a truncated compressed stream; not a complete gzip stream either"},
  };
  for (const auto& [bytes, text] : rows) {
    auto r = inflate_snapshot_recovery_payload(bytes, true);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), text);
  }
  auto garbage = inflate_snapshot_recovery_payload(std::vector<std::uint8_t>{1, 2, 3}, false);
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().starts_with("failed to decode: ")) << garbage.error();

  // 64 MiB and one byte of output: refused without holding more.
  const auto big = compress(std::vector<std::uint8_t>(kRecoveryPayloadLimit + 1, 0), 15);
  auto over = inflate_snapshot_recovery_payload(big, true);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().starts_with("decompressed payload exceeds 67108864 bytes")) << over.error();
}

}  // namespace
}  // namespace orvalis::appstate
