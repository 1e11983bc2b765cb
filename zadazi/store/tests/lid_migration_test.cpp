#include "zadazi/store/lid_migration.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fake_rows.h"
#include "plain_records.h"
#include "zadazi/keys/protocol_address.h"
#include "zadazi/runtime/test_runtime.h"

namespace zadazi::store {
namespace {

using binary::Jid;
using binary::JidServer;
using testing::Call;
using testing::FakeRows;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }
std::array<std::uint8_t, 32> key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> k;
  k.fill(fill);
  return k;
}

class FakeHost final : public LidMigrationHost {
 public:
  bool confirmed = true;
  std::expected<bool, std::string> ownership = true;
  int ownership_lookups = 0;
  std::vector<std::vector<std::string>> lock_sets;
  std::vector<std::string> address_locks;

  runtime::Task<HeldLock> lock_device_sessions(std::span<const Jid> jids) override {
    std::vector<std::string> texts;
    for (const auto& j : jids) texts.push_back(j.to_string());
    lock_sets.push_back(std::move(texts));
    co_return std::make_shared<int>(0);
  }
  runtime::Task<HeldLock> lock_address(std::string_view text) override {
    address_locks.emplace_back(text);
    co_return std::make_shared<int>(0);
  }
  runtime::Task<HeldLock> lock_mapping() override { co_return std::make_shared<int>(0); }
  runtime::Task<bool> mapping_confirmed(std::string_view, std::string_view) override { co_return confirmed; }
  runtime::Task<std::expected<bool, std::string>> lookup_lid_ownership(std::string_view, std::string_view) override {
    ++ownership_lookups;
    co_return ownership;
  }
};

const Jid kPn("15551234", JidServer::Pn);
const Jid kLid("99887766", JidServer::Lid);
// Store names as the cache keys them.
std::string name_of(const Jid& jid, bool status = false) {
  ProtocolAddress a(0);
  a.assign_jid(jid);
  if (status) a = *keys::status_address_of(a);
  return std::string(a.full_text());
}
const std::string kPn0 = name_of(kPn);
const std::string kLid0 = name_of(kLid);

struct Case {
  const char* name;
  std::optional<std::string> pn_session, lid_session;
  std::optional<std::uint8_t> pn_key, lid_key;
  bool confirmed;
  LidMigrationStats stats;
  std::optional<std::string> lid_session_after;
  std::optional<std::uint8_t> lid_key_after;
  bool pn_session_after;
};

TEST(LidMigration, MovesSessionsAndIdentitiesOfDeviceZero) {
  const Case cases[] = {
      {"session only", "pn", std::nullopt, std::nullopt, std::nullopt, true, {1, 0, 1, 0, 0, 0}, "pn", std::nullopt,
       false},
      {"PN wins over the LID session when identities agree", "pn", "lid", 7, 7, true, {1, 0, 1, 0, 1, 0}, "pn", 7,
       false},
      {"identity moves to a LID address without one", std::nullopt, std::nullopt, 7, std::nullopt, true,
       {0, 0, 0, 1, 0, 0}, std::nullopt, 7, false},
      {"unconfirmed mapping copies, then deletes", std::nullopt, std::nullopt, 7, std::nullopt, false,
       {0, 0, 0, 1, 0, 0}, std::nullopt, 7, false},
      {"a different LID identity is kept", std::nullopt, std::nullopt, 7, 8, true, {0, 0, 0, 0, 1, 0}, std::nullopt, 8,
       false},
      // The session built with the phone-number identity must not replace the LID session whose identity
      // is the one kept: it stays where it was.
      {"conflicting identities keep each session in place", "pn", "lid", 7, 8, true, {0, 1, 1, 0, 1, 0}, "lid", 8,
       true},
      {"conflicting identities without a LID session", "pn", std::nullopt, 7, 8, false, {0, 1, 1, 0, 1, 0},
       std::nullopt, 8, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::TestRuntime rt;
    FakeRows rows;
    SignalCache cache(1000, testing::kPlainRows);
    FakeHost host;
    host.confirmed = c.confirmed;
    if (c.pn_session) rows.sessions[std::string(kPn0)] = bytes_of(*c.pn_session);
    if (c.lid_session) rows.sessions[std::string(kLid0)] = bytes_of(*c.lid_session);
    if (c.pn_key) rows.identities[std::string(kPn0)] = key_of(*c.pn_key);
    if (c.lid_key) rows.identities[std::string(kLid0)] = key_of(*c.lid_key);

    auto stats = rt.run(migrate_signal_state_to_lid(cache, rows, host, kPn, kLid, false));
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(*stats, c.stats);
    ASSERT_TRUE(rt.run(cache.flush(rows)).value().has_value());

    if (c.lid_session_after) {
      ASSERT_TRUE(rows.sessions.contains(std::string(kLid0)));
      EXPECT_EQ(rows.sessions.at(std::string(kLid0)), bytes_of(*c.lid_session_after));
    } else {
      EXPECT_FALSE(rows.sessions.contains(std::string(kLid0)));
    }
    EXPECT_EQ(rows.sessions.contains(std::string(kPn0)), c.pn_session_after);
    if (c.lid_key_after) {
      ASSERT_TRUE(rows.identities.contains(std::string(kLid0)));
      EXPECT_EQ(rows.identities.at(std::string(kLid0)), key_of(*c.lid_key_after));
    } else {
      EXPECT_FALSE(rows.identities.contains(std::string(kLid0)));
    }
    EXPECT_FALSE(rows.identities.contains(std::string(kPn0)));  // the phone-number identity always goes
  }
}

TEST(LidMigration, CompanionDevicesAndStatusAddressesAreVisited) {
  runtime::TestRuntime rt;
  FakeRows rows;
  SignalCache cache(1000, testing::kPlainRows);
  FakeHost host;
  rows.sessions[name_of(kPn.with_device(3))] = bytes_of("dev3");
  rows.sessions[name_of(kPn, true)] = bytes_of("status");
  auto stats = rt.run(migrate_signal_state_to_lid(cache, rows, host, kPn, kLid, false));
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->sessions_migrated, 2u);
  ASSERT_TRUE(rt.run(cache.flush(rows)).value().has_value());
  EXPECT_EQ(rows.sessions.at(name_of(kLid.with_device(3))), bytes_of("dev3"));
  EXPECT_EQ(rows.sessions.at(name_of(kLid, true)), bytes_of("status"));
  EXPECT_EQ(host.lock_sets.size(), 200u);
  // Device 0: the device-0 JIDs are the item's own, so two locks.
  EXPECT_EQ(host.lock_sets[0].size(), 2u);
  EXPECT_EQ(host.lock_sets[2].size(), 4u);
}

