// A linked client opens the Signal sessions a send needs against the stand-in's pre-key exchanges, over a
// real store file: bundles are fetched fifty devices at a time, overlapping callers share the work, and the
// server's refusals reach the device lists and the caller.
#include <orvalis/client/client_caches.h>
#include <orvalis/client/devices_link.h>
#include <orvalis/client/e2e_sessions.h>
#include <orvalis/errors/messaging_errors.h>
#include <velmora_test/chat_server/usync_directory.h>

#include <map>
#include <set>

#include "link_rig.h"

namespace orvalis::client {
namespace {

namespace cs = velmora_test::chat_server;
using namespace std::chrono_literals;
using zadazi::binary::Jid;
using zadazi::binary::JidServer;

std::string user_number(int i) { return std::to_string(15550100000LL + i); }
Jid device_of(int user, std::uint16_t device) { return Jid(user_number(user), JidServer::Pn, 0, device); }
std::string wire_text(const Jid& jid) { return jid.to_string(); }

struct SessionsRig : LinkRig {
  // Linked, with the offline backlog over, so that the ensure operations do not wait for it.
  void link_online() {
    link();
    ASSERT_TRUE(connection(1)->send(cs::Node("ib", {}, cs::Node::Children{cs::Node("offline", {{"count", "0"}})})).ok);
  }
  // Users 0..n-1 with the given devices (0 is the primary), in list order user by user.
  std::vector<Jid> accounts(int users, const std::vector<std::uint16_t>& devices) {
    std::vector<Jid> out;
    std::vector<std::uint16_t> companions;
    for (auto d : devices)
      if (d != 0) companions.push_back(d);
    for (int u = 0; u < users; ++u) {
      prekeys->add_account(user_number(u), companions);
      for (auto d : devices) out.push_back(device_of(u, d));
    }
    return out;
  }
  SessionsResult ensure(const std::vector<Jid>& devices) { return get(ensure_e2e_sessions(*client, devices)); }
  bool stored_session(const Jid& device) {
    auto found = get(has_session(*client, device));
    EXPECT_TRUE(found) << (found ? "" : found.error().alternate());
    return found && *found;
  }
  void map_lid(const std::string& pn, const std::string& lid) {
    using zadazi::store::LidPnCache;
    (void)get([](std::shared_ptr<LidPnCache> cache, std::string p, std::string l) -> Task<bool> {
      auto guard = co_await cache->mapping_lock();
      co_await cache->put_mapping(zadazi::store::LidPnEntry::make(l, p, 1, zadazi::store::LearningSource::Other),
                                  std::nullopt, guard);
      co_return true;
    }(client->caches().lid_pn(), pn, lid));
  }
  std::vector<std::string> all_fetched() const {
    std::vector<std::string> out;
    for (const auto& fetch : prekeys->fetches()) out.insert(out.end(), fetch.begin(), fetch.end());
    return out;
  }
};

TEST_F(SessionsRig, ManyDevicesAreFetchedFiftyAtATimeAndStoredAfterTheFlush) {
  link_online();
  const auto devices = accounts(40, {0, 1, 2});
  ASSERT_EQ(devices.size(), 120u);
  const auto before = prekeys->fetches().size();

  auto ensured = ensure(devices);
  ASSERT_TRUE(ensured) << ensured.error().alternate();
  const auto fetches = prekeys->fetches();
  ASSERT_EQ(fetches.size(), before + 3);
  std::vector<std::string> requested;
  for (std::size_t i = before; i < fetches.size(); ++i)
    requested.insert(requested.end(), fetches[i].begin(), fetches[i].end());
  EXPECT_EQ(fetches[before].size(), 50u);
  EXPECT_EQ(fetches[before + 1].size(), 50u);
  EXPECT_EQ(fetches[before + 2].size(), 20u);
  std::vector<std::string> in_order;
  for (const Jid& d : devices) in_order.push_back(wire_text(d));
  EXPECT_EQ(requested, in_order);  // the caller's order, nothing added: every companion's primary was asked too

  for (const Jid& d : devices) EXPECT_TRUE(stored_session(d)) << wire_text(d);
  const auto& counters = session_counters(*client);
  EXPECT_EQ(counters.establish_failures.load(), 0u);
  EXPECT_EQ(counters.prekeys_missing.load(), 0u);

  // Everything is held now: no further request.
  auto again = ensure(devices);
  ASSERT_TRUE(again) << again.error().alternate();
  EXPECT_EQ(prekeys->fetches().size(), before + 3);
  EXPECT_EQ(session_inflight(*client).size(), 0u);
}

TEST_F(SessionsRig, OverlappingCallersFetchEachDeviceOnce) {
  link_online();
  const auto devices = accounts(120, {0});
  const std::vector<Jid> first(devices.begin(), devices.begin() + 80);
  const std::vector<Jid> second(devices.begin() + 40, devices.end());
  const auto before = all_fetched().size();

  std::promise<SessionsResult> a, b;
  auto fa = a.get_future();
  auto fb = b.get_future();
  for (auto [list, promise] : {std::pair{&first, &a}, std::pair{&second, &b}}) {
    asio->spawn_detached(
        [](std::shared_ptr<Client> c, const std::vector<Jid>* l, std::promise<SessionsResult>* p) -> Task<void> {
          p->set_value(co_await ensure_e2e_sessions(*c, *l));
        }(client, list, promise));
  }
  ASSERT_EQ(fa.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(fb.wait_for(30s), std::future_status::ready);
  auto ra = fa.get();
  auto rb = fb.get();
  ASSERT_TRUE(ra) << ra.error().alternate();
  ASSERT_TRUE(rb) << rb.error().alternate();

  const auto fetched = all_fetched();
  std::map<std::string, int> times;
  for (std::size_t i = before; i < fetched.size(); ++i) ++times[fetched[i]];
  EXPECT_EQ(times.size(), devices.size());
  for (const Jid& d : devices) EXPECT_EQ(times[wire_text(d)], 1) << wire_text(d);
  for (const Jid& d : devices) EXPECT_TRUE(stored_session(d)) << wire_text(d);
}

TEST_F(SessionsRig, ADeviceListedTwiceIsFetchedOnceAndNotAbandoned) {
  link_online();
  const auto devices = accounts(1, {0, 1});
  const auto before = prekeys->fetches().size();
  auto ensured = ensure({devices[0], devices[1], devices[0]});
  ASSERT_TRUE(ensured) << ensured.error().alternate();
  ASSERT_EQ(prekeys->fetches().size(), before + 1);
  EXPECT_EQ(prekeys->fetches().back(), (std::vector<std::string>{wire_text(devices[0]), wire_text(devices[1])}));
  EXPECT_TRUE(stored_session(devices[0]));
  EXPECT_TRUE(stored_session(devices[1]));
}

TEST_F(SessionsRig, ACompanionRefusedAsUnregisteredHasItsDeviceListFetchedAgain) {
  link_online();
  auto directory = std::make_shared<cs::UsyncDirectory>();
  directory->set(user_number(0), {{{0, {}, false}}, std::nullopt, std::nullopt});
  directory->install(*server);
  const auto devices = accounts(1, {0, 1});
  const Jid user(user_number(0), JidServer::Pn);
  // The login's own device-list query goes to the same directory: only the asks for this user count.
  const auto asks = [&] {
    int n = 0;
    for (const auto& users : directory->asked())
      n += static_cast<int>(std::count(users.begin(), users.end(), user_number(0) + "@s.whatsapp.net"));
    return n;
  };
  ASSERT_TRUE(get(get_user_devices(*client, {user})));
  ASSERT_TRUE(get(get_user_devices(*client, {user})));
  ASSERT_EQ(asks(), 1);  // the second answer came from the registry

  prekeys->refuse(user_number(0), 1, 406);
  auto& counters = session_counters(*client);
  const auto rejections = counters.prekey_rejections.load();
  auto ensured = ensure(devices);
  ASSERT_TRUE(ensured) << ensured.error().alternate();  // a refused companion is no failure of the call
  EXPECT_TRUE(stored_session(devices[0]));
  EXPECT_FALSE(stored_session(devices[1]));
  EXPECT_EQ(counters.prekey_rejections.load(), rejections + 1);
  EXPECT_EQ(counters.prekeys_missing.load(), 0u);  // refused, not missing

  ASSERT_TRUE(get(get_user_devices(*client, {user})));
  EXPECT_EQ(asks(), 2);
}

TEST_F(SessionsRig, ARefusedPrimaryEndsInThePrimaryDeviceErrorBeforeAnySessionIsBuilt) {
  link_online();
  const auto devices = accounts(2, {0});
  prekeys->refuse(user_number(0), 0, 406);
  auto ensured = ensure(devices);
  ASSERT_FALSE(ensured);
  const auto* refused = ensured.error().downcast_ref<PrimaryDeviceRejected>();
  ASSERT_NE(refused, nullptr) << ensured.error().alternate();
  EXPECT_EQ(refused->code, 406);
  EXPECT_EQ(ensured.error().message(), "the server rejected the primary device with code 406");
  EXPECT_FALSE(stored_session(devices[1]));  // its bundle came back, but no bundle of the batch is used
  EXPECT_EQ(session_inflight(*client).size(), 0u);
}

TEST_F(SessionsRig, AWholeFetchRefusedWith406FailsTheCallAndRunsNoLaterBatch) {
  link_online();
  const auto devices = accounts(60, {0});
  auto& counters = session_counters(*client);
  const auto rejections = counters.prekey_rejections.load();
  const auto fetches = prekeys->fetches().size();
  prekeys->refuse_fetches(1, 406);
  auto ensured = ensure(devices);
  ASSERT_FALSE(ensured);
  const auto* server = find_server_error(ensured.error().view());
  ASSERT_NE(server, nullptr) << ensured.error().alternate();
  EXPECT_EQ(server->code, 406);
  EXPECT_EQ(prekeys->refused_fetches(), 1);
  EXPECT_EQ(prekeys->fetches().size(), fetches);  // the second batch was never asked for
  EXPECT_EQ(counters.prekey_rejections.load(), rejections + 50);

  // Released: the next call works them all.
  auto again = ensure(devices);
  ASSERT_TRUE(again) << again.error().alternate();
  for (const Jid& d : devices) EXPECT_TRUE(stored_session(d)) << wire_text(d);
}

TEST_F(SessionsRig, PhoneNumbersWithAKnownLidAreEstablishedOnTheLid) {
  link_online();
  const auto devices = accounts(1, {0});
  map_lid(user_number(0), "424242");
  const auto before = prekeys->fetches().size();
  auto ensured = ensure(devices);
  // The stand-in knows the account by its number only: the LID address is refused (404), which fails nothing.
  ASSERT_TRUE(ensured) << ensured.error().alternate();
  ASSERT_EQ(prekeys->fetches().size(), before + 1);
  EXPECT_EQ(prekeys->fetches().back(), (std::vector<std::string>{"424242@lid"}));
  EXPECT_FALSE(stored_session(devices[0]));
}

TEST_F(SessionsRig, AnEmptyListNeedsNoOfflineSync) {
  link();  // the backlog never ends on this connection
  auto ensured = get(ensure_e2e_sessions(*client, {}));
  EXPECT_TRUE(ensured);
}

}  // namespace
}  // namespace orvalis::client
