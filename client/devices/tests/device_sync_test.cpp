#include "orvalis/devices/device_sync.h"

#include <algorithm>

#include "fixture.h"
#include "orvalis/core/device_registry_errors.h"
#include "orvalis/devices/dm_devices.h"
#include "platform/log/testing.h"
#include "sync_fixture.h"
#include "usync_service.h"
#include "zadazi/iq/usync_query.h"
#include "zadazi/store/device_topology.h"

namespace orvalis::devices::testing {
namespace {

using store::DeviceInfo;

TEST_F(DeviceSyncTest, FetchesOnceThenServesFromTheRegistryAcrossARestart) {
  auto first = lookup({pn("111", 3), pn("111"), pn("222")});
  ASSERT_TRUE(first.has_value()) << first.error().alternate();
  EXPECT_TRUE(first->second);
  EXPECT_EQ(first->first, (std::vector<Jid>{pn("111"), pn("111", 2), pn("111", 5), pn("222")}));
  ASSERT_EQ(service_.queries, 1);
  EXPECT_EQ(service_.asked[0], (std::vector<Jid>{pn("111"), pn("222")}));  // each user once, device 0

  // The pair the answer taught is learned, and the list is stored under the LID key.
  EXPECT_EQ(lid_for_pn("111"), "900");
  auto row = stored_row("900");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->raw_id, 7u);
  EXPECT_FALSE(stored_row("111").has_value());

  EXPECT_TRUE(lookup({pn("111")}).has_value());
  EXPECT_EQ(service_.queries, 1);

  restart();
  service_.queries = 0;
  ASSERT_TRUE(run(mapping_->resolve_alternate_jid("111", false)).has_value());
  auto after = lookup({pn("111"), pn("222")});
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->first.size(), 4u);
  EXPECT_EQ(service_.queries, 0);
}

TEST_F(DeviceSyncTest, RefusedListsNeverReachTheRegistry) {
  Account mallory;
  struct Case {
    const char* name;
    std::function<void(ServiceAccount&)> spoil;
    std::vector<Jid> group_answer;
  };
  const Case cases[] = {
      {"wrong key",
       [&](ServiceAccount& a) {
         a.signed_list = mallory.sign_list(7, 1, {2, 5});
       },
       {pn("222")}},
      {"tampered", [](ServiceAccount& a) { (*a.signed_list)[5] ^= 0x40; }, {pn("222")}},
      // The group path reads such a user leniently: its primary alone.
      {"companions without a list", [](ServiceAccount& a) { a.signed_list.reset(); }, {pn("111"), pn("222")}},
  };
  for (const auto& c : cases) {
    c.spoil(service_.accounts["111"]);
    auto strict = lookup({pn("111"), pn("222")});
    EXPECT_FALSE(strict.has_value()) << c.name;
    EXPECT_FALSE(stored_row("111").has_value()) << c.name;
    EXPECT_FALSE(stored_row("222").has_value()) << c.name;

    // The group path drops the refused user and keeps the others.
    auto group = lookup({pn("111"), pn("222")}, true);
    ASSERT_TRUE(group.has_value()) << c.name << ": " << group.error().alternate();
    EXPECT_EQ(group->first, c.group_answer) << c.name;
    EXPECT_EQ(group->second, c.group_answer.size() == 2) << c.name;
    const auto companions = run(registry_->get_devices_from_registry(pn("111")));
    EXPECT_TRUE(!companions || companions->size() == 1) << c.name;
    run(registry_->invalidate_device_cache("111"));
    run(registry_->invalidate_device_cache("222"));
    service_.accounts["111"] = alice_account_;
  }
  auto wrong = lookup({pn("111")});
  ASSERT_TRUE(wrong.has_value());  // the unspoilt account goes through
}

TEST_F(DeviceSyncTest, SignatureFailureIsTyped) {
  service_.accounts["111"].signed_list = Account{}.sign_list(7, 1, {2, 5});
  auto r = lookup({pn("111")});
  ASSERT_FALSE(r.has_value());
  const auto* adv = r.error().downcast_ref<client::AdvSignatureError>();
  ASSERT_NE(adv, nullptr) << r.error().alternate();
  EXPECT_EQ(adv->address, pn("111"));
}

