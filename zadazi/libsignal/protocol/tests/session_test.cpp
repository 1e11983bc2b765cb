// Two parties in memory: sessions from pre-key bundles, the ratchet, out-of-order delivery, archived
// states, durable counter reservations and the store protocol.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "internal/decrypt_steps.h"
#include "memory_stores.h"
#include "zadazi/libsignal/protocol/operations.h"

namespace zadazi::libsignal::protocol {
namespace {

using testing::MemorySessionStore;
using testing::Party;
using testing::run_sync;

std::vector<std::uint8_t> text(std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); }

Result<EncryptedMessage> encrypt(Party& from, Party& to, std::string_view s) {
  return run_sync(message_encrypt(to.address, text(s), from.sessions, from.identities));
}

Result<DecryptOutcome> decrypt(Party& at, Party& from, const EncryptedMessage& m) {
  auto ct = parse_pairwise_ciphertext(zadazi::base::Bytes::copy_from(m.bytes), m.kind == MessageKind::PreKey);
  if (!ct) return std::unexpected(ct.error());
  return run_sync(message_decrypt(*ct, from.address, at.stores(), at.rng));
}

std::string as_text(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

Result<IdentityChange> open_session(Party& from, Party& to, bool one_time = true) {
  return run_sync(process_prekey_bundle(to.address, from.sessions, from.identities, to.bundle(one_time), from.rng));
}

std::vector<std::uint8_t> record_bytes(const Party& p, const Party& peer) {
  auto r = p.sessions.peek(peer.address);
  std::vector<std::uint8_t> out;
  if (r) engine::encode_session_record(*r, std::nullopt, out);
  return out;
}

Key32 sending_key(const Party& p, const Party& peer) {
  return p.sessions.peek(peer.address)->current->sending_chain->ratchet_key;
}

TEST(SessionTest, PreKeyOpeningThenRatchetEveryTurn) {
  Party alice("alice@s.whatsapp.net", 1, 11), bob("bob@s.whatsapp.net", 2, 22);
  auto change = open_session(alice, bob);
  ASSERT_TRUE(change.has_value()) << change.error().message();
  EXPECT_EQ(change->kind, 0);
  auto first = encrypt(alice, bob, "hello");
  auto second = encrypt(alice, bob, "again");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->kind, MessageKind::PreKey);
  EXPECT_EQ(second->kind, MessageKind::PreKey);
  // The receiver opens its side from the first pre-key message and consumes the one-time pre-key.
  auto got = decrypt(bob, alice, *second);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(as_text(got->plaintext), "again");
  EXPECT_EQ(got->identity_change.saved, alice.identity.public_key.bytes());
  EXPECT_EQ(bob.sessions.consumed_pre_keys, std::vector<std::uint32_t>{1});
  // The earlier pre-key message belongs to the same session: no new session, no pre-key consumed.
  auto earlier = decrypt(bob, alice, *first);
  ASSERT_TRUE(earlier.has_value()) << earlier.error().message();
  EXPECT_EQ(as_text(earlier->plaintext), "hello");
  EXPECT_EQ(bob.sessions.consumed_pre_keys.size(), 1u);
  EXPECT_EQ(bob.sessions.peek(alice.address)->archived_count(), 0u);

  std::set<Key32> seen_keys;
  Party* sender = &bob;
  Party* receiver = &alice;
  for (int turn = 0; turn < 12; ++turn) {
    const std::string msg = "turn " + std::to_string(turn);
    auto m = encrypt(*sender, *receiver, msg);
    ASSERT_TRUE(m.has_value()) << turn << ": " << m.error().message();
    EXPECT_EQ(m->kind, MessageKind::Whisper) << turn;
    auto d = decrypt(*receiver, *sender, *m);
    ASSERT_TRUE(d.has_value()) << turn << ": " << d.error().message();
    EXPECT_EQ(as_text(d->plaintext), msg);
    // Each turn the answering side starts a new sending chain.
    EXPECT_TRUE(seen_keys.insert(sending_key(*sender, *receiver)).second) << turn;
    std::swap(sender, receiver);
  }
}

TEST(SessionTest, OutOfOrderSkippedAndDuplicates) {
  Party alice("alice", 1, 31), bob("bob", 1, 32);
  ASSERT_TRUE(open_session(alice, bob, false).has_value());
  std::vector<EncryptedMessage> sent;
  for (int i = 0; i < 40; ++i) sent.push_back(*encrypt(alice, bob, "m" + std::to_string(i)));
  std::vector<int> order(sent.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
  std::mt19937 gen(7);
  std::shuffle(order.begin(), order.end(), gen);
  for (int i : order) {
    auto d = decrypt(bob, alice, sent[static_cast<std::size_t>(i)]);
    ASSERT_TRUE(d.has_value()) << i << ": " << d.error().message();
    EXPECT_EQ(as_text(d->plaintext), "m" + std::to_string(i));
  }
  const std::vector<std::uint8_t> before = record_bytes(bob, alice);
  auto again = decrypt(bob, alice, sent[5]);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "duplicate message, chain 0, counter 5");
  EXPECT_EQ(record_bytes(bob, alice), before);
  EXPECT_FALSE(bob.sessions.is_checked_out(alice.address));
}

TEST(SessionTest, TamperedMessagesLeaveTheRecordAlone) {
  Party alice("alice", 1, 41), bob("bob", 1, 42);
  ASSERT_TRUE(open_session(alice, bob).has_value());
  auto opening = encrypt(alice, bob, "open");
  ASSERT_TRUE(decrypt(bob, alice, *opening).has_value());
  auto reply = encrypt(bob, alice, "reply");  // carries a new ratchet key for alice
  ASSERT_TRUE(reply.has_value());
  const std::vector<std::uint8_t> before = record_bytes(alice, bob);
  struct Row {
    const char* name;
    std::size_t offset_from_end;
    const char* error;
  };
  const Row rows[] = {
      {"mac", 1, "authentication failed for Whisper"},
      {"ciphertext", 9, "authentication failed for Whisper"},
  };
  for (const auto& r : rows) {
    EncryptedMessage bad = *reply;
    bad.bytes[bad.bytes.size() - r.offset_from_end] ^= 0x01;
    auto d = decrypt(alice, bob, bad);
    ASSERT_FALSE(d.has_value()) << r.name;
    EXPECT_EQ(d.error().message(), r.error) << r.name;
    EXPECT_EQ(record_bytes(alice, bob), before) << r.name;
  }
  EncryptedMessage cut = *reply;
  cut.bytes.resize(8);
  EXPECT_EQ(decrypt(alice, bob, cut).error().message(), "ciphertext too short: 8");
  auto ok = decrypt(alice, bob, *reply);
  ASSERT_TRUE(ok.has_value());
  // Tampered pre-key message: its MAC fails as a pre-key message and no session is built.
  Party carol("carol", 1, 43);
  ASSERT_TRUE(open_session(carol, bob).has_value());
  auto pk = encrypt(carol, bob, "hi");
  pk->bytes[pk->bytes.size() - 5] ^= 0x80;  // inside the inner MAC, before fields 5 and 6
  auto d = decrypt(bob, carol, *pk);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message(), "authentication failed for PreKey");
  EXPECT_FALSE(bob.sessions.peek(carol.address).has_value() && bob.sessions.peek(carol.address)->current);
  EXPECT_TRUE(bob.sessions.consumed_pre_keys.size() == 1);  // only alice's
}

