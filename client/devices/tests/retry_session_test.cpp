#include "orvalis/devices/retry_session.h"

#include <gtest/gtest.h>
#include <zadazi/runtime/test_runtime.h>

#include <map>

namespace orvalis::devices {
namespace {

using zadazi::base::DynError;
using zadazi::base::make_error;
using zadazi::binary::Jid;
using zadazi::binary::Node;
using zadazi::binary::NodeBuilder;
using S = zadazi::binary::JidServer;
using Bytes = std::vector<std::uint8_t>;
template <typename T>
using Task = zadazi::runtime::Task<T>;

constexpr std::uint64_t kHour = kSessionRecreateIntervalNs;

struct Session {
  std::uint32_t registration = 0;
  Bytes base_key;
};

// One device's session and base-key rows, with every call written down in order.
class FakeSide final : public RetrySessionSide {
 public:
  std::optional<Session> session;
  std::map<std::string, Bytes> base_keys;  // by message id
  std::map<std::string, std::uint64_t> recreations;
  std::uint64_t now = 10 * kHour;
  bool fail_load = false;
  bool fail_has = false;
  bool fail_save = false;
  bool fail_get = false;
  int locks_held = 0;
  std::vector<std::string> calls;
  std::vector<std::string> flushes;

  Task<std::shared_ptr<void>> lock_session(std::string address) override {
    calls.push_back("lock " + address);
    ++locks_held;
    co_return std::shared_ptr<void>(nullptr, [this](void*) {
      --locks_held;
      calls.push_back("unlock");
    });
  }
  Task<std::expected<std::optional<RetrySessionFacts>, DynError>> load_session(std::string) override {
    calls.push_back("load");
    if (fail_load) co_return std::unexpected(make_error("load failed"));
    if (!session) co_return std::optional<RetrySessionFacts>{};
    co_return std::optional<RetrySessionFacts>(RetrySessionFacts{session->registration, session->base_key});
  }
  Task<std::expected<bool, DynError>> has_session(std::string) override {
    calls.push_back("has");
    if (fail_has) co_return std::unexpected(make_error("has failed"));
    co_return session.has_value();
  }
  Task<void> delete_session(std::string) override {
    calls.push_back("delete session");
    session.reset();
    co_return;
  }
  Task<std::expected<void, DynError>> save_base_key(std::string, std::string id, Bytes key) override {
    calls.push_back("save key");
    if (fail_save) co_return std::unexpected(make_error("save failed"));
    base_keys.emplace(id, std::move(key));
    co_return std::expected<void, DynError>{};
  }
  Task<std::expected<std::optional<Bytes>, DynError>> get_base_key(std::string, std::string id) override {
    calls.push_back("get key");
    if (fail_get) co_return std::unexpected(make_error("get failed"));
    auto it = base_keys.find(id);
    co_return it == base_keys.end() ? std::optional<Bytes>{} : std::optional<Bytes>(it->second);
  }
  Task<std::expected<void, DynError>> delete_base_key(std::string, std::string id) override {
    calls.push_back("delete key");
    base_keys.erase(id);
    co_return std::expected<void, DynError>{};
  }
  Task<void> flush_signal_cache_logged(std::string label, std::optional<std::string> detail) override {
    EXPECT_EQ(locks_held, 0) << "flushed under the session lock";
    flushes.push_back(label + (detail ? " / " + *detail : ""));
    co_return;
  }
  Task<std::optional<std::uint64_t>> last_recreation(Jid device) override {
    auto it = recreations.find(device.to_string());
    co_return it == recreations.end() ? std::nullopt : std::optional<std::uint64_t>(it->second);
  }
  Task<void> set_last_recreation(Jid device, std::uint64_t at) override {
    recreations[device.to_string()] = at;
    co_return;
  }
  std::uint64_t monotonic_now_ns() override { return now; }
};

Node receipt(std::optional<Bytes> registration, bool keys = false) {
  std::vector<Node> children;
  if (registration) children.push_back(NodeBuilder("registration").bytes_content(std::move(*registration)).build());
  if (keys) children.push_back(NodeBuilder("keys").build());
  return NodeBuilder("receipt").children(std::move(children)).build();
}

struct Repair {
  zadazi::runtime::TestRuntime rt;
  FakeSide side;
  Jid device{"222", S::Pn, 0, 3};

