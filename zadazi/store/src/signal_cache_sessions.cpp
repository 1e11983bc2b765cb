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
  sessions_.instance = random_instance();
  identity_.instance = sessions_.instance;
  sender_keys_.instance = sessions_.instance;
}

SignalCache::Guard<SessionData> SignalCache::lock_sessions() {
  session_lock_.lock();
  Guard<SessionData> guard(&session_lock_, &sessions_);
  apply_queued_restorations(sessions_);
  return guard;
}

SignalCache::Guard<IdentityData> SignalCache::lock_identities() {
  identity_lock_.lock();
  return Guard<IdentityData>(&identity_lock_, &identity_);
}

runtime::Task<SignalCache::Guard<SessionData>> SignalCache::lock_sessions_async() {
  if (!session_lock_.try_lock()) co_await session_lock_.lock_async();
  Guard<SessionData> guard(&session_lock_, &sessions_);
  apply_queued_restorations(sessions_);
  co_return guard;
}

runtime::Task<SignalCache::Guard<IdentityData>> SignalCache::lock_identities_async() {
  if (!identity_lock_.try_lock()) co_await identity_lock_.lock_async();
  co_return Guard<IdentityData>(&identity_lock_, &identity_);
}

void SignalCache::reset() {
  const std::uint64_t generation = begin_reset();
  std::lock_guard<CacheLock> gate(flush_gate_);
  InstanceId epoch{};
  {
    std::lock_guard<CacheLock> lock(session_lock_);
    clear_sessions(sessions_, generation);
    epoch = sessions_.instance;
  }
  {
    std::lock_guard<CacheLock> lock(identity_lock_);
    clear_identities(identity_);
  }
  std::lock_guard<CacheLock> lock(sender_key_lock_);
  clear_sender_keys(sender_keys_, epoch);
}

runtime::Task<void> SignalCache::reset_holding_gate(std::uint64_t generation) {
  InstanceId epoch{};
  {
    co_await session_lock_.lock_async();
    std::lock_guard<CacheLock> lock(session_lock_, std::adopt_lock);
    clear_sessions(sessions_, generation);
    epoch = sessions_.instance;
  }
  {
    co_await identity_lock_.lock_async();
    std::lock_guard<CacheLock> lock(identity_lock_, std::adopt_lock);
    clear_identities(identity_);
  }
  co_await sender_key_lock_.lock_async();
  std::lock_guard<CacheLock> lock(sender_key_lock_, std::adopt_lock);
  clear_sender_keys(sender_keys_, epoch);
}

// Raised before any lock is taken, so that commits racing the reset are refused from here on; every earlier
// journal position goes stale too.
std::uint64_t SignalCache::begin_reset() {
  identity_journal_->record_global();
  return outer_generation_.fetch_add(1) + 1;
}

// The session lock is taken directly, so the queued commits are dropped unapplied (their cells stay false).
void SignalCache::clear_sessions(SessionData& data, std::uint64_t generation) {
  {
    std::lock_guard<std::mutex> queue(queue_mutex_);
    queue_.clear();
    restorations_queued_.store(false);
  }
  if (data.sessions.size() != 0) data.evictions.note_clear();
  data.generation = generation;
  data.instance = random_instance();
  data.sessions.clear();
  data.dirty.clear();
  data.deleted.clear();
  data.by_key.clear();
  data.urgent.clear();
  urgent_flag_->store(false);
}

void SignalCache::clear_identities(IdentityData& data) {
  if (data.identities.size() != 0) data.evictions.note_clear();
  data.identities.clear();
  data.dirty.clear();
  data.deleted.clear();
}

SharedText SignalCache::intern_session_key(SessionData& data, std::string_view address) const {
  if (const auto* slot = data.sessions.find(address)) return slot->key;
  return share_text(address);
}