TEST(SessionTest, ArchivedStateReadsLateMessages) {
  Party alice("alice", 1, 51), bob("bob", 1, 52);
  ASSERT_TRUE(open_session(alice, bob).has_value());
  ASSERT_TRUE(decrypt(bob, alice, *encrypt(alice, bob, "open")).has_value());
  ASSERT_TRUE(decrypt(alice, bob, *encrypt(bob, alice, "ack")).has_value());
  auto late = encrypt(bob, alice, "late on the old session");
  ASSERT_TRUE(late.has_value());
  // Alice opens a fresh session; the old one is archived.
  ASSERT_TRUE(open_session(alice, bob).has_value());
  EXPECT_EQ(alice.sessions.peek(bob.address)->archived_count(), 1u);
  const Key32 fresh_base = *alice.sessions.peek(bob.address)->current->core().base_key;
  auto d = decrypt(alice, bob, *late);
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(as_text(d->plaintext), "late on the old session");
  auto rec = alice.sessions.peek(bob.address);
  EXPECT_EQ(rec->archived_count(), 1u);
  EXPECT_NE(*rec->current->core().base_key, fresh_base);
  auto archived = engine::decode_session_structure((*rec->archived)[0]);
  EXPECT_EQ(*archived->core().base_key, fresh_base);
}

