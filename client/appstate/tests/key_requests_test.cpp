// Key requests to the account's other devices: one request per key id until its retry time, every own
// device but this one as a target (the primary alone when none is known), partial and total failures
// folded into the outcome, and the key wait that asks again with a doubling delay until a share arrives.
#include "orvalis/appstate/key_requests.h"

#include <gtest/gtest.h>
#include <zadazi/runtime/test_runtime.h>

#include <map>

#include "message_schema/common.schema.h"
#include "message_schema/control_message.schema.h"
#include "message_schema/message.schema.h"

namespace orvalis::appstate {
namespace {

using namespace std::chrono_literals;
using zadazi::base::DynError;
using zadazi::binary::JidServer;
using zadazi::runtime::Task;

enum class Answer { Ok, Fail, Hang };

class FakeMessenger final : public PeerMessenger {
 public:
  explicit FakeMessenger(zadazi::runtime::Runtime& rt) : rt_(rt) {}
  std::optional<Jid> own = Jid("100", JidServer::Pn, 0, 5);
  std::optional<std::vector<Jid>> devices;  // none: the query fails
  std::map<std::uint16_t, Answer> answers;  // by device; Ok otherwise
  std::vector<std::pair<std::uint16_t, std::vector<std::string>>> sent;
  int ids = 0;

  std::optional<Jid> own_address() const override { return own; }
  std::optional<Jid> own_lid() const override { return std::nullopt; }
  Task<std::expected<std::vector<Jid>, DynError>> devices_of(std::vector<Jid>) override {
    if (!devices) co_return std::unexpected(zadazi::base::make_error("usync refused"));
    co_return *devices;
  }
  Task<std::expected<void, DynError>> ensure_session(Jid) override { co_return std::expected<void, DynError>{}; }
  std::string new_message_id() override { return "id" + std::to_string(++ids); }
  Task<std::expected<void, DynError>> send_message(Jid device, std::string,
                                                   const message_schema::Message& message) override {
    const auto answer = answers.contains(device.device) ? answers[device.device] : Answer::Ok;
    if (answer == Answer::Hang) co_await rt_.sleep(1h);
    if (answer == Answer::Fail) co_return std::unexpected(zadazi::base::make_error("no session"));
    const auto& control = *message.protocol_message;
    EXPECT_EQ(control.type, message_schema::ControlMessage::APP_STATE_SYNC_KEY_REQUEST);
    std::vector<std::string> ids_asked;
    for (const auto& k : control.app_state_sync_key_request->key_ids) ids_asked.push_back(*k.field1);
    sent.emplace_back(device.device, std::move(ids_asked));
    co_return std::expected<void, DynError>{};
  }
  std::int64_t unix_millis() const override { return 1700000000000; }

 private:
  zadazi::runtime::Runtime& rt_;
};

std::vector<Jid> devices_of(std::initializer_list<std::uint16_t> numbers) {
  std::vector<Jid> out;
  for (auto n : numbers) out.emplace_back("100", JidServer::Pn, 0, n);
  return out;
}

struct KeyRequestsTest : ::testing::Test {
  zadazi::runtime::TestRuntime rt;
  FakeMessenger messenger{rt};
  AppStateKeyRequests requests{rt, messenger};