// A contact whose phone got a new identity: the server's current key verifies the list, the answer is applied
// under it and the key adopted. Anything the recovery may not prove leaves the signature failure as it was.
TEST_F(DeviceSyncTest, AdvRecoveryProvesANewPrimaryIdentity) {
  const Account renewed;
  service_.accounts["111"].signed_list = renewed.sign_list(8, 1, {2, 5});
  enum class Ends { Recovered, Unchanged, Refused, AliasChanged };
  struct Case {
    const char* name;
    std::optional<IdentityKey> served;  // none: no recovery hook
    bool own = false;
    bool in_hook = false;
    Ends ends;
    bool remap = false;  // the user moves to another LID while the server is asked
  };
  const Case cases[] = {
      {"no way to ask the server", std::nullopt, false, false, Ends::Unchanged},
      {"the server's key does not verify the list", Account{}.key(), false, false, Ends::Unchanged},
      {"the account itself", renewed.key(), true, false, Ends::Unchanged},
      {"inside an inbound durability hook", renewed.key(), false, true, Ends::Refused},
      {"proven", renewed.key(), false, false, Ends::Recovered},
      // The first recovery learned the answer's LID: now the mapping names the alias.
      {"proven again, the alias mapped", renewed.key(), false, false, Ends::Recovered},
      {"alias changed meanwhile", renewed.key(), false, false, Ends::AliasChanged, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> adopted;
    std::vector<Jid> asked;
    FakeSignalSide side;
    side.book = &book_;
    if (c.served)
      side.fetch = [&](const Jid& user) -> Task<std::expected<IdentityKey, zadazi::base::DynError>> {
        asked.push_back(user);
        if (c.remap) {
          auto added = co_await mapping_->add_lid_pn_mapping("901", "111", LearningSource::Usync, 1700000000);
          EXPECT_TRUE(added.has_value());
        }
        co_return *c.served;
      };
    // The publication hands the proven key over as a hosted record of the account; applying it adopts the key.
    std::vector<HostedRecord> planned;
    side.plan = [&](std::vector<HostedRecord> records) {
      HostedIdentityPlan plan;
      planned.insert(planned.end(), records.begin(), records.end());
      if (records.empty()) return plan;
      plan.apply = [&adopted, records](
                       IdentityChangeSink&,
                       const SignalMaintenanceScope&) -> Task<std::expected<void, zadazi::base::DynError>> {
        for (const auto& r : records) adopted.push_back(r.user.to_string());
        co_return std::expected<void, zadazi::base::DynError>{};
      };
      return plan;
    };
    side.own = c.own ? OwnAddresses{pn("111", 4), std::nullopt} : OwnAddresses{pn("555"), std::nullopt};
    side.in_hook = c.in_hook;
    side.journal = zadazi::store::ChangeJournal::create();
    const auto position = watermark_position(read_write_watermark(*side.journal));
    auto sync = std::make_shared<DeviceSync>(
        registry_, mapping_, service_.round_trip(), [] { return std::string("sid"); }, side);
    auto r = run(sync->refresh_devices_with_adv_recovery({pn("111")}, DeviceSyncMode::Strict));
    // A recovery that failed or declined is reported over the user's refresh.
    if (!r) {
      EXPECT_TRUE(r.error().message().starts_with("ADV device-list refresh for ")) << r.error().message();
    }
    switch (c.ends) {
      case Ends::Recovered: {
        ASSERT_TRUE(r.has_value()) << r.error().alternate();
        EXPECT_EQ(*r, (std::vector<Jid>{pn("111"), pn("111", 2), pn("111", 5)}));
        EXPECT_EQ(asked, std::vector<Jid>{pn("111")});
        EXPECT_EQ(adopted, std::vector<std::string>{pn("111").to_string()});
        // The account's two forms, each with the key the store held, replaced by the proven one; the recovery's
        // journal position, and the old identity's sessions purged.
        ASSERT_EQ(planned.size(), 1u);
        const HostedRecord& record = planned.front();
        EXPECT_EQ(record.user, pn("111"));
        EXPECT_EQ(record.identity, renewed.key());
        EXPECT_EQ(record.previous, alice_.key());
        EXPECT_TRUE(record.purge_sessions);
        EXPECT_EQ(record.journal_position, position);
        ASSERT_EQ(record.records.size(), 2u);
        const auto address_of = [](const Jid& j) {
          zadazi::keys::ProtocolAddress a(0);
          a.assign_jid(j);
          return a;
        };
        EXPECT_EQ(record.records[0].address, address_of(pn("111")));
        EXPECT_EQ(record.records[1].address, address_of(lid("900")));
        for (const auto& held : record.records) EXPECT_EQ(held.identity, alice_.key());
        ASSERT_TRUE(stored_row("900").has_value());
        EXPECT_EQ(stored_row("900")->raw_id, 8u);
        break;
      }
      case Ends::Unchanged:
        ASSERT_FALSE(r.has_value());
        EXPECT_NE(r.error().downcast_ref<client::AdvSignatureError>(), nullptr) << r.error().alternate();
        EXPECT_TRUE(adopted.empty());
        EXPECT_FALSE(stored_row("900").has_value());
        break;
      case Ends::AliasChanged:
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().message().ends_with(": account alias changed during ADV recovery"))
            << r.error().message();
        EXPECT_EQ(asked, std::vector<Jid>{pn("111")});
        EXPECT_TRUE(adopted.empty());
        break;
      case Ends::Refused:
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().message().ends_with(
            ": Signal maintenance cannot run inside an inbound durability hook; retry from a control task"))
            << r.error().message();
        EXPECT_TRUE(asked.empty());
        break;
    }
  }
}

TEST_F(DeviceSyncTest, DevicesThatLeaveAreRetired) {
  ASSERT_TRUE(lookup({pn("111")}).has_value());
  const std::vector<store::SenderKeyDeviceStatus> tracked{{store::share_text("111:5@s.whatsapp.net"), true},
                                                          {store::share_text("900:5@lid"), true},
                                                          {store::share_text("900:2@lid"), true}};
  ASSERT_TRUE(run(store_->set_sender_key_status("g@g.us", tracked)).has_value());

  service_.accounts["111"].devices = {{0, std::nullopt, false}, {2, 2u, false}};
  service_.accounts["111"].signed_list = alice_.sign_list(7, 2, {2});
  run(registry_->invalidate_device_cache("111"));
  store(record("900", {{0, std::nullopt, false}, {2, 2u, false}, {5, 5u, false}}, 7));
  auto refreshed = run(sync_->authoritative_device_refresh({pn("111")}, DeviceSyncMode::StaleOnEvictionChange));
  ASSERT_TRUE(refreshed.has_value()) << refreshed.error().alternate();
  EXPECT_EQ(*refreshed, (std::vector<Jid>{pn("111"), pn("111", 2)}));
  ASSERT_EQ(side_.retired.size(), 1u);
  EXPECT_EQ(side_.retired[0], (std::pair<std::string, std::vector<std::uint16_t>>{"900", {5}}));
  auto left = run(store_->get_sender_key_devices("g@g.us")).value();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(*left[0].device, "900:2@lid");

  // A new raw id resets the account: every companion that was known goes.
  side_.retired.clear();
  service_.accounts["111"].signed_list = alice_.sign_list(8, 2, {2});
  auto reset = run(sync_->authoritative_device_refresh({pn("111")}, DeviceSyncMode::StaleOnEvictionChange));
  ASSERT_TRUE(reset.has_value());
  ASSERT_EQ(side_.retired.size(), 1u);
  EXPECT_EQ(side_.retired[0].second, (std::vector<std::uint16_t>{2}));
}

