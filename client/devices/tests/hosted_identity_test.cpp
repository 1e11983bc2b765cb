#include "orvalis/devices/hosted_identity.h"

#include "fixture.h"
#include "orvalis/core/device_registry_errors.h"
#include "orvalis/devices/device_sync.h"
#include "orvalis/store/signal_row_adapter.h"
#include "zadazi/store/signal_cache.h"

namespace orvalis::devices::testing {
namespace {

using zadazi::keys::ProtocolAddress;

IdentityKey key(std::uint8_t b) {
  IdentityKey k;
  k.fill(b);
  return k;
}

ProtocolAddress address(const Jid& j) {
  ProtocolAddress a(0);
  a.assign_jid(j);
  return a;
}

// A real store file behind a Signal cache, as inside a client holding Signal maintenance.
class HostedIdentityTest : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    cache_ = std::make_shared<zadazi::store::SignalCache>(1000);
    rows_ = std::make_shared<store::SignalRowAdapter>(*store_);
  }

  HostedSignal signal() {
    HostedSignal s;
    s.cache = cache_;
    s.rows = rows_;
    s.runtime = rt_.get();
    s.scope_current = [this] { return scope_current_; };
    s.own_addresses = [this] { return own_; };
    s.sources = signal_address_sources(cache_, store_);
    s.now_ms = [] { return std::int64_t{1700000123456}; };
    return s;
  }
  PrimaryIdentitySource identities() {
    return [this](const Jid& j) -> Task<std::expected<std::optional<IdentityKey>, zadazi::base::DynError>> {
      const ProtocolAddress a = address(j.to_non_ad());
      auto k = co_await store_->load_identity(a.text());
      if (!k) co_return std::unexpected(zadazi::base::DynError(std::move(k.error())));
      co_return *k;
    };
  }

  void put_identity(const Jid& j, const IdentityKey& k) {
    ASSERT_TRUE(run(store_->identity_write(address(j).text(), k)).has_value());
  }
  std::optional<IdentityKey> stored_identity(const Jid& j) {
    auto k = run(store_->load_identity(address(j).text()));
    EXPECT_TRUE(k.has_value());
    return k ? *k : std::nullopt;
  }
  void put_session(std::string_view text) {
    ASSERT_TRUE(run(store_->session_write(text, zadazi::base::Bytes::copy_from(std::string_view("rec")))).has_value());
  }
  bool has_session(std::string_view text) {
    auto has = run(store_->has_session(text));
    EXPECT_TRUE(has.has_value());
    return has && *has;
  }

  // A record of the user's forms, each with the identity the store holds for it.
  HostedRecord hosted(const Jid& user, std::vector<Jid> forms, const IdentityKey& identity) {
    HostedRecord r;
    r.journal_position = watermark_position(read_write_watermark(*cache_->identity_journal()));
    r.user = user;
    r.identity = identity;
    for (const Jid& f : forms) r.records.push_back({address(f), stored_identity(f)});
    r.previous = r.records.front().identity;
    return r;
  }
  std::expected<void, zadazi::base::DynError> verify(const HostedRecord& r) {
    return run(verify_hosted_adv_identity(*registry_, signal(), sink_, r));
  }

  std::shared_ptr<zadazi::store::SignalCache> cache_;
  std::shared_ptr<store::SignalRowAdapter> rows_;
  bool scope_current_ = true;
  std::pair<std::optional<Jid>, std::optional<Jid>> own_{pn("555"), lid("777")};
  IdentityChangeSink sink_;
};

