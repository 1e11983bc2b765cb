// The in-memory cache of Signal sessions, identity keys and sender keys in front of the protocol store. Its
// fast paths never wait: each tries its lock once and, when the lock is held, answers busy, unknown or not
// handled so that the caller can run the asynchronous operation instead. Work that must not be lost (returning or
// committing a checkout) is queued and applied by the next holder of the session lock.
//
// A session entry is Present (a record), Absent (known to have none) or CheckedOut (lent to one holder,
// named by a token and the cache generation at checkout). A reset advances the generation, after which
// older checkouts are stale.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "zadazi/keys/protocol_address.h"
#include "zadazi/libsignal/protocol/error.h"
#include "zadazi/store/address_map.h"
#include "zadazi/store/cache_lock.h"
#include "zadazi/store/change_journal.h"
#include "zadazi/store/eviction_log.h"
#include "zadazi/store/session_record.h"
#include "zadazi/store/signal_rows.h"

namespace zadazi::store {

using keys::ProtocolAddress;
using libsignal::protocol::SignalProtocolError;
using SharedRecord = std::shared_ptr<SessionRecord>;
using CompletionCell = std::shared_ptr<std::atomic<bool>>;
using SharedKey = std::shared_ptr<const std::vector<std::uint8_t>>;
using IdentityKey = std::array<std::uint8_t, 32>;

struct SessionPresent {
  SharedRecord record;
};
struct SessionAbsent {};
struct SessionCheckedOut {
  bool had_record = false;
  SharedRecord retained;
  std::uint64_t token = 0;
};
using SessionEntry = std::variant<SessionPresent, SessionAbsent, SessionCheckedOut>;

// A checkout's commit or restoration that found the session lock busy; the next holder of the lock applies
// it when it still matches the checkout.
struct PendingCommit {
  std::optional<SessionRecord> record;
  std::uint32_t index_flags = 0;
  std::uint32_t index_key = 0;
  SharedText address;
  std::uint64_t token = 0;
  std::uint64_t generation = 0;
  CompletionCell completion;
  bool had_record = false;
};

// The name the session fast paths give a deferred commit.
using QueuedRestoration = PendingCommit;

// Bit 0 of a commit's index flags: the commit consumed the one-time pre-key it names.
inline constexpr std::uint32_t kIndexByKey = 1;

// The section behind the session lock. `pending_prekeys`: one-time pre-keys consumed by committed sessions,
// removed from the store once the session is durable. `fresh`: names whose newly created record is not yet
// written. `generation`: the cache generation of the last reset applied under the lock.

struct SessionSection {
  EvictionLog evictions;
  AddressMap<SessionEntry> sessions;
  TextSet dirty;
  TextSet deleted;
  std::unordered_map<std::uint32_t, SharedText> pending_prekeys;
  TextSet fresh;
  InstanceId epoch{};
  std::uint64_t generation = 0;
  std::uint64_t checkout_counter = 1;
};

// The section behind the identity lock; a none value is an identity known absent or deleted.
struct IdentitySection {
  EvictionLog evictions;
  AddressMap<std::optional<SharedKey>> identities;
  TextSet dirty;
  TextSet deleted;
  InstanceId epoch{};
};

using SharedSenderKey = std::shared_ptr<const SenderKeyRecord>;

// Sender keys by sender-key name. A dirty name whose value is none is a deletion owed to the store; there
// is no separate deleted set.
struct SenderKeySection {
  EvictionLog evictions;
  AddressMap<std::optional<SharedSenderKey>> keys;
  TextSet dirty;
  TextSet fresh;
  InstanceId epoch{};
};

// Outcomes of the session fast paths.
struct CheckoutBusy {};
struct CheckoutRecord {
  SessionRecord record;
  std::uint64_t token = 0;
  std::uint64_t generation = 0;
};
struct CheckoutEmpty {
  std::uint64_t token = 0;
  std::uint64_t generation = 0;
};
struct CheckoutFailed {
  std::string_view message;  // "session is already checked out"
};
using CheckoutOutcome = std::variant<CheckoutBusy, CheckoutRecord, CheckoutEmpty, CheckoutFailed>;

struct Committed {};
struct CommitQueued {
  CompletionCell completion;
};
struct CommitStale {};
using CommitOutcome = std::variant<Committed, CommitQueued, CommitStale>;

// What `checkout_entry` found.
struct CheckoutEntryResult {
  enum class Kind { NotCached, AlreadyCheckedOut, Empty, Record } kind = Kind::NotCached;
  std::optional<SessionRecord> record;
  std::uint64_t token = 0;
  std::uint64_t generation = 0;
};

struct LoadedCheckout {
  std::optional<SessionRecord> record;
  std::uint64_t token = 0;
  std::uint64_t generation = 0;
};

struct IdentityLookup {
  bool cached = false;
  std::optional<SharedKey> identity;  // inside `cached`: none when the address is known to have none
};

struct IdentitySaveOutcome {
  enum class Kind { NewOrUnchanged, Replaced } kind = Kind::NewOrUnchanged;
  IdentityKey key{};
  std::optional<IdentityKey> previous;  // set for Replaced
};
using IdentitySaveResult = std::expected<IdentitySaveOutcome, SignalProtocolError>;

// Whether a used one-time pre-key may leave the store: its session is a clean cached record (durable), the
// store must be asked (no cached session, or a clean deletion), or not yet (the session is unwritten, checked
// out, or the pending entry now names another session).
enum class PreKeyVerdict : std::uint8_t { Durable, ProbeStore, NotYet };

inline constexpr std::string_view kAlreadyCheckedOut = "session is already checked out";

inline constexpr std::string_view kSignalCacheLogTarget = "zadazi::store::signal_cache";

// Whether an address names a device the engine may hold a session with (see the .cpp for the rules).
[[nodiscard]] bool parse_address_jid(const ProtocolAddress& address);

class SignalCache {
 public:
  explicit SignalCache(std::uint64_t capacity, const SessionRowCodec& codec = engine_session_rows(),
                       const SenderKeyRowCodec& sender_key_codec = engine_sender_key_rows());
  SignalCache(const SignalCache&) = delete;
  SignalCache& operator=(const SignalCache&) = delete;