  RetrySessionCheck check(const Node& r, std::uint8_t count, std::string id = "3EB0") {
    const RetrySessionRequest req{device, "222.3", std::move(id), count, r};
    auto out = rt.run(check_retry_session(side, req));
    EXPECT_TRUE(out.has_value());
    return out.value_or(RetrySessionCheck{});
  }
  std::optional<std::string> recreate(const Node& r, std::uint8_t count, std::string id = "3EB0") {
    const RetrySessionRequest req{device, "222.3", std::move(id), count, r};
    auto out = rt.run(recreate_retry_session(side, req));
    EXPECT_TRUE(out.has_value());
    return out.value_or(std::nullopt);
  }
};

TEST(RetrySessionTest, RegistrationIsReadOnlyWithoutKeys) {
  EXPECT_EQ(receipt_registration_for_check(receipt(Bytes{0, 0, 1, 0})), 256u);
  EXPECT_EQ(receipt_registration_for_check(receipt(Bytes{7})), 7u);
  EXPECT_EQ(receipt_registration_for_check(receipt(Bytes{0})), 0u);
  EXPECT_EQ(receipt_registration_for_check(receipt(Bytes{})), std::nullopt);
  EXPECT_EQ(receipt_registration_for_check(receipt(Bytes{1, 2, 3, 4, 5})), std::nullopt);
  EXPECT_EQ(receipt_registration_for_check(receipt(std::nullopt)), std::nullopt);
  EXPECT_EQ(receipt_registration_for_check(receipt(Bytes{0, 0, 1, 0}, true)), std::nullopt);
}

TEST(RetrySessionTest, RegistrationMismatchDeletesTheSession) {
  struct Row {
    std::uint32_t stored;
    std::optional<Bytes> received;
    bool deleted;
  };
  const Row rows[] = {
      {255, Bytes{0, 0, 1, 0}, true}, {0, Bytes{0, 0, 1, 0}, false},      {256, Bytes{0, 0, 1, 0}, false},
      {255, Bytes{}, false},          {255, Bytes{1, 2, 3, 4, 5}, false}, {255, std::nullopt, false},
  };
  for (const Row& row : rows) {
    Repair r;
    r.side.session = Session{row.stored, Bytes(33, 5)};
    const RetrySessionCheck out = r.check(receipt(row.received), 1);
    EXPECT_EQ(out.registration_mismatch, row.deleted) << row.stored;
    EXPECT_EQ(r.side.session.has_value(), !row.deleted);
    EXPECT_EQ(r.side.flushes,
              row.deleted ? std::vector<std::string>{"reg ID mismatch session deletion"} : std::vector<std::string>{});
    // After a mismatch the base-key step is skipped; otherwise it ran (count 1: nothing).
    EXPECT_EQ(out.base_key, row.deleted ? BaseKeyOutcome::Skipped : BaseKeyOutcome::Nothing);
  }
  // And the recreation that follows finds no session.
  Repair r;
  r.side.session = Session{255, Bytes(33, 5)};
  (void)r.check(receipt(Bytes{0, 0, 1, 0}), 2);
  EXPECT_EQ(r.recreate(receipt(Bytes{0, 0, 1, 0}), 2), "we don't have a Signal session with them");
  EXPECT_EQ(r.side.flushes.back(), "should_recreate_session / 3EB0");
}

TEST(RetrySessionTest, BaseKeySavedAtTheSecondRetryAndComparedLater) {
  Repair r;
  r.side.session = Session{255, Bytes(33, 5)};
  const Node with_keys = receipt(Bytes{0, 0, 0, 9}, true);  // with keys: only the base-key step
  EXPECT_EQ(r.check(with_keys, 2).base_key, BaseKeyOutcome::Saved);
  EXPECT_EQ(r.side.base_keys.at("3EB0"), Bytes(33, 5));
  EXPECT_EQ(r.side.calls, (std::vector<std::string>{"lock 222.3", "load", "save key", "unlock"}));
  // Retry #3 with the same session: collision, the row and the session go, one flush after the unlock.
  r.side.calls.clear();
  EXPECT_EQ(r.check(with_keys, 3).base_key, BaseKeyOutcome::Collision);
  EXPECT_TRUE(r.side.base_keys.empty());
  EXPECT_FALSE(r.side.session.has_value());
  EXPECT_EQ(r.side.calls,
            (std::vector<std::string>{"lock 222.3", "load", "get key", "delete key", "delete session", "unlock"}));
  EXPECT_EQ(r.side.flushes, std::vector<std::string>{"base key collision \u2014 forcing fresh session"});

  // After the session changed: the row goes, the session stays.
  Repair c;
  c.side.session = Session{255, Bytes(33, 5)};
  (void)c.check(with_keys, 2);
  c.side.session->base_key = Bytes(33, 6);
  EXPECT_EQ(c.check(with_keys, 4).base_key, BaseKeyOutcome::Changed);
  EXPECT_TRUE(c.side.base_keys.empty());
  EXPECT_TRUE(c.side.session.has_value());
  EXPECT_TRUE(c.side.flushes.empty());
  // No row for a third retry counts as changed.
  EXPECT_EQ(c.check(with_keys, 3, "OTHER").base_key, BaseKeyOutcome::Changed);
}

TEST(RetrySessionTest, StoreFailuresSkipTheCheck) {
  Repair r;
  r.side.session = Session{255, Bytes(33, 5)};
  r.side.fail_save = true;
  EXPECT_EQ(r.check(receipt(std::nullopt), 2).base_key, BaseKeyOutcome::SaveFailed);
  r.side.fail_get = true;
  EXPECT_EQ(r.check(receipt(std::nullopt), 3).base_key, BaseKeyOutcome::CheckFailed);
  EXPECT_TRUE(r.side.session.has_value());
  r.side.fail_load = true;
  const RetrySessionCheck out = r.check(receipt(Bytes{0, 0, 1, 0}), 3);
  EXPECT_FALSE(out.registration_mismatch);
  EXPECT_EQ(out.base_key, BaseKeyOutcome::Skipped);
  r.side.fail_has = true;
  EXPECT_EQ(r.recreate(receipt(std::nullopt), 1), std::nullopt);
  EXPECT_TRUE(r.side.session.has_value());
  EXPECT_TRUE(r.side.flushes.empty());
  EXPECT_EQ(r.side.locks_held, 0);
}

TEST(RetrySessionTest, RecreationAtMostOnceAnHourForAnExistingSession) {
  Repair r;
  r.side.session = Session{255, Bytes(33, 5)};
  const Node bare = receipt(std::nullopt);
  EXPECT_EQ(r.recreate(bare, 1), std::nullopt);  // a first retry keeps the session
  EXPECT_TRUE(r.side.session.has_value());

  // Retry #2, no recreation within the hour: base key saved, then the session recreated.
  EXPECT_EQ(r.check(bare, 2).base_key, BaseKeyOutcome::Saved);
  EXPECT_EQ(r.recreate(bare, 2), "retry count > 1 and over an hour since last recreation");
  EXPECT_FALSE(r.side.session.has_value());
  EXPECT_EQ(r.side.recreations.at(r.device.to_string()), 10 * kHour);

  // The resend built a new session; a second retry within the hour leaves it.
  r.side.session = Session{255, Bytes(33, 7)};
  r.side.now += kHour - 1;
  EXPECT_EQ(r.recreate(bare, 2, "3EB1"), std::nullopt);
  EXPECT_TRUE(r.side.session.has_value());
  r.side.now += 1;
  EXPECT_EQ(r.recreate(bare, 3, "3EB1"), "retry count > 1 and over an hour since last recreation");

  // A missing session is recreated regardless of the hour, and the time is noted again.
  r.side.now += 5;
  EXPECT_EQ(r.recreate(bare, 2), "we don't have a Signal session with them");
  EXPECT_EQ(r.side.recreations.at(r.device.to_string()), 11 * kHour + 5);
  // A clock reading before the entry counts as no time passed.
  r.side.session = Session{255, Bytes(33, 8)};
  r.side.now = 1;
  EXPECT_EQ(r.recreate(bare, 4), std::nullopt);
  EXPECT_EQ(r.side.locks_held, 0);
}

}  // namespace
}  // namespace orvalis::devices
