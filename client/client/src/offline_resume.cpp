// Offline resume's batch flow. The slot's mutex guards only the reference to the current state and the
// state's mutex its counters; the two are never held together, and nothing is sent under either.
#include "orvalis/client/offline_resume.h"

#include <platform/log/log.h>

#include <limits>

#include "internal/client_impl.h"
#include "orvalis/client/offline_sync.h"
#include "zadazi/binary/node.h"
#include "zadazi/runtime/timeout.h"

namespace orvalis::client {

namespace {

constexpr std::string_view kLog = "Client/OfflineResume";
using zadazi::runtime::Task;
using zadazi::runtime_internal::race;
using zadazi::runtime_internal::store_done;

std::uint64_t current_generation(const Client& client) { return client.impl().lifecycle.generation_cell()->load(); }

// The state of `generation` while it is current, its connection live and the sync not done.
std::shared_ptr<OfflineResumeState> live_state(const Client& client, std::uint64_t generation) {
  auto state = client.impl().offline_resume.current(generation);
  if (!state || current_generation(client) != generation || offline_sync_done(client)) return nullptr;
  return state;
}

}  // namespace

void ResumeWake::signal() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    ++pending_;
  }
  event_.notify_all();
}

void ResumeWake::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  event_.notify_all();
}

Task<ResumeWake::Next> ResumeWake::next() {
  for (;;) {
    auto listener = event_.listen();
    {
      std::lock_guard lock(mutex_);
      if (pending_ > 0) {
        --pending_;
        co_return Next::Signal;
      }
      if (closed_) co_return Next::Closed;
    }
    co_await listener.wait();
  }
}

std::uint64_t OfflineResumeState::grant_locked() noexcept {
  const std::uint64_t grant = std::min<std::uint64_t>(remaining, kOfflineBatchSize);
  remaining -= grant;
  in_flight += grant;
  return grant;
}

bool OfflineResumeState::release_one() {
  bool granted = false;
  {
    std::lock_guard lock(mutex);
    if (in_flight > 0) --in_flight;
    if (in_flight <= kOfflineInFlightLimit && deferred) {
      deferred = false;
      if (remaining > 0) {
        (void)grant_locked();
        progress.fetch_add(1);
        granted = true;
      }
    }
  }
  if (granted) wake->signal();
  return granted;
}

void LaneAdmission::release() noexcept {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->in_lane > 0) --state_->in_lane;
  }
  state_.reset();
}

std::shared_ptr<OfflineResumeState> OfflineResumeSlot::current(std::uint64_t generation) const {
  if (!armed()) return nullptr;
  std::lock_guard lock(mutex_);
  if (!state_ || state_->generation != generation) return nullptr;
  return state_;
}

std::shared_ptr<OfflineResumeState> OfflineResumeSlot::arm(std::uint64_t generation, std::uint64_t total) {
  auto state = std::make_shared<OfflineResumeState>(generation, total);
  {
    std::lock_guard lock(state->mutex);
    (void)state->grant_locked();
  }
  std::shared_ptr<OfflineResumeState> old;
  {
    std::lock_guard lock(mutex_);
    old = std::exchange(state_, state);
  }
  armed_.store(true, std::memory_order_release);
  return state;  // `old` goes after the lock: dropping it closes its wake channel
}

LaneAdmission OfflineResumeSlot::admit(std::uint64_t generation, const zadazi::binary::Node& node) const {
  if (!node.attr("offline")) return {};
  auto state = current(generation);
  if (!state) return {};
  {
    std::lock_guard lock(state->mutex);
    ++state->in_lane;
  }
  return LaneAdmission(std::move(state));
}

void OfflineResumeSlot::disarm() {
  armed_.store(false, std::memory_order_release);
  std::shared_ptr<OfflineResumeState> old;
  std::lock_guard lock(mutex_);
  old = std::move(state_);
  state_.reset();
}

Task<void> request_offline_batch(Client& client, std::uint32_t count) {
  const auto text = std::to_string(count);
  std::vector<zadazi::binary::Node> children;
  children.push_back(zadazi::binary::NodeBuilder("offline_batch").attrs({{"count", text}}).build());
  const auto node = zadazi::binary::NodeBuilder("ib").children(std::move(children)).build();
  if (auto sent = co_await client.send_node(node); !sent)
    platform::log::warn(kLog, "Failed to send <ib><offline_batch count={}>: {}", count, sent.error().message());
}

Task<void> request_next_offline_batch(std::shared_ptr<Client> client, std::uint64_t generation) {
  auto state = client->impl().offline_resume.current(generation);
  if (!state) co_return;
  state->progress.fetch_add(1);
  state->batch_outstanding.store(true);
  state.reset();
  co_await request_offline_batch(*client, kOfflineBatchSize);
}