  // --- session fast paths ---
  [[nodiscard]] std::optional<bool> has_session(const ProtocolAddress& address);
  // None when stored; the record handed back when the session lock is busy.
  [[nodiscard]] std::optional<SessionRecord> try_store_session(const ProtocolAddress& address, SessionRecord record);
  [[nodiscard]] CheckoutOutcome checkout_session(const ProtocolAddress& address);
  void restore_checkout(const ProtocolAddress& address, std::uint64_t token, std::uint64_t generation);
  [[nodiscard]] CommitOutcome commit_checkout(const ProtocolAddress& address, SessionRecord record, std::uint64_t token,
                                              std::uint64_t generation, bool had_record, std::uint32_t index_flags,
                                              std::uint32_t index_key);

  // --- session steps run with the session lock held ---
  SharedRecord load_session_row(SessionSection& data, const ProtocolAddress& address,
                                std::optional<std::span<const std::uint8_t>> row);
  [[nodiscard]] LoadedCheckout check_out_loaded_row(SessionSection& data, const ProtocolAddress& address,
                                                    std::optional<std::span<const std::uint8_t>> row,
                                                    std::uint64_t token, std::uint64_t generation);
  [[nodiscard]] std::optional<SessionRecord> decode_session_row(std::string_view address,
                                                                std::span<const std::uint8_t> row,
                                                                const InstanceId& instance) const;
  // Applies the deferred commits in list order; run by every taker of the session lock but a reset.
  void apply_deferred_commits(SessionSection& data);
  [[nodiscard]] SharedText intern_session_name(SessionSection& data, std::string_view address) const;
  void put_session_record(SessionSection& data, SharedText address, SessionRecord record) const;
  // Deletion: the entry becomes Absent and the name leaves `dirty` for `deleted`.
  void mark_session_absent(SessionSection& data, std::string_view name) const;
  [[nodiscard]] CheckoutEntryResult take_for_checkout(SessionSection& data, std::string_view address) const;
  // The same steps under the names the fast paths give them.
  void apply_queued_restorations(SessionSection& data) { apply_deferred_commits(data); }
  [[nodiscard]] SharedText intern_session_key(SessionSection& data, std::string_view address) const {
    return intern_session_name(data, address);
  }
  void store_record(SessionSection& data, SharedText address, SessionRecord record) const {
    put_session_record(data, std::move(address), std::move(record));
  }
  [[nodiscard]] CheckoutEntryResult checkout_entry(SessionSection& data, std::string_view address) const {
    return take_for_checkout(data, address);
  }
  [[nodiscard]] LoadedCheckout install_loaded_checkout(SessionSection& data, const ProtocolAddress& address,
                                                       std::optional<std::span<const std::uint8_t>> row,
                                                       std::uint64_t token, std::uint64_t generation) {
    return check_out_loaded_row(data, address, row, token, generation);
  }
  void trim_sessions(SessionSection& data, std::uint64_t capacity) const;
  [[nodiscard]] PreKeyVerdict prekey_removal_verdict(SessionSection& data, std::uint32_t id,
                                                     const SharedText& name) const;