void SignalCache::store_record(SessionData& data, SharedText address, SessionRecord record) const {
  if (record.refresh_mark) {
    record.refresh_mark = false;
    data.urgent.insert(address);
    urgent_flag_->store(!data.urgent.empty());
  }
  const SharedText key = address;
  data.sessions.insert(std::move(address), SessionPresent{std::make_shared<SessionRecord>(std::move(record))});
  if (!data.deleted.empty()) data.deleted.erase(*key);
  data.dirty.insert(data.sessions.find(*key)->key);
}

CheckoutEntryResult SignalCache::checkout_entry(SessionData& data, std::string_view address) const {
  CheckoutEntryResult out;
  out.token = data.next_token;
  data.next_token += 1;
  if (data.next_token == 0) data.next_token = 1;  // 0 never names a checkout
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
  SharedRecord retained = data.urgent.contains(address) ? record : nullptr;
  slot->value = SessionCheckedOut{true, std::move(retained), out.token};
  out.kind = CheckoutEntryResult::Kind::Record;
  if (record.use_count() == 1) {
    out.record.emplace(std::move(*record));
  } else {
    out.record.emplace(*record);
  }
  return out;
}

// Evicts clean entries once the map outgrows its bound. Checked-out entries are never evicted: their
// holder's commit would otherwise find no entry and lose its record.
void SignalCache::trim_sessions(SessionData& data, std::uint64_t capacity) const {
  const std::uint64_t limit = trim_limit(capacity);
  if (data.sessions.user_index_size() > limit && data.sessions.size() <= limit) data.sessions.clear_user_index();
  if (data.sessions.size() <= limit) return;
  data.sessions.evict_while(
      [&](std::string_view key, const SessionEntry& entry) {
        const bool evict = !std::holds_alternative<SessionCheckedOut>(entry) && !data.dirty.contains(key) &&
                           !data.deleted.contains(key);
        if (evict) data.evictions.note_eviction(key);
        return evict;
      },
      [&] { return data.sessions.size() <= capacity; });
}

std::optional<bool> SignalCache::has_session(const ProtocolAddress& address) {
  std::unique_lock<CacheLock> lock(session_lock_, std::try_to_lock);  // one attempt; never waits
  if (!lock) return std::nullopt;
  apply_queued_restorations(sessions_);
  const auto* slot = sessions_.sessions.find(address.full_text());
  if (slot == nullptr) return std::nullopt;
  if (std::holds_alternative<SessionPresent>(slot->value)) return true;
  if (std::holds_alternative<SessionAbsent>(slot->value)) return false;
  return std::get<SessionCheckedOut>(slot->value).had_record;
}

std::optional<SessionRecord> SignalCache::try_store_session(const ProtocolAddress& address, SessionRecord record) {
  std::unique_lock<CacheLock> lock(session_lock_, std::try_to_lock);  // one attempt; never waits
  if (!lock) return record;
  apply_queued_restorations(sessions_);
  store_record(sessions_, intern_session_key(sessions_, address.full_text()), std::move(record));
  trim_sessions(sessions_, capacity_);
  return std::nullopt;
}

CheckoutOutcome SignalCache::checkout_session(const ProtocolAddress& address) {
  std::unique_lock<CacheLock> lock(session_lock_, std::try_to_lock);  // one attempt; never waits
  if (!lock) return CheckoutBusy{};
  apply_queued_restorations(sessions_);
  CheckoutEntryResult r = checkout_entry(sessions_, address.full_text());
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
  if (generation != outer_generation_.load()) return;
  std::unique_lock<CacheLock> lock(session_lock_, std::try_to_lock);  // one attempt; never waits
  if (!lock) {
    std::lock_guard<std::mutex> queue(queue_mutex_);
    if (generation == outer_generation_.load()) {
      queue_.push_back(
          QueuedRestoration{std::nullopt, 0, 0, share_text(address.full_text()), token, generation, nullptr, false});
      restorations_queued_.store(true);
    }
    return;
  }
  apply_queued_restorations(sessions_);
  if (generation != outer_generation_.load() || generation != sessions_.generation) return;
  auto* slot = sessions_.sessions.find(address.full_text());
  if (slot == nullptr) return;
  const auto* out = std::get_if<SessionCheckedOut>(&slot->value);
  if (out == nullptr || out->had_record || out->token != token) return;
  slot->value = SessionAbsent{};
  trim_sessions(sessions_, capacity_);
}

