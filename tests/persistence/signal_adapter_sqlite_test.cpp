// The engine working through the account's stores on a real keyed file: sessions, identities and sender keys
// through the cache, pre-keys straight to the store, and runs of the process ended by a crash.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <orvalis/persistence/durable_send.h>
#include <orvalis/persistence/signal_adapter.h>
#include <orvalis/persistence/signal_flusher.h>
#include <orvalis/sqlite_storage/sql/connection.h>
#include <zadazi/libsignal/protocol/codec.h>
#include <zadazi/libsignal/protocol/operations.h>

#include <set>

#include "memory_stores.h"
#include "on_disk.h"
#include "platform/log/testing.h"

namespace orvalis::persistence {
namespace {

namespace zs = zadazi::store;
using lp::EncryptedMessage;
using zadazi::libsignal::testing::Party;
using zadazi::libsignal::testing::SeededRandom;

std::vector<std::uint8_t> text(std::string_view s) { return {s.begin(), s.end()}; }

// One run of the client: the store, the device record, the cache and the adapter over them. Dropping it
// without a flush is a crash.
struct ClientRun {
  std::shared_ptr<sqlite_storage::SqliteStore> store;
  std::shared_ptr<PersistenceManager> manager;
  std::shared_ptr<zs::SignalCache> cache;
  std::shared_ptr<const SignalContext> context;
  std::unique_ptr<SignalAdapter> adapter;
  std::shared_ptr<SignalFlusher> flusher;
};

class AdapterOnDisk : public testing::OnDisk {
 protected:
  ClientRun start_run() {
    ClientRun r;
    r.store = open_store();
    r.manager = open_manager(r.store);
    EXPECT_TRUE(r.manager);
    EXPECT_TRUE(run(r.manager->flush()));  // the identity stays the same in every run
    r.cache = std::make_shared<zs::SignalCache>(1000);
    r.context = make_signal_context(r.manager, r.cache, r.store);
    r.adapter = std::make_unique<SignalAdapter>(r.context);
    r.flusher = SignalFlusher::create(r.context, *rt_, {});
    return r;
  }
  template <typename T>
  T done(lp::Async<T> op) {
    auto out = rt_->block_on(std::move(op));
    EXPECT_TRUE(out.has_value()) << "did not finish";
    return std::move(*out);
  }
  lp::Result<EncryptedMessage> encrypt(ClientRun& r, const Party& to, std::string_view s) {
    return done(lp::message_encrypt(to.address, text(s), *r.adapter, *r.adapter));
  }
  lp::Result<lp::DecryptOutcome> decrypt_at_bob(Party& bob, const EncryptedMessage& m) {
    auto ct = lp::parse_pairwise_ciphertext(zadazi::base::Bytes::copy_from(m.bytes), m.kind == lp::MessageKind::PreKey);
    if (!ct) return std::unexpected(ct.error());
    return zadazi::libsignal::testing::run_sync(lp::message_decrypt(*ct, kAliceAtBob, bob.stores(), bob.rng));
  }

