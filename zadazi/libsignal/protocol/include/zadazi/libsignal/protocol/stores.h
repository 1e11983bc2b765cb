// The store contracts the engine works through (sessions, identities, pre-keys, signed pre-keys,
// sender keys), and the SessionCheckout that gives one operation exclusive use of a device's session
// record: commit writes the new record, dropping the checkout gives the old one back.
//
// Durable reservations: when an encryption raises a record's counter reservation it commits with
// kCommitDurableReservation and then awaits persist_reservation; the store must have written the record
// (ceiling included) to durable storage before that completes, and must write records with a token that
// is new for every run of the process, so that a reload after a crash repairs the sending chain.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "zadazi/libsignal/protocol/address.h"
#include "zadazi/libsignal/protocol/codec.h"
#include "zadazi/libsignal/protocol/error.h"
#include "zadazi/libsignal/protocol/pairwise.h"
#include "zadazi/libsignal/protocol/record.h"
#include "zadazi/libsignal/protocol/sender.h"

namespace zadazi::libsignal::protocol {

template <typename T>
using Async = boost::asio::awaitable<T>;
template <typename T>
using Result = std::expected<T, SignalProtocolError>;
using core::ProtocolAddress;
using engine::SessionRecord;

struct CheckoutToken {
  std::uint64_t id = 0;  // 0: the store did not register the checkout
  std::uint64_t generation = 0;
  [[nodiscard]] bool present() const noexcept { return id != 0; }
};

struct TryCheckout {
  enum class Kind : std::uint8_t { WouldBlock, Error, Absent, Record };
  Kind kind = Kind::WouldBlock;
  std::optional<SignalProtocolError> error;
  CheckoutToken token;
  std::optional<SessionRecord> record;
};

struct SyncCommitOutcome {
  enum class Kind : std::uint8_t { Committed, Queued, Stale, HandedBack };
  Kind kind = Kind::Committed;
  std::shared_ptr<std::atomic<bool>> done;  // queued: set once the store applied the commit
  std::optional<SessionRecord> record;      // handed back
};

using CommitFlags = std::uint32_t;
inline constexpr CommitFlags kCommitConsumedPreKey = 1u << 0;
// The record raised its counter reservation; persist_reservation follows before the ciphertext leaves.
inline constexpr CommitFlags kCommitDurableReservation = 1u << 1;

struct IdentityChange {
  std::uint8_t kind = 0;  // 0 new or unchanged, 2 replaced
  Key32 previous{};
  Key32 saved{};
};

class SessionStore {
 public:
  virtual ~SessionStore() = default;
  virtual Async<Result<std::optional<SessionRecord>>> load_session(const ProtocolAddress& a) = 0;
  virtual Async<Result<void>> store_session(const ProtocolAddress& a, SessionRecord record) = 0;
  // Loads the records of these addresses that the store does not hold in memory yet.
  virtual Async<Result<void>> prefetch_sessions(std::span<const ProtocolAddress> addresses) = 0;
  virtual Async<TryCheckout> checkout_session_wait(const ProtocolAddress& a) = 0;
  virtual TryCheckout try_checkout_session(const ProtocolAddress& a) = 0;
  virtual SyncCommitOutcome commit_checkout(const ProtocolAddress& a, SessionRecord record, CheckoutToken token,
                                            bool existed) = 0;
  virtual SyncCommitOutcome commit_checkout_with_prekey(const ProtocolAddress& a, SessionRecord record,
                                                        CheckoutToken token, bool existed, CommitFlags flags,
                                                        std::uint32_t pre_key_id) = 0;
  virtual void restore_checkout(const ProtocolAddress& a, CheckoutToken token) = 0;
  virtual Async<void> await_cache_idle() = 0;
  // Whether a record exists, when the store can tell without loading (nullopt: unknown).
  [[nodiscard]] virtual std::optional<bool> contains_session(const ProtocolAddress& a) = 0;
  // The record as the store holds it, shared rather than checked out (null when there is none).
  virtual Async<Result<std::shared_ptr<const SessionRecord>>> load_session_shared(const ProtocolAddress& a) = 0;
  // Completes once the address's record, with its reservation ceiling, is on durable storage.
  virtual Async<Result<void>> persist_reservation(const ProtocolAddress& a) = 0;
};

class IdentityKeyStore {
 public:
  virtual ~IdentityKeyStore() = default;
  virtual Async<Result<KeyPair>> get_identity_key_pair() = 0;
  virtual Async<Result<std::uint32_t>> get_local_registration_id() = 0;
  virtual Async<Result<IdentityChange>> save_identity(const ProtocolAddress& a, const Key32& key) = 0;
  virtual Async<Result<bool>> is_trusted_identity(const ProtocolAddress& a, const Key32& key,
                                                  std::uint32_t direction) = 0;
  virtual Async<Result<std::optional<Key32>>> get_identity(const ProtocolAddress& a) = 0;
  // nullopt: undecided, ask the asynchronous form.
  virtual Result<std::optional<bool>> try_is_trusted_identity(const ProtocolAddress& a, const Key32& key,
                                                              std::uint32_t direction) = 0;
  // nullopt: busy, ask the asynchronous form.
  virtual Result<std::optional<IdentityChange>> try_save_identity(const ProtocolAddress& a, const Key32& key) = 0;
};

class PreKeyStore {
 public:
  virtual ~PreKeyStore() = default;
  virtual Async<Result<engine::PreKeyRecord>> load_pre_key(std::uint32_t id) = 0;
  virtual Async<Result<void>> store_pre_key(std::uint32_t id, engine::PreKeyRecord record) = 0;
  virtual Async<Result<void>> remove_pre_key(std::uint32_t id) = 0;
};

class SignedPreKeyStore {
 public:
  virtual ~SignedPreKeyStore() = default;
  virtual Async<Result<engine::SignedPreKeyRecord>> load_signed_pre_key(std::uint32_t id) = 0;
  virtual Async<Result<void>> save_signed_pre_key(std::uint32_t id, engine::SignedPreKeyRecord record) = 0;
};

class SenderKeyStore {
 public:
  virtual ~SenderKeyStore() = default;
  virtual Async<Result<std::optional<engine::SenderKeyRecord>>> load_sender_key(const core::SenderKeyName& n) = 0;
  virtual Async<Result<void>> store_sender_key(const core::SenderKeyName& n, engine::SenderKeyRecord record) = 0;
};

[[nodiscard]] Async<Result<bool>> check_trusted_identity(IdentityKeyStore& store, const ProtocolAddress& a,
                                                         const Key32& key, std::uint32_t direction);
[[nodiscard]] Async<Result<IdentityChange>> save_identity_fast(IdentityKeyStore& store, const ProtocolAddress& a,
                                                               const Key32& key);
// The synchronous halves of the two: the store's answer, or none when it cannot answer at once and the
// asynchronous form is to be awaited. The operations create that pending operation only then.
[[nodiscard]] std::optional<Result<bool>> try_check_trusted_identity(IdentityKeyStore& store, const ProtocolAddress& a,
                                                                     const Key32& key, std::uint32_t direction);
[[nodiscard]] std::optional<Result<IdentityChange>> try_save_identity_fast(IdentityKeyStore& store,
                                                                           const ProtocolAddress& a, const Key32& key);
// Trust, then the save, for an operation on `a`'s session: at once when the store answers both at once,
// otherwise none, and the waiting form finishes from what `trust` holds (an untrusted key is the error).
[[nodiscard]] std::optional<Result<IdentityChange>> try_trust_and_save(IdentityKeyStore& store, const ProtocolAddress& a,
                                                                       const Key32& key, std::uint32_t direction,
                                                                       std::optional<Result<bool>>& trust);
[[nodiscard]] Async<Result<IdentityChange>> trust_and_save_waiting(IdentityKeyStore& store, const ProtocolAddress& a,
                                                                   const Key32& key, std::uint32_t direction,
                                                                   std::optional<Result<bool>> trust);

class SessionCheckout {
 public:
  [[nodiscard]] static Async<Result<std::optional<SessionCheckout>>> acquire(SessionStore& store,
                                                                             const ProtocolAddress& a);
  [[nodiscard]] static Async<Result<SessionCheckout>> acquire_or_new(SessionStore& store, const ProtocolAddress& a);
  // The two halves of each: the synchronous checkout (none when the store would block), and the waiting one
  // that follows only then.
  [[nodiscard]] static std::optional<Result<std::optional<SessionCheckout>>> try_acquire(SessionStore& store,
                                                                                        const ProtocolAddress& a);
  [[nodiscard]] static Async<Result<std::optional<SessionCheckout>>> acquire_waiting(SessionStore& store,
                                                                                    const ProtocolAddress& a);
  [[nodiscard]] static std::optional<Result<SessionCheckout>> try_acquire_or_new(SessionStore& store,
                                                                                const ProtocolAddress& a);
  [[nodiscard]] static Async<Result<SessionCheckout>> acquire_or_new_waiting(SessionStore& store,
                                                                             const ProtocolAddress& a);

