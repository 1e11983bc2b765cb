// The decryption step for a sender Jid on a deterministic runtime: the address it uses, the per-address
// locks (one sender at a time, a companion after its primary device, other users concurrently) and their
// release on failure.
#include "orvalis/message/decrypt.h"

#include <gtest/gtest.h>

#include <set>

#include "memory_stores.h"
#include "zadazi/runtime/event.h"
#include "zadazi/runtime/test_runtime.h"

namespace orvalis::message {
namespace {

namespace protocol = zadazi::libsignal::protocol;
namespace core = zadazi::libsignal::core;
using zadazi::binary::Jid;
using zadazi::binary::JidServer;
using zadazi::libsignal::testing::MemorySessionStore;
using zadazi::libsignal::testing::Party;
using zadazi::libsignal::testing::run_sync;
using zadazi::runtime::Task;

// A session store whose checkouts of chosen addresses wait until the test opens the gate.
class GatedSessionStore final : public protocol::SessionStore {
 public:
  explicit GatedSessionStore(MemorySessionStore& inner) : inner_(inner) {}

  std::set<std::string> gated;
  int checkout_calls = 0;
  void open() {
    gated.clear();
    opened_.notify_all();
  }

  protocol::Async<protocol::Result<std::optional<protocol::SessionRecord>>> load_session(
      const core::ProtocolAddress& a) override {
    return inner_.load_session(a);
  }
  protocol::Async<protocol::Result<void>> store_session(const core::ProtocolAddress& a,
                                                        protocol::SessionRecord r) override {
    return inner_.store_session(a, std::move(r));
  }
  protocol::Async<protocol::Result<void>> prefetch_sessions(std::span<const core::ProtocolAddress> a) override {
    return inner_.prefetch_sessions(a);
  }
  protocol::Async<protocol::TryCheckout> checkout_session_wait(const core::ProtocolAddress& a) override {
    while (gated.contains(std::string(a.text()))) {
      auto listener = opened_.listen();
      if (!gated.contains(std::string(a.text()))) break;
      co_await listener.wait();
    }
    co_return inner_.try_checkout_session(a);
  }
  protocol::TryCheckout try_checkout_session(const core::ProtocolAddress& a) override {
    ++checkout_calls;
    if (gated.contains(std::string(a.text()))) return protocol::TryCheckout{};  // would block
    return inner_.try_checkout_session(a);
  }
  protocol::SyncCommitOutcome commit_checkout(const core::ProtocolAddress& a, protocol::SessionRecord r,
                                              protocol::CheckoutToken t, bool existed) override {
    return inner_.commit_checkout(a, std::move(r), t, existed);
  }
  protocol::SyncCommitOutcome commit_checkout_with_prekey(const core::ProtocolAddress& a, protocol::SessionRecord r,
                                                          protocol::CheckoutToken t, bool existed,
                                                          protocol::CommitFlags flags, std::uint32_t id) override {
    return inner_.commit_checkout_with_prekey(a, std::move(r), t, existed, flags, id);
  }
  void restore_checkout(const core::ProtocolAddress& a, protocol::CheckoutToken t) override {
    inner_.restore_checkout(a, t);
  }
  protocol::Async<void> await_cache_idle() override { return inner_.await_cache_idle(); }
  std::optional<bool> contains_session(const core::ProtocolAddress& a) override { return inner_.contains_session(a); }
  protocol::Async<protocol::Result<std::shared_ptr<const protocol::SessionRecord>>> load_session_shared(
      const core::ProtocolAddress& a) override {
    return inner_.load_session_shared(a);
  }
  protocol::Async<protocol::Result<void>> persist_reservation(const core::ProtocolAddress& a) override {
    return inner_.persist_reservation(a);
  }

 private:
  MemorySessionStore& inner_;
  zadazi::runtime::Event opened_;
};

class Receiver final : public DecryptClient {
 public:
  explicit Receiver(Party& self) : self_(self), sessions(self.sessions) {}
  protocol::DecryptStores signal_stores() override {
    return {sessions, self_.identities, self_.pre_keys, self_.pre_keys};
  }
  AddressLockCache& address_locks() override { return locks; }
  const protocol::CryptoProvider* crypto_provider() override { return nullptr; }
  zadazi::libsignal::RandomSource& random() override { return self_.rng; }

  AddressLockCache locks;

 private:
  Party& self_;