  const lp::ProtocolAddress kAliceAtBob{"111:1@lid", 0};
  SeededRandom rng_{31};
};

// The reservation raised by a send is on disk before the ciphertext leaves, with a token of its own run,
// so a crash after it (the delayed flush never ran) never hands out a counter a second time.
TEST_F(AdapterOnDisk, ACrashAfterAReservationNeverReusesAMessageKey) {
  Party bob("222:1@lid", 0, 112);
  std::set<std::uint32_t> counters;
  std::vector<EncryptedMessage> sent;
  {
    ClientRun first = start_run();
    ASSERT_TRUE(done(lp::process_prekey_bundle(bob.address, *first.adapter, *first.adapter, bob.bundle(true), rng_)));
    auto open = encrypt(first, bob, "open");
    ASSERT_TRUE(open.has_value()) << open.error().message();
    ASSERT_TRUE(decrypt_at_bob(bob, *open).has_value());
    auto ack = zadazi::libsignal::testing::run_sync(
        lp::message_encrypt(kAliceAtBob, text("ack"), bob.sessions, bob.identities));
    ASSERT_TRUE(ack.has_value());
    auto ack_ct = lp::parse_pairwise_ciphertext(zadazi::base::Bytes::copy_from(ack->bytes), false);
    ASSERT_TRUE(ack_ct.has_value());
    auto got = done(lp::message_decrypt(
        *ack_ct, bob.address, lp::DecryptStores{*first.adapter, *first.adapter, *first.adapter, *first.adapter}, rng_));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // What a delayed flush would have written by now.
    ASSERT_TRUE(done(first.cache->flush(*first.context->rows)).has_value());
    for (int i = 0; i < 70; ++i) {
      auto m = encrypt(first, bob, "before crash");
      ASSERT_TRUE(m.has_value()) << m.error().message();
      counters.insert(lp::SignalMessage::from_slice(m->bytes)->counter());
      sent.push_back(*m);
    }
  }  // crash: the cache is dropped unflushed
  ClientRun second = start_run();
  auto after = encrypt(second, bob, "after crash");
  ASSERT_TRUE(after.has_value()) << after.error().message();
  const auto counter = lp::SignalMessage::from_slice(after->bytes)->counter();
  EXPECT_FALSE(counters.contains(counter)) << counter;
  EXPECT_GT(counter, *counters.rbegin());
  for (const auto& m : sent) ASSERT_TRUE(decrypt_at_bob(bob, m).has_value());
  auto last = decrypt_at_bob(bob, *after);
  ASSERT_TRUE(last.has_value()) << last.error().message();
  EXPECT_EQ(last->plaintext, text("after crash"));
}

// The group send stores its sender key before the bytes leave whenever the encryption raised the
// reservation; after a crash the stored record resumes past every iteration that was handed out.
TEST_F(AdapterOnDisk, AGroupSendAfterACrashNeverReusesAnIteration) {
  const lc::SenderKeyName name("120363@g.us", "111:1@lid.0");
  le::SenderKeyRecord member;
  std::vector<std::vector<std::uint8_t>> sent;
  int stores = 0;
  {
    ClientRun first = start_run();
    le::SenderKeyRecord own;
    own.states.push_back(*le::generate_sender_key_state(42, rng_));
    ASSERT_TRUE(member.process_distribution(*le::own_distribution_message(own)).has_value());
    for (int i = 0; i < 70; ++i) {
      auto ct = le::group_encrypt(own, text("before crash"), rng_);
      ASSERT_TRUE(ct.has_value());
      if (ct->reservation_raised) ++stores;
      auto ready = done(store_sender_key_before_send(*first.adapter, *first.flusher, name, own, *ct));
      ASSERT_TRUE(ready.has_value()) << ready.error().message();
      sent.push_back(ct->bytes);
    }
  }  // crash: the iterations since the last raise were never stored
  EXPECT_EQ(stores, 2);
  ClientRun second = start_run();
  auto loaded = done(second.adapter->load_sender_key(name));
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  auto after = le::group_encrypt(**loaded, text("after crash"), rng_);
  ASSERT_TRUE(after.has_value());
  for (const auto& bytes : sent) ASSERT_TRUE(le::group_decrypt(member, bytes, name.text()).has_value());
  auto last = le::group_decrypt(member, after->bytes, name.text());
  ASSERT_TRUE(last.has_value()) << last.error().message();
  EXPECT_EQ(*last, text("after crash"));
}

// A raw connection to the store's file, for planting a trigger that refuses the next writes of a table.
void refuse_writes(const std::string& path, const std::string& table, const std::string& event) {
  auto raw =
      sqlite_storage::sql::Connection::open(path, {.create = false, .key = sqlite_storage::sql::RawKey(testing::kKey)});
  ASSERT_TRUE(raw.has_value());
  ASSERT_TRUE(raw->execute_batch("CREATE TRIGGER refuse BEFORE " + event + " ON " + table +
                                 " BEGIN SELECT RAISE(ABORT, 'refused by test'); END;")
                  .has_value());
}
void allow_writes(const std::string& path) {
  auto raw =
      sqlite_storage::sql::Connection::open(path, {.create = false, .key = sqlite_storage::sql::RawKey(testing::kKey)});
  ASSERT_TRUE(raw.has_value());
  ASSERT_TRUE(raw->execute_batch("DROP TRIGGER refuse").has_value());
}

std::uint32_t front_iteration(const std::optional<le::SenderKeyRecord>& record) {
  return record && !record->states.empty() ? record->states.front().iteration : 0;
}

// A group sender key stored through the adapter stays in the cache; a new key counts as fresh, so the commit
// after the operation writes it at once, while later iterations under the same reservation wait for the
// delayed flush. A refused write keeps the key dirty, and the next flush writes the newest record.
TEST_F(AdapterOnDisk, SenderKeysGoThroughTheCacheAndSurviveARefusedWrite) {
  const lc::SenderKeyName name("120363@g.us", "111:1@lid.0");
  const std::string db = (dir_ / "session.db").string();
  {
    ClientRun r = start_run();
    le::SenderKeyRecord own;
    own.states.push_back(*le::generate_sender_key_state(42, rng_));
    ASSERT_TRUE(done(r.adapter->store_sender_key(name, own)).has_value());
    EXPECT_TRUE(r.cache->fresh_sender_keys_flag()->load());
    EXPECT_FALSE(run(r.store->get_sender_key(name.text())).value().has_value());  // only in the cache so far
    EXPECT_EQ(done(r.flusher->commit_signal_cache()), FlushResult<bool>(true));
    EXPECT_FALSE(r.cache->fresh_sender_keys_flag()->load());
    EXPECT_TRUE(run(r.store->get_sender_key(name.text())).value().has_value());

    auto loaded = done(r.adapter->load_sender_key(name));
    ASSERT_TRUE(loaded.has_value() && loaded->has_value());
    ASSERT_TRUE(le::group_encrypt(**loaded, text("one"), rng_).has_value());  // raises the reservation
    ASSERT_TRUE(done(r.adapter->store_sender_key(name, **loaded)).has_value());
    EXPECT_TRUE(r.cache->fresh_sender_keys_flag()->load());
    ASSERT_TRUE(done(r.flusher->commit_signal_cache()).value());
    ASSERT_TRUE(le::group_encrypt(**loaded, text("two"), rng_).has_value());
    ASSERT_TRUE(done(r.adapter->store_sender_key(name, **loaded)).has_value());
    EXPECT_FALSE(r.cache->fresh_sender_keys_flag()->load());  // same reservation: not pressing
    EXPECT_EQ(done(r.flusher->commit_signal_cache()), FlushResult<bool>(false));

    refuse_writes(db, "sender_keys", "INSERT");
    auto refused = done(r.cache->flush(*r.context->rows));
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().message.find("refused by test"), std::string::npos) << refused.error().message;
    EXPECT_TRUE(r.cache->lock_sender_keys()->dirty.contains(name.text()));
    allow_writes(db);
    ASSERT_TRUE(done(r.cache->flush(*r.context->rows)).has_value());
    EXPECT_FALSE(r.cache->lock_sender_keys()->dirty.contains(name.text()));
    // The row is the newest record, written under this run's token, so it reads back as it is.
    auto row = run(r.store->get_sender_key(name.text())).value();
    ASSERT_TRUE(row.has_value());
    auto written = le::decode_sender_key_record(row->span(), r.cache->lock_sender_keys()->epoch);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(front_iteration(*written), 2u);
  }
  // The store reopened by a later run: the record resumes at its reservation ceiling, past every iteration
  // handed out.
  ClientRun again = start_run();
  auto back = done(again.adapter->load_sender_key(name));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  ASSERT_TRUE(back->has_value() && (*back)->reservation_ceiling.has_value());
  EXPECT_GT(front_iteration(*back), 2u);
  EXPECT_EQ(front_iteration(*back), *(*back)->reservation_ceiling);
  EXPECT_FALSE(again.cache->lock_sender_keys()->dirty.contains(name.text()));  // loading is not a change
}

TEST_F(AdapterOnDisk, IdentitiesAreSavedTrustedAndReadBack) {
  const lp::ProtocolAddress peer("333:2@lid", 0);
  zl::Key32 first{};
  first.fill(1);
  zl::Key32 second{};
  second.fill(2);
  {
    ClientRun r = start_run();
    EXPECT_EQ(done(r.adapter->get_identity(peer)).value(), std::nullopt);
    auto saved = done(r.adapter->save_identity(peer, first));
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->kind, 0);
    auto replaced = done(r.adapter->save_identity(peer, second));
    ASSERT_TRUE(replaced.has_value());
    EXPECT_EQ(replaced->kind, 2);
    EXPECT_EQ(replaced->previous, first);
    EXPECT_TRUE(done(r.adapter->is_trusted_identity(peer, first, 0)).value());  // a change shows only in the save
    EXPECT_EQ(done(r.adapter->get_identity(peer)).value(), second);
    ASSERT_TRUE(done(r.cache->flush(*r.context->rows)).has_value());
  }
  ClientRun again = start_run();  // a later run reads it from the file
  EXPECT_EQ(done(again.adapter->get_identity(peer)).value(), second);
  auto pair = done(again.adapter->get_identity_key_pair());
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->public_key.bytes(), again.manager->device_snapshot()->row.identity_key.public_key);
  EXPECT_EQ(done(again.adapter->get_local_registration_id()).value(),
            again.manager->device_snapshot()->row.registration_id);
}

