#include <gtest/gtest.h>
#include <velmora_test/expected_matchers.h>

#include <string>

#include "held_lock.h"
#include "plain_records.h"
#include "zadazi/store/signal_cache.h"

namespace zadazi::store {
namespace {

using testing::HeldLock;
using velmora_test::IsOk;

IdentityKey key_of(std::uint8_t fill) {
  IdentityKey k;
  k.fill(fill);
  return k;
}

// Puts an entry into the identity map as the asynchronous load would.
void load_identity(SignalCache& cache, const ProtocolAddress& address, std::optional<std::vector<std::uint8_t>> key) {
  auto data = cache.lock_identities();
  std::optional<SharedKey> value;
  if (key) value = std::make_shared<const std::vector<std::uint8_t>>(std::move(*key));
  data->identities.insert(share_text(address.full_text()), std::move(value));
}

std::size_t journal_size(SignalCache& cache) { return cache.identity_journal()->state().entries.size(); }

const ProtocolAddress kAlice("111@s.whatsapp.net", 0);

TEST(ParseAddressJid, Rules) {
  struct Case {
    std::string name;
    std::uint32_t device_id;
    bool answer;
  };
  const Case cases[] = {
      {"111@lid_status", 0, true},
      {"anything", 3, true},
      {"", 0, false},
      {"no-at-sign", 0, false},
      {"111@s.whatsapp.net", 0, false},
      {"111:2@s.whatsapp.net", 0, true},
      {"111:2@lid", 0, true},
      {"111:2@hosted", 0, true},
      {"111:2@g.us", 0, false},
      {"111:2@unknown.server", 0, false},
      {"111:0@lid", 0, false},
      {"111@g.us_status", 0, false},  // a status suffix counts only after a phone-number or LID address
      {"status_status", 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_address_jid(ProtocolAddress(c.name, c.device_id)), c.answer) << c.name << "." << c.device_id;
  }
}

TEST(AddressUser, UserPartOfAName) {
  struct Case {
    std::string_view name;
    std::string_view user;
  };
  const Case cases[] = {
      {"12345:7@lid.0", "12345"},
      {":7@lid", ""},
      {"plain", "plain"},
      {"111@lid_status", "111"},
      {"111:3@s.whatsapp.net_status", "111"},
      {"x_status", "x_status"},  // the rest is no phone-number or LID address: kept whole
  };
  for (const auto& c : cases) EXPECT_EQ(address_user(c.name), c.user) << c.name;
  EXPECT_EQ(strip_status_suffix("111@lid_status"), std::optional<std::string_view>("111@lid"));
  EXPECT_EQ(strip_status_suffix("111@g.us_status"), std::nullopt);
  EXPECT_EQ(strip_status_suffix("_status"), std::nullopt);
}

TEST(SignalCacheIdentities, TryGetAnswersByEntry) {
  SignalCache cache(100, testing::kPlainRows);
  const ProtocolAddress none("222@s.whatsapp.net", 0);
  load_identity(cache, kAlice, std::vector<std::uint8_t>(32, 7));
  load_identity(cache, none, std::nullopt);
  const auto found = cache.try_get_identity(kAlice);
  EXPECT_TRUE(found.cached);
  ASSERT_TRUE(found.identity.has_value());
  EXPECT_EQ(**found.identity, std::vector<std::uint8_t>(32, 7));
  const auto known_none = cache.try_get_identity(none);
  EXPECT_TRUE(known_none.cached);
  EXPECT_FALSE(known_none.identity.has_value());
  EXPECT_FALSE(cache.try_get_identity(ProtocolAddress("333@lid", 0)).cached);
}

TEST(SignalCacheIdentities, HeldLockAnswersNotCachedAndNotHandled) {
  SignalCache cache(100, testing::kPlainRows);
  load_identity(cache, kAlice, std::vector<std::uint8_t>(32, 7));
  HeldLock held(cache.identity_lock());
  EXPECT_FALSE(cache.try_get_identity(kAlice).cached);
  EXPECT_FALSE(cache.try_save_identity(kAlice, key_of(9)).has_value());
  EXPECT_EQ(journal_size(cache), 0u);
}

TEST(SignalCacheIdentities, SaveOfUnknownAddressIsNotHandled) {
  SignalCache cache(100, testing::kPlainRows);
  EXPECT_FALSE(cache.try_save_identity(kAlice, key_of(1)).has_value());
  EXPECT_FALSE(cache.try_get_identity(kAlice).cached);
}

TEST(SignalCacheIdentities, SaveOutcomesAndJournal) {
  SignalCache cache(100, testing::kPlainRows);
  const ProtocolAddress none("222@s.whatsapp.net", 0);
  load_identity(cache, none, std::nullopt);
  // Over an entry that records no identity: new, nothing journalled.
  auto first = cache.try_save_identity(none, key_of(1));
  ASSERT_TRUE(first.has_value());
  ASSERT_THAT(*first, IsOk());
  EXPECT_EQ((*first)->kind, IdentitySaveOutcome::Kind::NewOrUnchanged);
  EXPECT_EQ(journal_size(cache), 0u);
  EXPECT_EQ(**cache.try_get_identity(none).identity, std::vector<std::uint8_t>(32, 1));

  // The same key again: unchanged, nothing journalled.
  auto again = cache.try_save_identity(none, key_of(1));
  EXPECT_EQ((**again).kind, IdentitySaveOutcome::Kind::NewOrUnchanged);
  EXPECT_EQ(journal_size(cache), 0u);

  // A different key: replaced, the user journalled, the ticket already dropped.
  auto replaced = cache.try_save_identity(none, key_of(2));
  ASSERT_THAT(*replaced, IsOk());
  EXPECT_EQ((*replaced)->kind, IdentitySaveOutcome::Kind::Replaced);
  EXPECT_EQ((*replaced)->previous, key_of(1));
  EXPECT_EQ((*replaced)->key, key_of(2));
  const auto snap = cache.identity_journal()->state();
  EXPECT_EQ(snap.open_tickets, 0u);
  ASSERT_FALSE(snap.entries.empty());
  // "222@s.whatsapp.net" with device id 0 is not a companion device: the change carries the marker flag.
  EXPECT_EQ(snap.entries.back().key, journal_key_hash("222") | kKeyedBit);
  {
    auto data = cache.lock_identities();
    EXPECT_TRUE(data->dirty.contains(none.full_text()));
  }
}

TEST(SignalCacheIdentities, NewAddressSavedUnderTheLockIsJournalled) {
  SignalCache cache(100, testing::kPlainRows);
  const ProtocolAddress device("555:3@lid", 0);
  {
    auto data = cache.lock_identities();
    auto outcome = cache.save_identity_locked(*data, device, key_of(4));
    ASSERT_THAT(outcome, IsOk());
    EXPECT_EQ(outcome->kind, IdentitySaveOutcome::Kind::NewOrUnchanged);
  }
  const auto snap = cache.identity_journal()->state();
  ASSERT_EQ(snap.entries.size(), 1u);
  // A companion device: no open marker, but the change carries the watched bit.
  EXPECT_EQ(snap.entries[0].key, journal_key_hash("555") | kKeyedBit);
  EXPECT_EQ(snap.open_tickets, 0u);
}

// Checks that watch a user must see identity changes of every kind of address of that user.
TEST(SignalCacheIdentities, IdentityChangesAreVisibleToWatchedKeyChecks) {
  const ProtocolAddress cases[] = {ProtocolAddress("555:3@lid", 0), ProtocolAddress("555@s.whatsapp.net", 0),
                                   ProtocolAddress("555@lid_status", 0), ProtocolAddress("555@lid", 4)};
  for (const auto& address : cases) {
    SCOPED_TRACE(address.full_text());
    SignalCache cache(100, testing::kPlainRows);
    const auto before = cache.identity_journal()->stable_position();
    {
      auto data = cache.lock_identities();
      ASSERT_THAT(cache.save_identity_locked(*data, address, key_of(4)), IsOk());
    }
    const std::string_view watched[] = {"555"};
    const std::string_view other[] = {"5555"};
    EXPECT_FALSE(cache.identity_journal()->record_if_unchanged(1, before.position, watched, {}).accepted);
    EXPECT_TRUE(cache.identity_journal()->record_if_unchanged(1, before.position, other, {}).accepted);
  }
}

TEST(SignalCacheIdentities, MalformedStoredKeyFailsAndChangesNothing) {
  SignalCache cache(100, testing::kPlainRows);
  load_identity(cache, kAlice, std::vector<std::uint8_t>(31, 7));
  auto result = cache.try_save_identity(kAlice, key_of(1));
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().message(), "stored record: invalid Curve25519 key encoding");
  EXPECT_EQ((**cache.try_get_identity(kAlice).identity).size(), 31u);
  EXPECT_EQ(journal_size(cache), 0u);
}

TEST(SignalCacheIdentities, StageAndJournalDirectly) {
  SignalCache cache(100, testing::kPlainRows);
  const ProtocolAddress status("777@lid_status", 0);
  {
    auto data = cache.lock_identities();
    auto ticket = cache.stage_identity(*data, status, key_of(1));  // no entry: journals
    ASSERT_TRUE(ticket.has_value());
    EXPECT_EQ(cache.identity_journal()->state().open_tickets, 1u);
  }
  EXPECT_EQ(cache.identity_journal()->state().open_tickets, 0u);
  QueueTicket t = cache.journal_identity_user(status);
  const auto snap = cache.identity_journal()->state();
  // The user part of a status address drops the suffix; a status address is a device of its own.
  EXPECT_EQ(snap.entries.back().key, journal_key_hash("777") | kKeyedBit);
  EXPECT_EQ(t.seq(), snap.seq);
}

}  // namespace
}  // namespace zadazi::store
