#include "orvalis/media/media_conn_cache.h"

#include <variant>

#include "zadazi/runtime/event.h"

namespace orvalis::media {

using client::IqError;
using zadazi::iq::MediaConn;
using zadazi::runtime::Task;

namespace {

// A failure every waiter can get a copy of.
struct SharedFailure {
  IqError::Kind kind;
  std::string text;
  static SharedFailure of(const IqError& e) { return {e.kind(), e.message()}; }
  IqError to_error() const {
    if (kind == IqError::Kind::Timeout) return IqError::timeout();
    if (kind == IqError::Kind::NotConnected || kind == IqError::Kind::Disconnected) return IqError::not_connected();
    return IqError::parse_error(zadazi::base::make_error("media_conn refresh failed on a shared attempt: " + text));
  }
};

}  // namespace

struct MediaConnCache::Attempt {
  std::uint64_t generation = 0;
  std::size_t waiters = 0;
  bool finished = false;
  std::optional<std::variant<MediaConn, SharedFailure>> outcome;
  zadazi::runtime::Event done;
};

bool CachedMediaConn::valid_at(std::uint64_t now_ns) const {
  const std::uint64_t lifetime = conn.auth_ttl ? std::min(*conn.auth_ttl, conn.ttl) : conn.ttl;
  const std::uint64_t elapsed = now_ns > fetched_at ? now_ns - fetched_at : 0;
  const std::uint64_t seconds = elapsed / 1000000000ULL;
  return seconds < lifetime || (seconds == lifetime && elapsed % 1000000000ULL == 0);
}

MediaConnCache::MediaConnCache(SendQuery send, std::function<std::uint64_t()> monotonic_ns,
                               std::function<std::uint64_t()> connection_generation)
    : send_(std::move(send)), now_(std::move(monotonic_ns)), generation_(std::move(connection_generation)) {}

MediaConnCache::~MediaConnCache() = default;

std::optional<MediaConn> MediaConnCache::cached() const {
  std::lock_guard lock(mutex_);
  if (cache_ && cache_->valid_at(now_())) return cache_->conn;
  return std::nullopt;
}

void MediaConnCache::invalidate() {
  std::lock_guard lock(mutex_);
  if (!cache_) return;
  cache_.reset();
  refreshes_.fetch_add(1);
  slot_.reset();  // the leader runs on for its waiters; new callers start afresh
}

Task<std::expected<MediaConn, IqError>> MediaConnCache::get(bool force_refresh) {
  const std::uint64_t observed = generation_();
  if (!force_refresh) {
    if (auto hit = cached()) {
      if (generation_() != observed) co_return std::unexpected(IqError::not_connected());
      co_return std::move(*hit);
    }
  }
  for (;;) {
    if (generation_() != observed) co_return std::unexpected(IqError::not_connected());
    std::shared_ptr<Attempt> attempt;
    bool leader = false;
    std::optional<zadazi::runtime::EventListener> listener;
    {
      std::lock_guard lock(mutex_);
      if (slot_ && slot_->generation == observed) {
        attempt = slot_;
        ++attempt->waiters;
        // Listen before looking at `finished`, so a publication in between is not missed.
        listener.emplace(attempt->done.listen());
      } else {
        attempt = std::make_shared<Attempt>();
        attempt->generation = observed;
        slot_ = attempt;
        leader = true;
      }
    }
    if (leader) co_return co_await lead(std::move(attempt), observed, force_refresh);
    bool finished = false;
    {
      std::lock_guard lock(mutex_);
      finished = attempt->finished;
    }
    if (!finished) co_await listener->wait();
    std::optional<std::variant<MediaConn, SharedFailure>> outcome;
    {
      std::lock_guard lock(mutex_);
      outcome = attempt->outcome;
    }
    if (generation_() != observed) co_return std::unexpected(IqError::not_connected());
    if (!outcome) continue;  // the leader gave up or found the cache filled: start over
    if (auto* conn = std::get_if<MediaConn>(&*outcome)) co_return std::move(*conn);
    co_return std::unexpected(std::get<SharedFailure>(*outcome).to_error());
  }
}

Task<std::expected<MediaConn, IqError>> MediaConnCache::lead(std::shared_ptr<Attempt> attempt, std::uint64_t observed,
                                                             bool force) {
  // Publishes on every way out, a dropped leader included (its waiters then start over).
  struct Publisher {
    MediaConnCache* self;
    std::shared_ptr<Attempt> attempt;
    std::optional<std::variant<MediaConn, SharedFailure>> outcome;
    ~Publisher() {
      {
        std::lock_guard lock(self->mutex_);
        if (self->slot_ == attempt) self->slot_.reset();
        if (attempt->waiters > 0) attempt->outcome = std::move(outcome);
        attempt->finished = true;
      }
      attempt->done.notify_all();
    }
  } publisher{this, std::move(attempt), std::nullopt};

  if (!force) {
    if (auto hit = cached()) {
      if (generation_() != observed) co_return std::unexpected(IqError::not_connected());
      co_return std::move(*hit);
    }
  }
  if (generation_() != observed) {
    publisher.outcome = SharedFailure{IqError::Kind::NotConnected, {}};
    co_return std::unexpected(IqError::not_connected());
  }
  const std::uint64_t ticket = refreshes_.fetch_add(1);
  auto reply = co_await send_(zadazi::iq::build_media_conn_request());
  if (!reply) {
    publisher.outcome = SharedFailure::of(reply.error());
    co_return std::unexpected(std::move(reply.error()));
  }
  auto parsed = zadazi::iq::parse_media_conn_response(*reply);
  if (!parsed) {
    auto error = IqError::parse_error(zadazi::base::make_error(std::move(parsed.error())));
    publisher.outcome = SharedFailure::of(error);
    co_return std::unexpected(std::move(error));
  }
  {
    std::lock_guard lock(mutex_);
    if (generation_() != observed) {
      publisher.outcome = SharedFailure{IqError::Kind::NotConnected, {}};
      co_return std::unexpected(IqError::not_connected());
    }
    // An invalidation or a newer refresh since the ticket: the answer serves this call, not the cache.
    if (refreshes_.load() == ticket + 1) cache_ = CachedMediaConn{*parsed, now_()};
  }
  publisher.outcome = *parsed;
  co_return std::move(*parsed);
}

}  // namespace orvalis::media