TEST_F(AdapterOnDisk, PreKeysGoToTheStoreAndMissingOnesAreProtocolFailures) {
  ClientRun r = start_run();
  le::PreKeyRecord record{77, zadazi::libsignal::curve::KeyPair::generate()};
  ASSERT_TRUE(done(r.adapter->store_pre_key(77, record)).has_value());
  auto loaded = done(r.adapter->load_pre_key(77));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->key_pair.public_key.bytes(), record.key_pair.public_key.bytes());
  ASSERT_TRUE(done(r.adapter->remove_pre_key(77)).has_value());
  auto gone = done(r.adapter->load_pre_key(77));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind(), lp::SignalProtocolError::Kind::UnknownPreKey);
}

// A one-time pre-key used by a peer's first message leaves the store once the session it opened is written.
TEST_F(AdapterOnDisk, AConsumedPreKeyLeavesTheStoreWithTheFlushOfItsSession) {
  ClientRun r = start_run();
  Party bob("222:1@lid", 0, 112);
  le::PreKeyRecord one_time{77, zadazi::libsignal::curve::KeyPair::generate()};
  ASSERT_TRUE(done(r.adapter->store_pre_key(77, one_time)).has_value());
  const auto device = r.manager->device_snapshot();
  lp::PreKeyBundle bundle;
  bundle.registration_id = device->row.registration_id;
  bundle.pre_key = std::make_pair(77u, one_time.key_pair.public_key.bytes());
  bundle.signed_pre_key_id = device->row.signed_pre_key_id;
  bundle.signed_pre_key = device->row.signed_pre_key.public_key;
  bundle.signed_pre_key_signature.assign(device->row.signed_pre_key_signature.begin(),
                                         device->row.signed_pre_key_signature.end());
  bundle.identity_key = device->row.identity_key.public_key;
  ASSERT_TRUE(zadazi::libsignal::testing::run_sync(
      lp::process_prekey_bundle(kAliceAtBob, bob.sessions, bob.identities, bundle, bob.rng)));
  auto hello = zadazi::libsignal::testing::run_sync(
      lp::message_encrypt(kAliceAtBob, text("hello"), bob.sessions, bob.identities));
  ASSERT_TRUE(hello.has_value());
  ASSERT_EQ(hello->kind, lp::MessageKind::PreKey);
  auto ct = lp::parse_pairwise_ciphertext(zadazi::base::Bytes::copy_from(hello->bytes), true);
  ASSERT_TRUE(ct.has_value());
  auto got = done(
      lp::message_decrypt(*ct, bob.address, lp::DecryptStores{*r.adapter, *r.adapter, *r.adapter, *r.adapter}, rng_));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->plaintext, text("hello"));
  EXPECT_TRUE(done(r.adapter->load_pre_key(77)).has_value());  // the session is not written yet
  ASSERT_TRUE(done(r.cache->flush(*r.context->rows)).has_value());
  auto gone = done(r.adapter->load_pre_key(77));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind(), lp::SignalProtocolError::Kind::UnknownPreKey);
}

