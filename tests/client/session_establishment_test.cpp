// Sessions from pre-key bundles: the authenticity rules over a table of what was recorded at fetch time
// and what is current, the primary identity from the Signal store and from pairing, and sessions opened
// through the client's Signal adapter over a real store file.
#include <orvalis/client/client_signal_operations.h>
#include <orvalis/client/e2e_sessions.h>
#include <orvalis/client/session_establishment.h>
#include <orvalis/persistence/signal_adapter.h>

#include "durability_fixture.h"
#include "internal/client_impl.h"
#include "memory_stores.h"
#include "message_schema/device_identity.schema.h"
#include "orvalis/message/address_locks.h"

namespace orvalis::client {
namespace {

namespace lp = zadazi::libsignal::protocol;
using zadazi::binary::Jid;
using zadazi::binary::JidServer;
using zadazi::runtime::Task;
using Key = std::array<std::uint8_t, 32>;

Key key_of(std::uint8_t b) {
  Key k{};
  k.fill(b);
  return k;
}

// A bundle of a peer's real keys, as the fetch hands it over.
zadazi::keys::PreKeyBundle client_bundle(zadazi::libsignal::testing::Party& party) {
  auto b = party.bundle(true);
  std::optional<zadazi::keys::OneTimePreKey> one_time;
  if (b.pre_key) one_time = zadazi::keys::OneTimePreKey{b.pre_key->first, zadazi::keys::PublicKey(b.pre_key->second)};
  auto out = zadazi::keys::PreKeyBundle::create(
      b.registration_id, b.device_id, one_time, b.signed_pre_key_id, zadazi::keys::PublicKey(b.signed_pre_key),
      std::move(b.signed_pre_key_signature), zadazi::keys::PublicKey(b.identity_key));
  EXPECT_TRUE(out.has_value());
  return std::move(*out);
}

zadazi::keys::PreKeyBundle bundle_with_identity(const Key& identity, std::uint32_t device) {
  std::vector<std::uint8_t> signature(64, 1);
  return *zadazi::keys::PreKeyBundle::create(1, device, std::nullopt, 1, zadazi::keys::PublicKey(key_of(9)),
                                             std::move(signature), zadazi::keys::PublicKey(identity));
}

TEST(BundleAuthenticity, RecordedAgainstCurrentPrimaryIdentity) {
  using State = zadazi::keys::StoredPrimaryIdentity::State;
  enum class Now { None, K1, K2, Fails };
  struct Case {
    const char* name;
    std::uint32_t device;
    State recorded;  // primary bundles: what was stored at fetch (K1 when present)
    bool vouched;    // companion bundles: vouched for by K1
    Key identity;    // the bundle's own identity key
    Now now;
    std::string_view refusal;  // empty: authentic
  };
  const Key k1 = key_of(1), k2 = key_of(2), k3 = key_of(3);
  const Case cases[] = {
      {"primary, nothing recorded", 0, State::NotNoted, false, k3, Now::Fails, ""},
      {"primary, none then and now", 0, State::NotedAbsent, false, k3, Now::None, ""},
      {"primary, same identity", 0, State::NotedPresent, false, k3, Now::K1, ""},
      {"primary, replaced, bundle carries the new one", 0, State::NotedPresent, false, k2, Now::K2, ""},
      {"primary, replaced, bundle carries another", 0, State::NotedPresent, false, k1, Now::K2, kPrimaryBundleStale},
      {"primary, recorded, now unknown", 0, State::NotedPresent, false, k1, Now::None, kPrimaryBundleStale},
      {"primary, none recorded, published since", 0, State::NotedAbsent, false, k3, Now::K1, kPrimaryBundleStale},
      {"primary, look-up fails", 0, State::NotedAbsent, false, k3, Now::Fails, "store is closed"},
      {"companion, not vouched", 4, State::NotNoted, false, k3, Now::Fails, ""},
      {"companion, vouched by the current primary", 4, State::NotNoted, true, k3, Now::K1, ""},
      {"companion, vouched by a retired primary", 4, State::NotNoted, true, k3, Now::K2, kCompanionBundleRetired},
      {"companion, primary unknown now", 4, State::NotNoted, true, k3, Now::None, kCompanionBundleRetired},
      {"companion, look-up fails", 4, State::NotNoted, true, k3, Now::Fails, "store is closed"},
  };
  zadazi::runtime::TestRuntime rt;
  for (const auto& c : cases) {
    auto bundle = bundle_with_identity(c.identity, c.device);
    if (c.recorded == State::NotedPresent) bundle.note_stored_primary_identity(k1);
    if (c.recorded == State::NotedAbsent) bundle.note_stored_primary_identity(std::nullopt);
    if (c.vouched) bundle.set_account_identity_key(k1);
    std::vector<Jid> asked;
    PrimaryIdentityLookup lookup = [&](const Jid& d) -> Task<std::expected<PrimaryIdentity, zadazi::base::DynError>> {
      asked.push_back(d);
      switch (c.now) {
        case Now::None:
          co_return PrimaryIdentity{};
        case Now::K1:
          co_return PrimaryIdentity{k1};
        case Now::K2:
          co_return PrimaryIdentity{k2};
        case Now::Fails:
          break;
      }
      co_return std::unexpected(zadazi::base::make_error("store is closed"));
    };
    const Jid device("15550001111", JidServer::Pn, 0, static_cast<std::uint16_t>(c.device));
    auto out = rt.run(check_prekey_bundle_authenticity(device, bundle, lookup));
    ASSERT_TRUE(out.has_value()) << c.name;
    if (c.refusal.empty()) {
      EXPECT_TRUE(out->has_value()) << c.name << ": " << out->error().detail();
    } else {
      ASSERT_FALSE(out->has_value()) << c.name;
      EXPECT_EQ(out->error().kind(), lp::SignalProtocolError::Kind::InvalidArgument) << c.name;
      EXPECT_EQ(out->error().detail(), c.refusal) << c.name;
    }
  }
}

struct Sessions : ::testing::Test {
  testing::VirtualClient r;
  std::unique_ptr<persistence::SignalAdapter> adapter;
  zadazi::libsignal::testing::SeededRandom random{11};