TEST(LidMigration, HostedPairsSkipStatusItemsAndLockThePlainPrimaries) {
  runtime::TestRuntime rt;
  FakeRows rows;
  SignalCache cache(1000, testing::kPlainRows);
  FakeHost host;
  const Jid pn("15551234", JidServer::Hosted);
  const Jid lid("99887766", JidServer::HostedLid);
  auto stats = rt.run(migrate_signal_state_to_lid(cache, rows, host, pn, lid, false));
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(*stats, LidMigrationStats{});
  EXPECT_EQ(host.lock_sets.size(), 100u);
  EXPECT_TRUE(host.address_locks.empty());
  ASSERT_EQ(host.lock_sets[0].size(), 4u);
  EXPECT_NE(std::find(host.lock_sets[0].begin(), host.lock_sets[0].end(), "15551234@s.whatsapp.net"),
            host.lock_sets[0].end());
}

TEST(LidMigration, DiscoveryAsksOwnershipOnlyWhereThereIsState) {
  struct DCase {
    const char* name;
    bool state;
    std::expected<bool, std::string> ownership;
    int lookups;
    std::uint64_t migrated;
  };
  const DCase cases[] = {
      {"no state: no lookup", false, true, 0, 0},
      {"owned", true, true, 1, 1},
      {"not owned: the run ends", true, false, 1, 0},
      {"lookup failed: the run ends", true, std::unexpected(std::string("timeout")), 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::TestRuntime rt;
    FakeRows rows;
    SignalCache cache(1000, testing::kPlainRows);
    FakeHost host;
    host.ownership = c.ownership;
    if (c.state) rows.sessions[std::string(kPn0)] = bytes_of("pn");
    auto stats = rt.run(migrate_signal_state_to_lid(cache, rows, host, kPn, kLid, true));
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(host.ownership_lookups, c.lookups);
    EXPECT_EQ(stats->sessions_migrated, c.migrated);
  }
}

TEST(LidMigration, ASessionCheckedOutElsewhereIsCountedAndLeft) {
  runtime::TestRuntime rt;
  FakeRows rows;
  SignalCache cache(1000, testing::kPlainRows);
  FakeHost host;
  rows.sessions[std::string(kPn0)] = bytes_of("pn");
  ProtocolAddress pn(0);
  pn.assign_jid(kPn);
  auto held = rt.run(cache.checkout_session_async(rows, pn));
  ASSERT_TRUE(held.has_value() && held->has_value());
  auto stats = rt.run(migrate_signal_state_to_lid(cache, rows, host, kPn, kLid, false));
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->session_failures, 1u);
  EXPECT_EQ(stats->sessions_seen, 1u);
  EXPECT_EQ(stats->sessions_migrated, 0u);
}

TEST(LidMigration, MoveIdentityRefusesWhenTheTargetIsNotCached) {
  runtime::TestRuntime rt;
  SignalCache cache(1000, testing::kPlainRows);
  FakeRows rows;
  rows.identities[kPn0] = key_of(7);
  ProtocolAddress from(0);
  from.assign_jid(kPn);
  ProtocolAddress to(0);
  to.assign_jid(kLid);
  ASSERT_TRUE(rt.run(cache.get_identity(rows, from)).has_value());
  EXPECT_EQ(rt.run(move_identity(cache, from, to, key_of(7))), false);
  ASSERT_TRUE(rt.run(cache.get_identity(rows, to)).has_value());  // cached as none
  EXPECT_EQ(rt.run(move_identity(cache, from, to, key_of(8))), false);  // not the key `from` holds
  EXPECT_EQ(rt.run(move_identity(cache, from, to, key_of(7))), true);
  EXPECT_TRUE(cache.try_get_identity(from).cached);
  EXPECT_FALSE(cache.try_get_identity(from).identity.has_value());
}

}  // namespace
}  // namespace zadazi::store