  SessionCheckout(SessionCheckout&& o) noexcept;
  SessionCheckout& operator=(SessionCheckout&&) = delete;
  SessionCheckout(const SessionCheckout&) = delete;
  ~SessionCheckout();

  [[nodiscard]] SessionRecord& record();
  void replace_record(SessionRecord r);
  [[nodiscard]] bool existed() const noexcept { return existed_; }
  [[nodiscard]] const CheckoutToken& token() const noexcept { return token_; }
  [[nodiscard]] const ProtocolAddress& address() const noexcept { return address_; }
  // Commits the held record; the checkout is consumed whatever the outcome.
  [[nodiscard]] Async<Result<void>> commit(CommitFlags flags, std::uint32_t pre_key_id);
  // Gives the record back without changes (also what the destructor does).
  void release();

 private:
  // Lets the result types build a checkout in place, so that the record is not moved through each layer.
  struct InPlace {
    explicit InPlace() = default;
  };

 public:
  SessionCheckout(InPlace, SessionStore& store, const ProtocolAddress& a, CheckoutToken t, bool existed,
                  SessionRecord&& r);

 private:
  // Builds in `out` the checkout for a store's answer other than would-block; the form that returns a
  // checkout in any case keeps an absent record as an empty one.
  template <typename Out>
  static void adopt(Out& out, SessionStore& store, const ProtocolAddress& a, TryCheckout&& r);
  SessionStore* store_;
  ProtocolAddress address_;
  CheckoutToken token_;
  bool existed_;
  std::optional<SessionRecord> record_;  // nullopt once consumed
  bool active_ = true;
};

}  // namespace zadazi::libsignal::protocol
