// The session side of the Signal cache: entry states, checkouts and the restoration queue.
#include <mutex>
#include <utility>

#include "platform/log/log.h"
#include "zadazi/base/redaction.h"
#include "zadazi/crypto/random.h"
#include "zadazi/crypto/secret.h"
#include "zadazi/store/signal_cache.h"

namespace zadazi::store {
namespace {

InstanceId random_instance() {
  std::array<std::uint8_t, 32> seed;
  crypto::thread_rng().fill(seed);
  crypto::ChaChaRng gen(seed);
  crypto::secure_wipe(seed);
  InstanceId out{};
  gen.fill(out);
  return out;
}

}  // namespace

SignalCache::SignalCache(std::uint64_t capacity, const SessionRowCodec& codec,
                         const SenderKeyRowCodec& sender_key_codec)
    : capacity_(capacity), codec_(codec), sender_key_codec_(sender_key_codec) {
  sessions_.epoch = random_instance();
  identity_.epoch = sessions_.epoch;
  sender_keys_.epoch = sessions_.epoch;
}

SignalCache::Guard<SessionSection> SignalCache::lock_sessions() {
  session_lock_.lock();
  Guard<SessionSection> guard(&session_lock_, &sessions_);
  apply_deferred_commits(sessions_);
  return guard;
}

SignalCache::Guard<IdentitySection> SignalCache::lock_identities() {
  identity_lock_.lock();
  return Guard<IdentitySection>(&identity_lock_, &identity_);
}

runtime::Task<SignalCache::Guard<SessionSection>> SignalCache::lock_sessions_async() {
  if (!session_lock_.try_lock()) co_await session_lock_.lock_async();
  Guard<SessionSection> guard(&session_lock_, &sessions_);
  apply_deferred_commits(sessions_);
  co_return guard;
}

runtime::Task<SignalCache::Guard<IdentitySection>> SignalCache::lock_identities_async() {
  if (!identity_lock_.try_lock()) co_await identity_lock_.lock_async();
  co_return Guard<IdentitySection>(&identity_lock_, &identity_);
}

void SignalCache::reset_blocking() {
  const ResetStart start = start_reset();
  std::lock_guard<CacheLock> gate(flush_lock_);
  {
    std::lock_guard<CacheLock> lock(session_lock_);
    reset_sessions(sessions_, start.epoch);
  }
  {
    std::lock_guard<CacheLock> lock(identity_lock_);
    clear_identities(identity_);
  }
  std::lock_guard<CacheLock> lock(sender_key_lock_);
  clear_sender_keys(sender_keys_, start.epoch);
}

SignalCache::ResetStart SignalCache::start_reset() {
  const InstanceId epoch = random_instance();
  ChangeTicket global = user_change_journal_->begin_global(false);
  const std::uint64_t generation = generation_.fetch_add(1) + 1;
  return ResetStart{epoch, std::move(global), generation};
}

// The session lock is taken directly, so the deferred commits are dropped unapplied (their cells stay false).
void SignalCache::reset_sessions(SessionSection& data, const InstanceId& epoch) {
  std::lock_guard<std::mutex> queue(deferred_commits_mutex_);
  const std::uint64_t generation = generation_.load();
  deferred_commits_.clear();
  commits_pending_.store(false);
  clear_sessions(data, epoch, generation);
}

void SignalCache::clear_sessions(SessionSection& data, const InstanceId& epoch, std::uint64_t generation) {
  if (data.sessions.size() != 0) data.evictions.note_clear();
  data.generation = generation;
  data.epoch = epoch;
  data.sessions.clear();
  data.dirty.clear();
  data.deleted.clear();
  data.pending_prekeys.clear();
  data.fresh.clear();
  fresh_sessions_->store(false);
}

void SignalCache::clear_identities(IdentitySection& data) {
  if (data.identities.size() != 0) data.evictions.note_clear();
  data.identities.clear();
  data.dirty.clear();
  data.deleted.clear();
}

// The row goes at the next flush; an unwritten fresh record of the name is no longer owed.
void SignalCache::mark_session_absent(SessionSection& data, std::string_view name) const {
  const SharedText key = intern_session_name(data, name);
  data.sessions.insert(key, SessionAbsent{});
  data.dirty.erase(*key);
  if (data.fresh.erase(*key)) fresh_sessions_->store(!data.fresh.empty());
  data.deleted.insert(key);
}

SharedText SignalCache::intern_session_name(SessionSection& data, std::string_view address) const {
  if (const auto* slot = data.sessions.find(address)) return slot->key;
  return share_text(address);
}

void SignalCache::put_session_record(SessionSection& data, SharedText address, SessionRecord record) const {
  if (record.refresh_mark) {
    record.refresh_mark = false;
    data.fresh.insert(address);
    fresh_sessions_->store(!data.fresh.empty());
  }
  const SharedText key = address;
  data.sessions.insert(std::move(address), SessionPresent{std::make_shared<SessionRecord>(std::move(record))});
  if (!data.deleted.empty()) data.deleted.erase(*key);
  data.dirty.insert(data.sessions.find(*key)->key);
}

CheckoutEntryResult SignalCache::take_for_checkout(SessionSection& data, std::string_view address) const {
  CheckoutEntryResult out;
  out.token = data.checkout_counter;
  data.checkout_counter += 1;
  if (data.checkout_counter == 0) data.checkout_counter = 1;  // 0 never names a checkout
  out.generation = data.generation;
  auto* slot = data.sessions.find(address);
  if (slot == nullptr) return out;
  if (std::holds_alternative<SessionCheckedOut>(slot->value)) {
    out.kind = CheckoutEntryResult::Kind::AlreadyCheckedOut;
    return out;
  }
  if (std::holds_alternative<SessionAbsent>(slot->value)) {
    slot->value = SessionCheckedOut{false, nullptr, out.token};
    out.kind = CheckoutEntryResult::Kind::Empty;
    return out;
  }
  SharedRecord record = std::move(std::get<SessionPresent>(slot->value).record);
  SharedRecord retained = data.fresh.contains(address) ? record : nullptr;
  slot->value = SessionCheckedOut{true, std::move(retained), out.token};
  out.kind = CheckoutEntryResult::Kind::Record;
  if (record.use_count() == 1) {
    out.record.emplace(std::move(*record));
  } else {
    out.record.emplace(*record);
  }
  return out;
}

// Checked-out entries are never evicted: their holder's commit would otherwise find no entry and lose its
// record.
void SignalCache::trim_sessions(SessionSection& data, std::uint64_t capacity) const {
  const std::uint64_t owed = data.dirty.size() + data.deleted.size();
  trim_to_capacity(
      data.sessions, data.evictions, capacity, owed < data.dirty.size() ? ~std::uint64_t{0} : owed,
      [&](std::string_view key, const SessionEntry& entry) {
        return std::holds_alternative<SessionCheckedOut>(entry) || data.dirty.contains(key) ||
               data.deleted.contains(key);
      },
      [](const SessionEntry& entry) { return std::holds_alternative<SessionAbsent>(entry); });
}

std::optional<bool> SignalCache::has_session(const ProtocolAddress& address) {
  std::unique_lock<CacheLock> lock(session_lock_, std::try_to_lock);  // one attempt; never waits
  if (!lock) return std::nullopt;
  apply_deferred_commits(sessions_);
  const auto* slot = sessions_.sessions.find(address.full_text());
  if (slot == nullptr) return std::nullopt;
  if (std::holds_alternative<SessionPresent>(slot->value)) return true;
  if (std::holds_alternative<SessionAbsent>(slot->value)) return false;
  return std::get<SessionCheckedOut>(slot->value).had_record;
}

std::optional<SessionRecord> SignalCache::try_store_session(const ProtocolAddress& address, SessionRecord record) {
  std::unique_lock<CacheLock> lock(session_lock_, std::try_to_lock);  // one attempt; never waits
  if (!lock) return record;
  apply_deferred_commits(sessions_);
  put_session_record(sessions_, intern_session_name(sessions_, address.full_text()), std::move(record));
  trim_sessions(sessions_, capacity_);
  return std::nullopt;
}

CheckoutOutcome SignalCache::checkout_session(const ProtocolAddress& address) {
  std::unique_lock<CacheLock> lock(session_lock_, std::try_to_lock);  // one attempt; never waits
  if (!lock) return CheckoutBusy{};
  apply_deferred_commits(sessions_);
  CheckoutEntryResult r = take_for_checkout(sessions_, address.full_text());
  switch (r.kind) {
    case CheckoutEntryResult::Kind::NotCached:
      return CheckoutBusy{};
    case CheckoutEntryResult::Kind::AlreadyCheckedOut:
      return CheckoutFailed{kAlreadyCheckedOut};
    case CheckoutEntryResult::Kind::Empty:
      return CheckoutEmpty{r.token, r.generation};
    case CheckoutEntryResult::Kind::Record:
      break;
  }
  return CheckoutRecord{std::move(*r.record), r.token, r.generation};
}

void SignalCache::restore_checkout(const ProtocolAddress& address, std::uint64_t token, std::uint64_t generation) {
  if (generation != generation_.load()) return;
  std::unique_lock<CacheLock> lock(session_lock_, std::try_to_lock);  // one attempt; never waits
  if (!lock) {
    std::lock_guard<std::mutex> queue(deferred_commits_mutex_);
    if (generation == generation_.load()) {
      deferred_commits_.push_back(
          PendingCommit{std::nullopt, 0, 0, share_text(address.full_text()), token, generation, nullptr, false});
      commits_pending_.store(true);
    }
    return;
  }
  apply_deferred_commits(sessions_);
  if (generation != generation_.load() || generation != sessions_.generation) return;
  auto* slot = sessions_.sessions.find(address.full_text());
  if (slot == nullptr) return;
  const auto* out = std::get_if<SessionCheckedOut>(&slot->value);
  if (out == nullptr || out->had_record || out->token != token) return;
  slot->value = SessionAbsent{};
  trim_sessions(sessions_, capacity_);
}

bool SignalCache::index_and_store(SessionSection& data, std::string_view address, SessionRecord record,
                                  std::uint32_t index_flags, std::uint32_t index_key) {
  if ((index_flags & kIndexByKey) != 0) data.pending_prekeys[index_key] = share_text(address);
  put_session_record(data, intern_session_name(data, address), std::move(record));
  return true;
}

CommitOutcome SignalCache::commit_checkout(const ProtocolAddress& address, SessionRecord record, std::uint64_t token,
                                           std::uint64_t generation, bool had_record, std::uint32_t index_flags,
                                           std::uint32_t index_key) {
  if (generation != generation_.load()) return CommitStale{};
  std::unique_lock<CacheLock> lock(session_lock_, std::try_to_lock);  // one attempt; never waits
  if (!lock) {
    std::lock_guard<std::mutex> queue(deferred_commits_mutex_);
    if (generation != generation_.load()) return CommitStale{};
    auto cell = std::make_shared<std::atomic<bool>>(false);
    deferred_commits_.push_back(PendingCommit{std::move(record), index_flags, index_key,
                                              share_text(address.full_text()), token, generation, cell, had_record});
    commits_pending_.store(true);
    return CommitQueued{std::move(cell)};
  }
  apply_deferred_commits(sessions_);
  if (generation != generation_.load() || generation != sessions_.generation) return CommitStale{};
  const auto* slot = sessions_.sessions.find(address.full_text());
  const auto* out = slot == nullptr ? nullptr : std::get_if<SessionCheckedOut>(&slot->value);
  if (out == nullptr || out->had_record != had_record || out->token != token) return CommitStale{};
  index_and_store(sessions_, address.full_text(), std::move(record), index_flags, index_key);
  trim_sessions(sessions_, capacity_);
  return Committed{};
}

void SignalCache::apply_deferred_commit(SessionSection& data, PendingCommit& item, bool& applied) {
  applied = false;
  if (item.generation != data.generation) return;
  auto* slot = data.sessions.find(*item.address);
  const auto* out = slot == nullptr ? nullptr : std::get_if<SessionCheckedOut>(&slot->value);
  if (out == nullptr || out->had_record != item.had_record || out->token != item.token) return;
  if (item.record) {
    index_and_store(data, *item.address, std::move(*item.record), item.index_flags, item.index_key);
  } else {
    slot->value = SessionAbsent{};
  }
  applied = true;
}

void SignalCache::apply_deferred_commits(SessionSection& data) {
  if (!commits_pending_.load()) return;
  std::lock_guard<std::mutex> queue(deferred_commits_mutex_);
  std::vector<PendingCommit> items = std::exchange(deferred_commits_, {});
  for (auto& item : items) {
    bool applied = false;
    apply_deferred_commit(data, item, applied);
    if (item.completion) item.completion->store(applied);
  }
  commits_pending_.store(false);
  trim_sessions(data, capacity_);
}

std::optional<SessionRecord> SignalCache::decode_session_row(std::string_view address,
                                                             std::span<const std::uint8_t> row,
                                                             const InstanceId& instance) const {
  auto decoded = codec_.decode(row, instance);
  if (decoded) return std::move(*decoded);
  platform::log::error(kSignalCacheLogTarget,
                       "discarding unreadable session row for addr#{:016x}: {} \u2014 recovering with a fresh session",
                       base::redaction_hash(address), decoded.error());
  return std::nullopt;
}

SharedRecord SignalCache::load_session_row(SessionSection& data, const ProtocolAddress& address,
                                           std::optional<std::span<const std::uint8_t>> row) {
  std::optional<SessionRecord> decoded;
  if (row) decoded = decode_session_row(address.full_text(), *row, data.epoch);
  SharedRecord record = decoded ? std::make_shared<SessionRecord>(std::move(*decoded)) : nullptr;
  if (record) {
    data.sessions.insert(share_text(address.full_text()), SessionPresent{record});
  } else {
    data.sessions.insert(share_text(address.full_text()), SessionAbsent{});
  }
  trim_sessions(data, capacity_);
  return record;
}

LoadedCheckout SignalCache::check_out_loaded_row(SessionSection& data, const ProtocolAddress& address,
                                                 std::optional<std::span<const std::uint8_t>> row, std::uint64_t token,
                                                 std::uint64_t generation) {
  std::optional<SessionRecord> decoded;
  if (row) decoded = decode_session_row(address.full_text(), *row, data.epoch);
  data.sessions.insert(share_text(address.full_text()), SessionCheckedOut{decoded.has_value(), nullptr, token});
  trim_sessions(data, capacity_);
  return {std::move(decoded), token, generation};
}

}  // namespace zadazi::store
