#include "orvalis/persistence/msg_secret_buffer.h"

#include <platform/log/log.h>

#include "orvalis/runtime_impl/inflight.h"

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <exception>
#include <limits>

namespace orvalis::persistence {

namespace {

constexpr std::string_view kTarget = "orvalis::msg_secret_buffer";

// The merge rule of the store's upsert, so a secret merged here and one merged there end up equal.
store::MsgSecretEntry merged(const store::MsgSecretEntry& old, store::MsgSecretEntry incoming) {
  if (old.expires_at == 0 || incoming.expires_at == 0) {
    incoming.expires_at = 0;
  } else {
    incoming.expires_at = std::max(old.expires_at, incoming.expires_at);
  }
  incoming.message_ts = std::max(old.message_ts, incoming.message_ts);
  // The map key keeps the stored strings; the value shares them.
  incoming.chat = old.chat;
  incoming.sender = old.sender;
  incoming.msg_id = old.msg_id;
  return incoming;
}

}  // namespace

std::size_t MsgSecretBuffer::Hash::operator()(const KeyView& k) const noexcept {
  const std::uint64_t a = zadazi::crypto::siphash13_text(key, k.chat);
  const std::uint64_t b = zadazi::crypto::siphash13_text(key, k.sender);
  const std::uint64_t c = zadazi::crypto::siphash13_text(key, k.msg_id);
  return static_cast<std::size_t>(a ^ (b * 0x9e3779b97f4a7c15ULL) ^ (c * 0xc2b2ae3d27d4eb4fULL));
}

MsgSecretBuffer::MsgSecretBuffer(std::shared_ptr<const store::MsgSecretBackend> store,
                                 zadazi::runtime::Runtime& runtime, Options options)
    : store_(std::move(store)),
      runtime_(runtime),
      options_(options),
      map_(16, Hash{zadazi::crypto::random_sip_key()}, Equal{}) {}

MsgSecretBuffer::~MsgSecretBuffer() { wake_.notify_all(); }

std::shared_ptr<MsgSecretBuffer> MsgSecretBuffer::create(std::shared_ptr<const store::MsgSecretBackend> store,
                                                         zadazi::runtime::Runtime& runtime, Options options) {
  return std::shared_ptr<MsgSecretBuffer>(new MsgSecretBuffer(std::move(store), runtime, options));
}

std::optional<BufferedSecret> MsgSecretBuffer::lookup(std::string_view chat, std::string_view sender,
                                                      std::string_view msg_id) const {
  std::lock_guard lock(map_mutex_);
  if (map_.empty()) return std::nullopt;
  const auto it = map_.find(KeyView{chat, sender, msg_id});
  if (it == map_.end()) return std::nullopt;
  BufferedSecret out{std::nullopt, it->second->secret};
  if (it->second->message_ts != 0) out.message_ts = it->second->message_ts;
  return out;
}

std::optional<std::pair<store::MessageSecret, std::int64_t>> MsgSecretBuffer::lookup_owned(
    std::string_view chat, std::string_view sender, std::string_view msg_id) const {
  auto hit = lookup(chat, sender, msg_id);
  if (!hit) return std::nullopt;
  return std::pair<store::MessageSecret, std::int64_t>(std::move(hit->secret), hit->message_ts.value_or(0));
}

InsertOutcome MsgSecretBuffer::insert(store::MsgSecretEntry entry, std::uint64_t limit) {
  std::unique_lock lock(map_mutex_);
  return insert_locked(std::move(entry), limit);
}

InsertOutcome MsgSecretBuffer::insert_locked(store::MsgSecretEntry entry, std::uint64_t limit) {
  if (!map_.empty()) {
    const auto it = map_.find(KeyView{*entry.chat, *entry.sender, *entry.msg_id});
    if (it != map_.end()) {
      // Replaced, never changed in place: a flush holding the old value sees by identity that it changed.
      it->second = std::make_shared<const store::MsgSecretEntry>(merged(*it->second, std::move(entry)));
      return InsertAccepted{};
    }
  }
  if (map_.size() >= limit) return InsertRejected{std::move(entry)};
  Key key{entry.chat, entry.sender, entry.msg_id};
  map_.emplace(std::move(key), std::make_shared<const store::MsgSecretEntry>(std::move(entry)));
  if (map_.size() == limit) return InsertAcceptedNowFull{};
  return InsertAccepted{};
}

Task<void> MsgSecretBuffer::buffer_all(std::vector<store::MsgSecretEntry> entries) {
  std::size_t next = 0;
  while (next < entries.size()) {
    auto space = space_.listen();
    bool full = false;
    {
      std::lock_guard lock(map_mutex_);
      while (next < entries.size()) {
        auto outcome = insert_locked(std::move(entries[next]), options_.high_water_mark);
        if (auto* rejected = std::get_if<InsertRejected>(&outcome)) {
          entries[next] = std::move(rejected->entry);
          full = true;
          break;
        }
        ++next;
      }
    }
    if (!full) break;
    schedule_flush();
    try {
      co_await space.wait();
    } catch (...) {
      // Abandoned while waiting for room: keep the rest past the mark rather than lose them.
      const std::size_t left = entries.size() - next;
      {
        std::lock_guard lock(map_mutex_);
        for (; next < entries.size(); ++next)
          (void)insert_locked(std::move(entries[next]), std::numeric_limits<std::uint64_t>::max());
      }
      runtime_impl::log_forced_secret_buffering(left);
      schedule_flush();
      throw;
    }
  }
  if (closed_.load()) {
    (void)co_await flush();
  } else {
    schedule_flush();
  }
}

void MsgSecretBuffer::schedule_flush() {
  if (closed_.load()) return;
  if (!flusher_started_.exchange(true)) runtime_.spawn_detached(run_flusher(weak_from_this(), runtime_, options_));
  if (!wake_pending_.exchange(true)) wake_.notify_all();
}

Task<void> MsgSecretBuffer::run_flusher(std::weak_ptr<MsgSecretBuffer> weak, zadazi::runtime::Runtime& runtime,
                                        Options options) {
  zadazi::runtime::Duration delay = options.retry_delay;
  for (;;) {
    std::optional<zadazi::runtime::EventListener> wake;
    {
      auto self = weak.lock();
      if (!self || self->closed_.load()) co_return;
      wake.emplace(self->wake_.listen());
      if (!self->wake_pending_.load()) {
        self.reset();
        co_await wake->wait();
      }
    }
    auto self = weak.lock();
    if (!self || self->closed_.load()) co_return;
    self->wake_pending_.store(false);
    const auto report = co_await self->flush();
    if (report.ok) {
      delay = options.retry_delay;
      continue;
    }
    if (self->size() == 0) continue;
    self.reset();
    co_await runtime.sleep(delay);
    delay = std::min(delay * 2, options.retry_delay_max);
    if (auto again = weak.lock()) again->wake_pending_.store(true);
  }
}

Task<MsgSecretFlushReport> MsgSecretBuffer::flush() {
  auto guard = co_await flush_lock_.lock();
  std::vector<Value> taken;
  {
    std::lock_guard lock(map_mutex_);
    taken.reserve(map_.size());
    for (const auto& [key, value] : map_) taken.push_back(value);
  }
  MsgSecretFlushReport report;
  if (!taken.empty()) {
    std::vector<store::MsgSecretEntry> batch;
    batch.reserve(taken.size());
    for (const auto& v : taken) batch.push_back(*v);
    auto written = co_await store_->put_msg_secrets(batch);
    if (written) {
      std::lock_guard lock(map_mutex_);
      for (const auto& v : taken) {
        const auto it = map_.find(KeyView{*v->chat, *v->sender, *v->msg_id});
        // Only the very value written leaves; one replaced meanwhile waits for the next pass.
        if (it != map_.end() && it->second == v) {
          map_.erase(it);
          ++report.written;
        }
      }
    } else {
      platform::log::warn(kTarget, "failed to persist messageSecrets: {}", written.error().message());
      report.ok = false;
      std::lock_guard lock(failure_mutex_);
      if (failure_count_ != std::numeric_limits<std::uint64_t>::max()) ++failure_count_;
      if (!first_failure_) first_failure_ = written.error();
    }
  }
  {
    std::lock_guard lock(failure_mutex_);
    report.failure_count = failure_count_;
    report.first_failure = first_failure_;
  }
  flush_count_.fetch_add(1);
  if (report.written != 0) space_.notify_all();
  co_return report;
}

Task<MsgSecretFlushReport> MsgSecretBuffer::close() {
  closed_.store(true);
  wake_.notify_all();
  co_return co_await flush();
}

std::size_t MsgSecretBuffer::size() const {
  std::lock_guard lock(map_mutex_);
  return map_.size();
}

}  // namespace orvalis::persistence