TEST(SessionTest, ArchiveKeepsFortyStates) {
  Party alice("alice", 1, 61), bob("bob", 1, 62);
  for (int i = 0; i < 43; ++i) ASSERT_TRUE(open_session(alice, bob, false).has_value());
  EXPECT_EQ(alice.sessions.peek(bob.address)->archived_count(), 40u);
}

TEST(SessionTest, IdentityChangesAreReported) {
  Party alice("alice", 1, 71), bob("bob", 1, 72);
  ASSERT_TRUE(open_session(alice, bob).has_value());
  ASSERT_TRUE(decrypt(bob, alice, *encrypt(alice, bob, "one")).has_value());
  // Bob reinstalls: same address, new identity.
  Party bob2("bob", 1, 73);
  auto change = open_session(alice, bob2);
  ASSERT_TRUE(change.has_value());
  EXPECT_EQ(change->kind, 2);
  EXPECT_EQ(change->previous, bob.identity.public_key.bytes());
  EXPECT_EQ(change->saved, bob2.identity.public_key.bytes());
  // Alice reinstalls too: her pre-key message to bob archives bob's session with the old alice.
  Party alice2("alice", 1, 74);
  ASSERT_TRUE(open_session(alice2, bob).has_value());
  auto d = decrypt(bob, alice2, *encrypt(alice2, bob, "new me"));
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(d->identity_change.kind, 2);
  auto rec = bob.sessions.peek(alice.address);
  EXPECT_EQ(rec->current->core().remote_identity, alice2.identity.public_key.bytes());
  EXPECT_EQ(engine::decode_session_structure((*rec->archived)[0])->core().remote_identity,
            alice.identity.public_key.bytes());
}

TEST(SessionTest, OperationErrors) {
  Party alice("alice", 1, 81), bob("bob", 1, 82);
  auto no = encrypt(alice, bob, "x");
  EXPECT_EQ(no.error().message(), "no session for bob.1");
  EXPECT_FALSE(alice.sessions.is_checked_out(bob.address));

  auto pq = run_sync(
      process_prekey_bundle(bob.address, alice.sessions, alice.identities, bob.bundle(false), alice.rng, true));
  EXPECT_EQ(pq.error().message(), "invalid argument");
  EXPECT_EQ(pq.error().detail(), "post-quantum ratchet unsupported");

  auto short_sig = bob.bundle(false);
  short_sig.signed_pre_key_signature.resize(63);
  EXPECT_EQ(run_sync(process_prekey_bundle(bob.address, alice.sessions, alice.identities, short_sig, alice.rng))
                .error()
                .message(),
            "invalid signature");
  auto bad_sig = bob.bundle(false);
  bad_sig.signed_pre_key_signature[10] ^= 1;
  EXPECT_EQ(run_sync(process_prekey_bundle(bob.address, alice.sessions, alice.identities, bad_sig, alice.rng))
                .error()
                .message(),
            "authentication failed");
  EXPECT_FALSE(alice.sessions.has_record(bob.address));

  alice.identities.untrusted = true;
  alice.identities.fail_identity = true;  // never reached: trust comes first
  EXPECT_EQ(open_session(alice, bob).error().message(), "untrusted identity bob.1");
  alice.identities.untrusted = false;
  EXPECT_EQ(open_session(alice, bob).error().message(), "backend error in get_identity_key_pair");
  alice.identities.fail_identity = false;

  ASSERT_TRUE(open_session(alice, bob).has_value());
  auto opening = encrypt(alice, bob, "x");
  auto ct = parse_pairwise_ciphertext(zadazi::base::Bytes::copy_from(opening->bytes), true);
  auto pqd = run_sync(message_decrypt(*ct, alice.address, bob.stores(), bob.rng, true));
  EXPECT_EQ(pqd.error().detail(), "post-quantum ratchet unsupported");
  CiphertextMessage plain{PlaintextContent{text("p")}};
  EXPECT_EQ(run_sync(message_decrypt(plain, alice.address, bob.stores(), bob.rng)).error().detail(),
            "sender-key message requires group decrypt");
  auto inner = SignalMessage::from_slice(std::get<PreKeySignalMessage>(ct->get()).message().serialized());
  CiphertextMessage whisper{*inner};
  EXPECT_EQ(run_sync(message_decrypt(whisper, alice.address, bob.stores(), bob.rng)).error().message(),
            "no session for alice.1");

  auto keys = bob.pre_keys.pre_keys;
  bob.pre_keys.pre_keys.clear();
  EXPECT_EQ(decrypt(bob, alice, *opening).error().message(), "unknown prekey");
  bob.pre_keys.pre_keys = keys;
  auto spk = bob.pre_keys.signed_pre_keys;
  bob.pre_keys.signed_pre_keys.clear();
  EXPECT_EQ(decrypt(bob, alice, *opening).error().message(), "unknown signed prekey");
  bob.pre_keys.signed_pre_keys = spk;
  bob.identities.untrusted = true;
  EXPECT_EQ(decrypt(bob, alice, *opening).error().message(), "untrusted identity alice.1");
  bob.identities.untrusted = false;
  EXPECT_FALSE(bob.sessions.peek(alice.address).has_value() && bob.sessions.peek(alice.address)->current);
  EXPECT_TRUE(decrypt(bob, alice, *opening).has_value());
}

