#include "orvalis/devices/adv_verification.h"

#include "fixture.h"
#include "orvalis/core/device_registry_errors.h"
#include "signing_phone.h"

namespace orvalis::devices::testing {
namespace {

using store::DeviceInfo;
using zadazi::iq::DeviceListResponse;
using zadazi::iq::UsyncDevice;

class AdvVerificationTest : public RegistryTest {
 protected:
  std::expected<VerifiedDeviceLists, zadazi::base::DynError> verify(const DeviceListResponse& response,
                                                                    DeviceSyncMode mode,
                                                                    HostedIdentityCheck hosted = {},
                                                                    std::span<const ExpectedIdentity> expected = {}) {
    AdvVerificationInput input{&response, expected, mode, book_.source(), std::move(hosted)};
    return run(leased_verify(*registry_, std::move(input)));
  }
  std::expected<VerifiedDeviceLists, zadazi::base::DynError> verify(AdvVerificationInput input) {
    input.primary_identity = book_.source();
    return run(leased_verify(*registry_, std::move(input)));
  }
  static Task<std::expected<VerifiedDeviceLists, zadazi::base::DynError>> leased_verify(DeviceRegistry& registry,
                                                                                        AdvVerificationInput input) {
    const auto lease = co_await registry.topology().acquire_lease();
    co_return co_await verify_device_list_adv(registry, std::move(input), lease);
  }
  static bool maintenance_required(const std::expected<VerifiedDeviceLists, zadazi::base::DynError>& v) {
    return !v && v.error().downcast_ref<client::DeviceListMaintenanceRequired>() != nullptr;
  }

  Account alice_;
  IdentityBook book_;
};

TEST_F(AdvVerificationTest, SignedListKeepsOnlyVouchedCompanions) {
  book_.set(pn("111"), alice_.key());
  DeviceListResponse r;
  r.users.push_back(user_list(
      pn("111"), {{0, std::nullopt, false}, {2, 2u, false}, {3, 3u, false}, {6, 6u, false}, {7, std::nullopt, false}},
      alice_.sign_list(9, 4, {2})));
  auto v = verify(r, DeviceSyncMode::Strict);
  ASSERT_TRUE(v.has_value()) << v.error().alternate();
  ASSERT_EQ(v->response.users.size(), 1u);
  // 2 is listed; 3 is expired (neither listed nor newer than 4); 6 is newer but unknown to the registry;
  // 7 has no key index.
  EXPECT_EQ(v->devices[0], (std::vector<DeviceInfo>{{0, std::nullopt, false}, {2, 2u, false}}));
  ASSERT_TRUE(v->verified[0].has_value());
  EXPECT_EQ(v->verified[0]->list.raw_id, 9u);
  EXPECT_EQ(v->verified[0]->key, alice_.key());
  EXPECT_FALSE(v->changed[0]);
}

TEST_F(AdvVerificationTest, RefusedSignatures) {
  Account mallory;
  struct Case {
    const char* name;
    std::function<void(DeviceListResponse&, IdentityBook&)> setup;
  };
  const Case cases[] = {
      {"wrong key",
       [&](DeviceListResponse& r, IdentityBook& b) {
         b.set(pn("111"), alice_.key());
         r.users.push_back(user_list(pn("111"), {{0, {}, false}, {2, 2u, false}}, mallory.sign_list(9, 0, {2})));
       }},
      {"tampered list",
       [&](DeviceListResponse& r, IdentityBook& b) {
         b.set(pn("111"), alice_.key());
         auto list = alice_.sign_list(9, 0, {2});
         list[4] ^= 0x01;  // inside the signed details
         r.users.push_back(user_list(pn("111"), {{0, {}, false}, {2, 2u, false}}, list));
       }},
      {"no identity to check against",
       [&](DeviceListResponse& r, IdentityBook&) {
         r.users.push_back(user_list(pn("111"), {{0, {}, false}, {2, 2u, false}}, alice_.sign_list(9, 0, {2})));
       }},
      {"undecodable list",
       [&](DeviceListResponse& r, IdentityBook& b) {
         b.set(pn("111"), alice_.key());
         r.users.push_back(
             user_list(pn("111"), {{0, {}, false}, {2, 2u, false}}, std::vector<std::uint8_t>{0xFF, 0x01}));
       }},
  };
  for (const auto& c : cases) {
    DeviceListResponse r;
    book_ = {};
    c.setup(r, book_);
    r.users.push_back(user_list(pn("222"), {{0, {}, false}}));  // a bystander with only its primary
    auto strict = verify(r, DeviceSyncMode::Strict);
    ASSERT_FALSE(strict.has_value()) << c.name;
    const auto* adv = strict.error().downcast_ref<client::AdvSignatureError>();
    ASSERT_NE(adv, nullptr) << c.name << ": " << strict.error().alternate();
    EXPECT_EQ(adv->address, pn("111")) << c.name;
    EXPECT_FALSE(adv->hosted);

    auto lenient = verify(r, DeviceSyncMode::Lenient);
    ASSERT_TRUE(lenient.has_value()) << c.name;
    ASSERT_EQ(lenient->response.users.size(), 1u) << c.name;
    EXPECT_EQ(lenient->response.users[0].user, pn("222")) << c.name;
  }
}

TEST_F(AdvVerificationTest, CompanionsWithoutSignedList) {
  DeviceListResponse r;
  r.users.push_back(user_list(pn("111"), {{0, {}, false}, {4, 1u, false}}));
  auto strict = verify(r, DeviceSyncMode::Strict);
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().message(), "companion device list omits ADV signature");
  auto lenient = verify(r, DeviceSyncMode::Lenient);
  ASSERT_TRUE(lenient.has_value());
  EXPECT_TRUE(lenient->response.users.empty());