Task<void> arm_offline_resume(std::shared_ptr<Client> client, std::uint64_t total) {
  const std::uint64_t generation = current_generation(*client);
  auto state = client->impl().offline_resume.arm(generation, total);
  auto& runtime = *client->runtime();
  const auto token = client->connection_token();
  runtime.spawn_detached(continue_offline_resume(client, generation, state->wake, token));
  platform::log::info(kLog, "Resume armed: total={}, requesting first batch of {}", total, kOfflineBatchSize);
  runtime.spawn_detached(offline_resume_watchdog(client, kOfflineIdleTimeout, state, token, generation));
  state.reset();
  co_await request_offline_batch(*client, kOfflineBatchSize);
}

void note_offline_lane_item(const std::shared_ptr<Client>& client, std::uint64_t owed, bool release_now) {
  const std::uint64_t generation = current_generation(*client);
  auto state = client->impl().offline_resume.current(generation);
  if (!state) return;
  state->progress.fetch_add(1);
  if (release_now) (void)state->release_one();
  bool outstanding = true;
  if (owed > 0 && state->batch_outstanding.compare_exchange_strong(outstanding, false))
    client->runtime()->spawn_detached(schedule_continuation_batch(client, generation));
}

void release_offline_item(const Client& client, std::uint64_t generation) {
  auto state = client.impl().offline_resume.current(generation);
  if (!state) return;
  state->progress.fetch_add(1);
  (void)state->release_one();
}

std::shared_ptr<void> offline_lane_ticket(const Client& client, const zadazi::binary::Node& node) {
  auto admission = client.impl().offline_resume.admit(current_generation(client), node);
  if (!admission.admitted()) return nullptr;
  return std::make_shared<LaneAdmission>(std::move(admission));
}

Task<void> continue_offline_resume(std::shared_ptr<Client> client, std::uint64_t generation,
                                   std::shared_ptr<ResumeWake> wake, zadazi::runtime::CancelToken token) {
  for (;;) {
    std::optional<ResumeWake::Next> next;
    co_await race(zadazi::runtime_internal::store_result(wake->next(), next), token.cancelled());
    if (!next || *next == ResumeWake::Next::Closed) co_return;
    if (!live_state(*client, generation)) co_return;
    platform::log::debug(kLog, "Deferred continuation batch (count={}) once the lane caught up", kOfflineBatchSize);
    co_await request_next_offline_batch(client, generation);
  }
}

Task<void> schedule_continuation_batch(std::shared_ptr<Client> client, std::uint64_t generation) {
  co_await client->runtime()->sleep(kContinuationDelay);
  auto state = live_state(*client, generation);
  if (!state) co_return;
  bool request = false;
  {
    std::lock_guard lock(state->mutex);
    if (state->remaining == 0) co_return;
    if (state->in_flight <= kOfflineInFlightLimit) {
      (void)state->grant_locked();
      state->progress.fetch_add(1);
      request = true;
    } else {
      state->deferred = true;
    }
  }
  state.reset();
  if (!request) {
    platform::log::debug(kLog, "Continuation batch (count={}) deferred until the lane catches up", kOfflineBatchSize);
    co_return;
  }
  platform::log::debug(kLog, "Continuation batch (count={})", kOfflineBatchSize);
  co_await request_next_offline_batch(client, generation);
}

Task<void> offline_resume_watchdog(std::shared_ptr<Client> client, std::chrono::nanoseconds idle,
                                   std::weak_ptr<OfflineResumeState> weak, zadazi::runtime::CancelToken token,
                                   std::uint64_t generation) {
  std::uint64_t last = 0;
  if (auto state = weak.lock()) last = state->progress.load();
  for (;;) {
    bool cancelled = false;
    co_await race(store_done(token.cancelled(), cancelled), client->runtime()->sleep(idle));
    if (cancelled || token.is_cancelled()) co_return;
    auto state = weak.lock();
    if (!state || state != live_state(*client, generation)) co_return;
    const std::uint64_t now = state->progress.load();
    if (now != last) {
      last = now;
      continue;
    }
    {
      std::lock_guard lock(state->mutex);
      if (state->in_lane != 0) continue;
    }
    std::uint64_t expected = last;
    if (!state->progress.compare_exchange_strong(expected, std::numeric_limits<std::uint64_t>::max())) {
      last = expected;
      continue;
    }
    state.reset();
    const std::uint64_t processed = client->impl().routing->offline.processed.load();
    platform::log::warn(kLog, "No offline stanza for {}s; completing the resume by timeout at {} item(s)",
                        std::chrono::duration_cast<std::chrono::seconds>(idle).count(), processed);
    co_await complete_offline_sync(client, generation, clamp_offline_count(processed));
    co_return;
  }
}

}  // namespace orvalis::client