TEST_F(HostedIdentityTest, HostedIdentitiesAreVerifiedAndReplaced) {
  struct Case {
    const char* name;
    bool mapped;                         // the user has a LID and a phone number
    std::optional<std::uint8_t> held;    // the identity stored for each form
    std::optional<std::uint8_t> cached;  // what the Signal cache holds instead, when it differs
    bool changed;                        // an identity change is recorded and the lists dropped
    const char* error;
  };
  const Case cases[] = {
      {"a hosted identity that verifies", false, 1, std::nullopt, false, nullptr},
      {"a hosted identity that changed", false, 9, std::nullopt, true, nullptr},
      {"a first hosted identity", false, std::nullopt, std::nullopt, false, nullptr},
      {"a hosted LID with its phone number", true, 9, std::nullopt, true, nullptr},
      {"a hosted identity the cache contradicts", false, 9, 7, false,
       "primary identity changed during hosted ADV verification for "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = "11" + std::to_string(n);
    const std::string l = "90" + std::to_string(n++);
    std::vector<Jid> forms{pn(p)};
    Jid user = pn(p);
    if (c.mapped) {
      learn(l, p);
      user = lid(l);
      forms = {lid(l), pn(p)};
    }
    for (const Jid& f : forms)
      if (c.held) put_identity(f, key(*c.held));
    store(record(c.mapped ? l : p, {{0, std::nullopt, false}, {2, 1u, false}}));
    HostedRecord r = hosted(user, forms, key(1));
    if (c.cached) put_identity(forms.front(), key(*c.cached));

    auto got = verify(r);
    if (c.error != nullptr) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().alternate().starts_with(c.error)) << got.error().alternate();
      EXPECT_EQ(stored_identity(forms.front()), key(*c.cached));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().alternate();
    for (const Jid& f : forms) EXPECT_EQ(stored_identity(f), key(1)) << f.to_string();
    const auto changes = sink_.take();
    if (c.changed) {
      ASSERT_EQ(changes.size(), 1u);
      EXPECT_EQ(changes[0].previous, key(*c.held));
      EXPECT_EQ(changes[0].applied, key(1));
      EXPECT_EQ(changes[0].user, user);
      EXPECT_FALSE(stored_row(c.mapped ? l : p).has_value());
      EXPECT_EQ(cached(c.mapped ? l : p), nullptr);
    } else {
      EXPECT_TRUE(changes.empty());
      EXPECT_TRUE(stored_row(p).has_value());
    }
  }
}

TEST_F(HostedIdentityTest, TheWatermarkRefusesAStaleWrite) {
  put_identity(pn("111"), key(9));
  const HostedRecord r = hosted(pn("111"), {pn("111")}, key(1));

  // Without a watermark nothing is trusted, even without records.
  HostedRecord blind = r;
  blind.journal_position.reset();
  blind.records.clear();
  auto refused = verify(blind);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().alternate(), "primary identity retired before ADV publication");

  // Another user's retirement does not count; this user's does.
  run(cache_->delete_identity(address(pn("222"))));
  HostedRecord other = r;
  other.records.clear();
  EXPECT_TRUE(verify(other).has_value());
  run(cache_->delete_identity(address(pn("111"))));
  auto stale = verify(r);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().alternate(), "primary identity retired before ADV publication");
  EXPECT_EQ(stored_identity(pn("111")), key(9));
}

// A retirement racing the verification after its first check: the persistence worker refuses to write.
TEST_F(HostedIdentityTest, ARetirementDuringTheRunRefusesThePersistence) {
  put_identity(pn("111"), key(9));
  HostedRecord r = hosted(pn("111"), {pn("111")}, key(1));
  r.current = record("111", {{0, std::nullopt, false}, {4, 1u, false}});
  HostedSignal s = signal();
  s.flush = [this]() -> Task<std::expected<void, zadazi::base::DynError>> {
    co_await cache_->delete_identity(address(pn("111")));
    co_return std::expected<void, zadazi::base::DynError>{};
  };
  auto got = run(verify_hosted_adv_identity(*registry_, s, sink_, r));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().alternate(), "primary identity changed during hosted ADV verification for " +
                                         zadazi::binary::RedactedJid(pn("111")).to_string());
  EXPECT_TRUE(sink_.take().empty());
}

TEST_F(HostedIdentityTest, CompanionDevicesAreClearedAndTheListRebuilt) {
  put_identity(pn("111"), key(9));
  const std::string companion(address(pn("111", 3)).text());
  const std::string hosted_companion(address(Jid("111", JidServer::Hosted, 0, 5)).text());
  const std::string primary(address(pn("111")).text());
  put_session(companion);
  put_session(hosted_companion);
  put_session(primary);
  put_identity(pn("111", 3), key(3));
  const HostedRecord r = hosted(pn("111"), {pn("111")}, key(1));

  ASSERT_TRUE(verify(r).has_value());
  // The rebuilt list named devices 3 and 5: both gone in every form, the primary's session kept.
  EXPECT_FALSE(has_session(companion));
  EXPECT_FALSE(has_session(hosted_companion));
  EXPECT_TRUE(has_session(primary));
  EXPECT_FALSE(stored_identity(pn("111", 3)).has_value());
  EXPECT_EQ(stored_identity(pn("111")), key(1));
}

