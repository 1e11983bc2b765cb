// Batch decryption of sender-key nodes against a recording client.
#include "zadazi/libsignal/protocol/group_batch.h"

#include <gtest/gtest.h>

#include "memory_stores.h"

namespace zadazi::libsignal::protocol {
namespace {

using engine::SenderKeyRecord;
using testing::MemorySenderKeyStore;
using testing::run_sync;
using testing::SeededRandom;

class RecordingClient final : public GroupBatchClient {
 public:
  SenderKeyStore& sender_keys() override { return store; }
  Async<std::shared_ptr<void>> lock_sender_key(const core::SenderKeyName&) override {
    EXPECT_FALSE(locked) << "the name's lock is taken once at a time";
    locked = true;
    ++locks;
    co_return std::shared_ptr<void>(nullptr, [this](void*) { locked = false; });
  }
  Async<bool> is_known_device(const GroupEnvelope&) override {
    EXPECT_FALSE(locked);
    co_return known_device;
  }
  Async<void> trigger_device_sync(const std::string& user) override {
    syncs.push_back(user);
    co_return;
  }
  void capture_plaintext(const GroupEnvelope&, const SkmsgEntry&, const std::vector<std::uint8_t>& p) override {
    captured.emplace_back(p.begin(), p.end());
  }
  Async<std::expected<bool, std::string>> handle_decrypted_plaintext(const GroupEnvelope&,
                                                                     const std::vector<std::uint8_t>&,
                                                                     const SkmsgEntry&) override {
    EXPECT_FALSE(locked);
    if (handler_fails) co_return std::unexpected(std::string("no handler"));
    co_return handler_bit;
  }
  void report_decrypt_failure(const GroupEnvelope&, const SkmsgEntry&, DecryptFailureCode c) override {
    reports.push_back(c);
  }
  void publish_decrypt_failure(const GroupEnvelope&, const SkmsgEntry&, DecryptFailureCode c) override {
    published.push_back(c);
  }
  Async<void> recover_retained_message(const GroupEnvelope&) override {
    ++recovered;
    co_return;
  }
  Async<void> send_retry_receipt_task(const GroupEnvelope&, const std::optional<std::string>&, RetryFollowUpCode code,
                                      bool) override {
    retries.push_back(code);
    co_return;
  }
  Async<void> send_retry_receipt(const GroupEnvelope&, bool) override {
    retries.push_back(RetryFollowUpCode::Plain);
    co_return;
  }
  void maybe_spawn_message_side_task(const GroupEnvelope&, RetryFollowUpCode code) override {
    side_tasks.push_back(code);
  }
  std::int64_t now_seconds() override { return now; }
  bool connection_conditions() override { return conditions; }
  void log(LogLevel level, std::string text) override { logs.emplace_back(level, std::move(text)); }
  const CryptoProvider* crypto_provider() override { return provider; }