  KeyRequestOutcome ask(std::vector<std::string> ids, zadazi::runtime::Duration retry_after) {
    auto out = rt.run(requests.request(std::move(ids), retry_after));
    EXPECT_TRUE(out.has_value()) << "the request waited for the clock";
    return out.value_or(KeyRequestOutcome{});
  }
  std::uint64_t now() const { return static_cast<std::uint64_t>(rt.now().count()); }
};

TEST(KeyRequestTargets, Table) {
  const Jid user("100", JidServer::Pn);
  struct Row {
    const char* name;
    std::vector<Jid> devices;
    std::uint16_t own;
    std::vector<std::uint16_t> expected;  // empty: the no-peer error
  };
  const Row rows[] = {
      {"others, this one left out, sorted and unique", devices_of({9, 5, 0, 9}), 5, {0, 9}},
      {"only this device: the primary", devices_of({5}), 5, {0}},
      {"none known: the primary", {}, 5, {0}},
      {"on the primary itself", devices_of({0}), 0, {}},
  };
  for (const auto& row : rows) {
    auto targets = key_request_targets(row.devices, row.own, user);
    if (row.expected.empty()) {
      ASSERT_FALSE(targets) << row.name;
      EXPECT_EQ(targets.error().message(), "no peer devices available for app-state key request") << row.name;
      continue;
    }
    ASSERT_TRUE(targets) << row.name;
    std::vector<std::uint16_t> got;
    for (const auto& t : *targets) {
      got.push_back(t.device);
      EXPECT_EQ(t.user.view(), "100") << row.name;
    }
    EXPECT_EQ(got, row.expected) << row.name;
  }
}

TEST_F(KeyRequestsTest, NoKeysReturnsAtOnceWithoutSending) {
  rt.advance(3s);
  const auto out = ask({}, 7s);
  EXPECT_FALSE(out.sent);
  EXPECT_EQ(out.retry_at, now() + std::chrono::nanoseconds(7s).count());
  EXPECT_TRUE(messenger.sent.empty());
  EXPECT_EQ(requests.outstanding(), 0u);
}

TEST_F(KeyRequestsTest, AKeyIsAskedForOnceUntilItsRetryTime) {
  messenger.devices = devices_of({0, 5, 9});
  const auto first = ask({"k1"}, 60s);
  EXPECT_TRUE(first.sent);
  ASSERT_EQ(messenger.sent.size(), 2u) << "the primary and device 9";
  EXPECT_EQ(messenger.sent[0].second, std::vector<std::string>{"k1"});

  rt.advance(10s);
  const auto second = ask({"k1", "k2"}, 60s);
  EXPECT_TRUE(second.sent) << "k2 is new";
  ASSERT_EQ(messenger.sent.size(), 4u);
  EXPECT_EQ(messenger.sent[2].second, std::vector<std::string>{"k2"}) << "k1 is not asked again";
  EXPECT_EQ(second.retry_at, first.retry_at) << "the earlier retry time of k1";

  const auto third = ask({"k1"}, 60s);
  EXPECT_FALSE(third.sent);
  EXPECT_EQ(third.retry_at, first.retry_at);

  rt.advance(51s);  // k1's retry time passed
  EXPECT_TRUE(ask({"k1"}, 60s).sent);
}

TEST_F(KeyRequestsTest, ARequestThatReachedNoDeviceIsForgotten) {
  messenger.devices = devices_of({0});
  messenger.own = Jid("100", JidServer::Pn, 0, 0);  // this is the primary: nobody to ask
  const auto out = ask({"k1"}, 60s);
  EXPECT_FALSE(out.sent);
  EXPECT_EQ(out.retry_at, now() + std::chrono::nanoseconds(60s).count());
  EXPECT_EQ(requests.outstanding(), 0u) << "the next call asks again at once";

  messenger.own = Jid("100", JidServer::Pn, 0, 5);
  messenger.devices.reset();  // the device query fails: the primary alone
  EXPECT_TRUE(ask({"k1"}, 60s).sent);
  ASSERT_EQ(messenger.sent.size(), 1u);
  EXPECT_EQ(messenger.sent[0].first, 0);
}

TEST_F(KeyRequestsTest, APartialFailurePullsTheRetryTimeIn) {
  messenger.devices = devices_of({0, 7, 9});
  messenger.answers[7] = Answer::Fail;
  const auto start = now();
  const auto out = ask({"k1"}, 3600s);
  EXPECT_TRUE(out.sent);
  EXPECT_LE(out.retry_at, now() + std::chrono::nanoseconds(10s).count());
  EXPECT_GE(out.retry_at, start);
  rt.advance(11s);
  EXPECT_TRUE(ask({"k1"}, 3600s).sent) << "asked again after the short retry time";
}

TEST_F(KeyRequestsTest, TargetsThatDoNotAnswerTimeOutAsFailures) {
  messenger.devices = devices_of({0, 9});
  messenger.answers[0] = Answer::Hang;
  messenger.answers[9] = Answer::Hang;
  auto out = std::make_shared<std::optional<KeyRequestOutcome>>();
  rt.spawn_detached([](AppStateKeyRequests& r, std::shared_ptr<std::optional<KeyRequestOutcome>> o) -> Task<void> {
    std::vector<std::string> ids{"k1"};
    auto asked = r.request(std::move(ids), 60s);
    o->emplace(co_await std::move(asked));
  }(requests, out));
  rt.run_until_idle();
  EXPECT_FALSE(*out);
  rt.advance(10s);  // the send limit, not the hour the sends would take
  ASSERT_TRUE(*out);
  EXPECT_FALSE((*out)->sent);
  EXPECT_EQ(requests.outstanding(), 0u);
}

}  // namespace
}  // namespace orvalis::appstate
