// Which devices of a group still need the account's sender key, asked of a real client over a real store
// file: the device lists come from the client's device registry, the holders from the store's tracking rows,
// and a device-list change the registry records reaches the check through the client's topology.
#include <gtest/gtest.h>
#include <orvalis/client/client.h>
#include <orvalis/client/client_caches.h>
#include <orvalis/client/devices_link.h>
#include <orvalis/client/persistence_ops.h>
#include <orvalis/devices/device_registry.h>
#include <orvalis/persistence/device_command.h>
#include <orvalis/store/backend.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client_run.h"
#include "platform/log/testing.h"

namespace orvalis::client {
namespace {

using Rig = testing::ClientRig;
using testing::ClientRun;
using zadazi::binary::Jid;
using zadazi::binary::JidServer;

const Jid kOwn("15551230000", JidServer::Pn, 0, 7);  // the account's device the message is sent from
const Jid kGroup("120363000000000009", JidServer::Group);
const std::string kGroupText = kGroup.to_string();

Jid pn(std::string_view user, std::uint16_t device = 0) { return Jid(user, JidServer::Pn, 0, device); }

std::vector<std::string> texts(const std::vector<Jid>& jids) {
  std::vector<std::string> out;
  for (const auto& j : jids) out.push_back(j.to_string());
  std::ranges::sort(out);
  return out;
}

struct Targets : Rig {
  std::unique_ptr<ClientRun> run;
  std::shared_ptr<const zadazi::store::GroupRoutingInfo> group;
  CacheConfig caches;

  void SetUp() override {
    Rig::SetUp();
    start();
  }
  void start() {
    run.reset();
    run = std::make_unique<ClientRun>(rt, dir.path(), *server, kOwn, true, caches);
    ASSERT_TRUE(run->client);
    auto info = std::make_shared<zadazi::store::GroupRoutingInfo>();
    info->participants = {pn("111"), pn("222"), pn("15551230000")};
    group = info;
    ASSERT_NE(client_devices(*run->client), nullptr);
    list("111", {0, 3});
    list("222", {0});
    list("15551230000", {0, 7});
  }
  void TearDown() override {
    run.reset();
    Rig::TearDown();
  }

  void list(std::string_view user, std::vector<std::uint16_t> ids) {
    store::DeviceListRecord record;
    record.user = store::share_text(std::string(user));
    for (auto id : ids) record.devices.push_back({id, std::nullopt, false});
    record.timestamp = 1700000000;
    auto stored = rt->block_on(client_devices(*run->client)->registry->store_device_record(std::move(record)));
    ASSERT_TRUE(stored && stored->has_value());
  }
  // Tracking rows as a distribution writes them, then the cached map dropped as the tracking code does.
  void holders(std::vector<Jid> devices, bool has_key) {
    std::vector<store::SenderKeyDeviceStatus> rows;
    for (const auto& d : devices) rows.push_back({store::share_text(d.to_string()), has_key});
    auto written = rt->block_on(run->store->set_sender_key_status(kGroupText, rows));
    ASSERT_TRUE(written && written->has_value());
    ASSERT_TRUE(rt->block_on(run->client->caches().sender_key_devices().invalidate_group(kGroupText)));
  }
  std::optional<persistence::SkdmAnswer> ask(const Jid& chat = kGroup) {
    auto got = rt->block_on(resolve_skdm_targets(*run->client, chat, chat.to_string(), group, kOwn));
    EXPECT_TRUE(got.has_value()) << "the runtime ran the check";
    return got ? std::move(*got) : std::nullopt;
  }
};

// Everyone but a new contact holds the key: the contact's device and the account's own primary are the
// targets, a decision that names another user's device is not kept; once every device holds it the empty
// answer is kept and served from the caches; a device the registry then learns is a target again.
TEST_F(Targets, TheRegistrysDevicesAndTheStoresHoldersDecideTheTargets) {
  holders({pn("111"), pn("111", 3)}, true);
  auto first = ask();
  ASSERT_TRUE(first);
  EXPECT_EQ(texts(*first->first), texts({pn("111"), pn("111", 3), pn("222"), pn("15551230000"), kOwn}));
  EXPECT_EQ(texts(first->second), texts({pn("222"), pn("15551230000")}));
  const auto* counters = skdm_counters(*run->client);
  ASSERT_NE(counters, nullptr);
  EXPECT_EQ(counters->decisions_not_cacheable.load(), 1u);

  holders({pn("222"), pn("15551230000")}, true);
  auto second = ask();
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->second.empty());
  EXPECT_EQ(second->first, first->first) << "the same device list object, from the cache";
  auto third = ask();
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->second.empty());
  EXPECT_EQ(counters->decision_hits.load(), 1u);
  EXPECT_EQ(counters->device_misses.load(), 1u);

  list("222", {0, 5});  // the registry records the change in the client's topology
  auto fourth = ask();
  ASSERT_TRUE(fourth);
  EXPECT_EQ(texts(fourth->second), texts({pn("222", 5)}));
  EXPECT_EQ(counters->device_misses.load(), 2u) << "the cached devices were resolved again";
}

// The resolved devices are kept per group up to the configured capacity, and no longer: with room for one
// group, asking for a second pushes the first out.
TEST_F(Targets, TheGroupDeviceCacheHoldsTheConfiguredNumberOfGroups) {
  const Jid other("120363000000000010", JidServer::Group);
  ask();
  ask(other);
  ask();
  EXPECT_EQ(skdm_counters(*run->client)->device_misses.load(), 2u) << "room for both by default";
  EXPECT_EQ(skdm_counters(*run->client)->device_hits.load(), 1u);

  caches.group_devices = 1;
  start();
  ask();
  ask(other);
  ask();
  EXPECT_EQ(skdm_counters(*run->client)->device_misses.load(), 3u) << "the first group was evicted";
  EXPECT_EQ(skdm_counters(*run->client)->device_hits.load(), 0u);
}

// A participant the registry does not know must be asked of the service; with no connection the check
// fails, says so and keeps nothing.
TEST_F(Targets, AnUnresolvableParticipantFailsTheCheckWithItsWarning) {
  auto info = std::make_shared<zadazi::store::GroupRoutingInfo>(*group);
  info->participants.push_back(pn("333"));
  group = info;
  platform::log::testing::CapturingLogger logger;
  platform::log::testing::ScopedLogger log_scope(&logger, platform::log::Level::Warn);
  auto got = rt->block_on(resolve_skdm_targets(*run->client, kGroup, kGroupText, group, kOwn));
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
  const std::string expected = "Failed to resolve devices for SKDM check in " + kGroupText + ": ";
  bool warned = false;
  for (const auto& r : logger.take())
    warned = warned ||
             (r.target == "orvalis::send" && r.level == platform::log::Level::Warn && r.message.starts_with(expected));
  EXPECT_TRUE(warned);
  EXPECT_EQ(skdm_counters(*run->client)->resolution_failures.load(), 1u);
}

// A client built without a device registry answers none rather than guessing.
TEST_F(Rig, WithoutADeviceRegistryTheCheckAnswersNone) {
  ClientRun run(rt, dir.path(), *server, kOwn);
  ASSERT_TRUE(run.client);
  auto group = std::make_shared<const zadazi::store::GroupRoutingInfo>();
  auto got = rt->block_on(resolve_skdm_targets(*run.client, kGroup, kGroupText, group, kOwn));
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
  EXPECT_EQ(skdm_counters(*run.client), nullptr);
}

}  // namespace
}  // namespace orvalis::client