  // --- identity fast paths and steps ---
  [[nodiscard]] IdentityLookup try_get_identity(const ProtocolAddress& address);
  // None when not handled (lock held, or the address not cached).
  [[nodiscard]] std::optional<IdentitySaveResult> try_save_identity(const ProtocolAddress& address,
                                                                    const IdentityKey& key);
  [[nodiscard]] IdentitySaveResult save_identity_locked(IdentitySection& data, const ProtocolAddress& address,
                                                        const IdentityKey& key);
  [[nodiscard]] std::optional<QueueTicket> stage_identity(IdentitySection& data, const ProtocolAddress& address,
                                                          std::span<const std::uint8_t> key);
  [[nodiscard]] QueueTicket journal_identity_user(const ProtocolAddress& address, KeyMark mark = KeyMark::Watched);
  [[nodiscard]] SharedText intern_identity_name(IdentitySection& data, std::string_view name) const;
  // Stores the key and makes the name dirty (no longer deleted).
  void put_identity(IdentitySection& data, std::string_view name, std::span<const std::uint8_t> key) const;
  // Stores none and moves the name from `dirty` to `deleted`.
  void mark_identity_absent(IdentitySection& data, std::string_view name) const;
  // `put_identity` unless the same key is already held.
  void put_identity_if_changed(IdentitySection& data, std::string_view address,
                               std::span<const std::uint8_t> key) const;
  void trim_identities(IdentitySection& data, std::uint64_t capacity) const;

  // --- sender-key steps run with the sender-key lock held ---
  [[nodiscard]] SharedText intern_key(SenderKeySection& data, std::string_view name) const;
  // A fresh record (one whose reservation must reach the store soon) joins the fresh set; the engine's
  // sender-key record carries no mark of its own, so the caller says so.
  void put_sender_key_record(SenderKeySection& data, std::string_view name, SenderKeyRecord record, bool fresh);
  // The value becomes none and the name dirty: the next flush deletes the row.
  void note_sender_key(SenderKeySection& data, std::string_view name) const;
  void trim_sender_keys(SenderKeySection& data, std::uint64_t capacity) const;