TEST_F(DeviceSyncTest, AnswersThatRaceARegistryChangeAreRetried) {
  int races = 2;
  service_.while_in_flight = [&] {
    if (races-- > 0) {
      const std::vector<std::string> changed{"111"};
      topology_->record_changes(changed);
    }
  };
  auto r = run(sync_->authoritative_device_refresh({pn("111")}, DeviceSyncMode::StaleOnEvictionChange));
  ASSERT_TRUE(r.has_value()) << r.error().alternate();
  EXPECT_EQ(service_.queries, 3);
  // The retry asks for the users as the answer named them.
  EXPECT_EQ(service_.asked[1], (std::vector<Jid>{pn("111")}));

  races = 3;
  service_.queries = 0;
  auto gave_up = run(sync_->authoritative_device_refresh({pn("111")}, DeviceSyncMode::StaleOnEvictionChange));
  ASSERT_FALSE(gave_up.has_value());
  EXPECT_EQ(gave_up.error().message(), "device registry kept changing while an authoritative refresh was in flight");
  EXPECT_EQ(service_.queries, 3);

  races = 3;
  service_.queries = 0;
  auto group = run(sync_->group_device_refresh({pn("111"), pn("222")}, true));
  ASSERT_FALSE(group.has_value());
  EXPECT_EQ(group.error().message(), "device registry kept changing while a group refresh was in flight");
}

// Inside a client the registry shares the client's topology, which the LID-PN cache also writes to: a
// mapping learned for an asked user while the request is in flight makes the answer stale.
TEST_F(DeviceSyncTest, AMappingLearnedInFlightMakesTheAnswerStale) {
  struct Case {
    const char* name;
    Jid asked;
    std::string lid_user, pn_user;
    int queries;
    const char* stored_under;
  };
  const Case cases[] = {
      {"asked user gains a LID", pn("222"), "333", "222", 2, "333"},
      {"another user gains a LID", pn("111"), "444", "555", 1, "900"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reopen();
    auto shared = std::make_shared<zadazi::store::DeviceTopology>(
        *rt_, zadazi::store::PortableCacheSettings<zadazi::store::SharedDeviceList>{});
    lid_pn_->set_topology_link(shared);
    topology_ = std::make_shared<DeviceTopology>(shared);
    registry_ = std::make_shared<DeviceRegistry>(store_, lid_pn_, topology_);
    make_sync();
    service_.queries = 0;
    bool learned = false;
    service_.while_in_flight_async = [&]() -> Task<void> {
      if (std::exchange(learned, true)) co_return;
      auto added = co_await mapping_->add_lid_pn_mapping(c.lid_user, c.pn_user, LearningSource::Other, 1700000000);
      EXPECT_TRUE(added.has_value());
    };
    auto r = run(sync_->authoritative_device_refresh({c.asked}, DeviceSyncMode::StaleOnEvictionChange));
    ASSERT_TRUE(r.has_value()) << r.error().alternate();
    EXPECT_EQ(service_.queries, c.queries);
    EXPECT_TRUE(stored_row(c.stored_under).has_value());
    EXPECT_GE(topology_->version(), 2u);  // the mapping and the write, in the client's journal
    EXPECT_EQ(topology_->version(), shared->version());
  }
  service_.while_in_flight_async = nullptr;
}

// The pairs an answer teaches go to the registry migration after the publication, handed to the spawner
// when there is one; a pair already stored is not handed on again.
TEST_F(DeviceSyncTest, LearnedPairsGoToTheMigrationAfterThePublication) {
  std::vector<std::pair<std::string, bool>> handed;
  const RegistryMigration migrate = [&](LearnedMappings learned) -> Task<void> {
    // The lease is free again: the migration takes it.
    auto lease = co_await topology_->acquire_lease();
    for (std::size_t i = 0; i < learned.rows.size(); ++i)
      handed.emplace_back(learned.rows[i].phone_number + ">" + learned.rows[i].lid, learned.flags[i]);
  };
  std::vector<Task<void>> spawned;
  for (const bool detached : {false, true}) {
    SCOPED_TRACE(detached ? "spawned" : "in place");
    restart();
    mapping_->set_registry_migration(migrate);
    if (detached) side_.detached = [&](Task<void> t) { spawned.push_back(std::move(t)); };
    auto r = run(sync_->authoritative_device_refresh({pn("111")}, DeviceSyncMode::Strict));
    ASSERT_TRUE(r.has_value()) << r.error().alternate();
    if (detached) {
      EXPECT_TRUE(handed.empty());
      ASSERT_EQ(spawned.size(), 1u);
      run(std::move(spawned.front()));
      spawned.clear();
    }
    EXPECT_EQ(handed, (std::vector<std::pair<std::string, bool>>{{"111>900", true}}));
    handed.clear();
    ASSERT_TRUE(run(sync_->authoritative_device_refresh({pn("111")}, DeviceSyncMode::Strict)).has_value());
    EXPECT_TRUE(handed.empty());
    EXPECT_TRUE(spawned.empty());
  }
}

TEST_F(DeviceSyncTest, RequestFailuresPassThrough) {
  FakeSignalSide bare;
  auto failing = std::make_shared<DeviceSync>(
      registry_, mapping_,
      [](zadazi::iq::InfoQuery) -> Task<std::expected<zadazi::binary::Node, zadazi::base::DynError>> {
        co_return std::unexpected(zadazi::base::make_error("info query timed out"));
      },
      [] { return std::string("s"); }, bare);
  store(record("222", {{0, std::nullopt, false}}));
  auto r = run(failing->get_user_devices({pn("111"), pn("222")}, false));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "info query timed out");
  auto empty = run(failing->get_user_devices({}, false));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->first.empty());
  EXPECT_TRUE(empty->second);
}