bool SignalCache::index_and_store(SessionData& data, std::string_view address, SessionRecord record,
                                  std::uint32_t index_flags, std::uint32_t index_key) {
  if ((index_flags & kIndexByKey) != 0) data.by_key[index_key] = share_text(address);
  store_record(data, intern_session_key(data, address), std::move(record));
  return true;
}

CommitOutcome SignalCache::commit_checkout(const ProtocolAddress& address, SessionRecord record, std::uint64_t token,
                                           std::uint64_t generation, bool had_record, std::uint32_t index_flags,
                                           std::uint32_t index_key) {
  if (generation != outer_generation_.load()) return CommitStale{};
  std::unique_lock<CacheLock> lock(session_lock_, std::try_to_lock);  // one attempt; never waits
  if (!lock) {
    std::lock_guard<std::mutex> queue(queue_mutex_);
    if (generation != outer_generation_.load()) return CommitStale{};
    auto cell = std::make_shared<std::atomic<bool>>(false);
    queue_.push_back(QueuedRestoration{std::move(record), index_flags, index_key, share_text(address.full_text()),
                                       token, generation, cell, had_record});
    restorations_queued_.store(true);
    return CommitQueued{std::move(cell)};
  }
  apply_queued_restorations(sessions_);
  if (generation != outer_generation_.load() || generation != sessions_.generation) return CommitStale{};
  const auto* slot = sessions_.sessions.find(address.full_text());
  const auto* out = slot == nullptr ? nullptr : std::get_if<SessionCheckedOut>(&slot->value);
  if (out == nullptr || out->had_record != had_record || out->token != token) return CommitStale{};
  index_and_store(sessions_, address.full_text(), std::move(record), index_flags, index_key);
  trim_sessions(sessions_, capacity_);
  return Committed{};
}

void SignalCache::apply_restoration(SessionData& data, QueuedRestoration& item, bool& applied) {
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

void SignalCache::apply_queued_restorations(SessionData& data) {
  if (!restorations_queued_.load()) return;
  std::lock_guard<std::mutex> queue(queue_mutex_);
  std::vector<QueuedRestoration> items = std::exchange(queue_, {});
  for (auto& item : items) {
    bool applied = false;
    apply_restoration(data, item, applied);
    if (item.completion) item.completion->store(applied);
  }
  restorations_queued_.store(false);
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

SharedRecord SignalCache::load_session_row(SessionData& data, const ProtocolAddress& address,
                                           std::optional<std::span<const std::uint8_t>> row) {
  std::optional<SessionRecord> decoded;
  if (row) decoded = decode_session_row(address.full_text(), *row, data.instance);
  SharedRecord record = decoded ? std::make_shared<SessionRecord>(std::move(*decoded)) : nullptr;
  if (record) {
    data.sessions.insert(share_text(address.full_text()), SessionPresent{record});
  } else {
    data.sessions.insert(share_text(address.full_text()), SessionAbsent{});
  }
  trim_sessions(data, capacity_);
  return record;
}

LoadedCheckout SignalCache::install_loaded_checkout(SessionData& data, const ProtocolAddress& address,
                                                    std::optional<std::span<const std::uint8_t>> row,
                                                    std::uint64_t token, std::uint64_t generation) {
  std::optional<SessionRecord> decoded;
  if (row) decoded = decode_session_row(address.full_text(), *row, data.instance);
  data.sessions.insert(share_text(address.full_text()), SessionCheckedOut{decoded.has_value(), nullptr, token});
  trim_sessions(data, capacity_);
  return {std::move(decoded), token, generation};
}

}  // namespace zadazi::store