  // --- asynchronous operations: each takes one section lock at a time and reads the store on a miss
  // without holding it, retrying when the read went stale meanwhile (a reset, an eviction of the name);
  // the third attempt reads under the lock. Writes stay in the cache until the next flush. ---
  [[nodiscard]] runtime::Task<CacheResult<bool>> load_session(SignalRowStore& store, const ProtocolAddress& address);
  [[nodiscard]] runtime::Task<CacheResult<std::optional<SessionRecord>>> load_session_for_checkout(
      SignalRowStore& store, const ProtocolAddress& address);
  [[nodiscard]] runtime::Task<CacheResult<LoadedCheckout>> checkout_session_async(SignalRowStore& store,
                                                                                  const ProtocolAddress& address);
  [[nodiscard]] runtime::Task<void> store_session(const ProtocolAddress& address, SessionRecord record);
  [[nodiscard]] runtime::Task<void> delete_session(const ProtocolAddress& address);
  [[nodiscard]] runtime::Task<CacheResult<std::optional<SharedKey>>> get_identity(SignalRowStore& store,
                                                                                  const ProtocolAddress& address);
  [[nodiscard]] runtime::Task<CacheResult<IdentitySaveOutcome>> save_identity(SignalRowStore& store,
                                                                              const ProtocolAddress& address,
                                                                              const IdentityKey& key);
  // `Plain`: a retirement by the task that will also persist the user's new identity, which its own
  // check must not take for a concurrent change.
  [[nodiscard]] runtime::Task<void> delete_identity(const ProtocolAddress& address, KeyMark mark = KeyMark::Watched);
  // None when the store holds no row. A failed read or an undecodable row is an error unless another task
  // cached the name meanwhile; nothing is cached for it.
  [[nodiscard]] runtime::Task<CacheResult<std::optional<SharedSenderKey>>> load_sender_key(SignalRowStore& store,
                                                                                           std::string_view name);
  [[nodiscard]] runtime::Task<void> store_sender_key(std::string_view name, SenderKeyRecord record, bool fresh = false);
  // Takes the name's lock first, so the deletion never interleaves with sender-key work on the same name.
  [[nodiscard]] runtime::Task<void> delete_sender_key(std::string_view name);
  // Deletes the name's row now rather than at the next flush (the caller holds the name's lock): the entry
  // becomes a dirty absence, the row is deleted with the flush gate held, so that no flush runs in between,
  // and then the name is clean, unless a record was stored meanwhile, which the next flush writes back. A
  // failed delete leaves the dirty absence for the next flush.
  [[nodiscard]] runtime::Task<CacheResult<void>> delete_sender_key_now(SignalRowStore& store, std::string_view name);
  // One lock per sender-key name, shared by every holder; idle locks are swept once the table reaches the
  // cache's capacity.
  [[nodiscard]] std::shared_ptr<runtime::AsyncMutex> sender_key_lock(std::string_view name);
  [[nodiscard]] std::size_t sender_key_lock_count();
  [[nodiscard]] runtime::Task<CacheResult<bool>> user_has_state(SignalRowStore& store, std::string_view text);
  [[nodiscard]] runtime::Task<bool> user_has_unflushed_changes(std::string_view user);

  // Writes every dirty name and deletes every deleted one. A name leaves its set only once the store call
  // that covered it succeeded and the entry still holds the very value written.
  [[nodiscard]] runtime::Task<CacheResult<void>> flush(SignalRowStore& store);
  // Whether a newly created session or sender-key record is not yet written. Reads the two fresh flags
  // without a lock; only when both are clear and commits are queued does it take the session lock once, so
  // that the queued commits are applied, and read them again.
  [[nodiscard]] runtime::Task<bool> has_fresh_changes();
  // Writes one address's record now, with the store's durability, and confirms it as a flush does (the
  // flush gate is held, so an older write in flight cannot land over it). Succeeds at once when the record
  // held is already written; fails when there is no record to write.
  [[nodiscard]] runtime::Task<CacheResult<void>> persist_session(SignalRowStore& store, const ProtocolAddress& address);
  // Throws away everything cached, written or not, without touching the store. Lock order: a global ticket
  // on the user change journal (held to the end), the flush lock, then the session lock with the deferred
  // commits inside it, the identity lock and the sender-key lock, one section lock at a time.
  [[nodiscard]] runtime::Task<void> reset();
  // Lets go of every entry the store already holds, so that the next use reads it afresh: checked-out
  // sessions and names still owed to the store stay (the connection teardown's release, after its flush).
  [[nodiscard]] runtime::Task<void> drop_clean_entries();

  // --- holding the locks (for the asynchronous operations and for tests) ---
  template <typename Data>
  class Guard {
   public:
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)), data_(other.data_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (lock_ != nullptr) lock_->unlock();
    }
    Data& operator*() const noexcept { return *data_; }
    Data* operator->() const noexcept { return data_; }

