#include "zadazi/store/signal_operations.h"

#include <gtest/gtest.h>

#include <deque>

#include "run_task.h"
#include "zadazi/runtime/test_runtime.h"

namespace zadazi::store {
namespace {

using binary::Jid;
using binary::JidServer;
using libsignal::protocol::PreKeyHeaderFields;
using libsignal::protocol::PreKeySignalMessage;
using libsignal::protocol::SignalMessage;
using libsignal::protocol::SignalProtocolError;
using testing::run_to_end;

libsignal::Key32 key_of(std::uint8_t b) {
  libsignal::Key32 k;
  k.fill(b);
  return k;
}

std::vector<std::uint8_t> signal_message() {
  std::vector<std::uint8_t> out;
  SignalMessage::write_header(out, 3, key_of(3), 1, 0, 16);
  out.insert(out.end(), 16, 0x55);
  out.insert(out.end(), 8, 0x66);
  return out;
}

base::Bytes pre_key_message() {
  const PreKeyHeaderFields f{7, key_of(1), key_of(2), 1234, 9};
  const auto inner = signal_message();
  std::vector<std::uint8_t> out = PreKeySignalMessage::write_header(f, 3, inner.size());
  out.insert(out.end(), inner.begin(), inner.end());
  PreKeySignalMessage::write_trailer(out, 1234, 9);
  return base::Bytes::from_vector(std::move(out));
}

ProtocolOpError no_session(const Jid& at) {
  return ProtocolOpError::protocol(
      SignalProtocolError::no_session(libsignal::core::ProtocolAddress(at.user.view(), at.device)));
}

class FakeHost final : public SignalOperationsHost {
 public:
  runtime::Task<Jid> resolve_lid_jid(Jid sender) override {
    ++resolves;
    co_return lid ? *lid : sender;
  }
  runtime::Task<ProtocolOpResult<base::Bytes>> decrypt_pairwise(Jid address, const ParsedSignalMessage& m) override {
    decrypted_at.push_back(address);
    pre_key_seen = std::holds_alternative<PreKeySignalMessage>(m);
    if (decrypts.empty()) co_return base::Bytes::copy_from(std::string_view("plain"));
    auto next = std::move(decrypts.front());
    decrypts.pop_front();
    co_return next;
  }
  runtime::Task<std::expected<bool, std::string>> user_has_state(std::string user) override {
    state_asked.push_back(user);
    co_return has_state;
  }
  runtime::Task<ProtocolOpResult<LidMigrationStats>> migrate_signal_state_to_lid(Jid source, Jid destination) override {
    migrations.emplace_back(source, destination);
    co_return migrated;
  }
  runtime::Task<bool> user_has_unflushed_changes(std::string) override { co_return unflushed; }
  runtime::Task<std::expected<void, SignalFlushFailure>> flush_signal_cache_coalesced() override {
    ++flushes;
    if (flush_failure) co_return std::unexpected(*flush_failure);
    co_return std::expected<void, SignalFlushFailure>();
  }
  runtime::Task<std::expected<std::vector<Jid>, std::string>> get_devices_for_users(std::vector<Jid> users) override {
    if (devices_fail) co_return std::unexpected(std::string("usync failed: timed out"));
    for (auto& u : users) u.device = 1;
    co_return users;
  }

  std::optional<Jid> lid;
  std::deque<ProtocolOpResult<base::Bytes>> decrypts;
  std::expected<bool, std::string> has_state = true;
  LidMigrationStats migrated{};
  bool unflushed = false;
  std::optional<SignalFlushFailure> flush_failure;
  bool devices_fail = false;