TEST(SessionTest, CheckoutConflictsAndStoreFallbacks) {
  Party alice("alice", 1, 91), bob("bob", 1, 92);
  ASSERT_TRUE(open_session(alice, bob).has_value());
  {
    auto held = run_sync(SessionCheckout::acquire(alice.sessions, bob.address));
    ASSERT_TRUE(held.has_value() && held->has_value());
    auto busy = encrypt(alice, bob, "x");
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(busy.error().message(), "backend error in backend");
    EXPECT_EQ(busy.error().detail(), "session is already checked out");
  }
  EXPECT_FALSE(alice.sessions.is_checked_out(bob.address));
  alice.sessions.would_block = true;
  alice.identities.busy = true;
  auto m = encrypt(alice, bob, "slow path");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_GE(alice.identities.async_calls, 2);
  alice.sessions.would_block = false;
  alice.sessions.queue_commits = true;
  auto q = encrypt(alice, bob, "queued");
  ASSERT_TRUE(q.has_value()) << q.error().message();
  alice.sessions.queue_commits = false;
  EXPECT_FALSE(alice.sessions.is_checked_out(bob.address));
  ASSERT_TRUE(decrypt(bob, alice, *q).has_value());

  // A commit on a consumed checkout asks nothing of the store.
  auto co = run_sync(SessionCheckout::acquire(alice.sessions, bob.address));
  ASSERT_TRUE(co && *co);
  ASSERT_TRUE(run_sync((*co)->commit(0, 0)).has_value());
  auto twice = run_sync((*co)->commit(0, 0));
  EXPECT_EQ(twice.error().message(), "invalid state in checkout");
  EXPECT_EQ(twice.error().detail(), "record already consumed");

  // A store that hands back a record of a registered checkout.
  alice.sessions.hand_back = true;
  auto handed = encrypt(alice, bob, "x");
  EXPECT_EQ(handed.error().detail(), "owned checkout must implement synchronous restoration");
  alice.sessions.hand_back = false;
  EXPECT_FALSE(alice.sessions.is_checked_out(bob.address));

  // Absent records: acquire gives none and leaves nothing checked out; acquire_or_new keeps it.
  Party carol("carol", 1, 93);
  auto none = run_sync(SessionCheckout::acquire(alice.sessions, carol.address));
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(alice.sessions.is_checked_out(carol.address));
  {
    auto fresh = run_sync(SessionCheckout::acquire_or_new(alice.sessions, carol.address));
    ASSERT_TRUE(fresh.has_value());
    EXPECT_FALSE(fresh->existed());
    EXPECT_TRUE(alice.sessions.is_checked_out(carol.address));
  }
  EXPECT_FALSE(alice.sessions.is_checked_out(carol.address));
  EXPECT_FALSE(alice.sessions.peek(carol.address).has_value());
}