  DeviceListResponse none;
  none.users.push_back(user_list(pn("111"), {}));
  auto stale = verify(none, DeviceSyncMode::StaleOnEvictionChange);
  ASSERT_FALSE(stale.has_value());
  EXPECT_NE(stale.error().message().find("device-list refresh left no valid devices for "), std::string::npos);
  auto kept = verify(none, DeviceSyncMode::Strict);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->response.users.size(), 1u);
}

TEST_F(AdvVerificationTest, OnePhoneNumberWithTwoLidsConflicts) {
  DeviceListResponse r;
  r.users.push_back(user_list(pn("111"), {{0, {}, false}}));
  r.users.push_back(user_list(pn("222"), {{0, {}, false}}));
  r.lid_pairs = {{"111", "900"}, {"111", "901"}, {"222", "902"}};
  auto strict = verify(r, DeviceSyncMode::Strict);
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().message(), "conflicting account identities in ADV response");
  auto lenient = verify(r, DeviceSyncMode::Lenient);
  ASSERT_TRUE(lenient.has_value());
  ASSERT_EQ(lenient->response.users.size(), 1u);
  EXPECT_EQ(lenient->response.users[0].user, pn("222"));
  EXPECT_EQ(lenient->response.lid_pairs, (std::vector<zadazi::iq::LidPnPair>{{"222", "902"}}));
}

TEST_F(AdvVerificationTest, TwoFormsOfOneAccountMustShareAnIdentity) {
  Account other;
  book_.set(pn("111"), alice_.key());
  book_.set(lid("900"), other.key());
  DeviceListResponse r;
  r.users.push_back(user_list(pn("111"), {{0, {}, false}}));
  r.lid_pairs = {{"111", "900"}};
  EXPECT_FALSE(verify(r, DeviceSyncMode::Strict).has_value());
  book_.set(lid("900"), alice_.key());
  auto agreed = verify(r, DeviceSyncMode::Strict);
  ASSERT_TRUE(agreed.has_value()) << agreed.error().alternate();
  EXPECT_EQ(agreed->response.lid_pairs.size(), 1u);
}