TEST_F(DeviceSyncTest, ParticipantsAskedByPhoneNumberAndAnsweredInTheGroupsForm) {
  using zadazi::group_routing::AddressingMode;
  using zadazi::group_routing::GroupRoutingInfo;
  GroupRoutingInfo by_lid;
  by_lid.addressing_mode = AddressingMode::Lid;
  by_lid.participants = {lid("900"), lid("950")};
  by_lid.replace_lid_pn_map({{"900", pn("111")}, {"960", pn("222")}});
  // The own user (not a participant) is added once; 950 is missing from the table and asked by LID.
  auto got = run(sync_->resolve_participant_devices(by_lid, lid("960", 3), false));
  ASSERT_TRUE(got.has_value()) << got.error().alternate();
  ASSERT_EQ(service_.queries, 1);
  const auto sorted = [](std::vector<Jid> v) {
    std::sort(v.begin(), v.end(), [](const Jid& a, const Jid& b) { return a.to_string() < b.to_string(); });
    return v;
  };
  EXPECT_EQ(sorted(service_.asked[0]), sorted({pn("111"), pn("222"), lid("950")}));
  EXPECT_EQ(sorted(got->first), sorted({lid("900"), lid("900", 2), lid("900", 5), lid("960")}));
  EXPECT_FALSE(got->second);  // 950 did not come back

  // A phone-number group: as given, the own user once though listed, served from the registry.
  GroupRoutingInfo by_pn;
  by_pn.participants = {pn("111", 2), pn("222")};
  auto cached = run(sync_->resolve_participant_devices(by_pn, pn("222", 7), false));
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->first, (std::vector<Jid>{pn("111"), pn("111", 2), pn("111", 5), pn("222")}));
  EXPECT_TRUE(cached->second);
  EXPECT_EQ(service_.queries, 1);

  // Asked to refresh: every list is fetched again and the flag is set.
  auto fresh = run(sync_->resolve_participant_devices(by_pn, pn("222", 7), true));
  ASSERT_TRUE(fresh.has_value()) << fresh.error().alternate();
  EXPECT_TRUE(fresh->second);
  EXPECT_EQ(service_.queries, 2);
  EXPECT_EQ(service_.asked[1], (std::vector<Jid>{pn("111"), pn("222")}));
}

// The publication is settled from a verified answer without signatures: each case gives the stored rows,
// the answered users with their surviving devices and verified raw id, and what must be settled.
struct Answered {
  Jid user;
  std::vector<DeviceInfo> devices;
  std::optional<std::uint32_t> raw_id;  // none: the user sent no key-index list
};
struct PublicationCase {
  const char* name;
  std::vector<store::DeviceListRecord> stored{};
  bool mapped = false;  // 111 is known as LID 900
  std::vector<Answered> answered{};
  DeviceSyncMode mode = DeviceSyncMode::Strict;
  std::vector<Jid> addresses{};
  std::vector<std::pair<std::string, std::optional<std::uint32_t>>> lists{};  // user text, raw id
  std::vector<std::pair<Jid, std::uint16_t>> removed{};
  std::vector<std::pair<Jid, bool>> reset{};  // user, invalidate-cache flag
  const char* error = nullptr;
};

class PublicationTest : public RegistryTest {
 protected:
  static Task<std::expected<DeviceListPublication, zadazi::base::DynError>> prepared(
      DeviceRegistry& registry, const VerifiedDeviceLists& verified, DeviceSyncMode mode) {
    auto lease = co_await registry.topology().acquire_lease();
    co_return co_await prepare_device_list_publication(registry, verified, mode, lease, 1700000500);
  }
  static Task<std::expected<std::vector<Jid>, zadazi::base::DynError>> published(DeviceRegistry& registry,
                                                                                 PublicationSignal signal,
                                                                                 DeviceListPublication publication) {
    auto lease = co_await registry.topology().acquire_lease();
    co_return co_await publish_device_lists(registry, signal, std::move(publication));
  }
  const SignalMaintenanceScope scope_ = std::make_shared<bool>(true);
  static VerifiedDeviceLists verified_of(const std::vector<Answered>& answered) {
    VerifiedDeviceLists v;
    for (const auto& a : answered) {
      zadazi::iq::UserDeviceList entry;
      entry.user = a.user;
      entry.hash = "h-" + std::string(a.user.user.view());
      v.response.users.push_back(std::move(entry));
      if (a.raw_id) {
        zadazi::pairing::KeyIndexList list;
        list.raw_id = *a.raw_id;
        v.verified.push_back(VerifiedKeyIndexList{list, {}});
      } else {
        v.verified.emplace_back();
      }
      v.devices.push_back(a.devices);
      v.changed.push_back(true);
    }
    return v;
  }
};