TEST(SessionTest, RetryPreflight) {
  Party alice("alice", 1, 101), bob("bob", 1, 102);
  EXPECT_TRUE(*run_sync(pairwise_retry_preflight(bob.address, alice.sessions)));
  EXPECT_FALSE(alice.sessions.is_checked_out(bob.address));
  ASSERT_TRUE(open_session(alice, bob).has_value());
  EXPECT_TRUE(*run_sync(pairwise_retry_preflight(bob.address, alice.sessions)));
  ASSERT_TRUE(decrypt(bob, alice, *encrypt(alice, bob, "x")).has_value());
  ASSERT_TRUE(decrypt(alice, bob, *encrypt(bob, alice, "y")).has_value());
  const std::vector<std::uint8_t> before = record_bytes(alice, bob);
  EXPECT_FALSE(*run_sync(pairwise_retry_preflight(bob.address, alice.sessions)));
  EXPECT_FALSE(*run_sync(pairwise_retry_preflight(bob.address, alice.sessions)));
  EXPECT_EQ(record_bytes(alice, bob), before);
  {
    auto held = run_sync(SessionCheckout::acquire(alice.sessions, bob.address));
    auto busy = run_sync(pairwise_retry_preflight(bob.address, alice.sessions));
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(busy.error().cause.detail(), "session is already checked out");
  }
  auto device =
      run_sync(encrypt_for_device("bob:1@s.whatsapp.net", bob.address, text("z"), alice.sessions, alice.identities));
  ASSERT_TRUE(device.has_value());
  EXPECT_EQ(device->enc_type, "msg");
  Party nobody("nobody", 1, 103);
  auto failed = run_sync(
      encrypt_for_device("nobody:1@s.whatsapp.net", nobody.address, text("z"), alice.sessions, alice.identities));
  EXPECT_EQ(failed.error().message(), "failed to encrypt for nobody:1@s.whatsapp.net: no session for nobody.1");
}

// The counter reservation is on disk before a ciphertext under it leaves, so that a crash never
// reuses a message key.
TEST(SessionTest, ReservationSurvivesACrash) {
  Party alice("alice", 1, 111), bob("bob", 1, 112);
  ASSERT_TRUE(open_session(alice, bob).has_value());
  ASSERT_TRUE(decrypt(bob, alice, *encrypt(alice, bob, "open")).has_value());
  ASSERT_TRUE(decrypt(alice, bob, *encrypt(bob, alice, "ack")).has_value());
  alice.sessions.persist_calls = 0;
  alice.sessions.commit_flags.clear();
  std::set<std::uint32_t> counters;
  std::vector<EncryptedMessage> sent;
  for (int i = 0; i < 70; ++i) {
    auto m = encrypt(alice, bob, "before crash");
    ASSERT_TRUE(m.has_value());
    counters.insert(SignalMessage::from_slice(m->bytes)->counter());
    sent.push_back(*m);
  }
  // The ratchet turn left counters 0 to 63 reserved with the new chain; counter 64 raised the ceiling
  // and was held back until the record was durable.
  EXPECT_EQ(alice.sessions.persist_calls, 1);
  ASSERT_EQ(alice.sessions.commit_flags.size(), 70u);
  EXPECT_EQ(alice.sessions.commit_flags[64], kCommitDurableReservation);
  EXPECT_EQ(alice.sessions.commit_flags[63], 0u);
  // Crash: the delayed flush never ran; a new process loads what is on disk.
  MemorySessionStore restarted(alice.sessions.durable());
  std::swap(alice.sessions, restarted);
  auto after = encrypt(alice, bob, "after crash");
  ASSERT_TRUE(after.has_value()) << after.error().message();
  const auto counter = SignalMessage::from_slice(after->bytes)->counter();
  EXPECT_FALSE(counters.contains(counter));
  EXPECT_EQ(counter, 128u);
  for (const auto& m : sent) ASSERT_TRUE(decrypt(bob, alice, m).has_value());
  auto d = decrypt(bob, alice, *after);
  ASSERT_TRUE(d.has_value()) << d.error().message();

  // A reservation that cannot be made durable keeps the ciphertext back.
  alice.sessions.fail_persist = true;
  for (int i = 0; i < 70; ++i) {
    auto m = encrypt(alice, bob, "x");
    if (!m) {
      EXPECT_EQ(m.error().message(), "backend error in persist_reservation");
      return;
    }
  }
  ADD_FAILURE() << "the reservation was never raised again";
}

}  // namespace
}  // namespace zadazi::libsignal::protocol