TEST_F(AdvVerificationTest, StoredRecordAndRawIdChanges) {
  book_.set(pn("111"), alice_.key());
  store(record("111", {{0, {}, false}, {6, 6u, false}}, 9));
  DeviceListResponse r;
  r.users.push_back(user_list(pn("111"), {{0, {}, false}, {6, 6u, false}}, alice_.sign_list(9, 4, {})));
  // 6 is newer than the list's current index and the registry knew it with that index: kept, unchanged.
  auto same = verify(r, DeviceSyncMode::Strict);
  ASSERT_TRUE(same.has_value()) << same.error().alternate();
  EXPECT_EQ(same->devices[0].size(), 2u);
  EXPECT_FALSE(same->changed[0]);

  // A new raw id means the account was reset: the stored record no longer vouches for device 6.
  r.users[0].signed_key_index = alice_.sign_list(10, 4, {});
  auto reset = verify(r, DeviceSyncMode::Strict);
  ASSERT_TRUE(reset.has_value());
  EXPECT_EQ(reset->devices[0], (std::vector<DeviceInfo>{{0, std::nullopt, false}}));
  EXPECT_TRUE(reset->changed[0]);
}

TEST_F(AdvVerificationTest, HostedUsers) {
  Account stored_identity;
  book_.set(pn("111"), stored_identity.key());
  DeviceListResponse r;
  r.users.push_back(user_list(pn("111"), {{0, {}, false}, {99, 1u, true}}, alice_.sign_list(3, 0, {1}, true)));
  auto no_check = verify(r, DeviceSyncMode::Strict);
  ASSERT_FALSE(no_check.has_value());
  EXPECT_EQ(no_check.error().message(), "primary identity retired before ADV publication");
  EXPECT_TRUE(verify(r, DeviceSyncMode::Lenient)->response.users.empty());

  // With the identity still current the list verifies under the key it carries.
  auto current = verify(r, DeviceSyncMode::Strict, [](const Jid&) { return true; });
  ASSERT_TRUE(current.has_value()) << current.error().alternate();
  EXPECT_EQ(current->verified[0]->key, alice_.key());
  EXPECT_EQ(current->devices[0].size(), 2u);

  r.users[0].signed_key_index = alice_.sign_list(3, 0, {1}, false);  // no key carried
  auto keyless = verify(r, DeviceSyncMode::Strict, [](const Jid&) { return true; });
  ASSERT_FALSE(keyless.has_value());
  ASSERT_NE(keyless.error().downcast_ref<client::AdvSignatureError>(), nullptr);
  EXPECT_TRUE(keyless.error().downcast_ref<client::AdvSignatureError>()->hosted);

  // A retirement of the alias's identity counts as the user's.
  r.users[0].signed_key_index = alice_.sign_list(3, 0, {1}, true);
  r.lid_pairs.push_back({"111", "900"});
  const auto alias_retired = [](const Jid& j) { return j.server != JidServer::Lid; };
  auto retired = verify(r, DeviceSyncMode::Strict, alias_retired);
  ASSERT_FALSE(retired.has_value());
  EXPECT_EQ(retired.error().message(), "primary identity retired before ADV publication");
  EXPECT_TRUE(verify(r, DeviceSyncMode::Strict, [](const Jid&) { return true; }).has_value());
}

TEST_F(AdvVerificationTest, ExpectedIdentities) {
  Account next;
  book_.set(pn("111"), alice_.key());
  DeviceListResponse r;
  r.users.push_back(user_list(pn("111"), {{0, {}, false}, {2, 2u, false}}, next.sign_list(1, 0, {2})));
  // The caller has proven the user's new identity: the list verifies under it.
  const std::vector<ExpectedIdentity> proven{{pn("111"), false, next.key()}};
  EXPECT_FALSE(verify(r, DeviceSyncMode::Strict, {}, proven).has_value());  // the store still holds the old key
  book_.set(pn("111"), next.key());
  auto v = verify(r, DeviceSyncMode::Strict, {}, proven);
  ASSERT_TRUE(v.has_value()) << v.error().alternate();
  const std::vector<ExpectedIdentity> changed{{pn("111"), true, std::nullopt}};
  EXPECT_FALSE(verify(r, DeviceSyncMode::Strict, {}, changed).has_value());
}