TEST_F(PublicationTest, SettlesListsRemovalsAndResets) {
  const DeviceInfo primary{0, std::nullopt, false};
  const DeviceInfo two{2, 2u, false};
  const DeviceInfo five{5, 5u, false};
  const std::vector<PublicationCase> cases{
      {.name = "primary only: stored raw id kept",
       .stored = {record("111", {primary}, 7)},
       .answered = {{pn("111"), {primary}, std::nullopt}},
       .addresses = {pn("111")},
       .lists = {{"111", 7u}}},
      {.name = "companion left",
       .stored = {record("111", {primary, two, five}, 7)},
       .answered = {{pn("111"), {primary, two}, 7u}},
       .addresses = {pn("111"), pn("111", 2)},
       .lists = {{"111", 7u}},
       .removed = {{pn("111"), 5}}},
      {.name = "new raw id resets instead of removing",
       .stored = {record("111", {primary, two, five}, 7)},
       .answered = {{pn("111"), {primary, two}, 8u}},
       .addresses = {pn("111"), pn("111", 2)},
       .lists = {{"111", 8u}},
       .reset = {{pn("111"), false}}},
      {.name = "strict, nothing survives a reset",
       .stored = {record("111", {primary, two}, 7)},
       .answered = {{pn("111"), {}, 8u}},
       .reset = {{pn("111"), true}}},
      {.name = "strict, nothing survives without a reset", .answered = {{pn("111"), {}, 8u}}},
      {.name = "lenient writes lists but answers no addresses",
       .answered = {{pn("111"), {primary, two}, 7u}, {pn("222"), {primary}, std::nullopt}},
       .mode = DeviceSyncMode::Lenient,
       .lists = {{"111", 7u}, {"222", std::nullopt}}},
      {.name = "both forms of one account: the later speaks",
       .mapped = true,
       .answered = {{pn("111"), {primary}, std::nullopt}, {lid("900"), {primary, two}, 7u}},
       .addresses = {lid("900"), lid("900", 2)},
       .lists = {{"111", std::nullopt}, {"900", 7u}}},
      {.name = "hosted device answered on the hosted server",
       .answered = {{lid("900"), {primary, {99, 9u, true}}, 7u}},
       .addresses = {lid("900"), Jid("900", JidServer::HostedLid, 0, 99)},
       .lists = {{"900", 7u}}},
      {.name = "refresh that leaves nothing",
       .answered = {{pn("111"), {}, 7u}},
       .mode = DeviceSyncMode::StaleOnEvictionChange,
       .error = "device-list refresh left no valid devices for "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* user : {"111", "222", "900"}) run(registry_->invalidate_device_cache(user));
    if (c.mapped) learn("900", "111");
    for (const auto& r : c.stored) store(r);
    auto got = run(prepared(*registry_, verified_of(c.answered), c.mode));
    if (c.error != nullptr) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().alternate().starts_with(c.error)) << got.error().alternate();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().alternate();
    EXPECT_EQ(got->device_addresses, c.addresses);
    std::vector<std::pair<std::string, std::optional<std::uint32_t>>> lists;
    for (const auto& l : got->lists) {
      lists.emplace_back(*l.user, l.raw_id);
      EXPECT_EQ(l.timestamp, 1700000500);
      EXPECT_EQ(l.phash, "h-" + *l.user);
    }
    EXPECT_EQ(lists, c.lists);
    EXPECT_EQ(got->removed_devices, c.removed);
    std::vector<std::pair<Jid, bool>> reset;
    for (const auto& r : got->reset_users) reset.emplace_back(r.user, r.invalidate_cache);
    EXPECT_EQ(reset, c.reset);
  }
}

TEST_F(PublicationTest, WritesListsThenRetiresLeftAndResetDevices) {
  learn("900", "111");
  store(record("900", {{0, std::nullopt, false}, {3, 3u, false}}, 7));
  store(record("222", {{0, std::nullopt, false}, {4, 4u, false}}, 1));
  const std::vector<store::SenderKeyDeviceStatus> tracked{{store::share_text("900@lid"), true},
                                                          {store::share_text("900:3@lid"), true},
                                                          {store::share_text("222:4@s.whatsapp.net"), true},
                                                          {store::share_text("333@s.whatsapp.net"), true}};
  ASSERT_TRUE(run(store_->set_sender_key_status("g@g.us", tracked)).has_value());

  DeviceListPublication publication;
  publication.device_addresses = {pn("333")};
  publication.lists.push_back(record("333", {{0, std::nullopt, false}}));
  // A removed primary loses only its sender-key place; its sessions stay.
  publication.removed_devices = {{pn("111"), 0}, {pn("111"), 3}};
  publication.reset_users.push_back({record("222", {{0, std::nullopt, false}, {4, 4u, false}}, 1), pn("222"), true});

  // The side keeps no Signal cache: the retirements alone.
  side_.retired.clear();
  const PublicationSignal signal{side_, &scope_};
  auto got = run(published(*registry_, signal, std::move(publication)));
  ASSERT_TRUE(got.has_value()) << got.error().alternate();
  EXPECT_EQ(*got, std::vector<Jid>{pn("333")});
  EXPECT_EQ(side_.retired,
            (std::vector<std::pair<std::string, std::vector<std::uint16_t>>>{{"900", {3}}, {"222", {4}}}));
  auto left = run(store_->get_sender_key_devices("g@g.us")).value();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(*left[0].device, "333@s.whatsapp.net");
  EXPECT_TRUE(stored_row("333").has_value());
  EXPECT_FALSE(stored_row("222").has_value());  // the reset list is forgotten, to be fetched afresh
}