namespace zadazi::libsignal::protocol {
namespace {

// The reservation rules of one encryption, on records prepared in the store.
TEST(SessionTest, ReservationWindow) {
  struct Row {
    std::uint32_t index;
    std::optional<std::uint32_t> ceiling;
    bool exempt;
    std::optional<std::uint32_t> ceiling_after;
    bool marked;
    const char* error;
  };
  const Row rows[] = {
      {3, 10, false, 10, false, nullptr},
      {10, 10, false, 74, true, nullptr},
      {0xFFFFFFC0u, std::nullopt, false, 0xFFFFFFFFu, true, nullptr},
      {0xFFFFFFFFu, 7, false, 7, false, "durable counter reservation is required"},
      {0xFFFFFFFFu, std::nullopt, true, std::nullopt, false, "counter exhausted"},
      {5, std::nullopt, true, std::nullopt, false, nullptr},
  };
  for (const auto& r : rows) {
    Party alice("alice", 1, 121), bob("bob", 1, 122);
    ASSERT_TRUE(open_session(alice, bob).has_value());
    auto rec = *alice.sessions.peek(bob.address);
    rec.current->sending_chain->index = r.index;
    rec.reservation_ceiling = r.ceiling;
    rec.reservation_exempt = r.exempt;
    rec.reservation_confirmed = false;
    rec.refresh_mark = false;
    alice.sessions.put(bob.address, rec);
    alice.sessions.persist_calls = 0;
    auto m = encrypt(alice, bob, "x");
    auto after = *alice.sessions.peek(bob.address);
    EXPECT_EQ(after.reservation_ceiling, r.ceiling_after) << r.index;
    if (r.error) {
      ASSERT_FALSE(m.has_value()) << r.index;
      EXPECT_EQ(m.error().message(), r.error);
      EXPECT_EQ(after.current->sending_chain->index, r.index);
      EXPECT_FALSE(after.reservation_confirmed);
      EXPECT_FALSE(after.refresh_mark);
      continue;
    }
    ASSERT_TRUE(m.has_value()) << r.index << ": " << m.error().message();
    EXPECT_EQ(alice.sessions.persist_calls, r.marked ? 1 : 0) << r.index;
    EXPECT_EQ(after.current->sending_chain->index, r.index + 1);
  }
}

TEST(SessionTest, FailedCommitReleasesNoCiphertext) {
  Party alice("alice", 1, 131), bob("bob", 1, 132);
  ASSERT_TRUE(open_session(alice, bob).has_value());
  alice.sessions.stale_commits = true;
  auto m = encrypt(alice, bob, "x");
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message(), "invalid state in SessionCheckout::commit");
  EXPECT_EQ(m.error().detail(), "stale checkout");
  EXPECT_EQ(alice.sessions.persist_calls, 0);
  alice.sessions.stale_commits = false;
  EXPECT_FALSE(alice.sessions.is_checked_out(bob.address));
}

}  // namespace
}  // namespace zadazi::libsignal::protocol

