// Two parties whose Signal state lives in two session.db files: after every message each party's sessions,
// identities, pre-keys and sender keys go through the store, the files are closed, and the parties are
// rebuilt from them, as the client is after a restart. The in-memory stores of the engine's tests stand in
// for the caches in front of the store.
#include <map>

#include "memory_stores.h"
#include "store_fixture.h"
#include "zadazi/libsignal/protocol/codec.h"
#include "zadazi/libsignal/protocol/operations.h"
#include "zadazi/libsignal/protocol/sender.h"

namespace orvalis::sqlite_storage {
namespace {

using namespace testing;  // NOLINT
namespace engine = zadazi::libsignal::engine;
namespace protocol = zadazi::libsignal::protocol;
using zadazi::libsignal::testing::MemorySessionStore;
using zadazi::libsignal::testing::Party;
using zadazi::libsignal::testing::run_sync;
using zadazi::libsignal::testing::SeededRandom;

using EngineBytes = std::vector<std::uint8_t>;
EngineBytes as_engine(const store::Bytes& b) { return EngineBytes(b.begin(), b.end()); }
store::Bytes as_store(const EngineBytes& b) { return store::Bytes::copy_from(b); }
EngineBytes text(std::string_view s) { return EngineBytes(s.begin(), s.end()); }
std::string text(const EngineBytes& b) { return std::string(b.begin(), b.end()); }

constexpr std::string_view kGroupSender = "120363@g.us:alice@s.whatsapp.net.1";

// One device: its party in memory, rebuilt from its own session.db whenever it is reopened.
class Device {
 public:
  Device(StoreTest& test, std::string name, std::uint32_t device, std::uint64_t seed, std::string file)
      : test_(test), name_(std::move(name)), device_(device), seed_(seed), file_(std::move(file)) {
    party_ = std::make_unique<Party>(name_, device_, seed_);
    store_ = test_.open_at(file_);
  }

  Party& party() { return *party_; }
  engine::SenderKeyRecord& sender_key() { return sender_key_; }

  // Writes what the party holds through the store, drops everything, and rebuilds the party from a store
  // opened afresh on the same file.
  void restart(const std::vector<const Device*>& peers) {
    save();
    store_.reset();
    ++restarts_;
    store_ = test_.open_at(file_);
    restore(peers);
  }

 private:
  void save() {
    auto& p = *party_;
    p.sessions.flush();
    // A one-time pre-key that opened a session is removed, as the engine's store adapter does after the commit.
    for (auto id : p.sessions.consumed_pre_keys) p.pre_keys.pre_keys.erase(id);
    std::vector<store::AddressRecord> sessions;
    for (const auto& [address, bytes] : p.sessions.durable()) {
      sessions.push_back({store::share_text(address), as_store(bytes)});
    }
    ASSERT_TRUE(test_.run(store_->put_sessions_batch(sessions)).has_value());
    std::vector<store::AddressIdentity> identities;
    for (const auto& [address, key] : p.identities.saved) {
      store::AddressIdentity entry{store::share_text(address), {}};
      std::copy(key.begin(), key.end(), entry.key.begin());
      identities.push_back(entry);
    }
    ASSERT_TRUE(test_.run(store_->put_identities_batch(identities)).has_value());
    std::vector<store::PreKeyEntry> pre_keys;
    std::vector<std::uint32_t> consumed;
    for (std::uint32_t id = 1; id < p.next_pre_key_id; ++id) {
      auto it = p.pre_keys.pre_keys.find(id);
      if (it == p.pre_keys.pre_keys.end()) {
        consumed.push_back(id);
      } else {
        pre_keys.push_back({id, as_store(it->second)});
      }
    }
    ASSERT_TRUE(test_.run(store_->store_prekeys_batch(pre_keys, true)).has_value());
    ASSERT_TRUE(test_.run(store_->remove_prekeys_batch(consumed)).has_value());
    for (const auto& [id, bytes] : p.pre_keys.signed_pre_keys) {
      ASSERT_TRUE(test_.run(store_->store_signed_prekey(id, as_store(bytes))).has_value());
    }
    if (!sender_key_.states.empty()) {
      const store::AddressRecord row{store::share_text(kGroupSender),
                                     as_store(engine::encode_sender_key_record(sender_key_, std::nullopt))};
      ASSERT_TRUE(test_.run(store_->put_sender_keys_batch(std::vector<store::AddressRecord>{row})).has_value());
    }
  }