// The ordinary sync enters Signal maintenance only when a paired user already has a stored list or the run
// itself finds Signal state to retire; a pending failure is answered instead of entering it.
TEST_F(DeviceSyncTest, OrdinarySyncEntersMaintenanceOnlyWhenNeeded) {
  const std::vector<DeviceInfo> alice_primary_and_two{{0, std::nullopt, false}, {2, 2u, false}};
  struct Case {
    const char* name;
    std::vector<Jid> asked;
    std::optional<store::DeviceListRecord> stored;
    bool pending = false;
    bool refuse = false;
    int entries;                         // maintenance entries
    std::optional<std::string> failure;  // else the addresses below
    std::vector<Jid> addresses;
    std::vector<std::pair<std::string, std::vector<std::uint16_t>>> retired;
    std::pair<std::string, std::size_t> row;  // the stored list afterwards: key, device count
    bool started;
  };
  const std::vector<Jid> alice_devices{pn("111"), pn("111", 2), pn("111", 5)};
  const Case cases[] = {
      {"no pairs, nothing stored",
       {pn("222")},
       std::nullopt,
       false,
       false,
       0,
       std::nullopt,
       {pn("222")},
       {},
       {"222", 1},
       true},
      {"pairs, nothing stored",
       {pn("111")},
       std::nullopt,
       false,
       false,
       0,
       std::nullopt,
       alice_devices,
       {},
       {"900", 3},
       true},
      {"the LID user alone has a list",
       {pn("111")},
       record("900", alice_primary_and_two),
       false,
       false,
       1,
       std::nullopt,
       alice_devices,
       {},
       {"900", 3},
       true},
      {"a stored list and a pending failure",
       {pn("111")},
       record("900", alice_primary_and_two),
       true,
       false,
       0,
       "an earlier fetch failed",
       {},
       {},
       {"900", 2},
       false},
      {"maintenance cannot be entered",
       {pn("111")},
       record("900", alice_primary_and_two),
       false,
       true,
       1,
       "connection changed while entering Signal maintenance",
       {},
       {},
       {"900", 2},
       false},
      // No pair to look at, but the run finds a companion to retire.
      {"the run asks for maintenance",
       {pn("222")},
       record("222", {{0, std::nullopt, false}, {3, std::nullopt, false}}),
       false,
       false,
       1,
       std::nullopt,
       {pn("222")},
       {{"222", {3}}},
       {"222", 1},
       true},
      {"the run asks for maintenance and a failure is pending",
       {pn("222")},
       record("222", {{0, std::nullopt, false}, {3, std::nullopt, false}}),
       true,
       false,
       0,
       "an earlier fetch failed",
       {},
       {},
       {"222", 2},
       true},
  };
  for (const auto& c : cases) {
    restart();
    side_.retired.clear();
    side_.retired_inside_maintenance.clear();
    side_.maintenance_entries = 0;
    side_.refuse_maintenance = c.refuse;
    if (c.stored) store(*c.stored);
    auto response = zadazi::iq::parse_device_list_reply(
        service_.answer(zadazi::iq::build_usync_query(c.asked, {}, "sid-ordinary")), true);
    ASSERT_TRUE(response.has_value()) << c.name;

    OrdinaryDeviceSyncRequest request;
    request.response = std::move(*response);
    request.started = std::make_shared<std::atomic<bool>>(false);
    if (c.pending) request.pending_error = zadazi::base::make_error("an earlier fetch failed");
    auto started = request.started;
    auto outcome = run(sync_->run_ordinary_device_sync(std::move(request)));

    EXPECT_EQ(side_.maintenance_entries, c.entries) << c.name;
    EXPECT_FALSE(side_.inside_maintenance) << c.name << ": the scope outlived the sync";
    EXPECT_EQ(started->load(), c.started) << c.name;
    if (c.failure) {
      ASSERT_FALSE(outcome.has_value()) << c.name;
      EXPECT_EQ(outcome.error().message(), *c.failure) << c.name;
    } else {
      ASSERT_TRUE(outcome.has_value()) << c.name << ": " << outcome.error().alternate();
      ASSERT_TRUE(outcome->has_value()) << c.name << ": stale";
      EXPECT_EQ(**outcome, c.addresses) << c.name;
    }
    EXPECT_EQ(side_.retired, c.retired) << c.name;
    for (bool inside : side_.retired_inside_maintenance)
      EXPECT_TRUE(inside) << c.name << ": retired outside maintenance";
    auto row = stored_row(c.row.first);
    ASSERT_TRUE(row.has_value()) << c.name;
    EXPECT_EQ(row->devices.size(), c.row.second) << c.name;
  }
}

// A run that held the lease and found the registry moved on answers Stale, inside or outside maintenance,
// and the users asked for are read back from the registry.
TEST_F(DeviceSyncTest, OrdinarySyncReadsBackAndReportsStaleAnswers) {
  auto response = zadazi::iq::parse_device_list_reply(
      service_.answer(zadazi::iq::build_usync_query(std::vector<Jid>{pn("111")}, {}, "sid-ordinary")), true);
  ASSERT_TRUE(response.has_value());
  const std::uint64_t version = registry_->topology().version();
  store(record("111", {{0, std::nullopt, false}}));  // the registry changes after the request went out

  OrdinaryDeviceSyncRequest stale;
  stale.response = *response;
  stale.topology_version = version;
  auto outcome = run(sync_->run_ordinary_device_sync(std::move(stale)));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().alternate();
  EXPECT_FALSE(outcome->has_value());
  EXPECT_EQ(side_.maintenance_entries, 1);
  EXPECT_EQ(stored_row("111")->devices.size(), 1u);
  EXPECT_FALSE(stored_row("900").has_value());

  OrdinaryDeviceSyncRequest fresh;
  fresh.response = std::move(*response);
  fresh.users_to_return = std::vector<Jid>{pn("111"), pn("222")};
  outcome = run(sync_->run_ordinary_device_sync(std::move(fresh)));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().alternate();
  ASSERT_TRUE(outcome->has_value());
  EXPECT_EQ(**outcome, (std::vector<Jid>{pn("111"), pn("111", 2), pn("111", 5)}));  // 222 has no list: nothing
}