 public:
  GatedSessionStore sessions;
};

std::vector<std::uint8_t> text(std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); }
std::string as_text(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

// A session from `from` to `to` and one encrypted message, parsed as the receive path hands it over.
protocol::CiphertextMessage send(Party& from, Party& to, std::string_view s) {
  auto m = run_sync(protocol::message_encrypt(to.address, text(s), from.sessions, from.identities));
  EXPECT_TRUE(m.has_value());
  auto ct = protocol::parse_pairwise_ciphertext(zadazi::base::Bytes::copy_from(m->bytes),
                                                m->kind == protocol::MessageKind::PreKey);
  EXPECT_TRUE(ct.has_value());
  return std::move(*ct);
}

void open_session(Party& from, Party& to) {
  ASSERT_TRUE(
      run_sync(protocol::process_prekey_bundle(to.address, from.sessions, from.identities, to.bundle(true), from.rng))
          .has_value());
}

// `from` answers `to` directly through the engine, so `to`'s next message is a plain one.
void answer(Party& from, Party& to) {
  auto reply = send(from, to, "answer");
  ASSERT_TRUE(run_sync(protocol::message_decrypt(reply, from.address, to.stores(), to.rng)).has_value());
}

using Outcome = protocol::Result<protocol::DecryptOutcome>;

// Spawns the decryption and leaves its result in `out` when it ends.
Task<void> decrypt_into(Receiver& at, Jid sender, protocol::CiphertextMessage ct, std::optional<Outcome>& out) {
  out.emplace(co_await decrypt_message(at, sender, ct));
}

TEST(SignalAddressOf, UsesTheLegacyServerNameAndSuffixZero) {
  struct Case {
    Jid jid;
    const char* text;
  };
  const Case cases[] = {
      {Jid("555", JidServer::Pn), "555@c.us.0"},
      {Jid("555", JidServer::Pn, 0, 2), "555:2@c.us.0"},
      {Jid("777", JidServer::Lid, 0, 12), "777:12@lid.0"},
      {Jid("1", JidServer::Hosted, 0, 99), "1:99@hosted.0"},
  };
  for (const auto& c : cases) {
    const auto a = signal_address_of(c.jid);
    EXPECT_EQ(a.text(), c.text) << c.jid.to_string();
    EXPECT_EQ(a.device_id(), 0u);
    EXPECT_EQ(a.suffix_len(), 2u);
  }
}

TEST(DecryptMessage, DecryptsPreKeyThenPlainMessagesOfASenderJid) {
  Party alice("555:2@c.us", 0, 11);
  Party bob("777@c.us", 0, 12);
  open_session(alice, bob);
  Receiver receiver(bob);
  zadazi::runtime::TestRuntime rt;
  const Jid sender("555", JidServer::Pn, 0, 2);

  auto first = rt.run(decrypt_message(receiver, sender, send(alice, bob, "hello")));
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->has_value()) << first->error().message();
  EXPECT_EQ(as_text((*first)->plaintext), "hello");
  EXPECT_TRUE(bob.sessions.has_record(alice.address));

  answer(bob, alice);
  auto second = rt.run(decrypt_message(receiver, sender, send(alice, bob, "again")));
  ASSERT_TRUE(second && second->has_value());
  EXPECT_EQ(as_text((*second)->plaintext), "again");
  EXPECT_EQ((*second)->identity_change.kind, 0);
}

TEST(DecryptMessage, OneSenderAtATime) {
  Party alice("555@c.us", 0, 21);
  Party bob("777@c.us", 0, 22);
  open_session(alice, bob);
  Receiver receiver(bob);
  zadazi::runtime::TestRuntime rt;
  const Jid sender("555", JidServer::Pn);
  auto m1 = send(alice, bob, "one");
  auto m2 = send(alice, bob, "two");

  receiver.sessions.gated.insert("555@c.us.0");
  std::optional<Outcome> r1, r2;
  rt.spawn_detached(decrypt_into(receiver, sender, std::move(m1), r1));
  rt.spawn_detached(decrypt_into(receiver, sender, std::move(m2), r2));
  rt.run_until_idle();
  // The second decryption waits for the address lock; it never reaches the store, so it cannot find the
  // record checked out by the first.
  EXPECT_EQ(receiver.sessions.checkout_calls, 1);
  EXPECT_FALSE(r1 || r2);

  receiver.sessions.open();
  rt.run_until_idle();
  ASSERT_TRUE(r1 && r1->has_value()) << (r1 ? r1->error().message() : "pending");
  ASSERT_TRUE(r2 && r2->has_value()) << (r2 ? r2->error().message() : "pending");
  EXPECT_EQ(as_text((*r1)->plaintext), "one");
  EXPECT_EQ(as_text((*r2)->plaintext), "two");
  EXPECT_FALSE(receiver.locks.get_or_init("555@c.us.0")->is_locked());
}

TEST(DecryptMessage, ACompanionWaitsForItsPrimaryWhileOtherUsersGoOn) {
  Party primary("555@c.us", 0, 31);
  Party companion("555:3@c.us", 0, 32);
  Party carol("888@lid", 0, 33);
  Party bob("777@c.us", 0, 34);
  for (Party* p : {&primary, &companion, &carol}) open_session(*p, bob);
  Receiver receiver(bob);
  zadazi::runtime::TestRuntime rt;

  receiver.sessions.gated.insert("555@c.us.0");
  std::optional<Outcome> from_primary, from_companion, from_carol;
  rt.spawn_detached(decrypt_into(receiver, Jid("555", JidServer::Pn), send(primary, bob, "p"), from_primary));
  rt.spawn_detached(decrypt_into(receiver, Jid("555", JidServer::Pn, 0, 3), send(companion, bob, "c"), from_companion));
  rt.spawn_detached(decrypt_into(receiver, Jid("888", JidServer::Lid), send(carol, bob, "k"), from_carol));
  rt.run_until_idle();
  ASSERT_TRUE(from_carol && from_carol->has_value());
  EXPECT_EQ(as_text((*from_carol)->plaintext), "k");
  EXPECT_FALSE(from_primary || from_companion);
  EXPECT_EQ(receiver.sessions.checkout_calls, 2);  // the primary's and Carol's

  receiver.sessions.open();
  rt.run_until_idle();
  ASSERT_TRUE(from_primary && from_primary->has_value());
  ASSERT_TRUE(from_companion && from_companion->has_value());
  EXPECT_EQ(as_text((*from_companion)->plaintext), "c");
}

TEST(DecryptMessage, LocksAreReleasedWhenDecryptionFails) {
  Party alice("555:4@c.us", 0, 41);
  Party bob("777@c.us", 0, 42);
  open_session(alice, bob);
  auto first = send(alice, bob, "first");
  auto second = send(alice, bob, "second");
  Receiver receiver(bob);
  zadazi::runtime::TestRuntime rt;
  const Jid sender("555", JidServer::Pn, 0, 4);
  ASSERT_TRUE(rt.run(decrypt_message(receiver, sender, first))->has_value());
  answer(bob, alice);
  auto plain = send(alice, bob, "plain");
  ASSERT_EQ(plain.kind(), protocol::MessageKind::Whisper);

  struct Case {
    Jid sender;
    const protocol::CiphertextMessage* message;
    const char* error;
  };
  const Case cases[] = {
      {sender, &first, "duplicate message, chain 0, counter 0"},
      // Another device of the same user has no session at Bob.
      {Jid("555", JidServer::Pn, 0, 5), &plain, "no session for 555:5@c.us.0"},
  };
  for (const auto& c : cases) {
    auto failed = rt.run(decrypt_message(receiver, c.sender, *c.message));
    ASSERT_TRUE(failed.has_value()) << c.error;
    ASSERT_FALSE(failed->has_value()) << c.error;
    EXPECT_EQ(failed->error().message(), c.error);
    EXPECT_FALSE(receiver.locks.get_or_init(signal_address_of(c.sender).text())->is_locked()) << c.error;
    EXPECT_FALSE(receiver.locks.get_or_init("555@c.us.0")->is_locked()) << c.error;
  }
  auto ok = rt.run(decrypt_message(receiver, sender, second));
  ASSERT_TRUE(ok && ok->has_value());
  EXPECT_EQ(as_text((*ok)->plaintext), "second");
}

TEST(AddressLocks, HostedCompanionsLockThePlainPrimaryAddress) {
  struct Case {
    Jid jid;
    const char* primary;
  };
  const Case cases[] = {
      {Jid("1", JidServer::Hosted, 0, 5), "1@c.us.0"},
      {Jid("2", JidServer::HostedLid, 0, 5), "2@lid.0"},
      {Jid("3", JidServer::Lid, 0, 9), "3@lid.0"},
  };
  for (const auto& c : cases) {
    AddressLockCache locks;
    zadazi::runtime::TestRuntime rt;
    auto held = rt.run(lock_primary_device_address(locks, c.jid));
    ASSERT_TRUE(held && held->owns_lock()) << c.primary;
    EXPECT_TRUE(locks.get_or_init(c.primary)->is_locked()) << c.primary;
    held.reset();
    EXPECT_FALSE(locks.get_or_init(c.primary)->is_locked()) << c.primary;
  }
  AddressLockCache locks;
  zadazi::runtime::TestRuntime rt;
  auto none = rt.run(lock_primary_device_address(locks, Jid("4", JidServer::Pn)));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->owns_lock());
  EXPECT_EQ(locks.size(), 0u);
}

TEST(AddressLocks, AFullCacheDropsOnlyEntriesNobodyHolds) {
  AddressLockCache locks(2);
  zadazi::runtime::TestRuntime rt;
  auto held = rt.run(locks.lock(core::ProtocolAddress("held", 0)));
  ASSERT_TRUE(held && held->owns_lock());
  const auto kept = locks.get_or_init("referenced");
  (void)locks.get_or_init("idle");  // over capacity now: the next insertion sweeps
  EXPECT_EQ(locks.size(), 3u);
  (void)locks.get_or_init("new");
  EXPECT_EQ(locks.size(), 3u);  // "idle" went; the held and the referenced entries stay
  EXPECT_EQ(locks.get_or_init("referenced"), kept);
  EXPECT_TRUE(locks.get_or_init("held.0")->is_locked());
}

}  // namespace
}  // namespace orvalis::message