   private:
    friend class SignalCache;
    Guard(CacheLock* lock, Data* data) noexcept : lock_(lock), data_(data) {}
    CacheLock* lock_;
    Data* data_;
  };
  // Waits for the session lock and applies the queued restorations.
  [[nodiscard]] Guard<SessionSection> lock_sessions();
  [[nodiscard]] Guard<IdentitySection> lock_identities();
  // The same for tasks: waits in the lock's queue without blocking the thread.
  [[nodiscard]] runtime::Task<Guard<SessionSection>> lock_sessions_async();
  [[nodiscard]] runtime::Task<Guard<IdentitySection>> lock_identities_async();
  [[nodiscard]] Guard<SenderKeySection> lock_sender_keys();
  [[nodiscard]] runtime::Task<Guard<SenderKeySection>> lock_sender_keys_async();
  [[nodiscard]] CacheLock& session_lock() noexcept { return session_lock_; }
  [[nodiscard]] CacheLock& identity_lock() noexcept { return identity_lock_; }
  [[nodiscard]] CacheLock& sender_key_section_lock() noexcept { return sender_key_lock_; }
  [[nodiscard]] CacheLock& flush_lock() noexcept { return flush_lock_; }

  // `reset` for a thread that may block on the locks.
  void reset_blocking();

  [[nodiscard]] std::uint64_t generation() const noexcept { return generation_.load(); }
  [[nodiscard]] std::uint64_t capacity() const noexcept { return capacity_; }
  [[nodiscard]] const std::shared_ptr<std::atomic<bool>>& fresh_sessions_flag() const noexcept {
    return fresh_sessions_;
  }
  // Set while a fresh sender key is not yet written.
  [[nodiscard]] const std::shared_ptr<std::atomic<bool>>& fresh_sender_keys_flag() const noexcept {
    return fresh_sender_keys_;
  }
  [[nodiscard]] const std::shared_ptr<ChangeJournal>& identity_journal() const noexcept { return user_change_journal_; }
  [[nodiscard]] bool commits_pending() const noexcept { return commits_pending_.load(); }

 private:
  [[nodiscard]] runtime::Task<CacheResult<void>> flush_sessions(SignalRowStore& store);
  [[nodiscard]] runtime::Task<CacheResult<void>> flush_identities(SignalRowStore& store);
  [[nodiscard]] runtime::Task<CacheResult<void>> flush_sender_keys(SignalRowStore& store);
  void clear_sender_keys(SenderKeySection& data, const InstanceId& epoch);
  struct PendingPreKey;
  [[nodiscard]] runtime::Task<CacheResult<void>> flush_prekeys(SignalRowStore& store,
                                                               std::vector<PendingPreKey>& prekeys);
  // What a reset does before it takes any lock: the new epoch drawn, a global ticket opened (every earlier
  // journal snapshot goes stale) and the generation raised (commits of earlier checkouts stop matching).
  struct ResetStart {
    InstanceId epoch{};
    ChangeTicket global;
    std::uint64_t generation = 0;
  };
  [[nodiscard]] ResetStart start_reset();
  // Under the session lock: the deferred commits dropped unapplied, then the section cleared.
  void reset_sessions(SessionSection& data, const InstanceId& epoch);
  void clear_sessions(SessionSection& data, const InstanceId& epoch, std::uint64_t generation);
  void clear_identities(IdentitySection& data);
  void apply_deferred_commit(SessionSection& data, PendingCommit& item, bool& applied);
  bool index_and_store(SessionSection& data, std::string_view address, SessionRecord record, std::uint32_t index_flags,
                       std::uint32_t index_key);

  std::shared_ptr<std::atomic<bool>> fresh_sessions_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> identity_flag_ = std::make_shared<std::atomic<bool>>(false);
  CacheLock flush_lock_;
  CacheLock session_lock_;
  SessionSection sessions_;
  std::atomic<std::uint64_t> generation_{0};
  std::mutex deferred_commits_mutex_;
  std::vector<PendingCommit> deferred_commits_;
  CacheLock identity_lock_;
  IdentitySection identity_;
  std::shared_ptr<ChangeJournal> user_change_journal_ = ChangeJournal::create();
  CacheLock sender_key_lock_;
  SenderKeySection sender_keys_;
  std::shared_ptr<std::atomic<bool>> fresh_sender_keys_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex sender_key_locks_mutex_;
  std::unordered_map<std::string, std::shared_ptr<runtime::AsyncMutex>> sender_key_locks_;
  std::uint64_t capacity_;
  std::atomic<bool> commits_pending_{false};
  SessionRowCodec codec_;
  SenderKeyRowCodec sender_key_codec_;
};

}  // namespace zadazi::store