// The refresh paths that recover a contact's new identity. The server's current key verifies the renewed list;
// an adopted key is what the Signal store holds from then on.
class AdvRefreshTest : public DeviceSyncTest {
 protected:
  void SetUp() override {
    DeviceSyncTest::SetUp();
    service_.accounts["111"].signed_list = renewed_.sign_list(8, 1, {2, 5});
    served_ = renewed_.key();
    make_sync();
  }
  void make_sync() override {
    side_.journal = with_journal_ ? zadazi::store::ChangeJournal::create() : nullptr;
    side_.fetch = [this](const Jid& user) -> Task<std::expected<IdentityKey, zadazi::base::DynError>> {
      fetched_.push_back(user);
      co_return served_;
    };
    side_.plan = [this](std::vector<HostedRecord> records) {
      HostedIdentityPlan plan;
      if (records.empty()) return plan;
      plan.apply = [this, records](IdentityChangeSink&,
                                   const SignalMaintenanceScope&) -> Task<std::expected<void, zadazi::base::DynError>> {
        for (const auto& r : records) {
          const RegistryKeys keys = co_await registry_->keys_for_jid(r.user);
          book_.set(Jid(keys.primary, keys.secondary ? JidServer::Lid : r.user.server), r.identity);
          if (keys.secondary) book_.set(pn(*keys.secondary), r.identity);
        }
        co_return std::expected<void, zadazi::base::DynError>{};
      };
      return plan;
    };
    side_.own = {own_, std::nullopt};
    DeviceSyncTest::make_sync();
  }
  std::vector<std::string> warnings(platform::log::testing::CapturingLogger& logger) {
    std::vector<std::string> out;
    for (const auto& r : logger.take())
      if (r.level == platform::log::Level::Warn && r.target == "orvalis::usync") out.push_back(r.message);
    return out;
  }

  Account renewed_;
  IdentityKey served_{};
  bool with_journal_ = true;
  Jid own_ = pn("555", 3);
  std::vector<Jid> fetched_;
};