  void SetUp() override {
    ASSERT_TRUE(r.client->signal_operations().signal_context());  // over the manager's store
    adapter = std::make_unique<persistence::SignalAdapter>(r.client->signal_operations().signal_context());
  }
  template <typename T>
  T run(Task<T> task) {
    auto out = r.rt->run(std::move(task));
    EXPECT_TRUE(out.has_value());
    return std::move(*out);
  }
  void store_identity(const Jid& device, const Key& key) {
    ASSERT_TRUE(run(adapter->save_identity(message::signal_address_of(device), key)).has_value());
  }
  PrimaryIdentity primary(const Jid& device) {
    auto out = run(primary_identity_key(*r.client, device));
    EXPECT_TRUE(out.has_value()) << (out ? "" : std::string(out.error().message()));
    return out ? *out : PrimaryIdentity{};
  }
  void pair_with_primary_key(std::size_t length) {
    message_schema::ADVSignedDeviceIdentity identity;
    identity.details = "details";
    identity.account_signature_key = std::string(length, '\x07');
    auto encoded = message_schema::encode(identity);
    auto bytes =
        store::Bytes::copy_from(std::string_view(reinterpret_cast<const char*>(encoded.data()), encoded.size()));
    ASSERT_TRUE(
        r.rt->run(r.disk.pm->process_device_command(persistence::cmd::SetPn{Jid("15551230000", JidServer::Pn, 0, 7)})));
    ASSERT_TRUE(r.rt->run(r.disk.pm->process_device_command(persistence::cmd::SetAccount{bytes})));
  }
};

TEST_F(Sessions, PrimaryIdentityFromTheStoreThenFromPairing) {
  const Key theirs = key_of(4);
  // A hosted companion is answered from device 0 of the same user on the phone-number server.
  store_identity(Jid("15550001111", JidServer::Pn), theirs);
  EXPECT_EQ(primary(Jid("15550001111", JidServer::Hosted, 0, 3)), PrimaryIdentity{theirs});
  EXPECT_EQ(primary(Jid("15559998888", JidServer::Pn, 0, 2)), PrimaryIdentity{});

  // The account's own user: the key recorded at pairing, until the store holds one.
  const Jid own_companion("15551230000", JidServer::Pn, 0, 5);
  EXPECT_EQ(primary(own_companion), PrimaryIdentity{});
  pair_with_primary_key(32);
  EXPECT_EQ(primary(own_companion), PrimaryIdentity{key_of(7)});
  store_identity(Jid("15551230000", JidServer::Pn), theirs);
  EXPECT_EQ(primary(own_companion), PrimaryIdentity{theirs});
}

TEST_F(Sessions, APairedPrimaryKeyOfTheWrongLengthIsAnError) {
  pair_with_primary_key(33);
  auto out = run(primary_identity_key(*r.client, Jid("15551230000", JidServer::Pn, 0, 5)));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "invalid paired primary identity");
}

TEST_F(Sessions, ASessionIsOpenedOnlyFromAnAuthenticBundle) {
  zadazi::libsignal::testing::Party peer("15550001111", 0, 21), replaced("15550001111", 0, 22);
  const Jid device("15550001111", JidServer::Pn);
  const auto address = message::signal_address_of(device);

  auto first = run(build_session_from_bundle(*r.client, device, client_bundle(peer), *adapter, random));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->kind, 0);
  EXPECT_TRUE(*run(adapter->has_session(address)));
  EXPECT_EQ(primary(device), PrimaryIdentity{peer.identity.public_key.bytes()});