  void restore(const std::vector<const Device*>& peers) {
    party_ = std::make_unique<Party>(name_, device_, seed_);
    // The identity comes from the seed; later randomness must not repeat what the earlier run drew.
    party_->rng = SeededRandom(seed_ * 1000 + restarts_);
    auto& p = *party_;
    std::vector<store::SharedText> addresses;
    for (const auto* peer : peers) addresses.push_back(store::share_text(peer->party_->address.text()));
    std::map<std::string, EngineBytes> durable;
    const auto rows = test_.run(store_->get_sessions_batch(addresses)).value();
    for (const auto& row : rows) {
      durable[*row.address] = as_engine(row.record);
    }
    p.sessions = MemorySessionStore(std::move(durable));
    for (const auto& a : addresses) {
      if (auto key = test_.run(store_->load_identity(*a)).value()) {
        Key32 k{};
        std::copy(key->begin(), key->end(), k.begin());
        p.identities.saved[*a] = k;
      }
    }
    const auto max = test_.run(store_->max_prekey_id()).value();
    std::vector<std::uint32_t> ids;
    for (std::uint32_t id = 1; max && id <= *max; ++id) ids.push_back(id);
    p.pre_keys.pre_keys.clear();
    const auto pre_keys = test_.run(store_->load_prekeys_batch(ids)).value();
    for (const auto& e : pre_keys) p.pre_keys.pre_keys[e.id] = as_engine(e.record);
    p.next_pre_key_id = max ? *max + 1 : 1;
    p.pre_keys.signed_pre_keys.clear();
    const auto signed_pre_keys = test_.run(store_->load_signed_prekeys()).value();
    for (const auto& e : signed_pre_keys) {
      p.pre_keys.signed_pre_keys[e.id] = as_engine(e.record);
    }
    sender_key_ = engine::SenderKeyRecord();
    if (auto row = test_.run(store_->get_sender_key(kGroupSender)).value()) {
      auto decoded = engine::decode_sender_key_record(as_engine(*row), std::nullopt);
      ASSERT_TRUE(decoded.has_value());
      sender_key_ = std::move(*decoded);
    }
  }

  using Key32 = std::array<std::uint8_t, 32>;
  StoreTest& test_;
  std::string name_;
  std::uint32_t device_;
  std::uint64_t seed_;
  std::string file_;
  std::uint64_t restarts_ = 0;
  std::unique_ptr<Party> party_;
  std::shared_ptr<SqliteStore> store_;
  engine::SenderKeyRecord sender_key_;
};

class SignalRoundTripTest : public StoreTest {};

protocol::Result<protocol::DecryptOutcome> decrypt(Party& at, Party& from, const protocol::EncryptedMessage& m) {
  auto ct = protocol::parse_pairwise_ciphertext(zadazi::base::Bytes::copy_from(m.bytes), m.kind == protocol::MessageKind::PreKey);
  if (!ct) return std::unexpected(ct.error());
  return run_sync(protocol::message_decrypt(*ct, from.address, at.stores(), at.rng));
}

TEST_F(SignalRoundTripTest, SessionsAndSenderKeysSurviveAReopenBetweenEveryMessage) {
  Device alice(*this, "alice@s.whatsapp.net", 1, 11, dir_.file("alice/session.db"));
  Device bob(*this, "bob@s.whatsapp.net", 2, 22, dir_.file("bob/session.db"));
  auto opened = run_sync(protocol::process_prekey_bundle(bob.party().address, alice.party().sessions,
                                                         alice.party().identities, bob.party().bundle(true),
                                                         alice.party().rng));
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  alice.restart({&bob});
  bob.restart({&alice});

  Device* sender = &alice;
  Device* receiver = &bob;
  for (int turn = 0; turn < 8; ++turn) {
    SCOPED_TRACE(turn);
    const std::string message = "turn " + std::to_string(turn);
    auto sent = run_sync(protocol::message_encrypt(receiver->party().address, text(message), sender->party().sessions,
                                                   sender->party().identities));
    ASSERT_TRUE(sent.has_value()) << sent.error().message();
    EXPECT_EQ(sent->kind, turn == 0 ? protocol::MessageKind::PreKey : protocol::MessageKind::Whisper);
    sender->restart({receiver});
    auto got = decrypt(receiver->party(), sender->party(), *sent);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(text(got->plaintext), message);
    receiver->restart({sender});
    if (turn == 0) {
      // The one-time pre-key was consumed and is gone from Bob's file too.
      EXPECT_TRUE(bob.party().pre_keys.pre_keys.empty());
    }
    std::swap(sender, receiver);
  }

  // Group messages: Alice's own sender key reaches Bob as a distribution message; both keep their records in
  // their files between messages.
  SeededRandom rng(99);
  alice.sender_key().states.push_back(*engine::generate_sender_key_state(7, rng));
  const auto distribution = engine::own_distribution_message(alice.sender_key());
  ASSERT_TRUE(distribution.has_value());
  ASSERT_TRUE(bob.sender_key().process_distribution(*distribution).has_value());
  alice.restart({&bob});
  bob.restart({&alice});
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const std::string message = "group " + std::to_string(i);
    auto sealed = engine::group_encrypt(alice.sender_key(), text(message), rng);
    ASSERT_TRUE(sealed.has_value());
    alice.restart({&bob});
    auto opened_group = engine::group_decrypt(bob.sender_key(), sealed->bytes, kGroupSender);
    ASSERT_TRUE(opened_group.has_value()) << opened_group.error().message();
    EXPECT_EQ(text(*opened_group), message);
    bob.restart({&alice});
    // A message already read is refused after the reopen: the advanced chain was stored.
    EXPECT_FALSE(engine::group_decrypt(bob.sender_key(), sealed->bytes, kGroupSender).has_value());
  }
}

}  // namespace
}  // namespace orvalis::sqlite_storage