TEST_F(HostedIdentityTest, PurgedSessionsOfTheAccountUnderRecovery) {
  put_identity(pn("111"), key(9));
  const auto primary = address(pn("111"));
  const auto status = *zadazi::keys::status_address_of(primary);
  put_session(primary.text());
  put_session(status.text());
  ASSERT_TRUE(run(store_->identity_write(status.text(), key(9))).has_value());
  HostedRecord r = hosted(pn("111"), {pn("111")}, key(1));
  r.purge_sessions = true;

  ASSERT_TRUE(verify(r).has_value());
  EXPECT_FALSE(has_session(primary.text()));
  EXPECT_FALSE(has_session(status.text()));
  EXPECT_FALSE(run(store_->load_identity(status.text()))->has_value());
  EXPECT_EQ(stored_identity(pn("111")), key(1));
}

TEST_F(HostedIdentityTest, RefusalsBeforeAnyChange) {
  put_identity(pn("111"), key(9));
  learn("777", "111");  // the account's own LID is this user's alternate
  const HostedRecord r = hosted(pn("111"), {pn("111")}, key(1));
  auto own = verify(r);
  ASSERT_FALSE(own.has_value());
  EXPECT_EQ(own.error().alternate(), "ADV recovery cannot replace our paired primary through an alias");

  own_ = {};
  scope_current_ = false;
  auto moved = verify(r);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().alternate(), "connection or processing permit changed during Signal maintenance");
  EXPECT_EQ(stored_identity(pn("111")), key(9));
}

// The publication input of hosted users, from verified answers over the real store.
class HostedPublicationTest : public HostedIdentityTest {
 protected:
  void answer(const Jid& user, const IdentityKey& carried, std::vector<zadazi::iq::UsyncDevice> devices,
              std::uint32_t raw_id = 7) {
    zadazi::iq::UserDeviceList u;
    u.user = user;
    u.devices = devices;
    u.signed_key_index = std::vector<std::uint8_t>{1};
    verified_.response.users.push_back(u);
    zadazi::pairing::KeyIndexList list;
    list.raw_id = raw_id;
    list.current_index = 2;
    list.valid_indexes = {1, 2};
    verified_.verified.push_back(VerifiedKeyIndexList{list, carried});
    std::vector<DeviceInfo> kept;
    for (const auto& d : devices) kept.push_back({d.device_id, d.key_index, d.is_hosted});
    verified_.devices.push_back(kept);
    verified_.changed.push_back(false);
  }
  std::expected<DeviceListPublication, zadazi::base::DynError> prepare(DeviceSyncMode mode, bool scope_held) {
    HostedPublicationInput input;
    input.primary_identity = identities();
    input.own_addresses = [this] { return own_; };
    input.sources = signal_address_sources(cache_, store_);
    input.write_watermark = 42;
    input.scope_held = scope_held;
    return run([&]() -> Task<std::expected<DeviceListPublication, zadazi::base::DynError>> {
      auto lease = co_await topology_->acquire_lease();
      co_return co_await prepare_device_list_publication(*registry_, verified_, mode, lease, 1700000000, &input);
    }());
  }

  const std::vector<zadazi::iq::UsyncDevice> hosted_devices_{{0, std::nullopt, true}, {1, 1u, true}};
  VerifiedDeviceLists verified_;
};

TEST_F(HostedPublicationTest, AHostedUserWhoseFormsHoldTheKeyNeedsNoScope) {
  learn("900", "111");
  put_identity(lid("900"), key(1));
  put_identity(pn("111"), key(1));
  answer(lid("900"), key(1), hosted_devices_);
  auto got = prepare(DeviceSyncMode::Strict, false);
  ASSERT_TRUE(got.has_value()) << got.error().alternate();
  EXPECT_TRUE(got->hosted_records.empty());
  ASSERT_EQ(got->lists.size(), 1u);
}

TEST_F(HostedPublicationTest, AFirstHostedIdentityIsRecordedInsideAScope) {
  learn("900", "111");
  answer(lid("900"), key(1), hosted_devices_);
  auto outside = prepare(DeviceSyncMode::Strict, false);
  ASSERT_FALSE(outside.has_value());
  EXPECT_NE(outside.error().downcast_ref<client::DeviceListMaintenanceRequired>(), nullptr);

  auto got = prepare(DeviceSyncMode::Strict, true);
  ASSERT_TRUE(got.has_value()) << got.error().alternate();
  ASSERT_EQ(got->hosted_records.size(), 1u);
  const HostedRecord& r = got->hosted_records[0];
  EXPECT_EQ(r.journal_position, std::optional<std::uint64_t>(42));
  EXPECT_EQ(r.user, lid("900"));
  EXPECT_EQ(r.identity, key(1));
  ASSERT_EQ(r.records.size(), 2u);
  EXPECT_EQ(r.records[0].address, address(lid("900")));
  EXPECT_EQ(r.records[1].address, address(pn("111")));
  EXPECT_FALSE(r.previous.has_value());
  EXPECT_FALSE(r.current.has_value());
  EXPECT_FALSE(r.purge_sessions);
}

