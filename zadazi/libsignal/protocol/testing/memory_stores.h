// In-memory stores for tests and benchmarks: a session store with checkout tokens, queued commits, a
// delayed flush and a durable layer that survives a simulated crash, and simple identity, pre-key and
// sender-key stores.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "zadazi/libsignal/protocol/operations.h"
#include "zadazi/libsignal/protocol/stores.h"

namespace zadazi::libsignal::testing {

using protocol::Async;
using protocol::Result;

// Runs an awaitable to completion on the calling thread's io_context (kept for the thread, as a client keeps
// its runtime; run() only returns once nothing is left to do on it).
template <typename T>
T run_sync(Async<T> op) {
  thread_local boost::asio::io_context ctx;
  ctx.restart();
  std::optional<T> out;
  auto body = [](Async<T> inner, std::optional<T>& slot) -> Async<void> { slot.emplace(co_await std::move(inner)); };
  boost::asio::co_spawn(ctx, body(std::move(op), out), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  ctx.run();
  return std::move(*out);
}

// Deterministic random bytes for reproducible tests (not for real keys).
class SeededRandom final : public RandomSource {
 public:
  explicit SeededRandom(std::uint64_t seed) : gen_(seed) {}
  std::expected<void, crypto::RandomError> fill(std::span<std::uint8_t> out) override {
    if (fail_) return std::unexpected(crypto::RandomError::SourceFailed);
    for (auto& b : out) b = static_cast<std::uint8_t>(gen_());
    return {};
  }
  void set_failing(bool f) { fail_ = f; }

 private:
  std::mt19937_64 gen_;
  bool fail_ = false;
};

class MemorySessionStore final : public protocol::SessionStore {
 public:
  // durable: what survived the last crash (encoded records by address text).
  explicit MemorySessionStore(std::map<std::string, std::vector<std::uint8_t>> durable = {});

  Async<Result<std::optional<engine::SessionRecord>>> load_session(const core::ProtocolAddress& a) override;
  Async<Result<void>> store_session(const core::ProtocolAddress& a, engine::SessionRecord record) override;
  Async<Result<void>> prefetch_sessions(std::span<const core::ProtocolAddress> addresses) override;
  std::optional<bool> contains_session(const core::ProtocolAddress& a) override;
  Async<Result<std::shared_ptr<const engine::SessionRecord>>> load_session_shared(
      const core::ProtocolAddress& a) override;
  Async<protocol::TryCheckout> checkout_session_wait(const core::ProtocolAddress& a) override;
  protocol::TryCheckout try_checkout_session(const core::ProtocolAddress& a) override;
  protocol::SyncCommitOutcome commit_checkout(const core::ProtocolAddress& a, engine::SessionRecord record,
                                              protocol::CheckoutToken token, bool existed) override;
  protocol::SyncCommitOutcome commit_checkout_with_prekey(const core::ProtocolAddress& a, engine::SessionRecord record,
                                                          protocol::CheckoutToken token, bool existed,
                                                          protocol::CommitFlags flags,
                                                          std::uint32_t pre_key_id) override;
  void restore_checkout(const core::ProtocolAddress& a, protocol::CheckoutToken token) override;
  Async<void> await_cache_idle() override;
  Async<Result<void>> persist_reservation(const core::ProtocolAddress& a) override;

  // Writes every changed record to the durable layer (the store's delayed flush).
  void flush();
  // What a restart would find.
  [[nodiscard]] const std::map<std::string, std::vector<std::uint8_t>>& durable() const noexcept { return durable_; }
  [[nodiscard]] bool is_checked_out(const core::ProtocolAddress& a) const;
  [[nodiscard]] bool has_record(const core::ProtocolAddress& a) const;
  // A copy of the record as the cache holds it (nullopt when absent or checked out).
  [[nodiscard]] std::optional<engine::SessionRecord> peek(const core::ProtocolAddress& a) const;
  void put(const core::ProtocolAddress& a, engine::SessionRecord r);

  // Test switches.
  bool would_block = false;    // the synchronous checkout answers would-block
  bool queue_commits = false;  // commits are queued until await_cache_idle
  bool hand_back = false;      // commits hand the record back
  bool fail_persist = false;   // persist_reservation fails
  bool stale_commits = false;  // every commit finds its checkout superseded
  std::vector<std::uint32_t> consumed_pre_keys;
  std::vector<protocol::CommitFlags> commit_flags;
  int persist_calls = 0;

 private:
  struct Entry {
    std::optional<engine::SessionRecord> record;
    std::uint64_t checkout = 0;
    bool dirty = false;
  };
  struct Queued {
    std::string key;
    engine::SessionRecord record;
    std::shared_ptr<std::atomic<bool>> done;
  };
  Entry& entry(const core::ProtocolAddress& a);
  std::map<std::string, Entry> cache_;
  std::map<std::string, std::vector<std::uint8_t>> durable_;
  std::vector<Queued> queued_;
  engine::ReservationToken token_{};
  std::uint64_t generation_ = 1;
  std::uint64_t next_id_ = 1;
};

class MemoryIdentityStore final : public protocol::IdentityKeyStore {
 public:
  MemoryIdentityStore(KeyPair identity, std::uint32_t registration_id)
      : identity_(std::move(identity)), registration_id_(registration_id) {}
  Async<Result<KeyPair>> get_identity_key_pair() override;
  Async<Result<std::uint32_t>> get_local_registration_id() override;
  Async<Result<protocol::IdentityChange>> save_identity(const core::ProtocolAddress& a, const Key32& key) override;
  Async<Result<bool>> is_trusted_identity(const core::ProtocolAddress& a, const Key32& key,
                                          std::uint32_t direction) override;
  Async<Result<std::optional<Key32>>> get_identity(const core::ProtocolAddress& a) override;
  Result<std::optional<bool>> try_is_trusted_identity(const core::ProtocolAddress& a, const Key32& key,
                                                      std::uint32_t direction) override;
  Result<std::optional<protocol::IdentityChange>> try_save_identity(const core::ProtocolAddress& a,
                                                                    const Key32& key) override;

  bool busy = false;       // synchronous forms defer to the asynchronous ones
  bool untrusted = false;  // every identity is refused
  bool fail_identity = false;
  int async_calls = 0;
  std::map<std::string, Key32> saved;

 private:
  protocol::IdentityChange save(const core::ProtocolAddress& a, const Key32& key);
  KeyPair identity_;
  std::uint32_t registration_id_;
};

class MemoryPreKeyStore final : public protocol::PreKeyStore, public protocol::SignedPreKeyStore {
 public:
  Async<Result<engine::PreKeyRecord>> load_pre_key(std::uint32_t id) override;
  Async<Result<void>> store_pre_key(std::uint32_t id, engine::PreKeyRecord record) override;
  Async<Result<void>> remove_pre_key(std::uint32_t id) override;
  Async<Result<engine::SignedPreKeyRecord>> load_signed_pre_key(std::uint32_t id) override;
  Async<Result<void>> save_signed_pre_key(std::uint32_t id, engine::SignedPreKeyRecord record) override;

  std::map<std::uint32_t, std::vector<std::uint8_t>> pre_keys;         // stored encodings
  std::map<std::uint32_t, std::vector<std::uint8_t>> signed_pre_keys;  // stored encodings
};

class MemorySenderKeyStore final : public protocol::SenderKeyStore {
 public:
  Async<Result<std::optional<engine::SenderKeyRecord>>> load_sender_key(const core::SenderKeyName& n) override;
  Async<Result<void>> store_sender_key(const core::SenderKeyName& n, engine::SenderKeyRecord record) override;
  std::map<std::string, std::vector<std::uint8_t>> records;
  engine::ReservationToken token{};
};

// One device with its keys and stores.
struct Party {
  Party(std::string name, std::uint32_t device, std::uint64_t seed);
  [[nodiscard]] protocol::PreKeyBundle bundle(bool with_one_time);
  [[nodiscard]] protocol::DecryptStores stores() { return {sessions, identities, pre_keys, pre_keys}; }

  core::ProtocolAddress address;
  SeededRandom rng;
  KeyPair identity;
  std::uint32_t registration_id;
  MemorySessionStore sessions;
  MemoryIdentityStore identities;
  MemoryPreKeyStore pre_keys;
  std::uint32_t next_pre_key_id = 1;
  std::uint32_t signed_pre_key_id = 7;
};

}  // namespace zadazi::libsignal::testing