  // Fetched while nothing was stored, checked now that an identity is: refused, nothing changes.
  auto stale = client_bundle(replaced);
  stale.note_stored_primary_identity(std::nullopt);
  auto refused = run(build_session_from_bundle(*r.client, device, stale, *adapter, random));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().detail(), kPrimaryBundleStale);
  EXPECT_EQ(primary(device), PrimaryIdentity{peer.identity.public_key.bytes()});

  // A bundle with nothing recorded is used: the replaced identity shows in the change.
  auto change = run(build_session_from_bundle(*r.client, device, client_bundle(replaced), *adapter, random));
  ASSERT_TRUE(change.has_value()) << change.error().message();
  EXPECT_EQ(change->kind, 2);
  EXPECT_EQ(change->previous, peer.identity.public_key.bytes());
  EXPECT_EQ(change->saved, replaced.identity.public_key.bytes());
  // The locks were given back.
  auto relock = run(r.client->caches().address_locks().lock(address));
  EXPECT_TRUE(relock.owns_lock());
}

// Another caller holds the device in each of the three attempts and gives it up unresolved every time.
TEST_F(Sessions, ADeviceAbandonedByThreeSuccessiveCallersEndsTheCall) {
  const Jid device("15550001111", JidServer::Pn, 0, 2);
  const std::vector<std::string> key{std::string(message::signal_address_of(device).text())};
  auto& registry = session_inflight(*r.client);
  std::optional<runtime_impl::SessionInflight::Claim> holder(registry.claim(key));
  std::optional<SessionsResult> outcome;
  r.rt->spawn_detached([](Client& c, std::vector<Jid> d, std::optional<SessionsResult>& out) -> Task<void> {
    out.emplace(co_await establish_sessions(c, std::move(d)));
  }(*r.client, std::vector<Jid>{device}, outcome));
  for (int attempt = 0; attempt < 3; ++attempt) {
    r.rt->run_until_idle();
    ASSERT_FALSE(outcome) << attempt;                      // waiting on the holder
    holder.reset();                                        // gives up without a session
    if (attempt < 2) holder.emplace(registry.claim(key));  // the next caller takes it before the retry
  }
  r.rt->run_until_idle();
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().message(),
            "session establishment for 1 address(es) was abandoned by 3 successive callers");
  EXPECT_EQ(registry.size(), 0u);
}

TEST_F(Sessions, DevicesWithCachedSessionsNeedNothing) {
  zadazi::libsignal::testing::Party peer("15550001111", 0, 31);
  const Jid device("15550001111", JidServer::Pn);
  ASSERT_TRUE(run(build_session_from_bundle(*r.client, device, client_bundle(peer), *adapter, random)).has_value());
  // No pre-key request can be made here (no connection): success shows nothing was asked.
  auto ensured = run(establish_sessions(*r.client, std::vector<Jid>{device, device}));
  EXPECT_TRUE(ensured) << (ensured ? "" : ensured.error().alternate());
  EXPECT_TRUE(run(establish_sessions(*r.client, std::vector<Jid>{})));
}

// A bundle whose signed pre-key is not signed by its identity is refused before any session exists.
TEST_F(Sessions, ABundleWithABadSignedPreKeySignatureIsRefused) {
  zadazi::libsignal::testing::Party peer("15550002222", 0, 23), other("15550002222", 0, 24);
  const Jid device("15550002222", JidServer::Pn);
  const auto address = message::signal_address_of(device);
  const auto good = client_bundle(peer);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> signature;
  };
  auto flipped = good.signature();
  flipped[10] ^= 0x01;
  const Case cases[] = {
      {"one bit flipped", flipped},
      {"signed by another identity", client_bundle(other).signature()},
      {"all zero", std::vector<std::uint8_t>(64, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bad = zadazi::keys::PreKeyBundle::create(good.registration_id(), good.device_id(), good.pre_key(),
                                                  good.signed_pre_key_id(), good.signed_pre_key(),
                                                  std::vector<std::uint8_t>(c.signature), good.identity_key());
    ASSERT_TRUE(bad.has_value());
    EXPECT_FALSE(verify_bundle_signature(*bad).has_value());
    auto refused = run(build_session_from_bundle(*r.client, device, *bad, *adapter, random));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), lp::SignalProtocolError::Kind::InvalidSignature) << refused.error().message();
    EXPECT_EQ(refused.error().message(), "invalid signature");
    EXPECT_FALSE(*run(adapter->has_session(address)));
    EXPECT_EQ(primary(device), PrimaryIdentity{});  // no identity saved either
  }
  EXPECT_TRUE(verify_bundle_signature(good).has_value());
  auto opened = run(build_session_from_bundle(*r.client, device, good, *adapter, random));
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_TRUE(*run(adapter->has_session(address)));
}

}  // namespace
}  // namespace orvalis::client
