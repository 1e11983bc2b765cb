#include "orvalis/devices/adv_lock.h"

#include "fixture.h"

namespace orvalis::devices::testing {
namespace {

class AdvLockTest : public RegistryTest {
 protected:
  LockDeviceSessions sessions() {
    return [this](std::vector<Jid> keys) -> Task<SessionLockHandle> {
      locked_.push_back(keys);
      if (between_passes_) co_await between_passes_();
      co_return std::make_shared<int>(0);
    };
  }
  std::expected<AdvLockGuard, zadazi::base::DynError> acquire(
      std::vector<Jid> aliases, std::optional<std::vector<std::optional<Jid>>> expected = std::nullopt,
      const AdvRecoveryCheck* recovery = nullptr) {
    std::optional<std::span<const std::optional<Jid>>> view;
    if (expected) view = *expected;
    return run(acquire_adv_lock(*registry_, sessions(), aliases, view, recovery));
  }
  // The update lock is free again once the guard is gone.
  bool update_lock_free() {
    return run([](LidPnCache& c) -> Task<bool> {
      auto g = co_await c.mapping_lock();
      co_return g.owns_lock();
    }(*lid_pn_));
  }
  std::vector<std::vector<Jid>> locked_;
  std::function<Task<void>()> between_passes_;
};

TEST_F(AdvLockTest, LocksEveryAliasAndAlternateOnce) {
  learn("900", "111");
  struct Case {
    const char* name;
    std::vector<Jid> aliases;
    std::vector<Jid> keys;
  };
  const Case cases[] = {
      {"no alias: the update lock alone", {}, {}},
      {"one user twice, with its LID", {pn("111", 3), pn("111")}, {pn("111"), lid("900")}},
      {"by LID", {lid("900", 2)}, {pn("111"), lid("900")}},
      {"hosted LID without alternate", {Jid("950", JidServer::HostedLid, 0, 99)}, {lid("950")}},
      {"hosted phone number with alternate", {Jid("111", JidServer::Hosted, 0, 99)}, {pn("111"), lid("900")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    locked_.clear();
    {
      auto guard = acquire(c.aliases);
      ASSERT_TRUE(guard.has_value()) << guard.error().alternate();
      EXPECT_TRUE(guard->update_lock().owns_lock());
      auto sorted = c.keys;
      std::sort(sorted.begin(), sorted.end(), [](const Jid& a, const Jid& b) { return Jid::cmp(a, b) < 0; });
      EXPECT_EQ(guard->session_keys(), sorted);
      EXPECT_EQ(locked_.size(), c.keys.empty() ? 0u : 1u);
    }
    EXPECT_TRUE(update_lock_free());
  }
}

TEST_F(AdvLockTest, ChangedAliasesAreRetriedOrRefused) {
  learn("900", "111");
  // Expected alternates: equal, different, or missing for a position.
  EXPECT_TRUE(acquire({pn("111")}, std::vector<std::optional<Jid>>{lid("900")}).has_value());
  for (const auto& expected : {std::vector<std::optional<Jid>>{lid("901")}, std::vector<std::optional<Jid>>{}}) {
    auto refused = acquire({pn("111")}, expected);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "account alias changed during ADV cache eviction");
  }

  // The alternate changes while the session locks are taken: once is retried, three times fails.
  int changes = 1;
  int next_lid = 910;
  between_passes_ = [&]() -> Task<void> {
    if (changes-- <= 0) co_return;
    const int lid_user = next_lid++;
    auto added = co_await mapping_->add_lid_pn_mapping(std::to_string(lid_user), "111", LearningSource::Other,
                                                       1700000000 + lid_user);
    EXPECT_TRUE(added.has_value());
  };
  locked_.clear();
  {
    auto second = acquire({pn("111")});
    ASSERT_TRUE(second.has_value()) << second.error().alternate();
    EXPECT_EQ(locked_.size(), 2u);
    EXPECT_EQ(second->session_keys(), (std::vector<Jid>{pn("111"), lid("910")}));
  }

  changes = 3;
  auto gave_up = acquire({pn("111")});
  ASSERT_FALSE(gave_up.has_value());
  EXPECT_EQ(gave_up.error().message(), "account aliases changed during ADV lock acquisition");
  EXPECT_TRUE(update_lock_free());
}

TEST_F(AdvLockTest, RecoveryCheck) {
  learn("900", "111");
  struct Case {
    const char* name;
    AdvRecoveryCheck check;
    Jid alias;
    bool passes;
  };
  const Case cases[] = {
      {"anchor with its expected alternate", {pn("111"), lid("900"), std::nullopt}, pn("111"), true},
      {"anchor, another alternate expected", {pn("111"), lid("901"), std::nullopt}, pn("111"), false},
      {"anchor expected unmapped", {pn("111"), std::nullopt, std::nullopt}, pn("111"), false},
      {"the alias leads back to the anchor", {pn("111"), lid("900"), lid("900")}, lid("900"), true},
      {"the alias expected unmapped", {pn("111"), std::nullopt, lid("900")}, lid("900"), false},
      {"an unmapped anchor", {pn("222"), std::nullopt, std::nullopt}, pn("222"), true},
      {"any other alias", {pn("222"), std::nullopt, std::nullopt}, pn("111"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = acquire({c.alias}, std::nullopt, &c.check);
    EXPECT_EQ(got.has_value(), c.passes);
    if (!got) {
      EXPECT_EQ(got.error().message(), "account alias changed during ADV recovery");
    }
  }
}

TEST(RecoveryAliasTest, ResponsePairsMustNameBothAliasesOrNeither) {
  using zadazi::iq::DeviceListResponse;
  struct Case {
    const char* name;
    std::vector<zadazi::iq::LidPnPair> pairs;
    Jid user;
    std::optional<Jid> alternate;
    bool passes;
  };
  const Case cases[] = {
      {"no pairs", {}, pn("111"), lid("900"), true},
      {"the pair, phone number first", {{"111", "900"}}, pn("111"), lid("900"), true},
      {"the pair, LID first", {{"111", "900"}}, lid("900"), pn("111"), true},
      {"names the user without an alternate", {{"111", "900"}}, pn("111"), std::nullopt, false},
      {"the user with another LID", {{"111", "901"}}, pn("111"), lid("900"), false},
      {"the alternate with another number", {{"222", "333"}, {"112", "900"}}, pn("111"), lid("900"), false},
      {"unrelated pairs", {{"222", "950"}}, pn("111"), lid("900"), true},
      {"a device of the user is the user", {{"111", "900"}}, pn("111", 3), lid("900"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceListResponse response;
    response.lid_pairs = c.pairs;
    auto got = check_response_alias_pairs(response, c.user, c.alternate);
    EXPECT_EQ(got.has_value(), c.passes);
    if (!got) {
      EXPECT_EQ(got.error().message(), "account alias changed during ADV recovery");
    }
  }
}

TEST_F(AdvLockTest, RecoveryAliasesAgainstTheStoredRows) {
  learn("900", "111");
  learn("901", "112");
  learn("905", "113");
  // 113 moved on to 906 later; the row of 905 may still name it.
  ASSERT_TRUE(run(mapping_->add_lid_pn_mapping("906", "113", LearningSource::Usync, 1700000100)).has_value());
  struct Case {
    const char* name;
    Jid user;
    std::optional<Jid> alternate;
    std::string_view error;  // empty: passes
  };
  const Case cases[] = {
      {"no alternate", pn("111"), std::nullopt, ""},
      {"the stored pair", pn("111"), lid("900"), ""},
      {"the stored pair from its LID", lid("900"), pn("111"), ""},
      {"two phone numbers", pn("111"), pn("112"), "invalid recovery alias namespaces"},
      {"two LIDs", lid("900"), lid("901"), "invalid recovery alias namespaces"},
      {"the LID belongs to another number", pn("111"), lid("901"), "durable account alias changed during ADV recovery"},
      {"the number has another LID now", pn("113"), lid("905"), "durable account alias changed during ADV recovery"},
      {"nothing stored", pn("333"), lid("933"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = run(verify_recovery_aliases(*registry_, c.user, c.alternate));
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().alternate();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace orvalis::devices::testing
