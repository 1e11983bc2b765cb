// A linked client keeps the service stocked with its one-time pre-keys (after the first login and when the
// service reports its count low) and fetches other users' bundles with each companion vouched for by its
// account's primary identity, which it records once; all against the stand-in over a real store file.
#include <orvalis/client/client_caches.h>
#include <orvalis/client/client_signal_operations.h>
#include <orvalis/client/devices_link.h>
#include <orvalis/client/prekeys_link.h>
#include <orvalis/client/routing_state.h>
#include <orvalis/client/session_establishment.h>
#include <orvalis/devices/lid_pn.h>
#include <orvalis/message/address_locks.h>
#include <orvalis/persistence/signal_adapter.h>
#include <zadazi/libsignal/protocol/messages.h>
#include <zadazi/runtime/test_runtime.h>

#include <set>

#include "link_rig.h"

namespace orvalis::client {
namespace {

namespace cs = velmora_test::chat_server;
using namespace std::chrono_literals;
using zadazi::binary::Jid;
using zadazi::binary::JidServer;

const std::string kContact = "15550001111";

Jid contact(std::uint16_t device) { return Jid(kContact, JidServer::Pn, 0, device); }

struct PreKeyRig : LinkRig {
  std::optional<PrimaryKey> stored_primary(const Jid& jid) {
    auto key = get(primary_identity_key(*client, jid));
    EXPECT_TRUE(key) << (key ? "" : key.error().alternate());
    return key ? *key : std::nullopt;
  }
  // The bootstrap of a companion's primary, run on its own; its result lands in the future.
  std::future<std::expected<PrimaryKey, zadazi::base::DynError>> spawn_bootstrap(const Jid& companion) {
    auto promise = std::make_shared<std::promise<std::expected<PrimaryKey, zadazi::base::DynError>>>();
    auto future = promise->get_future();
    asio->spawn_detached([](std::shared_ptr<Client> c, Jid j, decltype(promise) p) -> Task<void> {
      p->set_value(co_await bootstrap_primary_identity(*c, j));
    }(client, companion, promise));
    return future;
  }
  void store_identity(const Jid& device, const PrimaryKey& key) {
    persistence::SignalAdapter adapter(client->signal_operations().signal_context());
    auto saved = get(adapter.save_identity(message::signal_address_of(device), key));
    ASSERT_TRUE(saved);
  }
  static cs::Node offline_end() {
    return cs::Node("ib", {}, cs::Node::Children{cs::Node("offline", {{"count", "0"}})});
  }
  static cs::Node encrypt_notification(cs::Node child) {
    return cs::Node(
        "notification",
        {{"from", cs::Address{"", "s.whatsapp.net"}}, {"type", "encrypt"}, {"id", "n-1"}, {"t", "1700000000"}},
        cs::Node::Children{std::move(child)});
  }
};

// A pre-key message as a companion sends it, carrying `identity`.
std::vector<std::uint8_t> prekey_message(const PrimaryKey& identity) {
  namespace lp = zadazi::libsignal::protocol;
  std::vector<std::uint8_t> inner;
  lp::SignalMessage::write_header(inner, 3, PrimaryKey{3}, 1, 0, 16);
  inner.insert(inner.end(), 16, 0x55);
  inner.insert(inner.end(), 8, 0x66);
  lp::PreKeyHeaderFields fields{7, PrimaryKey{1}, identity, 1234, 9};
  std::vector<std::uint8_t> out = lp::PreKeySignalMessage::write_header(fields, 3, inner.size());
  out.insert(out.end(), inner.begin(), inner.end());
  lp::PreKeySignalMessage::write_trailer(out, 1234, 9);
  return out;
}

std::set<std::uint32_t> ids_of(const cs::PreKeyUpload& upload) {
  std::set<std::uint32_t> ids;
  for (const auto& [id, key] : upload.keys) ids.insert(id);
  return ids;
}

TEST_F(PreKeyRig, TheFirstLoginUploadsTheKeysAndTheLinkRecordsTheOwnMapping) {
  link();
  const auto uploads = prekeys->uploads();
  ASSERT_EQ(uploads.size(), 1u);
  const auto& upload = uploads[0];
  const auto d = device();
  EXPECT_EQ(upload.keys.size(), 812u);
  EXPECT_EQ(*ids_of(upload).begin(), 1u);
  EXPECT_EQ(*ids_of(upload).rbegin(), 812u);
  EXPECT_EQ(upload.identity, d->row.identity_key.public_key);
  EXPECT_EQ(upload.registration_id, d->row.registration_id);
  EXPECT_EQ(upload.signed_id, d->row.signed_pre_key_id);
  EXPECT_EQ(upload.signed_key, d->row.signed_pre_key.public_key);
  EXPECT_EQ(prekeys->count_queries(), 0);  // the record said the server had none
  // The flag is set once the upload succeeded.
  for (int i = 0; i < 100 && !device()->row.server_has_prekeys; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(device()->row.server_has_prekeys);

  // The account's own LID and phone number, learned at pairing, come back from the store.
  auto* devices = client_devices(*client);
  ASSERT_NE(devices, nullptr);
  auto by_lid = get(devices->mapping->resolve_alternate_jid("987654321", true));
  ASSERT_TRUE(by_lid && *by_lid);
  EXPECT_EQ(std::string_view(*(*by_lid)->phone_number), "15551230000");
}

TEST_F(PreKeyRig, ALowCountFromTheServerRefillsWithFreshIds) {
  link();
  const auto first = ids_of(prekeys->uploads()[0]);
  for (int i = 0; i < 100 && !device()->row.server_has_prekeys; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(device()->row.server_has_prekeys);

  ASSERT_TRUE(connection(1)->send(encrypt_notification(cs::Node("count", {{"value", "3"}}))).ok);
  // The refill waits until the offline backlog has been delivered.
  EXPECT_FALSE(prekeys->wait_uploads(2, 1s));
  ASSERT_TRUE(connection(1)->send(offline_end()).ok);
  ASSERT_TRUE(prekeys->wait_uploads(2, 20s));
  const auto second = ids_of(prekeys->uploads()[1]);
  EXPECT_EQ(second.size(), 812u);
  EXPECT_EQ(*second.begin(), 813u);  // no id is offered twice
  EXPECT_EQ(prekeys->keys_held(), 1624u);
  EXPECT_EQ(prekeys->count_queries(), 0);  // a reported low count forces the upload

  // A restart with the flag set uploads nothing more.
  for (int i = 0; i < 100 && !device()->row.server_has_prekeys; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(get(disk->pm->flush()));
  close_client();
  open_client();
  ASSERT_TRUE(events->wait_for(EventType::Connected, 10s));
  EXPECT_FALSE(prekeys->wait_uploads(3, 1s));
}

TEST_F(PreKeyRig, CompanionsOfAnUnknownUserBringTheirPrimaryOnceAndItIsRecorded) {
  link();
  prekeys->add_account(kContact, {1, 2});
  EXPECT_FALSE(stored_primary(contact(0)));

  auto fetched = get(fetch_prekeys(*client, {contact(1), contact(2)}));
  ASSERT_TRUE(fetched) << fetched.error().alternate();
  EXPECT_EQ(fetched->bundles.size(), 2u);
  EXPECT_TRUE(fetched->bundles.contains(contact(1)));
  EXPECT_TRUE(fetched->bundles.contains(contact(2)));
  EXPECT_FALSE(fetched->bundles.contains(contact(0)));  // asked for the companions only
  EXPECT_EQ(prekeys->fetches().back(),
            (std::vector<std::string>{kContact + ":1@s.whatsapp.net", kContact + ":2@s.whatsapp.net",
                                      kContact + "@s.whatsapp.net"}));
  const auto primary = prekeys->identity_of(kContact, 0);
  EXPECT_EQ(stored_primary(contact(1)), primary);
  EXPECT_EQ(fetched->bundles.at(contact(1)).account_identity_key(), primary);

  // The recorded primary now vouches for them: only the companion is asked for.
  auto again = get(fetch_prekeys(*client, {contact(1)}));
  ASSERT_TRUE(again) << again.error().alternate();
  EXPECT_EQ(prekeys->fetches().back(), (std::vector<std::string>{kContact + ":1@s.whatsapp.net"}));
  EXPECT_TRUE(again->bundles.contains(contact(1)));
  EXPECT_FALSE(again->bundles.at(contact(1)).account_identity_first_use());
}

TEST_F(PreKeyRig, PrimariesAloneAreFetchedAsAskedAndCarryWhatWasStored) {
  link();
  prekeys->add_account(kContact, {1});
  auto fetched = get(fetch_prekeys(*client, {contact(0)}));
  ASSERT_TRUE(fetched) << fetched.error().alternate();
  EXPECT_EQ(prekeys->fetches().back(), (std::vector<std::string>{kContact + "@s.whatsapp.net"}));
  ASSERT_TRUE(fetched->bundles.contains(contact(0)));
  EXPECT_EQ(fetched->bundles.at(contact(0)).stored_primary_identity().state,
            zadazi::keys::StoredPrimaryIdentity::State::NotedAbsent);
  EXPECT_FALSE(stored_primary(contact(0)));  // no bootstrap for a primary asked for itself

  // Companion and primary together, primary unknown: the primary is not added twice and stays.
  auto both = get(fetch_prekeys(*client, {contact(1), contact(0)}));
  ASSERT_TRUE(both) << both.error().alternate();
  EXPECT_EQ(prekeys->fetches().back(),
            (std::vector<std::string>{kContact + ":1@s.whatsapp.net", kContact + "@s.whatsapp.net"}));
  EXPECT_EQ(both->bundles.size(), 2u);
  EXPECT_EQ(stored_primary(contact(0)), prekeys->identity_of(kContact, 0));
}

TEST_F(PreKeyRig, AnUnverifiablePrimaryFailsTheFetchAndARefusedOneDropsItsCompanions) {
  link();
  prekeys->add_account(kContact, {1});
  prekeys->spoil_primary_signature(kContact);
  auto spoiled = get(fetch_prekeys(*client, {contact(1)}));
  ASSERT_FALSE(spoiled);
  EXPECT_EQ(spoiled.error().alternate(), "invalid primary signed prekey signature");
  EXPECT_FALSE(stored_primary(contact(0)));

  prekeys->add_account(kContact, {1});
  prekeys->refuse(kContact, 0, 406);
  auto refused = get(fetch_prekeys(*client, {contact(1)}));
  ASSERT_TRUE(refused) << refused.error().alternate();
  EXPECT_TRUE(refused->bundles.empty());
  EXPECT_FALSE(stored_primary(contact(0)));
}

TEST_F(PreKeyRig, ACompanionVouchedForOnlyByItsOwnKeyIsNotTrusted) {
  link();
  prekeys->add_account(kContact, {1, 2});
  prekeys->self_sign_companion(kContact, 2);
  auto fetched = get(fetch_prekeys(*client, {contact(1), contact(2)}));
  ASSERT_TRUE(fetched) << fetched.error().alternate();
  EXPECT_TRUE(fetched->bundles.contains(contact(1)));
  EXPECT_FALSE(fetched->bundles.contains(contact(2)));
  // Its own key was never recorded as the account's.
  EXPECT_EQ(stored_primary(contact(0)), prekeys->identity_of(kContact, 0));
}

TEST_F(PreKeyRig, TheOwnAccountKeyNeedsNoRequestAndOthersHaveNone) {
  link();
  const auto before = prekeys->fetches().size();
  EXPECT_EQ(stored_primary(Jid("15551230000", JidServer::Pn, 0, 3)), service->phone().identity_public());
  EXPECT_EQ(stored_primary(Jid("987654321", JidServer::Lid, 0, 3)), service->phone().identity_public());
  EXPECT_FALSE(stored_primary(contact(1)));
  EXPECT_EQ(prekeys->fetches().size(), before);
}

TEST_F(PreKeyRig, ConcurrentBootstrapsOfOneUserShareOneFetch) {
  link();
  prekeys->add_account(kContact, {1, 2});
  auto a = std::make_shared<std::promise<std::expected<PrimaryKey, zadazi::base::DynError>>>();
  auto b = std::make_shared<std::promise<std::expected<PrimaryKey, zadazi::base::DynError>>>();
  auto fa = a->get_future();
  auto fb = b->get_future();
  for (auto [device, promise] : {std::pair{1, a}, std::pair{2, b}}) {
    asio->spawn_detached([](std::shared_ptr<Client> c, Jid j, decltype(a) p) -> Task<void> {
      p->set_value(co_await bootstrap_primary_identity(*c, j));
    }(client, contact(static_cast<std::uint16_t>(device)), promise));
  }
  ASSERT_EQ(fa.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(fb.wait_for(10s), std::future_status::ready);
  auto ka = fa.get();
  auto kb = fb.get();
  ASSERT_TRUE(ka && kb);
  EXPECT_EQ(*ka, prekeys->identity_of(kContact, 0));
  EXPECT_EQ(*kb, *ka);
  EXPECT_EQ(prekeys->fetches().size(), 1u);
}

TEST_F(PreKeyRig, CompanionMessagesAreCheckedAgainstTheirAccount) {
  link();
  prekeys->add_account(kContact, {1, 2});
  const auto companion = *prekeys->device(kContact, 1);
  const std::span<const std::uint8_t> certificate(companion.device_identity);

  auto unproven =
      get(verify_companion_message_adv(*client, contact(1), companion.identity.public_key, std::nullopt, false));
  ASSERT_FALSE(unproven);
  EXPECT_EQ(unproven.error().alternate(), "companion message omits ADV certificate");
  auto stored_only =
      get(verify_companion_message_adv(*client, contact(1), companion.identity.public_key, certificate, true));
  ASSERT_FALSE(stored_only);
  EXPECT_EQ(stored_only.error().alternate(), "companion account identity unavailable after locking");

  auto vouched =
      get(verify_companion_message_adv(*client, contact(1), companion.identity.public_key, certificate, false));
  ASSERT_TRUE(vouched) << vouched.error().alternate();
  EXPECT_EQ(stored_primary(contact(0)), prekeys->identity_of(kContact, 0));

  // The certificate of one companion does not vouch for another key, nor does a self-made one.
  const auto other = *prekeys->device(kContact, 2);
  auto mismatched =
      get(verify_companion_message_adv(*client, contact(2), other.identity.public_key, certificate, false));
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(mismatched.error().alternate(), "companion message ADV validation failed");
  prekeys->self_sign_companion(kContact, 2);
  const auto self_made = *prekeys->device(kContact, 2);
  auto refused = get(verify_companion_message_adv(*client, contact(2), self_made.identity.public_key,
                                                  std::span<const std::uint8_t>(self_made.device_identity), false));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().alternate(), "companion message ADV validation failed");
}

// A look-up that stays in flight for a while on the virtual clock and counts how many are in flight at once.
struct CountingLookups {
  explicit CountingLookups(zadazi::runtime::TestRuntime& runtime) : rt(runtime) {}
  zadazi::runtime::TestRuntime& rt;
  int in_flight = 0;
  int most = 0;
  std::vector<std::uint16_t> asked;
  std::optional<std::uint16_t> failing;

  PrimaryIdentityLookup lookup() {
    return [this](const Jid& device) -> Task<std::expected<PrimaryIdentity, zadazi::base::DynError>> {
      const std::uint16_t id = device.device;
      asked.push_back(id);
      most = std::max(most, ++in_flight);
      co_await rt.sleep(std::chrono::milliseconds(1 + id % 3));
      --in_flight;
      if (failing == id) co_return std::unexpected(zadazi::base::make_error("store gone"));
      if (id % 2 == 1) co_return PrimaryIdentity{};
      PrimaryKey key{};
      key[0] = static_cast<std::uint8_t>(id);
      co_return PrimaryIdentity{key};
    };
  }
};

std::vector<Jid> forty_companions_and_two_primaries() {
  std::vector<Jid> devices{contact(0)};
  for (std::uint16_t d = 1; d <= 40; ++d) devices.push_back(contact(d));
  devices.push_back(Jid("15550002222", JidServer::Pn, 0, 0));
  return devices;
}

TEST(PrimaryLookups, FortyCompanionsAreLookedUpSixteenAtATime) {
  zadazi::runtime::TestRuntime rt;
  CountingLookups counting(rt);
  const auto devices = forty_companions_and_two_primaries();
  auto out = std::make_shared<std::optional<std::expected<zadazi::prekeys::JidMap, zadazi::base::DynError>>>();
  rt.spawn_detached(
      [](zadazi::runtime::TestRuntime& r, std::vector<Jid> d, PrimaryIdentityLookup l, decltype(out) o) -> Task<void> {
        auto round = known_primary_keys(r, d, std::move(l));
        o->emplace(co_await std::move(round));
      }(rt, devices, counting.lookup(), out));
  while (!*out && rt.advance_to_next_timer()) rt.run_until_idle();
  ASSERT_TRUE(*out);
  ASSERT_TRUE(**out) << (**out).error().message();
  EXPECT_EQ(counting.most, 16);
  EXPECT_EQ(counting.asked.size(), 40u);  // primaries are not looked up here
  const auto& known = ***out;
  EXPECT_EQ(known.size(), 20u);  // the even companions have a trusted primary
  ASSERT_TRUE(known.contains(contact(8)));
  EXPECT_EQ(known.at(contact(8))[0], 8);
  EXPECT_FALSE(known.contains(contact(7)));
}

TEST(PrimaryLookups, AFailingLookupEndsTheRoundWithItsError) {
  zadazi::runtime::TestRuntime rt;
  CountingLookups counting(rt);
  counting.failing = 5;
  auto out = std::make_shared<std::optional<std::expected<zadazi::prekeys::JidMap, zadazi::base::DynError>>>();
  rt.spawn_detached(
      [](zadazi::runtime::TestRuntime& r, std::vector<Jid> d, PrimaryIdentityLookup l, decltype(out) o) -> Task<void> {
        auto round = known_primary_keys(r, d, std::move(l), 4);
        o->emplace(co_await std::move(round));
      }(rt, forty_companions_and_two_primaries(), counting.lookup(), out));
  while (!*out && rt.advance_to_next_timer()) rt.run_until_idle();
  ASSERT_TRUE(*out);
  ASSERT_FALSE(**out);
  EXPECT_EQ((**out).error().message(), "store gone");
  EXPECT_EQ(counting.most, 4);
  EXPECT_LT(counting.asked.size(), 40u);  // no new look-up starts after the failure
}

TEST(StoredPrimaryIdentity, OnlyThirtyTwoBytesAreAKey) {
  const std::vector<std::uint8_t> right(32, 7);
  const std::vector<std::uint8_t> long_key(33, 7);
  const std::vector<std::uint8_t> empty;
  auto key = stored_primary_identity(std::span<const std::uint8_t>(right));
  ASSERT_TRUE(key && *key);
  EXPECT_EQ((**key)[31], 7);
  auto cut = stored_primary_identity(std::span<const std::uint8_t>(long_key));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "invalid stored primary identity");
  auto none = stored_primary_identity(std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto blank = stored_primary_identity(std::span<const std::uint8_t>(empty));
  ASSERT_TRUE(blank);
  EXPECT_FALSE(*blank);
}

TEST_F(PreKeyRig, TheFetchRecordsItsPrimaryInTheIdentityPublicationLog) {
  link();
  prekeys->add_account(kContact, {1});
  EXPECT_EQ(identity_publication_watermark(*client), std::optional<std::uint64_t>(0));
  auto fetched = get(fetch_prekeys(*client, {contact(1)}));
  ASSERT_TRUE(fetched) << fetched.error().alternate();
  EXPECT_TRUE(fetched->bundles.contains(contact(1)));
  // The publication was written and completed: the watermark moved past it.
  EXPECT_EQ(identity_publication_watermark(*client), std::optional<std::uint64_t>(1));
}

TEST_F(PreKeyRig, AClosedPersistenceAdmissionRecordsNothing) {
  link();
  prekeys->add_account(kContact, {1});
  client->routing().inbound.flush->close();
  auto refused = spawn_bootstrap(contact(1));
  ASSERT_EQ(refused.wait_for(10s), std::future_status::ready);
  auto outcome = refused.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "ADV persistence admission closed");
  EXPECT_FALSE(stored_primary(contact(0)));

  client->routing().inbound.flush->reopen();
  auto admitted = spawn_bootstrap(contact(1));
  ASSERT_EQ(admitted.wait_for(10s), std::future_status::ready);
  auto key = admitted.get();
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(*key, prekeys->identity_of(kContact, 0));
  EXPECT_EQ(stored_primary(contact(0)), *key);
}

TEST_F(PreKeyRig, AReplacedConnectionAbandonsTheBootstrap) {
  link();
  prekeys->add_account(kContact, {1});
  // The bootstrap waits behind the primary's lock while the connection is replaced.
  auto lock = primary_bootstrap_lock(*client, contact(0));
  auto held = get(lock->lock());
  ASSERT_TRUE(held.owns_lock());
  ASSERT_TRUE(lock->is_locked());
  ASSERT_EQ(lock, primary_bootstrap_lock(*client, zadazi::prekeys::primary_of(contact(1))));
  auto changed = spawn_bootstrap(contact(1));
  EXPECT_EQ(changed.wait_for(200ms), std::future_status::timeout);
  (void)client->lifecycle().advance_generation();
  held.unlock();
  ASSERT_EQ(changed.wait_for(10s), std::future_status::ready);
  auto outcome = changed.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "connection changed during ADV bootstrap");
  EXPECT_FALSE(stored_primary(contact(0)));
}

TEST_F(PreKeyRig, AClosedConnectionEndsTheBootstrapWhileItWaits) {
  link();
  prekeys->add_account(kContact, {1});
  auto lock = primary_bootstrap_lock(*client, contact(0));
  auto held = get(lock->lock());
  auto closed = spawn_bootstrap(contact(1));
  EXPECT_EQ(closed.wait_for(200ms), std::future_status::timeout);
  client->connection_token().cancel();
  ASSERT_EQ(closed.wait_for(10s), std::future_status::ready);  // the lock is still held
  auto outcome = closed.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "connection closed during ADV bootstrap");
  held.unlock();
  EXPECT_EQ(prekeys->fetches().size(), 0u);
}

TEST_F(PreKeyRig, AMessageUnderTheOtherAddressFormMatchesTheDevicesStoredIdentity) {
  link();
  prekeys->add_account(kContact, {1});
  const auto companion = *prekeys->device(kContact, 1);
  store_identity(contact(1), companion.identity.public_key);
  // The message came under the device's LID address, where nothing is stored.
  const auto lid_address = message::signal_address_of(Jid("424242", JidServer::Lid, 0, 1));
  auto accepted = get(verify_companion_message_adv(*client, lid_address, contact(1), companion.identity.public_key,
                                                   std::nullopt, false));
  EXPECT_TRUE(accepted) << accepted.error().alternate();
  const auto other = *prekeys->device(kContact, 1);
  PrimaryKey stranger = other.identity.public_key;
  stranger[0] ^= 1;
  auto refused = get(verify_companion_message_adv(*client, lid_address, contact(1), stranger, std::nullopt, false));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().alternate(), "companion message omits ADV certificate");
}

TEST_F(PreKeyRig, EveryPreKeyPayloadOfACompanionIsChecked) {
  link();
  prekeys->add_account(kContact, {1});
  const auto companion = *prekeys->device(kContact, 1);
  const auto address = message::signal_address_of(contact(1));
  const auto genuine = prekey_message(companion.identity.public_key);
  PrimaryKey forged_key = companion.identity.public_key;
  forged_key[5] ^= 0x40;
  const auto forged = prekey_message(forged_key);
  const std::vector<std::uint8_t> garbage{1, 2, 3};
  const std::span<const std::uint8_t> certificate(companion.device_identity);

  struct Case {
    const char* name;
    Jid sender;
    std::vector<CompanionPayload> payloads;
    std::optional<std::span<const std::uint8_t>> device_identity;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"primary passes at once", contact(0), {{forged}}, std::nullopt, ""},
      {"unparsable payloads are skipped", contact(1), {{garbage}}, std::nullopt, ""},
      {"exempt payloads are skipped", contact(1), {{forged, true}}, std::nullopt, ""},
      {"no certificate", contact(1), {{garbage}, {genuine}}, std::nullopt, "companion message omits ADV certificate"},
      {"vouched for", contact(1), {{genuine}}, certificate, ""},
      {"a later forged payload fails",
       contact(1),
       {{genuine}, {forged}},
       certificate,
       "companion message ADV validation failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = get(verify_companion_prekey_messages(*client, address, c.sender, c.payloads, c.device_identity, false));
    if (c.error.empty()) {
      EXPECT_TRUE(out) << out.error().alternate();
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().alternate(), c.error);
    }
  }

  // An identity vouched for only by a key of its own, in a pre-key message, is not the account's.
  prekeys->self_sign_companion(kContact, 1);
  const auto self_made = *prekeys->device(kContact, 1);
  const auto self_message = prekey_message(self_made.identity.public_key);
  std::vector<CompanionPayload> payloads{{self_message}};
  auto refused = get(verify_companion_prekey_messages(*client, address, contact(1), payloads,
                                                      std::span<const std::uint8_t>(self_made.device_identity), false));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().alternate(), "companion message ADV validation failed");
}

}  // namespace
}  // namespace orvalis::client