// Rows that do not decode are reported as such, never dropped or taken for absent.
TEST_F(AdapterOnDisk, UndecodableRowsAreStoredRecordFailures) {
  ClientRun r = start_run();
  ASSERT_TRUE(run(r.store->store_prekey(5, store::Bytes::copy_from("junk"), false)));
  ASSERT_TRUE(run(r.store->store_signed_prekey(9, store::Bytes::copy_from("junk"))));
  const lc::SenderKeyName name("120363@g.us", "222@lid.0");
  ASSERT_TRUE(run(r.store->put_sender_key(name.text(), store::Bytes::copy_from("junk"))));
  auto label = [](const auto& result) {
    return result.has_value() ? std::string("no failure") : result.error().message();
  };
  EXPECT_EQ(label(done(r.adapter->load_pre_key(5))), "backend error in stored record");
  EXPECT_EQ(label(done(r.adapter->load_signed_pre_key(9))), "backend error in stored record");
  EXPECT_EQ(label(done(r.adapter->load_sender_key(name))), "backend error in stored record");
}

// The current signed pre-key comes from the device record; a save is always refused and changes nothing;
// an id that is neither current nor retained is logged and unknown.
TEST_F(AdapterOnDisk, SignedPreKeysComeFromTheDeviceRecord) {
  ClientRun r = start_run();
  const auto device = r.manager->device_snapshot();
  auto current = done(r.adapter->load_signed_pre_key(device->row.signed_pre_key_id));
  ASSERT_TRUE(current.has_value()) << current.error().message();
  EXPECT_EQ(current->key_pair.public_key.bytes(), device->row.signed_pre_key.public_key);
  EXPECT_EQ(current->signature, device->row.signed_pre_key_signature);

  auto refused = done(r.adapter->save_signed_pre_key(device->row.signed_pre_key_id + 1, *current));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "backend error in save_signed_pre_key");
  EXPECT_EQ(refused.error().detail(), kSignedPreKeyRotationOwned);

  platform::log::testing::CapturingLogger logger;
  platform::log::testing::ScopedLogger scope(&logger, platform::log::Level::Warn);
  const std::uint32_t unknown = device->row.signed_pre_key_id + 1;
  auto missing = done(r.adapter->load_signed_pre_key(unknown));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), lp::SignalProtocolError::Kind::UnknownSignedPreKey);
  const auto records = logger.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, kSignalAdapterLogTarget);
  EXPECT_EQ(records[0].message, fmt::format("signed pre-key {} is not addressable; no retained record exists for it "
                                            "and the current id is {}",
                                            unknown, device->row.signed_pre_key_id));
}

// One store round trip answers for every unknown address; a missing row is then known to be absent.
TEST_F(AdapterOnDisk, PrefetchTeachesTheCacheWhatTheStoreHolds) {
  Party bob("222:1@lid", 0, 112);
  const lp::ProtocolAddress nobody("444:3@lid", 0);
  {
    ClientRun r = start_run();
    ASSERT_TRUE(done(lp::process_prekey_bundle(bob.address, *r.adapter, *r.adapter, bob.bundle(true), rng_)));
    ASSERT_TRUE(done(r.cache->flush(*r.context->rows)).has_value());
  }
  ClientRun again = start_run();
  EXPECT_EQ(again.adapter->contains_session(bob.address), std::nullopt);  // not loaded yet
  const std::vector<lp::ProtocolAddress> both = {bob.address, nobody};
  ASSERT_TRUE(done(again.adapter->prefetch_sessions(both)).has_value());
  EXPECT_EQ(again.adapter->contains_session(bob.address), true);
  EXPECT_EQ(again.adapter->contains_session(nobody), false);
  EXPECT_TRUE(done(again.adapter->has_session(bob.address)).value());
}

}  // namespace
}  // namespace orvalis::persistence
