// The primary device's answers: recovered messages matched to their outstanding requests and handed on, each
// bad result ending only itself, and snapshot recoveries routed to their ask, queued or refused.
#include "orvalis/persistence/pdo_response.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "message_schema/common.schema.h"
#include "message_schema/control_message.schema.h"
#include "message_schema/message.schema.h"
#include "message_schema/web_message_info.schema.h"
#include "platform/log/testing.h"
#include "zadazi/runtime/test_runtime.h"

namespace orvalis::persistence {
namespace {

namespace ms = message_schema;
namespace zb = zadazi::binary;
namespace logt = platform::log::testing;
using namespace std::chrono_literals;
using zadazi::appstate::WAPatchName;
using zadazi::runtime::Task;
using zadazi::runtime::TestRuntime;

const std::string kLidChat = "900100@lid";
const std::string kPnChat = "15551230000@s.whatsapp.net";
const std::string kGroup = "120363000000000001@g.us";

struct Ask {
  WAPatchName collection = WAPatchName::Regular;
  bool answered = false;
};

struct FakeHost final : PdoResponseHost {
  std::optional<zb::Jid> own;
  std::map<std::string, zb::Jid> alternates;
  std::int64_t now = 10'000;
  std::vector<RecoveredMessage> dispatched;
  std::map<std::string, Ask> asks;
  std::vector<std::string> released;
  bool accepting = true;
  SnapshotHandOver answer{SnapshotRecoveryQueue::Offer::StartWorker, 0, 0};
  std::vector<std::pair<SnapshotRecovery, bool>> handed;

  std::optional<zb::Jid> own_phone_number() const override { return own; }
  Task<std::optional<zb::Jid>> alternate_address(zb::Jid address) override {
    auto it = alternates.find(address.to_string());
    if (it == alternates.end()) co_return std::nullopt;
    co_return it->second;
  }
  std::int64_t now_ms() const override { return now; }
  Task<void> dispatch_recovered_message(RecoveredMessage message) override {
    dispatched.push_back(std::move(message));
    co_return;
  }
  SnapshotAskAnswer claim_snapshot_recovery_ask(std::string_view request_id) override {
    auto it = asks.find(std::string(request_id));
    if (it == asks.end()) return {};
    const auto claim = it->second.answered ? SnapshotAskClaim::Repeat : SnapshotAskClaim::Claimed;
    it->second.answered = true;
    return {claim, it->second.collection};
  }
  void release_snapshot_recovery_ask(std::string_view request_id) override {
    released.emplace_back(request_id);
    asks.erase(std::string(request_id));
  }
  bool accepting_recoveries() const override { return accepting; }
  SnapshotHandOver hand_over_snapshot_recovery(SnapshotRecovery recovery, bool requested) override {
    handed.emplace_back(std::move(recovery), requested);
    return answer;
  }
};

struct KeyFields {
  std::optional<std::string> remote = kLidChat;
  bool from_me = false;
  std::string id = "M1";
  std::optional<std::string> participant;
};

std::string web_message_bytes(const KeyFields& k, bool with_key = true, bool with_content = true) {
  ms::WebMessageInfo info;
  if (with_key) {
    auto& key = info.key.emplace();
    key.remote_jid = k.remote;
    key.from_me = k.from_me;
    key.id = k.id;
    key.participant = k.participant;
  }
  if (with_content) info.message.emplace().text = "hello";
  info.participant = "15550000001@s.whatsapp.net";
  const auto out = info.encode_to_vec();
  return std::string(out.begin(), out.end());
}

ms::PdoResult placeholder(std::optional<std::string> bytes) {
  ms::PdoResult result;
  result.placeholder_response.emplace().web_message_info_bytes = std::move(bytes);
  return result;
}

ms::PdoResult snapshot(std::optional<std::string> payload, std::optional<bool> compressed = std::nullopt) {
  ms::PdoResult result;
  auto& s = result.snapshot_recovery_response.emplace();
  s.collection = std::move(payload);
  s.field2 = compressed;
  return result;
}

ms::PdoResponse response(std::optional<std::string> request_id, std::vector<ms::PdoResult> results) {
  ms::PdoResponse r;
  r.request_id = std::move(request_id);
  r.results = std::move(results);
  return r;
}

SharedPdoRequest request(std::string message_id, std::string chat, std::string request_id, std::int64_t sent_at,
                         std::uint64_t sequence = 1) {
  auto r = std::make_shared<PendingPdoRequest>();
  r->key = pdo_request_key(message_id, chat);
  r->request_id = std::move(request_id);
  r->chat = std::move(chat);
  r->message_id = std::move(message_id);
  r->sequence = sequence;
  r->sent_at_ms = sent_at;
  return r;
}

struct Rig {
  TestRuntime rt;
  FakeHost host;
  PendingPdoRequests pending{rt, [] {
                               PendingPdoSettings s;
                               s.requests.max_capacity = 64;
                               s.requests.time_to_live = 60s;
                               s.chats.max_capacity = 64;
                               return s;
                             }()};