TEST_F(AdvRefreshTest, ASignatureFailureIsRecoveredAndTheRestFetchedAgain) {
  const std::vector<Jid> alice{pn("111"), pn("111", 2), pn("111", 5)};
  enum class Spoil { None, NoSignedList, NoJournal, WrongServedKey, LostOnRefetch, DroppedOnRefetch };
  struct Case {
    const char* name;
    std::vector<Jid> users;
    Spoil spoil;
    int queries;
    std::size_t fetched;
    std::optional<std::vector<Jid>> devices;  // none: fails with the text below
    std::string failure{};
  };
  const Case cases[] = {
      {"unrelated failure unchanged",
       {pn("111")},
       Spoil::NoSignedList,
       1,
       0,
       std::nullopt,
       "device-list response has unvalidated companions for "},
      {"no watermark: returned unchanged",
       {pn("111")},
       Spoil::NoJournal,
       1,
       0,
       std::nullopt,
       "device list ADV signature verification failed for "},
      {"one user: the recovery's devices", {pn("111")}, Spoil::None, 2, 1, alice},
      {"two users: the answer fetched again",
       {pn("111"), pn("222")},
       Spoil::None,
       3,
       1,
       std::vector<Jid>{pn("111"), pn("111", 2), pn("111", 5), pn("222")}},
      {"the recovery fails", {pn("111")}, Spoil::WrongServedKey, 2, 1, std::nullopt, "ADV device-list refresh for "},
      {"the refetch misses the user: the registry's devices",
       {pn("111"), pn("222")},
       Spoil::DroppedOnRefetch,
       3,
       1,
       std::vector<Jid>{pn("222"), pn("111"), pn("111", 2), pn("111", 5)}},
      {"the refetch and the registry miss the user",
       {pn("111"), pn("222")},
       Spoil::LostOnRefetch,
       3,
       1,
       std::nullopt,
       "device registry no longer contains "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reopen();
    book_.set(pn("111"), alice_.key());
    book_.set(lid("900"), alice_.key());
    service_.accounts["111"] = alice_account_;
    service_.accounts["111"].signed_list = renewed_.sign_list(8, 1, {2, 5});
    if (c.spoil == Spoil::NoSignedList) service_.accounts["111"].signed_list.reset();
    with_journal_ = c.spoil != Spoil::NoJournal;
    served_ = c.spoil == Spoil::WrongServedKey ? Account{}.key() : renewed_.key();
    make_sync();
    service_.queries = 0;
    fetched_.clear();
    service_.while_in_flight_async = [&]() -> Task<void> {
      if (service_.queries != 3) co_return;
      if (c.spoil == Spoil::DroppedOnRefetch || c.spoil == Spoil::LostOnRefetch) service_.accounts.erase("111");
      if (c.spoil == Spoil::LostOnRefetch) co_await registry_->invalidate_device_cache("111");
    };
    auto r = run(sync_->refresh_devices_with_adv_recovery(c.users, DeviceSyncMode::Strict));
    service_.while_in_flight_async = nullptr;
    EXPECT_EQ(service_.queries, c.queries);
    EXPECT_EQ(fetched_.size(), c.fetched);
    if (c.queries >= 2) {
      EXPECT_EQ(service_.asked[1], std::vector<Jid>{pn("111")});  // the failed user alone
    }
    if (c.devices) {
      ASSERT_TRUE(r.has_value()) << r.error().alternate();
      EXPECT_EQ(*r, *c.devices);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with(c.failure)) << r.error().message();
  }
}

// The direct-message path refreshes a recipient authoritatively, recovering a renewed identity on the way.
TEST_F(AdvRefreshTest, ADirectMessageRefreshRecoversARenewedContact) {
  DmDevices dm(registry_, sync_, *rt_);
  auto r = run(dm.refresh_user_device_lists({pn("111", 3), pn("111")}));
  ASSERT_TRUE(r.has_value()) << r.error().alternate();
  EXPECT_EQ(*r, (std::vector<Jid>{pn("111"), pn("111", 2), pn("111", 5)}));
  EXPECT_EQ(fetched_, std::vector<Jid>{pn("111")});
  ASSERT_TRUE(stored_row("900").has_value());
  EXPECT_EQ(stored_row("900")->raw_id, 8u);
}

// The group refresh gives a list that fails under the stored identity one recovery of its own before the
// answer is applied: eight per call at most, one per user, never for the account itself.
TEST_F(AdvRefreshTest, GroupRefreshRecoversFailingListsWithinItsBudget) {
  std::vector<Jid> users{pn("222")};
  for (int i = 300; i <= 310; ++i) {
    const std::string user = std::to_string(i);
    service_.accounts[user] = {{{0, std::nullopt, false}, {2, 2u, false}}, renewed_.sign_list(1, 0, {2}), std::nullopt};
    book_.set(pn(user), alice_.key());
    users.push_back(pn(user));
  }
  own_ = pn("300", 4);
  served_ = Account{}.key();  // no recovery can prove anything
  make_sync();
  platform::log::testing::CapturingLogger logger;
  platform::log::testing::ScopedLogger scope(&logger, platform::log::Level::Warn);
  auto r = run(sync_->group_device_refresh(users, false));
  ASSERT_TRUE(r.has_value()) << r.error().alternate();
  EXPECT_EQ(*r, std::vector<Jid>{pn("222")});  // the failing lists are dropped, the previous devices kept
  std::vector<Jid> expected;
  for (int i = 301; i <= 308; ++i) expected.push_back(pn(std::to_string(i)));
  EXPECT_EQ(fetched_, expected);
  EXPECT_EQ(service_.queries, 17);  // the group's, and two for each of the eight single-user recoveries
  const auto warned = warnings(logger);
  ASSERT_EQ(warned.size(), 8u);
  EXPECT_EQ(warned[0], "Group ADV recovery failed for " + zadazi::binary::RedactedJid(pn("301")).to_string() +
                           " (signature verification); retaining previous devices");
}

TEST_F(AdvRefreshTest, GroupRefreshRecoversAUserOnceAcrossAttempts) {
  // A contact that renewed its identity: recovered, then served with the group.
  auto renewed = run(sync_->group_device_refresh({pn("111"), pn("222")}, false));
  ASSERT_TRUE(renewed.has_value()) << renewed.error().alternate();
  EXPECT_EQ(*renewed, (std::vector<Jid>{pn("111"), pn("111", 2), pn("111", 5), pn("222")}));
  EXPECT_EQ(fetched_, std::vector<Jid>{pn("111")});

  // One that cannot be recovered, while the registry keeps changing: asked for once in three attempts.
  service_.accounts["301"] = {{{0, std::nullopt, false}, {2, 2u, false}}, renewed_.sign_list(1, 0, {2}), std::nullopt};
  book_.set(pn("301"), alice_.key());
  served_ = Account{}.key();
  fetched_.clear();
  service_.queries = 0;
  service_.while_in_flight = [&] {
    if (service_.queries == 1 || service_.queries == 4) {
      const std::vector<std::string> changed{"301"};
      topology_->record_changes(changed);
    }
  };
  auto r = run(sync_->group_device_refresh({pn("301"), pn("222")}, true));
  service_.while_in_flight = nullptr;
  ASSERT_TRUE(r.has_value()) << r.error().alternate();
  EXPECT_EQ(*r, std::vector<Jid>{pn("222")});
  EXPECT_EQ(fetched_, std::vector<Jid>{pn("301")});
  EXPECT_EQ(service_.queries, 5);  // three group attempts, and the single-user recovery's two
  ASSERT_GE(service_.asked.size(), 5u);
  const auto group_asks = std::count_if(service_.asked.end() - 5, service_.asked.end(),
                                        [](const std::vector<Jid>& asked) { return asked.size() == 2; });
  EXPECT_EQ(group_asks, 3);
}

// An answer fetched elsewhere is applied as it is: nothing is asked again.
TEST_F(DeviceSyncTest, AnUncheckedAnswerIsAppliedWithoutARequest) {
  auto response = zadazi::iq::parse_device_list_reply(
      service_.answer(zadazi::iq::build_usync_query(std::vector<Jid>{pn("111")}, {}, "sid-initial")), true);
  ASSERT_TRUE(response.has_value());
  auto r = run(sync_->fetch_devices_unchecked({}, *response, DeviceSyncMode::Strict));
  ASSERT_TRUE(r.has_value()) << r.error().alternate();
  EXPECT_EQ(*r, (std::vector<Jid>{pn("111"), pn("111", 2), pn("111", 5)}));
  EXPECT_EQ(service_.queries, 0);
  EXPECT_TRUE(stored_row("900").has_value());
}

}  // namespace
}  // namespace orvalis::devices::testing
