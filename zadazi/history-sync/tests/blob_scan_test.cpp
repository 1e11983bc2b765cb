#include "zadazi/history_sync/blob_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "message_schema/common.schema.h"
#include "message_schema/history_sync.schema.h"
#include "message_schema/web_message_info.schema.h"
#include "platform/log/testing.h"
#include "test_bytes.h"

namespace zadazi::history_sync {
namespace {

using namespace test_bytes;

constexpr std::int64_t kNow = 1'700'000'000;
constexpr std::int64_t kDay = 86400;

struct Logs {
  platform::log::testing::CapturingLogger logger;
  platform::log::testing::ScopedLogger scope{&logger, platform::log::Level::Trace};
  bool contains(std::string_view text) {
    for (const auto& r : logger.take())
      if (r.message == text) return true;
    return false;
  }
};

Bytes secret32(std::uint8_t fill) { return Bytes(32, fill); }

// One stored message with its secret in the message record (field 49).
Bytes history_message(const std::string& id, const Bytes& secret, std::int64_t ts, bool from_me = false,
                      std::optional<std::string> participant = std::nullopt) {
  message_schema::HistorySyncMessage m;
  auto& info = m.message.emplace();
  auto& key = info.key.emplace();
  key.id = id;
  key.from_me = from_me;
  if (participant) key.participant = *participant;
  info.timestamp = ts;
  info.message_secret = std::string(secret.begin(), secret.end());
  return m.encode_to_vec();
}

HistorySyncScanContext context(const Bytes& plain, SecretPolicy policy = SecretPolicy::Managed) {
  HistorySyncScanContext c;
  c.secrets = {policy, true, {7 * kDay, 30 * kDay, 30 * kDay}};
  c.now_seconds = kNow;
  c.own_pn = binary::Jid::from_user("15550001111");
  c.own_lid = binary::Jid::from_lid_user("900");
  c.own_user = "15550001111";
  c.payload = base::Bytes::from_vector(deflate(plain));
  return c;
}

HistorySyncScanResult scan_ok(const Bytes& plain, SecretPolicy policy = SecretPolicy::Managed) {
  auto r = scan_history_sync_blob(context(plain, policy));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? std::move(*r) : HistorySyncScanResult{};
}

TEST(HistoryBlobScan, CollectsPairsTokensSaltAndPushNameInOnePass) {
  const Bytes plain = cat({
      varint_field(1, 2),
      // 1:1 chat by phone number, with its LID in field 42 and a token.
      field(2, cat({field(1, text("15551112222@s.whatsapp.net")), field(42, text("111@lid")), field(21, text("tok-a")),
                    varint_field(22, 1000), varint_field(28, 900)})),
      // A LID chat naming its phone number; a token without a timestamp is dropped.
      field(2,
            cat({field(1, text("222@lid")), field(39, text("15553334444@s.whatsapp.net")), field(21, text("tok-b"))})),
      // A group never yields a token.
      field(2, cat({field(1, text("120363@g.us")), field(21, text("tok-c")), varint_field(22, 5)})),
      field(7, cat({field(1, text("15550001111@s.whatsapp.net")), field(2, text("Me"))})),
      field(7, cat({field(1, text("15550001111@s.whatsapp.net")), field(2, text("Later"))})),
      field(15, cat({field(1, text("15556667777@s.whatsapp.net")), field(2, text("333@lid"))})),
      field(19, text("salt-1")),
      field(19, Bytes{}),
      field(19, text("salt-2")),
  });
  const auto r = scan_ok(plain);
  EXPECT_EQ(r.conversation_count, 3u);
  EXPECT_EQ(r.pn_lid_pairs,
            (std::vector<HistoryPnLidPair>{{"15551112222", "111"}, {"15553334444", "222"}, {"15556667777", "333"}}));
  ASSERT_EQ(r.tc_token_records.size(), 1u);
  EXPECT_EQ(r.tc_token_records[0].chat, "15551112222@s.whatsapp.net");
  EXPECT_EQ(r.tc_token_records[0].token, text("tok-a"));
  EXPECT_EQ(r.tc_token_records[0].token_timestamp, 1000u);
  EXPECT_EQ(r.tc_token_records[0].sender_timestamp, 900u);
  EXPECT_EQ(r.own_push_name, "Me");
  EXPECT_EQ(r.nct_salt, text("salt-2"));
  EXPECT_EQ(r.inflated_bytes, plain.size());
}

TEST(HistoryBlobScan, MessageSecretsFollowTheSettings) {
  const Bytes conv = cat({
      field(2, history_message("before-id", secret32(1), kNow - 10)),  // before the id: ignored
      field(1, text("15551112222@s.whatsapp.net")),
      field(2, history_message("m1", secret32(2), kNow - 10)),
      field(2, history_message("old", secret32(3), kNow - 8 * kDay)),  // already expired
      field(2, history_message("short", Bytes(31, 4), kNow - 10)),     // not 32 bytes
      field(2, history_message("mine", secret32(5), kNow - 10, true)),
  });
  const Bytes bot =
      cat({field(1, text("13135550001@s.whatsapp.net")), field(2, history_message("b1", secret32(6), 0))});
  const Bytes plain = cat({varint_field(1, 2), field(2, conv), field(2, bot)});

  struct Row {
    SecretPolicy policy;
    std::vector<std::string> ids;
  };
  const Row rows[] = {
      {SecretPolicy::Managed, {"m1", "mine", "b1"}},
      {SecretPolicy::BotOnly, {"b1"}},
      {SecretPolicy::Full, {"m1", "old", "mine", "b1"}},
      {SecretPolicy::Disabled, {}},
  };
  for (const auto& row : rows) {
    const auto r = scan_ok(plain, row.policy);
    std::vector<std::string> ids;
    for (const auto& s : r.msg_secret_records) ids.push_back(s.message_id);
    EXPECT_EQ(ids, row.ids) << static_cast<int>(row.policy);
    if (row.policy != SecretPolicy::Managed) continue;
    EXPECT_EQ(r.msg_secret_records[0].sender, "15551112222@s.whatsapp.net");
    EXPECT_EQ(r.msg_secret_records[0].expires_at, kNow - 10 + 7 * kDay);
    EXPECT_EQ(r.msg_secret_records[0].secret[0], 2);
    EXPECT_EQ(r.msg_secret_records[1].sender, "15550001111@s.whatsapp.net");  // own message
    EXPECT_EQ(r.msg_secret_records[2].expires_at, kNow + 30 * kDay);          // bot class, no time: from now
  }
}

TEST(HistoryBlobScan, SecretsAreNotSeededWhenSwitchedOff) {
  const Bytes plain =
      cat({varint_field(1, 2),
           field(2, cat({field(1, text("1@s.whatsapp.net")), field(2, history_message("m", secret32(1), kNow))}))});
  auto c = context(plain);
  c.secrets.seed_from_history = false;
  auto r = scan_history_sync_blob(std::move(c));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->msg_secret_records.empty());
}

TEST(HistoryBlobScan, AGroupWireTypeEndsOnlyItsConversation) {
  Logs logs;
  const Bytes broken = cat({field(1, text("15551112222@s.whatsapp.net")),
                            field(42, text("111@lid")),
                            {0x9B, 0x01},  // field 19, start group
                            field(21, text("never"))});
  const Bytes next = cat({field(1, text("222@lid")), field(39, text("15553334444@s.whatsapp.net"))});
  const auto r = scan_ok(cat({varint_field(1, 2), field(2, broken), field(2, next)}));
  EXPECT_EQ(r.conversation_count, 2u);
  EXPECT_EQ(r.pn_lid_pairs, (std::vector<HistoryPnLidPair>{{"15551112222", "111"}, {"15553334444", "222"}}));
  EXPECT_TRUE(r.tc_token_records.empty());
  EXPECT_TRUE(logs.contains("Unknown wire type 3 in history sync, cannot skip"));
}

TEST(HistoryBlobScan, AnIdThatIsNotTextAbandonsTheConversation) {
  const Bytes bad_id =
      cat({field(42, text("111@lid")), field(21, text("t")), varint_field(22, 1), field(1, {0xFF, 0xFE})});
  const auto r = scan_ok(cat({varint_field(1, 2), field(2, bad_id)}));
  EXPECT_EQ(r.conversation_count, 1u);
  EXPECT_TRUE(r.pn_lid_pairs.empty());
  EXPECT_TRUE(r.tc_token_records.empty());
}

// An encoded record of exactly `size` bytes (at least 3).
Bytes call_record(std::size_t size) {
  message_schema::CallLogRecord c;
  for (std::size_t pad = size - 1; pad + 5 >= size; --pad) {
    c.field13 = std::string(pad, 'p');
    if (auto bytes = c.encode_to_vec(); bytes.size() == size) return bytes;
  }
  return {};
}

TEST(HistoryBlobScan, CallLogHarvestIsBoundedByCountAndBytes) {
  struct Row {
    const char* name;
    std::size_t count;
    std::size_t record_size;  // bytes of each encoded record
    std::size_t kept;
    bool suppressed;
  };
  const Row rows[] = {
      {"1024 records", 1024, 10, 1024, false},
      {"1025 records", 1025, 10, 0, true},
      {"exactly 131072 bytes", 1024, 128, 1024, false},
      {"one byte more", 1, 131073, 0, true},
  };
  for (const auto& row : rows) {
    Bytes plain = varint_field(1, 2);
    for (std::size_t i = 0; i < row.count; ++i) {
      const Bytes rec = call_record(row.record_size);
      ASSERT_EQ(rec.size(), row.record_size) << row.name;
      const Bytes f = field(13, rec);
      plain.insert(plain.end(), f.begin(), f.end());
    }
    const auto r = scan_ok(plain);
    EXPECT_EQ(r.call_log_records.size(), row.kept) << row.name;
    EXPECT_EQ(r.typed_calls_suppressed, row.suppressed) << row.name;
  }
}

TEST(HistoryBlobScan, AMalformedCallRecordIsCountedAndDropped) {
  Logs logs;
  const auto r = scan_ok(cat({varint_field(1, 2), field(13, {0x08}), field(13, call_record(3))}));
  EXPECT_EQ(r.call_log_records.size(), 1u);
  EXPECT_EQ(r.malformed_call_logs, 1u);
  EXPECT_TRUE(logs.contains("History-sync call harvest: malformed=1, typed_calls_suppressed=false"));
}

TEST(HistoryBlobScan, OnlyTheScannersFailuresFailTheScan) {
  Bytes corrupt = deflate(cat({varint_field(1, 2), field(2, field(1, text("a@s.whatsapp.net")))}));
  corrupt.resize(corrupt.size() - 3);
  auto c = context({});
  c.payload = base::Bytes::from_vector(std::move(corrupt));
  const auto r = scan_history_sync_blob(std::move(c));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), HistorySyncError::Kind::MalformedProtobuf);
}

TEST(HistoryBlobScan, ManySecretsAreAllKeptPastTheReservePoint) {
  Bytes conv = field(1, text("15551112222@s.whatsapp.net"));
  for (int i = 0; i < 300; ++i) {
    const Bytes f = field(2, history_message("id" + std::to_string(i), secret32(9), kNow));
    conv.insert(conv.end(), f.begin(), f.end());
  }
  const auto r = scan_ok(cat({varint_field(1, 2), field(2, conv)}));
  ASSERT_EQ(r.msg_secret_records.size(), 300u);
  EXPECT_EQ(r.msg_secret_records.back().message_id, "id299");
}

}  // namespace
}  // namespace zadazi::history_sync