  void add(SharedPdoRequest r) { ASSERT_TRUE(rt.run(pending.add(std::move(r)))); }
  // Runs the handler; the pdo log lines it wrote, in order.
  std::vector<std::string> handle(const ms::PdoResponse& r,
                                  zb::Jid sender = zb::Jid("15550000000", zb::JidServer::Pn)) {
    logt::CapturingLogger logger;
    logt::ScopedLogger scope(&logger, platform::log::Level::Debug);
    EXPECT_TRUE(rt.run(handle_pdo_response(r, sender, pending, host)));
    std::vector<std::string> lines;
    for (auto& rec : logger.take())
      if (rec.target == kPdoLogTarget) lines.push_back(rec.message);
    return lines;
  }
};

bool has_line(const std::vector<std::string>& lines, std::string_view line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(PdoResponse, OnlyThePrimaryDeviceIsListenedTo) {
  Rig rig;
  rig.host.asks["R1"] = Ask{};
  const auto lines = rig.handle(response("R1", {placeholder(web_message_bytes({})), snapshot("data")}),
                                zb::Jid("15550000000", zb::JidServer::Pn, 0, 1));
  EXPECT_EQ(lines,
            std::vector<std::string>{"Ignoring PDO response from non-primary device 15550000000:1@s.whatsapp.net"});
  EXPECT_TRUE(rig.host.dispatched.empty());
  EXPECT_TRUE(rig.host.handed.empty());
  EXPECT_FALSE(rig.host.asks["R1"].answered);
}

TEST(PdoResponse, AResponseWithoutResultsDispatchesNothing) {
  Rig rig;
  const auto lines = rig.handle(response(std::nullopt, {}));
  EXPECT_EQ(lines, std::vector<std::string>{"Received PDO response (request_id=) with 0 results"});
  EXPECT_TRUE(rig.host.dispatched.empty());
}

// Each bad result is logged and skipped; the good one after them is still handed on.
TEST(PdoResponse, ABadResultEndsOnlyItself) {
  struct Case {
    const char* what;
    ms::PdoResult result;
    std::string line;  // the exact line, or its beginning when `prefix`
    bool prefix = false;
  };
  KeyFields no_remote;
  no_remote.remote.reset();
  const Case cases[] = {
      {"no bytes", placeholder(std::nullopt), "PDO placeholder response missing webMessageInfoBytes"},
      {"undecodable", placeholder(std::string("\x0a\x05\x01", 3)),
       "Failed to decode WebMessageInfo from PDO response: ", true},
      {"no key", placeholder(web_message_bytes({}, false)), "PDO response WebMessageInfo missing key"},
      {"no remote address", placeholder(web_message_bytes(no_remote)), "PDO response has unparseable remote_jid: "},
      {"no content", placeholder(web_message_bytes({}, true, false)),
       "PDO response WebMessageInfo missing message content"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    KeyFields good;
    good.id = "GOOD";
    const auto lines = rig.handle(response("R1", {c.result, placeholder(web_message_bytes(good))}));
    const bool found = std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return c.prefix ? l.starts_with(c.line) : l == c.line;
    });
    EXPECT_TRUE(found) << ::testing::PrintToString(lines);
    ASSERT_EQ(rig.host.dispatched.size(), 1u);
    EXPECT_EQ(rig.host.dispatched[0].message_id, "GOOD");
  }
}

// Asked for under the phone-number form of a LID chat: found through the alternate address, retired, and
// reported with the time since it was sent. A second copy finds nothing and goes on without a request.
TEST(PdoResponse, ARequestFiledUnderTheAlternateAddressIsFoundAndRetiredOnce) {
  Rig rig;
  rig.host.alternates[kLidChat] = zb::Jid("15551230000", zb::JidServer::Pn);
  const auto asked = request("M1", kPnChat, "R1", 8'500);
  rig.add(asked);
  const auto first = rig.handle(response("R1", {placeholder(web_message_bytes({}))}));
  EXPECT_TRUE(has_line(first, "Received PDO placeholder response for message M1 (took 1500ms)"))
      << ::testing::PrintToString(first);
  ASSERT_EQ(rig.host.dispatched.size(), 1u);
  const auto& got = rig.host.dispatched[0];
  EXPECT_EQ(got.request, asked);
  EXPECT_FALSE(asked->pending.load());
  EXPECT_EQ(got.chat.to_string(), kLidChat);
  EXPECT_EQ(got.request_id, "R1");
  EXPECT_FALSE(got.from_me);
  EXPECT_EQ(got.participant, std::nullopt) << "a one-to-one message names no participant";
  ASSERT_TRUE(got.info && got.info->message);
  EXPECT_EQ(got.info->message->text, "hello");

  const auto second = rig.handle(response("R1", {placeholder(web_message_bytes({}))}));
  EXPECT_TRUE(has_line(second, "Received PDO placeholder response for message M1 (took 0ms)"));
  ASSERT_EQ(rig.host.dispatched.size(), 2u);
  EXPECT_EQ(rig.host.dispatched[1].request, nullptr);
}

TEST(PdoResponse, ARequestOfAnotherRequestIdIsNotTheOneAnswered) {
  Rig rig;
  const auto asked = request("M1", kLidChat, "R1", 9'000);
  rig.add(asked);
  (void)rig.handle(response("R2", {placeholder(web_message_bytes({}))}));
  ASSERT_EQ(rig.host.dispatched.size(), 1u);
  EXPECT_EQ(rig.host.dispatched[0].request, nullptr);
  EXPECT_TRUE(asked->pending.load());
  (void)rig.handle(response(std::nullopt, {placeholder(web_message_bytes({}))}));
  EXPECT_EQ(rig.host.dispatched[1].request, asked) << "a response without an id matches by message";
}

TEST(PdoResponse, TheParticipantOfAGroupMessage) {
  struct Case {
    const char* what;
    KeyFields key;
    std::optional<zb::Jid> own;
    std::optional<std::string> expected;
  };
  const zb::Jid own("15559999999", zb::JidServer::Pn);
  const Case cases[] = {
      {"the key's own", {kGroup, false, "M1", "15550000002@s.whatsapp.net"}, own, "15550000002@s.whatsapp.net"},
      {"someone else's, from the record", {kGroup, false, "M1", std::nullopt}, own, "15550000001@s.whatsapp.net"},
      {"this account's, its own address", {kGroup, true, "M1", std::nullopt}, own, "15559999999@s.whatsapp.net"},
      {"this account's, no address", {kGroup, true, "M1", std::nullopt}, std::nullopt, std::nullopt},
      {"one-to-one", {kPnChat, false, "M1", std::nullopt}, own, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.host.own = c.own;
    (void)rig.handle(response("R1", {placeholder(web_message_bytes(c.key))}));
    ASSERT_EQ(rig.host.dispatched.size(), 1u);
    EXPECT_EQ(rig.host.dispatched[0].participant, c.expected);
    EXPECT_EQ(rig.host.dispatched[0].from_me, c.key.from_me);
  }
}

// Routing of the snapshot results: to the claimed ask, as an unrequested recovery, or not at all.
TEST(PdoResponse, SnapshotRecoveriesAreRoutedByTheirAsk) {
  struct Case {
    const char* what;
    bool ask_exists;
    bool ask_answered;
    std::vector<ms::PdoResult> results;
    bool accepting;
    int handed;  // -1 none, 0 unrequested, 1 claimed
    bool released;
    std::string line;  // empty: no routing line expected
  };
  const Case cases[] = {
      {"claimed", true, false, {snapshot(std::nullopt), snapshot("data", true)}, true, 1, false, ""},
      {"unrequested",
       false,
       false,
       {snapshot("data")},
       true,
       0,
       false,
       "Snapshot recovery R1 answers no ask outstanding here; applying it as a late or unsolicited recovery from the "
       "primary"},
      {"a repeat",
       true,
       true,
       {snapshot("data")},
       true,
       -1,
       false,
       "Ignoring a repeat of the regular snapshot recovery answering R1: a copy of it is already being handled"},
      {"claimed, no collection",
       true,
       false,
       {snapshot(""), snapshot(std::nullopt)},
       true,
       -1,
       true,
       "Snapshot recovery response for regular carries no collection; it may be asked for again"},
      {"unrequested, no collection",
       false,
       false,
       {snapshot("")},
       true,
       -1,
       false,
       "Discarding a snapshot recovery response that carries no collection and answers no ask outstanding here"},
      {"no result for an ask",
       true,
       false,
       {},
       true,
       -1,
       true,
       "Snapshot recovery response for regular carries no result; it may be asked for again"},
      {"no result and no ask", false, false, {}, true, -1, false, ""},
      {"shutting down", true, false, {snapshot("data")}, false, -1, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    if (c.ask_exists) rig.host.asks["R1"] = Ask{WAPatchName::Regular, c.ask_answered};
    rig.host.accepting = c.accepting;
    const auto lines = rig.handle(response("R1", c.results));
    if (!c.line.empty()) {
      EXPECT_TRUE(has_line(lines, c.line)) << ::testing::PrintToString(lines);
    } else {
      EXPECT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    }
    EXPECT_EQ(!rig.host.released.empty(), c.released);
    if (c.handed < 0) {
      EXPECT_TRUE(rig.host.handed.empty());
      continue;
    }
    ASSERT_EQ(rig.host.handed.size(), 1u);
    const auto& [recovery, requested] = rig.host.handed[0];
    EXPECT_EQ(requested, c.handed == 1);
    EXPECT_EQ(recovery.collection, c.handed == 1 ? WAPatchName::Regular : WAPatchName::Unknown);
    EXPECT_EQ(recovery.request_id, "R1");
    EXPECT_EQ(recovery.data.size(), 4u);
    EXPECT_EQ(recovery.compressed, c.handed == 1);
  }
  {
    SCOPED_TRACE("a shutting-down client keeps the ask claimed");
    Rig rig;
    rig.host.asks["R1"] = Ask{};
    rig.host.accepting = false;
    (void)rig.handle(response("R1", {snapshot("data")}));
    EXPECT_TRUE(rig.host.asks["R1"].answered);
    EXPECT_TRUE(rig.host.released.empty());
  }
}

TEST(PdoResponse, TheWireLimitDependsOnCompression) {
  struct Case {
    std::uint64_t size;
    bool compressed;
    bool taken;
  };
  const Case cases[] = {
      {kSnapshotRecoveryCompressedLimit, true, true},
      {kSnapshotRecoveryCompressedLimit + 1, true, false},
      {kSnapshotRecoveryPlainLimit + 1, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Rig rig;
    rig.host.asks["R1"] = Ask{WAPatchName::CriticalBlock};
    const auto lines = rig.handle(response("R1", {snapshot(std::string(c.size, 'x'), c.compressed)}));
    EXPECT_EQ(rig.host.handed.size(), c.taken ? 1u : 0u);
    EXPECT_EQ(rig.host.released.empty(), c.taken) << "a refused claimed recovery releases its ask";
    if (!c.taken) {
      const auto limit = c.compressed ? kSnapshotRecoveryCompressedLimit : kSnapshotRecoveryPlainLimit;
      EXPECT_TRUE(has_line(lines, "Snapshot recovery for critical_block is " + std::to_string(c.size) +
                                      " bytes on the wire, over the " + std::to_string(limit) +
                                      " this path allows; refusing it"))
          << ::testing::PrintToString(lines);
    }
  }
}

TEST(PdoResponse, AnUnrequestedRecoveryRefusedByTheQueueIsReported) {
  Rig rig;
  rig.host.answer = {SnapshotRecoveryQueue::Offer::Refused, 64, 1234};
  const auto lines = rig.handle(response("R9", {snapshot("data")}));
  EXPECT_TRUE(has_line(lines,
                       "Refusing the unrequested snapshot recovery R9 (4 bytes): 64 replies holding 1234 bytes are "
                       "already queued; the collections will be synced again once the queue drains"))
      << ::testing::PrintToString(lines);
}

}  // namespace
}  // namespace orvalis::persistence