namespace zadazi::libsignal::protocol {
namespace {

TEST(SessionTest, EvictedReceiverChainCannotBeRead) {
  Party alice("alice", 1, 141), bob("bob", 1, 142);
  ASSERT_TRUE(open_session(alice, bob).has_value());
  ASSERT_TRUE(decrypt(bob, alice, *encrypt(alice, bob, "open")).has_value());
  ASSERT_TRUE(decrypt(alice, bob, *encrypt(bob, alice, "ack")).has_value());
  // Alice's first plain chain: one message arrives, one is held back.
  ASSERT_TRUE(decrypt(bob, alice, *encrypt(alice, bob, "seen")).has_value());
  auto held = encrypt(alice, bob, "held");
  ASSERT_TRUE(held.has_value());
  // Five more turns give bob five newer receiver chains.
  for (int turn = 0; turn < 5; ++turn) {
    ASSERT_TRUE(decrypt(alice, bob, *encrypt(bob, alice, "b")).has_value());
    ASSERT_TRUE(decrypt(bob, alice, *encrypt(alice, bob, "a")).has_value());
  }
  EXPECT_EQ(bob.sessions.peek(alice.address)->current->receiver_chains.size(), 5u);
  const std::vector<std::uint8_t> before = record_bytes(bob, alice);
  auto late = decrypt(bob, alice, *held);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message(), "authentication failed for Whisper");
  EXPECT_EQ(record_bytes(bob, alice), before);
}

// The opening step tries the states that the message names before it builds anything: a state that reads
// the message is not a new session, so no one-time pre-key is used and no identity change is reported.
TEST(SessionTest, OpeningStepReadsWithAnExistingStateWithoutANewSession) {
  Party alice("alice@s.whatsapp.net", 1, 41), bob("bob@s.whatsapp.net", 2, 42);
  ASSERT_TRUE(open_session(alice, bob).has_value());
  auto first = encrypt(alice, bob, "one");
  auto second = encrypt(alice, bob, "two");
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(decrypt(bob, alice, *first).has_value());
  auto parsed = parse_pairwise_ciphertext(zadazi::base::Bytes::copy_from(second->bytes), true);
  ASSERT_TRUE(parsed.has_value());
  const auto& message = std::get<PreKeySignalMessage>(parsed->get());
  decrypt_internal::OpeningKeys keys;
  keys.identity = bob.identity;
  SessionRecord record = *bob.sessions.peek(alice.address);
  const auto read = decrypt_internal::read_opening(record, message, keys, bob.rng, nullptr);
  ASSERT_TRUE(read.plaintext.has_value()) << read.plaintext.error().message();
  EXPECT_EQ(as_text(*read.plaintext), "two");
  EXPECT_FALSE(read.new_session);
  EXPECT_EQ(record.archived_count(), 0u);
}

// A new session replaces the taken record whole: the reservation is reset for the new sending chain, while
// the exempt and extra flags and the refresh mark stay as the record had them.
TEST(SessionTest, NewSessionKeepsTheRecordFlags) {
  Party alice("alice@s.whatsapp.net", 1, 43), bob("bob@s.whatsapp.net", 2, 44);
  ASSERT_TRUE(open_session(alice, bob).has_value());
  auto first = encrypt(alice, bob, "first session");
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(decrypt(bob, alice, *first).has_value());
  SessionRecord held = *bob.sessions.peek(alice.address);
  held.reservation_exempt = true;
  held.reservation_extra = true;
  held.refresh_mark = true;
  held.reservation_ceiling = 90;
  bob.sessions.put(alice.address, std::move(held));
  // The same identity opens a second session: nothing is archived by identity, the old state by promotion.
  ASSERT_TRUE(open_session(alice, bob).has_value());
  auto opening = encrypt(alice, bob, "second session");
  ASSERT_TRUE(opening.has_value());
  auto got = decrypt(bob, alice, *opening);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(as_text(got->plaintext), "second session");
  EXPECT_EQ(bob.sessions.consumed_pre_keys, (std::vector<std::uint32_t>{1, 2}));
  const auto after = *bob.sessions.peek(alice.address);
  EXPECT_EQ(after.archived_count(), 1u);
  EXPECT_FALSE(after.reservation_ceiling.has_value());
  EXPECT_TRUE(after.reservation_exempt);
  EXPECT_TRUE(after.reservation_extra);
  EXPECT_TRUE(after.refresh_mark);
}

}  // namespace
}  // namespace zadazi::libsignal::protocol