TEST_F(AdvVerificationTest, PrimaryIdentityAcrossBothForms) {
  Account bob;
  learn("900", "111");
  learn("901", "333");
  learn("902", "444");
  book_.set(pn("111"), alice_.key());  // alias 900 holds no key
  book_.set(pn("333"), alice_.key());
  book_.set(lid("901"), alice_.key());  // the same key on both forms
  book_.set(pn("444"), alice_.key());
  book_.set(lid("902"), bob.key());  // two keys for one account
  book_.set(lid("903"), bob.key());
  struct Case {
    Jid user;
    std::optional<IdentityKey> key;
    std::optional<client::AdvConflict> conflict;
  };
  const Case cases[] = {
      {pn("555"), std::nullopt, std::nullopt},                                               // unmapped, no key
      {lid("903"), bob.key(), std::nullopt},                                                 // unmapped, own key
      {pn("111", 4), alice_.key(), std::nullopt}, {lid("900"), alice_.key(), std::nullopt},  // only the alias has one
      {lid("901"), alice_.key(), std::nullopt},   {pn("444"), std::nullopt, client::AdvConflict::Primary},
  };
  for (const auto& c : cases) {
    auto got = run(primary_identity_with_alias(*registry_, book_.source(), c.user));
    if (c.conflict) {
      ASSERT_FALSE(got.has_value()) << c.user.to_string();
      ASSERT_NE(got.error().downcast_ref<client::AdvConflict>(), nullptr) << got.error().alternate();
      EXPECT_EQ(*got.error().downcast_ref<client::AdvConflict>(), *c.conflict) << c.user.to_string();
    } else {
      ASSERT_TRUE(got.has_value()) << c.user.to_string() << ": " << got.error().alternate();
      EXPECT_EQ(*got, c.key) << c.user.to_string();
    }
  }

  // 900 now names 112: 111's alias no longer leads back to it, whatever the keys.
  learn("900", "112");
  auto moved = run(primary_identity_with_alias(*registry_, book_.source(), pn("111")));
  ASSERT_FALSE(moved.has_value());
  ASSERT_NE(moved.error().downcast_ref<client::AdvConflict>(), nullptr);
  EXPECT_EQ(*moved.error().downcast_ref<client::AdvConflict>(), client::AdvConflict::Alias);
  const IdentityBook empty;
  auto keyless = run(primary_identity_with_alias(*registry_, empty.source(), pn("111")));
  EXPECT_FALSE(keyless.has_value());
}