  int resolves = 0;
  int flushes = 0;
  bool pre_key_seen = false;
  std::vector<Jid> decrypted_at;
  std::vector<std::string> state_asked;
  std::vector<std::pair<Jid, Jid>> migrations;
};

const Jid kPn("111", JidServer::Pn, 0, 2);
const Jid kLid("901", JidServer::Lid, 0, 2);

TEST(DecryptMessage, SessionStillUnderThePhoneNumberMovesAndTheSecondAttemptIsFlushedOnce) {
  runtime::TestRuntime rt;
  FakeHost host;
  host.lid = kLid;
  host.decrypts.push_back(std::unexpected(no_session(kLid)));
  host.migrated = LidMigrationStats{.sessions_migrated = 1, .sessions_seen = 1};
  auto plain = run_to_end(rt, decrypt_message(host, kPn, EncType::PkMsg, pre_key_message()));
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->size(), 5u);
  EXPECT_TRUE(host.pre_key_seen);
  EXPECT_EQ(host.decrypted_at, (std::vector<Jid>{kLid, kLid}));
  ASSERT_EQ(host.migrations.size(), 1u);
  EXPECT_EQ(host.migrations[0], std::make_pair(kPn, kLid));
  EXPECT_EQ(host.flushes, 2) << "one flush after the move, one before the plaintext leaves";
}

TEST(DecryptMessage, NoStateUnderThePhoneNumberReturnsTheNoSessionError) {
  struct Case {
    bool unflushed;
    int flushes;
  };
  for (const Case c : {Case{false, 0}, Case{true, 1}}) {
    SCOPED_TRACE(c.unflushed);
    runtime::TestRuntime rt;
    FakeHost host;
    host.lid = kLid;
    host.has_state = false;
    host.unflushed = c.unflushed;
    host.decrypts.push_back(std::unexpected(no_session(kLid)));
    auto plain = run_to_end(rt, decrypt_message(host, kPn, EncType::Msg, base::Bytes::from_vector(signal_message())));
    ASSERT_FALSE(plain);
    EXPECT_TRUE(plain.error().is_no_session());
    EXPECT_TRUE(host.migrations.empty());
    EXPECT_EQ(host.state_asked, std::vector<std::string>{"111"});
    EXPECT_EQ(host.flushes, c.flushes);
    EXPECT_EQ(host.decrypted_at.size(), 1u);
  }
}

TEST(DecryptMessage, NoSessionWithoutARemapIsReturnedAtOnce) {
  for (const Jid& sender : {kLid, kPn}) {
    SCOPED_TRACE(sender.to_string());
    runtime::TestRuntime rt;
    FakeHost host;  // no LID known: the sender stays as it is
    host.decrypts.push_back(std::unexpected(no_session(sender)));
    auto plain =
        run_to_end(rt, decrypt_message(host, sender, EncType::Msg, base::Bytes::from_vector(signal_message())));
    ASSERT_FALSE(plain);
    EXPECT_TRUE(plain.error().is_no_session());
    EXPECT_TRUE(host.state_asked.empty());
    EXPECT_EQ(host.flushes, 0);
  }
}

TEST(DecryptMessage, RefusalsAndFailuresInOrder) {
  struct Case {
    const char* name;
    EncType type;
    bool parses;
    std::string_view message;
  };
  const Case cases[] = {
      {"skmsg", EncType::SkMsg, true,
       "unsupported signal operation: use decrypt_group_message for sender-key messages"},
      {"msmsg", EncType::MsMsg, true,
       "unsupported signal operation: msmsg envelopes are not Signal messages; use the bot_message path"},
      {"short msg", EncType::Msg, false, ""},
      {"short pkmsg", EncType::PkMsg, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::TestRuntime rt;
    FakeHost host;
    auto plain = run_to_end(rt, decrypt_message(host, kPn, c.type, base::Bytes::copy_from(std::string_view("\x33"))));
    ASSERT_FALSE(plain);
    EXPECT_EQ(host.resolves, 0) << "refused before any lookup";
    if (c.parses) {
      EXPECT_EQ(plain.error().kind(), ProtocolOpError::Kind::Unsupported);
      EXPECT_EQ(plain.error().message(), c.message);
    } else {
      EXPECT_EQ(plain.error().kind(), ProtocolOpError::Kind::Protocol);
    }
  }
}

TEST(DecryptMessage, AFailedFlushDiscardsThePlaintext) {
  const SignalFlushFailure failures[] = {
      {SignalProtocolError::invalid_state("flush", "session record is corrupt"), "ignored"},
      {std::nullopt, "store error: database is locked"},
  };
  for (const auto& f : failures) {
    runtime::TestRuntime rt;
    FakeHost host;
    host.flush_failure = f;
    auto plain = run_to_end(rt, decrypt_message(host, kLid, EncType::Msg, base::Bytes::from_vector(signal_message())));
    ASSERT_FALSE(plain);
    if (f.signal) {
      EXPECT_EQ(plain.error().kind(), ProtocolOpError::Kind::Protocol);
      EXPECT_EQ(plain.error().message(), f.signal->message());
    } else {
      EXPECT_EQ(plain.error().kind(), ProtocolOpError::Kind::Internal);
      EXPECT_EQ(plain.error().message(), "store error: database is locked");
    }
  }
}

TEST(DecryptMessage, SecondAttemptFailureIsReturnedAndNothingIsFlushedAfterIt) {
  runtime::TestRuntime rt;
  FakeHost host;
  host.lid = kLid;
  host.decrypts.push_back(std::unexpected(no_session(kLid)));
  host.decrypts.push_back(std::unexpected(ProtocolOpError::protocol(SignalProtocolError::invalid_signature())));
  host.migrated = LidMigrationStats{.sessions_migrated = 1};
  auto plain = run_to_end(rt, decrypt_message(host, kPn, EncType::Msg, base::Bytes::from_vector(signal_message())));
  ASSERT_FALSE(plain);
  EXPECT_FALSE(plain.error().is_no_session());
  EXPECT_EQ(host.decrypted_at.size(), 2u);
  EXPECT_EQ(host.flushes, 1) << "only the move's own flush";
}

TEST(MigratePairToLid, OnlyMatchingNamespacesAndAFailedStateCheckStillMoves) {
  runtime::TestRuntime rt;
  FakeHost host;
  auto refused = run_to_end(rt, migrate_pair_to_lid(host, kPn, Jid("901", JidServer::HostedLid)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "invalid signal input: source and destination must be matching phone and linked-identifier namespaces");
  EXPECT_TRUE(host.state_asked.empty());

  host.has_state = std::unexpected(std::string("store error"));
  host.migrated = LidMigrationStats{.identities_kept_on_lid = 1};
  auto moved =
      run_to_end(rt, migrate_pair_to_lid(host, Jid("111", JidServer::Hosted), Jid("901", JidServer::HostedLid)));
  ASSERT_TRUE(moved);
  EXPECT_EQ(host.migrations.size(), 1u);
  EXPECT_EQ(host.flushes, 1);
}

TEST(GetSignalDevices, ListUnchangedOrTheErrorAsInternal) {
  runtime::TestRuntime rt;
  FakeHost host;
  auto devices = run_to_end(rt, get_signal_devices(host, {kPn.to_non_ad()}));
  ASSERT_TRUE(devices);
  EXPECT_EQ(*devices, std::vector<Jid>{Jid("111", JidServer::Pn, 0, 1)});
  host.devices_fail = true;
  auto failed = run_to_end(rt, get_signal_devices(host, {kPn}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ProtocolOpError::Kind::Internal);
  EXPECT_EQ(failed.error().message(), "usync failed: timed out");
}

TEST(EncTypeText, WireTexts) {
  EXPECT_EQ(enc_type_from_text("pkmsg"), EncType::PkMsg);
  EXPECT_EQ(enc_type_from_text("msg"), EncType::Msg);
  EXPECT_EQ(enc_type_from_text("skmsg"), EncType::SkMsg);
  EXPECT_EQ(enc_type_from_text("msmsg"), EncType::MsMsg);
  EXPECT_EQ(enc_type_from_text("MSG"), std::nullopt);
}

TEST(ProtocolOpError, EveryKindsTextDebugFormAndSource) {
  struct Case {
    ProtocolOpError error;
    ProtocolOpError::Kind kind;
    std::string_view message;
    std::string_view debug;
    bool has_source;
  };
  // Debug forms are log-safe: the texts of dynamic errors are redacted.
  Case cases[] = {
      {SignalProtocolError::invalid_signature(), ProtocolOpError::Kind::Protocol, "invalid signature",
       "Protocol(invalid signature)", true},
      {ProtocolOpError::unsupported("group rekey"), ProtocolOpError::Kind::Unsupported,
       "unsupported signal operation: group rekey", "Unsupported(\"group rekey\")", false},
      {ProtocolOpError::invalid_input("empty address"), ProtocolOpError::Kind::InvalidInput,
       "invalid signal input: empty address", "InvalidInput(\"empty address\")", false},
      {base::add_context("loading identity", base::make_error("locked")), ProtocolOpError::Kind::Internal,
       "loading identity", "Internal(external error: external error)", true},
      {ProtocolOpError::internal("store closed"), ProtocolOpError::Kind::Internal, "store closed",
       "Internal(external error)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug_string(), c.debug);
    EXPECT_EQ(static_cast<bool>(c.error.source()), c.has_source);
  }
  EXPECT_TRUE(cases[0].error.source().is<SignalProtocolError>());
  EXPECT_EQ(cases[3].error.source().message(), "loading identity");
  EXPECT_FALSE(cases[0].error.is_no_session());
  EXPECT_TRUE(no_session(Jid("15550001", JidServer::Pn)).is_no_session());

  // Into the caller's DynError, keeping the Signal error findable in the chain.
  const base::DynError dyn = ProtocolOpError(SignalProtocolError::invalid_signature());
  EXPECT_EQ(dyn.message(), "invalid signature");
  EXPECT_NE(base::find_in_chain<SignalProtocolError>(dyn), nullptr);
  const base::DynError internal = ProtocolOpError(base::make_error("x"));
  EXPECT_EQ(internal.message(), "x");
}

}  // namespace
}  // namespace zadazi::store