TEST_F(HostedPublicationTest, AContradictedStoredListIsRebuiltAndLeftOutOfTheRemovals) {
  put_identity(pn("111"), key(9));
  store(record("111", {{0, std::nullopt, false}, {6, 1u, false}}, 7));
  put_session(address(pn("111", 8)).text());
  answer(pn("111"), key(1), hosted_devices_);
  auto got = prepare(DeviceSyncMode::Strict, true);
  ASSERT_TRUE(got.has_value()) << got.error().alternate();
  ASSERT_EQ(got->hosted_records.size(), 1u);
  const HostedRecord& r = got->hosted_records[0];
  EXPECT_EQ(r.previous, key(9));
  ASSERT_TRUE(r.current.has_value());
  EXPECT_EQ(r.current->devices,
            (std::vector<DeviceInfo>{{0, std::nullopt, false}, {6, 1u, false}, {8, std::nullopt, false}}));
  // Device 6 is not reported, but the stored list no longer decides what left.
  EXPECT_TRUE(got->removed_devices.empty());
}

// An unreadable stored Signal address makes the rebuild fail: without a stored list a lenient answer drops
// the user; with one, or in the other modes, the answer fails.
TEST_F(HostedPublicationTest, AFailedRebuild) {
  struct Case {
    const char* name;
    bool stored;
    DeviceSyncMode mode;
    bool fails;
  };
  const Case cases[] = {
      {"no stored list, lenient", false, DeviceSyncMode::Lenient, false},
      {"no stored list, strict", false, DeviceSyncMode::Strict, true},
      {"a stored list, lenient", true, DeviceSyncMode::Lenient, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string user = "12" + std::to_string(n++);
    put_identity(pn(user), key(9));
    put_session(user + ":-2@s.whatsapp.net.0");
    if (c.stored) store(record(user, {{0, std::nullopt, false}}, 7));
    verified_ = {};
    answer(pn(user), key(1), hosted_devices_);
    auto got = prepare(c.mode, true);
    if (c.fails) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().alternate(), "invalid stored Signal device during hosted identity recovery");
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().alternate();
    EXPECT_TRUE(got->lists.empty());
    EXPECT_TRUE(got->hosted_records.empty());
  }
}

TEST_F(HostedPublicationTest, OneHostedRecordPerAccount) {
  answer(pn("111"), key(1), hosted_devices_);
  answer(pn("111"), key(1), hosted_devices_);
  auto twice = prepare(DeviceSyncMode::Strict, true);
  ASSERT_TRUE(twice.has_value()) << twice.error().alternate();
  EXPECT_EQ(twice->hosted_records.size(), 1u);

  verified_ = {};
  answer(pn("111"), key(1), hosted_devices_);
  answer(pn("111"), key(2), hosted_devices_);
  auto conflicting = prepare(DeviceSyncMode::Lenient, true);
  ASSERT_FALSE(conflicting.has_value());
  EXPECT_EQ(conflicting.error().alternate(), "conflicting hosted identities in one device-list response");
}

TEST_F(HostedPublicationTest, AHostedListNeverReplacesOurOwnPrimary) {
  put_identity(pn("555"), key(5));
  answer(pn("555"), key(1), hosted_devices_);
  auto strict = prepare(DeviceSyncMode::Strict, true);
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().alternate(), "hosted list cannot replace our paired primary identity");

  auto lenient = prepare(DeviceSyncMode::Lenient, true);
  ASSERT_TRUE(lenient.has_value()) << lenient.error().alternate();
  EXPECT_TRUE(lenient->lists.empty());

  verified_ = {};
  answer(pn("555"), key(5), hosted_devices_);  // our own key confirmed: no record
  auto confirmed = prepare(DeviceSyncMode::Strict, true);
  ASSERT_TRUE(confirmed.has_value()) << confirmed.error().alternate();
  EXPECT_TRUE(confirmed->hosted_records.empty());
  EXPECT_EQ(confirmed->lists.size(), 1u);
}

}  // namespace
}  // namespace orvalis::devices::testing
