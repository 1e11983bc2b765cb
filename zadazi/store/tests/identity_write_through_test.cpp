#include "zadazi/store/identity_write_through.h"

#include <gtest/gtest.h>

#include "fake_rows.h"
#include "plain_records.h"
#include "run_task.h"
#include "zadazi/runtime/test_runtime.h"

namespace zadazi::store {
namespace {

using testing::Call;
using testing::FakeRows;

IdentityKey key_of(std::uint8_t fill) {
  IdentityKey k;
  k.fill(fill);
  return k;
}

const ProtocolAddress kPrimary("777@lid", 0);
const ProtocolAddress kCompanion("777:2@lid", 0);

struct WriteThrough : ::testing::Test {
  runtime::TestRuntime rt;
  FakeRows rows;
  SignalCache cache{100, testing::kPlainRows};
  std::vector<IdentityTarget> targets;

  void SetUp() override {
    rows.identities[std::string(kPrimary.full_text())] = key_of(1);
    targets = {{kPrimary, key_of(1)}, {kCompanion, std::nullopt}};
  }
  template <typename T>
  T run(runtime::Task<T> task) {
    return testing::run_to_end(rt, std::move(task));
  }
};

TEST_F(WriteThrough, WritesTheKeyAndLeavesNothingForTheFlush) {
  auto r = run(persist_identities(cache, rows, std::nullopt, targets, key_of(9)));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  EXPECT_EQ(rows.identities.at("777@lid.0"), key_of(9));
  EXPECT_EQ(rows.identities.at("777:2@lid.0"), key_of(9));
  EXPECT_EQ(**cache.try_get_identity(kCompanion).identity, std::vector<std::uint8_t>(32, 9));
  ASSERT_TRUE(run(cache.flush(rows)).has_value());
  EXPECT_EQ(rows.calls[Call::PutIdentities], 0);
}

TEST_F(WriteThrough, RefusesWhenTheCacheHoldsOtherValues) {
  struct Case {
    const char* name;
    std::optional<IdentityKey> primary_expected;
    std::optional<IdentityKey> companion_expected;
  };
  const Case cases[] = {{"primary differs", key_of(2), std::nullopt},
                        {"primary expected absent", std::nullopt, std::nullopt},
                        {"companion expected present", key_of(1), key_of(1)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<IdentityTarget> t{{kPrimary, c.primary_expected}, {kCompanion, c.companion_expected}};
    auto r = run(persist_identities(cache, rows, std::nullopt, t, key_of(9)));
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(*r);
    EXPECT_EQ(rows.identities.at("777@lid.0"), key_of(1));
    EXPECT_EQ(rows.calls[Call::WriteIdentity], 0);
  }
}

TEST_F(WriteThrough, RefusesWhenAPrimaryChangeWasJournalledSinceTheCallersPosition) {
  const auto position = cache.identity_journal()->stable_position();
  run(cache.delete_identity(ProtocolAddress("777@s.whatsapp.net", 0)));
  auto r = run(persist_identities(cache, rows, position.position, targets, key_of(9)));
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
  EXPECT_EQ(rows.calls[Call::WriteIdentity], 0);
}

// A companion retired by the very task that persists the user's new key is journalled without the watched
// bit, so the write still goes through; the same retirement by anyone else refuses it.
TEST_F(WriteThrough, OnlyAWatchedRetirementSinceThePositionRefuses) {
  for (const KeyMark mark : {KeyMark::Plain, KeyMark::Watched}) {
    SCOPED_TRACE(mark == KeyMark::Plain ? "plain" : "watched");
    SignalCache local(100, testing::kPlainRows);
    rows.identities = {{"777@lid.0", key_of(1)}};
    const auto position = local.identity_journal()->stable_position();
    run(local.delete_identity(ProtocolAddress("777:4@lid", 0), mark));
    auto r = run(persist_identities(local, rows, position.position, targets, key_of(9)));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, mark == KeyMark::Plain);
  }
}

// The worker runs the job as a task of its own and answers once.
TEST_F(WriteThrough, TheHostedIdentityWorkerAnswersOnce) {
  auto cache_owned = std::make_shared<SignalCache>(100, testing::kPlainRows);
  auto rows_owned = std::make_shared<FakeRows>();
  rows_owned->identities["777@lid.0"] = key_of(1);
  const auto position = cache_owned->identity_journal()->stable_position();
  for (const auto& [expected, accepted] : {std::pair{key_of(1), true}, std::pair{key_of(2), false}}) {
    HostedIdentityJob job{position.position, {{kPrimary, expected}}, key_of(9), cache_owned, rows_owned};
    auto r = run(persist_hosted_identities(rt, std::move(job)));
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ(**r, accepted);
    rows_owned->identities["777@lid.0"] = key_of(1);
    cache_owned = std::make_shared<SignalCache>(100, testing::kPlainRows);
  }
}

// Identity replacements of the users made while the key is being written, by kind of address: each makes
// the write stale, so the rows written are deleted and the answer is false.
TEST_F(WriteThrough, AnIdentityChangeDuringTheWriteDeletesWhatWasWritten) {
  const ProtocolAddress changers[] = {ProtocolAddress("777@s.whatsapp.net", 0), ProtocolAddress("777:5@lid", 0)};
  for (const auto& changer : changers) {
    SCOPED_TRACE(changer.full_text());
    rows.identities = {{"777@lid.0", key_of(1)}, {std::string(changer.full_text()), key_of(3)}};
    SignalCache local(100, testing::kPlainRows);
    rows.pause(Call::WriteIdentity);
    std::optional<CacheResult<bool>> out;
    auto task = [&]() -> runtime::Task<void> {
      out.emplace(co_await persist_identities(local, rows, std::nullopt, targets, key_of(9)));
    };
    rt.spawn_detached(task());
    rt.run_until_idle();
    ASSERT_TRUE(rows.reached(Call::WriteIdentity));
    ASSERT_TRUE(run(local.save_identity(rows, changer, key_of(4))).has_value());
    rows.resume(Call::WriteIdentity);
    rt.run_until_idle();
    ASSERT_TRUE(out.has_value() && out->has_value());
    EXPECT_FALSE(**out);
    EXPECT_FALSE(rows.identities.contains("777@lid.0"));
    EXPECT_FALSE(rows.identities.contains("777:2@lid.0"));
  }
}

TEST_F(WriteThrough, AFailedWriteIsReturnedAndTheFlushRestoresTheCachedValues) {
  rows.failures[Call::WriteIdentity] = 1;
  auto r = run(persist_identities(cache, rows, std::nullopt, targets, key_of(9)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "disk I/O error");
  ASSERT_TRUE(run(cache.flush(rows)).has_value());
  EXPECT_EQ(rows.identities.at("777@lid.0"), key_of(1));
  EXPECT_FALSE(rows.identities.contains("777:2@lid.0"));
}

TEST(IdentitiesMatchExpected, Table) {
  SignalCache cache(100, testing::kPlainRows);
  {
    auto data = cache.lock_identities();
    data->identities.insert(share_text("a@lid.0"),
                            std::optional<SharedKey>(std::make_shared<const std::vector<std::uint8_t>>(32, 1)));
    data->identities.insert(share_text("b@lid.0"), std::optional<SharedKey>());
    data->identities.insert(share_text("c@lid.0"),
                            std::optional<SharedKey>(std::make_shared<const std::vector<std::uint8_t>>(31, 1)));
  }
  struct Case {
    const char* name;
    std::vector<IdentityTarget> targets;
    bool match;
  };
  const Case cases[] = {
      {"empty", {}, true},
      {"key held", {{ProtocolAddress("a@lid", 0), key_of(1)}}, true},
      {"other key", {{ProtocolAddress("a@lid", 0), key_of(2)}}, false},
      {"absent held", {{ProtocolAddress("b@lid", 0), std::nullopt}}, true},
      {"absent expected, key held", {{ProtocolAddress("a@lid", 0), std::nullopt}}, false},
      {"short key never matches", {{ProtocolAddress("c@lid", 0), key_of(1)}}, false},
      {"not cached", {{ProtocolAddress("d@lid", 0), std::nullopt}}, false},
  };
  auto data = cache.lock_identities();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(identities_match_expected(c.targets, *data), c.match);
  }
}

}  // namespace
}  // namespace zadazi::store