  MemorySenderKeyStore store;
  const CryptoProvider* provider = nullptr;
  bool locked = false, known_device = true, handler_fails = false, handler_bit = true, conditions = false;
  int locks = 0, recovered = 0;
  std::int64_t now = 1'000'000;
  std::vector<std::string> syncs, captured;
  std::vector<DecryptFailureCode> reports, published;
  std::vector<RetryFollowUpCode> retries, side_tasks;
  std::vector<std::pair<LogLevel, std::string>> logs;
};

struct Fixture {
  SeededRandom rng{17};
  SenderKeyRecord own;
  RecordingClient client;
  GroupEnvelope env;
  Fixture(bool distribute = true) {
    own.states.push_back(*engine::generate_sender_key_state(3, rng));
    env.chat = "120363@g.us";
    env.sender = "alice.2";
    env.sender_user = "alice";
    env.message_id = "ABC";
    env.server_timestamp = client.now - 10;
    if (distribute) {
      SenderKeyRecord member;
      EXPECT_TRUE(member.process_distribution(*engine::own_distribution_message(own)).has_value());
      EXPECT_TRUE(
          run_sync(client.store.store_sender_key(core::SenderKeyName(env.chat, env.sender), member)).has_value());
    }
  }
  SkmsgEntry entry(std::string_view s) {
    return SkmsgEntry{"skmsg", engine::group_encrypt(own, std::vector<std::uint8_t>(s.begin(), s.end()), rng)->bytes, 0,
                      0};
  }
  GroupBatchOutcome run(const std::vector<SkmsgEntry>& entries) {
    return run_sync(decrypt_group_messages(client, env, entries, std::nullopt, true));
  }
};

TEST(GroupBatchTest, DecryptsInOrderAndSkipsDuplicates) {
  Fixture f;
  auto a = f.entry("one"), b = f.entry("two"), c = f.entry("three");
  auto out = f.run({a, b, c, b});
  EXPECT_EQ(f.client.captured, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(f.client.recovered, 1);
  EXPECT_TRUE(f.client.reports.empty());
  EXPECT_TRUE(f.client.retries.empty());
  EXPECT_FALSE(out.failure_code.has_value());
  EXPECT_TRUE(out.receipt_allowed);
  EXPECT_FALSE(out.status_undecrypted);
  auto rec = run_sync(f.client.store.load_sender_key(core::SenderKeyName(f.env.chat, f.env.sender)));
  EXPECT_EQ((*rec)->states[0].iteration, 3u);
  EXPECT_EQ(f.client.locks, 4);
}

// A back-end whose every operation fails, counting the calls it gets.
class RefusingProvider final : public CryptoProvider {
 public:
  int hmac_sha256(ByteView, std::span<const ByteView>, std::span<std::uint8_t, 32>) const override {
    ++calls;
    return 1;
  }
  int aes256_cbc_encrypt(ByteView, ByteView, ByteView, std::vector<std::uint8_t>&) const override {
    ++calls;
    return kEncryptCryptoFailed;
  }
  int aes256_cbc_decrypt(ByteView, ByteView, ByteView, std::vector<std::uint8_t>&) const override {
    ++calls;
    return 0;
  }
  mutable int calls = 0;
};

TEST(GroupBatchTest, DecryptsWithTheClientsProvider) {
  Fixture f;
  RefusingProvider refusing;
  f.client.provider = &refusing;
  f.run({f.entry("one")});
  EXPECT_GT(refusing.calls, 0);
  EXPECT_TRUE(f.client.captured.empty());
  EXPECT_EQ(f.client.reports, std::vector<DecryptFailureCode>{DecryptFailureCode::Crypto});
  auto rec = run_sync(f.client.store.load_sender_key(core::SenderKeyName(f.env.chat, f.env.sender)));
  EXPECT_EQ((*rec)->states[0].iteration, 0u);  // a failed message leaves the stored record alone
}

TEST(GroupBatchTest, MissingStateAsksForRetry) {
  for (bool known : {true, false}) {
    Fixture f(false);
    f.client.known_device = known;
    auto out = f.run({f.entry("x")});
    EXPECT_EQ(f.client.reports, std::vector<DecryptFailureCode>{DecryptFailureCode::NoSenderKeyState});
    ASSERT_EQ(f.client.retries.size(), 1u);
    EXPECT_EQ(f.client.retries[0],
              known ? RetryFollowUpCode::NoStateKnownDevice : RetryFollowUpCode::NoStateUnknownDevice);
    EXPECT_EQ(f.client.syncs.size(), known ? 0u : 1u);
    EXPECT_FALSE(out.failure_code.has_value());
  }
}

TEST(GroupBatchTest, StatusBatchesDeferRetriesAndExpire) {
  {
    Fixture f(false);
    f.env.chat = "status@broadcast";
    f.env.chat_kind = ChatKind::StatusBroadcast;
    f.env.server_timestamp = f.client.now - 86401;
    auto out = f.run({f.entry("x")});
    EXPECT_TRUE(f.client.reports.empty());
    EXPECT_EQ(f.client.published, std::vector<DecryptFailureCode>{DecryptFailureCode::NoSenderKeyState});
    EXPECT_TRUE(f.client.retries.empty());
    EXPECT_TRUE(out.status_undecrypted);
  }
  {
    Fixture f(false);
    f.env.chat = "status@broadcast";
    f.env.chat_kind = ChatKind::StatusBroadcast;
    f.env.server_timestamp = f.client.now - 86400;  // exactly a day is not expired
    auto out = f.run({f.entry("x")});
    EXPECT_EQ(f.client.reports.size(), 1u);
    EXPECT_TRUE(f.client.retries.empty());
    EXPECT_EQ(out.deferred_retry_code, RetryFollowUpCode::NoStateKnownDevice);
  }
  {
    Fixture f;
    f.env.status = true;
    auto e = f.entry("x");
    e.ciphertext.back() ^= 1;
    auto out = f.run({e});
    EXPECT_EQ(f.client.reports, std::vector<DecryptFailureCode>{DecryptFailureCode::InvalidMessage});
    EXPECT_TRUE(f.client.retries.empty());
    EXPECT_EQ(out.deferred_retry_code, RetryFollowUpCode::InvalidSignature);
  }
}

TEST(GroupBatchTest, GateHandlerFailuresAndMalformedNodes) {
  {
    Fixture f;
    f.env.status = true;
    f.env.chat_kind = ChatKind::Direct;
    auto out = f.run({f.entry("x"), f.entry("y")});
    EXPECT_EQ(out.failure_code, 3u);
    EXPECT_EQ(f.client.reports.size(), 2u);
    EXPECT_EQ(f.client.reports[0], DecryptFailureCode::Refused);
    EXPECT_EQ(f.client.locks, 0);
  }
  {
    Fixture f;
    f.client.handler_fails = true;
    auto out = f.run({f.entry("x")});
    EXPECT_EQ(out.failure_code, 7u);
    EXPECT_FALSE(out.receipt_allowed);
    EXPECT_EQ(f.client.reports, std::vector<DecryptFailureCode>{DecryptFailureCode::ProcessingFailed});
    EXPECT_EQ(f.client.logs.back().first, LogLevel::Warn);
  }
  {
    Fixture f;
    SkmsgEntry bad{"skmsg", std::vector<std::uint8_t>{0x33, 0x08}, 0, 0};
    auto out = f.run({bad});
    EXPECT_EQ(f.client.reports, std::vector<DecryptFailureCode>{DecryptFailureCode::Malformed});
    EXPECT_EQ(f.client.retries, std::vector<RetryFollowUpCode>{RetryFollowUpCode::Plain});
    EXPECT_EQ(f.client.side_tasks, std::vector<RetryFollowUpCode>{RetryFollowUpCode::Plain});
    EXPECT_FALSE(out.failure_code.has_value());
  }
}

TEST(GroupBatchTest, FailureCodeTables) {
  using E = SignalProtocolError;
  struct Row {
    E e;
    DecryptFailureCode failure;
    std::optional<RetryFollowUpCode> retry;
  };
  const Row rows[] = {
      {E::invalid_protobuf_encoding(), DecryptFailureCode::Malformed, std::nullopt},
      {E::ciphertext_too_short(3), DecryptFailureCode::Malformed, std::nullopt},
      {E::invalid_message(MessageKind::SenderKey, "x"), DecryptFailureCode::InvalidMessage,
       RetryFollowUpCode::InvalidMessage},
      {E::unrecognized_message_version(3), DecryptFailureCode::InvalidMessage, RetryFollowUpCode::InvalidMessage},
      {E::invalid_signature(), DecryptFailureCode::InvalidMessage, RetryFollowUpCode::InvalidSignature},
      {E::crypto(CryptoError::BackendFailed), DecryptFailureCode::Crypto, RetryFollowUpCode::CryptoBackend},
      {E::key_agreement_failed(CryptoError::BackendFailed), DecryptFailureCode::Crypto,
       RetryFollowUpCode::CryptoBackend},
      {E::backend_error("backend", "x"), DecryptFailureCode::Backend, std::nullopt},
      {E::invalid_sender_key_session(), DecryptFailureCode::Backend, RetryFollowUpCode::InvalidSenderKeySession},
      {E::invalid_persisted_session("x"), DecryptFailureCode::Backend, std::nullopt},
      {E::invalid_persisted_session("receiver chain is closed"), DecryptFailureCode::Other, std::nullopt},
      {E::engine(EngineError::Code::CounterExhausted), DecryptFailureCode::Other, std::nullopt},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(decrypt_failure_code(r.e), r.failure) << r.e.message();
    EXPECT_EQ(retry_follow_up_code(r.e), r.retry) << r.e.message();
  }
}

}  // namespace
}  // namespace zadazi::libsignal::protocol