// A recovery proved the account's new key: its list verifies under that key, and a stored list the old
// identity vouched for fills nothing in. Any other user, its alias too, verifies under its stored key.
TEST_F(AdvVerificationTest, TheRecoveredAccountVerifiesUnderTheProvenKey) {
  Account renewed;
  book_.set(pn("111"), alice_.key());
  book_.set(lid("900"), alice_.key());
  store(record("111", {{0, {}, false}, {2, 2u, false}, {6, 6u, false}}, 9));
  DeviceListResponse r;
  // 2 comes without its key index, 6 is newer than the list: both stand only on the stored list.
  r.users.push_back(
      user_list(pn("111"), {{0, {}, false}, {2, std::nullopt, false}, {6, 6u, false}}, renewed.sign_list(9, 4, {2})));
  DeviceListResponse alias_only;
  alias_only.users.push_back(user_list(lid("900"), {{0, {}, false}, {2, 2u, false}}, renewed.sign_list(9, 4, {2})));
  const std::vector<DeviceInfo> primary_only{{0, std::nullopt, false}};
  const std::vector<DeviceInfo> carried{{0, std::nullopt, false}, {2, 2u, false}, {6, 6u, false}};
  struct Case {
    const char* name;
    const DeviceListResponse* response;
    bool recovering;
    bool store_holds_new_key = false;
    bool scope_held = true;
    std::optional<std::vector<DeviceInfo>> devices;  // none: a signature failure
    bool maintenance = false;
  };
  const Case cases[] = {
      {"no recovery: the stored key refuses it", &r, false, false, true, std::nullopt},
      {"recovered: the old identity's list is not carried", &r, true, false, true, primary_only},
      {"recovered, the store already holding the key", &r, true, true, true, carried},
      {"the alias verifies under its stored key", &alias_only, true, false, true, std::nullopt},
      {"recovered without a maintenance scope", &r, true, false, false, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    book_.set(pn("111"), c.store_holds_new_key ? renewed.key() : alice_.key());
    AdvVerificationInput input;
    input.response = c.response;
    input.mode = DeviceSyncMode::Strict;
    input.scope_held = c.scope_held;
    const AdvVerificationRecovery recovery{pn("111"), renewed.key()};
    if (c.recovering) input.recovery = &recovery;
    auto v = verify(std::move(input));
    if (c.maintenance) {
      EXPECT_TRUE(maintenance_required(v)) << (v ? "verified" : v.error().alternate());
      continue;
    }
    if (!c.devices) {
      ASSERT_FALSE(v.has_value());
      EXPECT_NE(v.error().downcast_ref<client::AdvSignatureError>(), nullptr) << v.error().alternate();
      continue;
    }
    ASSERT_TRUE(v.has_value()) << v.error().alternate();
    EXPECT_EQ(v->devices[0], *c.devices);
    EXPECT_EQ(v->verified[0]->key, renewed.key());
  }
}

// The failure hands the recovery everything it works from: the watermark noted before the request, the whole
// answer and the topology version when the list failed.
TEST_F(AdvVerificationTest, ASignatureFailureCarriesTheAnswer) {
  Account mallory;
  book_.set(pn("111"), alice_.key());
  store(record("333", {{0, {}, false}}));  // the topology moves on
  DeviceListResponse r;
  r.users.push_back(user_list(pn("222"), {{0, {}, false}}));
  r.users.push_back(user_list(pn("111"), {{0, {}, false}, {2, 2u, false}}, mallory.sign_list(9, 0, {2})));
  r.lid_pairs = {{"111", "900"}};
  for (const std::optional<std::uint64_t> watermark :
       {std::optional<std::uint64_t>{42}, std::optional<std::uint64_t>{}}) {
    AdvVerificationInput input;
    input.response = &r;
    input.mode = DeviceSyncMode::StaleOnEvictionChange;
    input.write_watermark = watermark;
    auto v = verify(std::move(input));
    ASSERT_FALSE(v.has_value());
    const auto* adv = v.error().downcast_ref<client::AdvSignatureError>();
    ASSERT_NE(adv, nullptr) << v.error().alternate();
    EXPECT_EQ(adv->address, pn("111"));
    EXPECT_EQ(adv->write_watermark, watermark);
    EXPECT_EQ(adv->topology_version, topology_->version());
    EXPECT_GT(adv->topology_version, 0u);
    ASSERT_EQ(adv->response.users.size(), 2u);
    EXPECT_EQ(adv->response.users[0].user, pn("222"));
    EXPECT_EQ(adv->response.lid_pairs, r.lid_pairs);
  }
}

// Without a maintenance scope a change to a stored list fails the answer. The stored list is the one the
// answer's pair leads to, not yet learned; a pair the answer drops leads nowhere.
TEST_F(AdvVerificationTest, StoredListsAreReadThroughTheAnswersPairs) {
  book_.set(pn("111"), alice_.key());
  store(record("900", {{0, {}, false}, {5, 5u, false}}, 7));  // under the LID, no mapping known
  DeviceListResponse moved;                                   // 5 left
  moved.users.push_back(user_list(pn("111"), {{0, {}, false}, {2, 2u, false}}, alice_.sign_list(7, 2, {2})));
  moved.lid_pairs = {{"111", "900"}};
  DeviceListResponse emptied;  // nothing left, a new raw id: the pair goes with the user's devices
  emptied.users.push_back(user_list(pn("111"), {}, alice_.sign_list(8, 0, {})));
  emptied.lid_pairs = {{"111", "900"}};
  struct Case {
    const char* name;
    const DeviceListResponse* response;
    bool scope_held;
    bool maintenance;
    bool changed = false;
  };
  const Case cases[] = {
      {"a device left the list under the LID", &moved, false, true},
      {"inside maintenance", &moved, true, false, true},
      {"the dropped pair's list does not count", &emptied, false, false},
      {"inside maintenance, the dropped pair's list", &emptied, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AdvVerificationInput input;
    input.response = c.response;
    input.mode = DeviceSyncMode::Strict;
    input.scope_held = c.scope_held;
    auto v = verify(std::move(input));
    if (c.maintenance) {
      EXPECT_TRUE(maintenance_required(v)) << (v ? "verified" : v.error().alternate());
      continue;
    }
    ASSERT_TRUE(v.has_value()) << v.error().alternate();
    ASSERT_EQ(v->response.users.size(), 1u);
    EXPECT_EQ(v->changed[0], c.changed);
  }
}

}  // namespace
}  // namespace orvalis::devices::testing
