#include "orvalis/core/lifecycle.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>

namespace orvalis::client {
namespace {

constexpr std::uint64_t kTokenMax = std::numeric_limits<std::uint64_t>::max();
// Elapsed time after which a dropped connection counts as healthy and the back-off restarts: 30 s.
constexpr std::uint64_t kHealthyConnectionNs = 30'000'000'000;

bool transport_up(TransportState t) noexcept {
  return t == TransportState::Established || t == TransportState::Closing;
}

std::uint64_t draw_token(SessionState& s) noexcept { return ++s.next_token; }

void clear_backoff(SessionState& s) noexcept {
  s.attempts = 0;
  s.connected_since.reset();
  s.backoff_token = 0;
}

std::uint64_t thread_sample(std::uint64_t max) {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_int_distribution<std::uint64_t>{0, max}(gen);
}

}  // namespace

std::uint16_t SessionState::pack() const noexcept {
  namespace b = snapshot_bit;
  std::uint16_t v = 0;
  if (termination == Termination::None) v |= b::NotTerminating;
  if (termination == Termination::Terminated) v |= b::Terminated;
  if (driver != DriverKind::None) v |= b::Driven;
  if (connecting) v |= b::Connecting;
  if (transport_up(transport)) v |= b::TransportUp;
  if (login != LoginState::None) v |= b::LoggedIn;
  if (ready) v |= b::Ready;
  if (expected_disconnect) v |= b::ExpectedDisconnect;
  if (reconnect_now) v |= b::ReconnectNow;
  if (penalised) v |= b::Penalised;
  if (cleanup_required) v |= b::CleanupRequired;
  return v;
}

std::uint64_t backoff_base_ms(std::uint32_t index) noexcept {
  std::uint64_t a = 1000;
  std::uint64_t b = 1000;
  for (std::uint32_t i = 0; i < std::min<std::uint32_t>(index, 15); ++i) {
    const std::uint64_t next = std::min<std::uint64_t>(a + b, kMaxBackoffMs);
    a = b;
    b = next;
  }
  return a;
}

Lifecycle::Lifecycle() : generation_cell_(std::make_shared<std::atomic<std::uint64_t>>(0)) { publish(); }

void Lifecycle::publish() noexcept { snapshot_.store(s_.pack(), std::memory_order_release); }

std::uint64_t Lifecycle::current_connection() const noexcept {
  return s_.established_id != 0 ? s_.established_id : s_.attempt_id;
}

std::expected<std::uint64_t, SessionPhaseError> Lifecycle::acquire_driver(bool reader) {
  if (snapshot() & snapshot_bit::Driven) return std::unexpected(SessionPhaseError::AlreadyDriving);
  std::lock_guard lock(mutex_);
  if (s_.driver != DriverKind::None) return std::unexpected(SessionPhaseError::AlreadyDriving);
  if (s_.phase == SessionPhase::Stopped) return std::unexpected(SessionPhaseError::Shutdown);
  if (reader && s_.cleanup_required) return std::unexpected(SessionPhaseError::CleanupRequired);
  if (s_.next_token == kTokenMax) return std::unexpected(SessionPhaseError::GenerationExhausted);
  const std::uint64_t token = draw_token(s_);
  s_.driver = reader ? DriverKind::Reader : DriverKind::RunLoop;
  // A run loop that starts on a live transport must first take the old connection apart.
  if (!reader && transport_up(s_.transport)) {
    s_.cleanup_required = true;
    s_.expected_disconnect = true;
  }
  s_.run_activity = RunActivity::Connecting;
  s_.driver_token = token;
  publish();
  return token;
}

bool Lifecycle::release_driver(std::uint64_t token, bool cancelled) {
  std::lock_guard lock(mutex_);
  if (s_.driver == DriverKind::None || token != s_.driver_token) return false;
  const DriverKind was = s_.driver;
  s_.driver = DriverKind::None;
  if (cancelled && (transport_up(s_.transport) || was == DriverKind::Reader ||
                    (was == DriverKind::RunLoop && s_.run_activity == RunActivity::Connected))) {
    s_.cleanup_required = true;
    s_.expected_disconnect = true;
  }
  if (was == DriverKind::Reader) s_.reconnect_now = false;
  publish();
  return true;
}

void Lifecycle::clear_driver() {
  std::lock_guard lock(mutex_);
  s_.driver = DriverKind::None;
  publish();
}

std::expected<std::uint64_t, LifecycleError> Lifecycle::begin_connect_attempt() {
  std::lock_guard lock(mutex_);
  if (s_.phase == SessionPhase::Stopped || s_.termination == Termination::Terminated) {
    return std::unexpected(LifecycleError::Kind::Shutdown);
  }
  if (s_.cleanup_required || s_.attempt_id != 0 || transport_up(s_.transport)) {
    return std::unexpected(LifecycleError::Kind::AlreadyConnected);
  }
  if (s_.next_token == kTokenMax) return std::unexpected(LifecycleError::Kind::Shutdown);
  s_.attempt_id = draw_token(s_);
  s_.backoff_token = 0;
  s_.connecting = true;
  s_.login = LoginState::None;
  s_.ready = false;
  s_.expected_disconnect = false;
  s_.transport = TransportState::Connecting;
  if (s_.driver == DriverKind::RunLoop) s_.run_activity = RunActivity::Connecting;
  publish();
  return s_.attempt_id;
}

std::expected<void, LifecycleError> Lifecycle::mark_transport_established(std::uint64_t attempt_id) {
  std::lock_guard lock(mutex_);
  if (s_.phase == SessionPhase::Stopped || s_.termination == Termination::Terminated) {
    return std::unexpected(LifecycleError::Kind::Shutdown);
  }
  if (s_.attempt_id == 0 || s_.attempt_id != attempt_id) return std::unexpected(LifecycleError::Kind::Paused);
  if (s_.transport != TransportState::Connecting) return std::unexpected(LifecycleError::Kind::AlreadyConnected);
  s_.transport = TransportState::Established;
  s_.established_id = attempt_id;
  if (s_.driver == DriverKind::RunLoop) s_.run_activity = RunActivity::Connected;
  publish();
  return {};
}

void Lifecycle::end_connect_attempt(std::uint64_t attempt_id) {
  std::lock_guard lock(mutex_);
  if (attempt_id != 0 && attempt_id == s_.attempt_id) {
    s_.attempt_id = 0;
    s_.connecting = false;
    if (s_.transport == TransportState::Connecting) s_.transport = TransportState::None;
  }
  publish();
}

std::expected<void, LifecycleError> Lifecycle::check_connectable() const {
  if (is_shut_down() || (snapshot() & snapshot_bit::Terminated)) return std::unexpected(LifecycleError::Kind::Shutdown);
  return {};
}

void Lifecycle::clear_ready() {
  std::lock_guard lock(mutex_);
  s_.ready = false;
  publish();
}

void Lifecycle::clear_login() {
  std::lock_guard lock(mutex_);
  s_.login = LoginState::None;
  publish();
}

void Lifecycle::clear_expected_disconnect() {
  std::lock_guard lock(mutex_);
  s_.expected_disconnect = false;
  publish();
}

std::optional<std::uint64_t> Lifecycle::begin_login() {
  std::lock_guard lock(mutex_);
  if (s_.phase != SessionPhase::Active || s_.expected_disconnect || s_.transport != TransportState::Established ||
      s_.login != LoginState::None || s_.generation >= kGenerationLimit) {
    return std::nullopt;
  }
  s_.generation += 1;
  s_.login = LoginState::Begun;
  s_.login_generation = s_.generation;
  generation_cell_->store(s_.generation, std::memory_order_release);
  publish();
  return s_.generation;
}

bool Lifecycle::complete_login(std::uint64_t generation, std::uint64_t now_ns) {
  std::lock_guard lock(mutex_);
  if (s_.phase != SessionPhase::Active || generation != s_.generation || s_.expected_disconnect ||
      s_.login != LoginState::Begun || s_.login_generation != generation) {
    return false;
  }
  s_.login = LoginState::Completed;
  s_.connected_since = now_ns;
  s_.penalised = false;
  login_generation_cell_.store(generation, std::memory_order_release);
  publish();
  return true;
}

bool Lifecycle::mark_ready() {
  std::lock_guard lock(mutex_);
  const bool ok = s_.login == LoginState::Completed && s_.phase == SessionPhase::Active &&
                  s_.login_generation == s_.generation && !s_.expected_disconnect;
  if (ok) {
    s_.login = LoginState::Ready;
    s_.ready = true;
  }
  publish();
  return ok;
}

void Lifecycle::invalidate_login_generation() noexcept {
  login_generation_cell_.store(kTokenMax, std::memory_order_release);
}

std::expected<CleanupTicket, SessionPhaseError> Lifecycle::begin_connection_cleanup(std::uint64_t connection_id) {
  std::lock_guard lock(mutex_);
  const auto fail = [&](SessionPhaseError e) {
    publish();
    return std::unexpected(e);
  };
  if (s_.cleanup_token != 0) return fail(SessionPhaseError::AlreadyCleaning);
  const std::uint64_t current = current_connection();
  if ((current == 0 && connection_id != 0) || (current != 0 && current != connection_id)) {
    return fail(SessionPhaseError::StaleCompletion);
  }
  if (s_.next_token == kTokenMax) return fail(SessionPhaseError::GenerationExhausted);
  s_.cleanup_token = draw_token(s_);
  publish();
  return CleanupTicket{s_.cleanup_token, connection_id};
}

void Lifecycle::finish_connection_cleanup(std::uint64_t cleanup_token) {
  std::lock_guard lock(mutex_);
  if (cleanup_token != 0 && cleanup_token == s_.cleanup_token) {
    s_.cleanup_token = 0;
    if (s_.attempt_id == 0 && s_.established_id == 0) s_.cleanup_required = false;
  }
  publish();
}

void Lifecycle::abandon_connection_cleanup(std::uint64_t cleanup_token, std::uint64_t connection_id) {
  std::lock_guard lock(mutex_);
  if (cleanup_token != 0 && cleanup_token == s_.cleanup_token) {
    s_.cleanup_token = 0;
    const std::uint64_t current = current_connection();
    if (current == 0 || current == connection_id) {
      s_.cleanup_required = true;
      s_.expected_disconnect = true;
    }
  }
  publish();
}

void Lifecycle::reset_connection_lifecycle() {
  std::lock_guard lock(mutex_);
  s_.established_id = 0;
  s_.transport = TransportState::None;
  s_.login = LoginState::None;
  s_.ready = false;
  publish();
}

std::uint64_t Lifecycle::advance_generation() {
  std::lock_guard lock(mutex_);
  if (s_.generation >= kGenerationLimit) {
    // Unreachable in practice (2^62 logins); continuing would let stale tasks pass as current.
    std::fputs("worker generation exhausted\n", stderr);
    std::abort();
  }
  const std::uint64_t previous = s_.generation;
  s_.generation += 1;
  generation_cell_->store(s_.generation, std::memory_order_release);
  publish();
  return previous;
}

void Lifecycle::begin_intentional_disconnect() {
  std::lock_guard lock(mutex_);
  s_.phase = SessionPhase::Stopped;
  s_.expected_disconnect = true;
  s_.driver = DriverKind::None;
  s_.backoff_token = 0;
  if (s_.transport == TransportState::Established) s_.transport = TransportState::Closing;
  publish();
}

void Lifecycle::mark_expected_disconnect() {
  std::lock_guard lock(mutex_);
  s_.expected_disconnect = true;
  publish();
}

void Lifecycle::request_reconnect_now() {
  std::lock_guard lock(mutex_);
  s_.reconnect_now = true;
  publish();
}

bool Lifecycle::take_reconnect_now() {
  std::lock_guard lock(mutex_);
  const bool was = std::exchange(s_.reconnect_now, false);
  publish();
  return was;
}

void Lifecycle::penalise_reconnect(std::uint32_t extra_attempts) {
  std::lock_guard lock(mutex_);
  s_.backoff_token = 0;
  const std::uint64_t sum = std::uint64_t{s_.attempts} + extra_attempts;
  s_.attempts = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
  s_.penalised = true;
  publish();
}

bool Lifecycle::accept_immediate_reconnect() {
  std::lock_guard lock(mutex_);
  const bool accepted = !s_.penalised;
  if (accepted) clear_backoff(s_);
  publish();
  return accepted;
}

void Lifecycle::reset_backoff() {
  std::lock_guard lock(mutex_);
  clear_backoff(s_);
  publish();
}

void Lifecycle::set_termination(Termination t) {
  std::lock_guard lock(mutex_);
  if (t == Termination::None || s_.termination == Termination::Terminated) return;
  s_.termination = t;
  publish();
}

void Lifecycle::close_shutdown() noexcept { shutdown_.store(true, std::memory_order_release); }

std::expected<BackoffDecision, SessionPhaseError> Lifecycle::next_backoff(std::uint64_t now_ns) {
  using K = BackoffDecision::Kind;
  using R = BackoffDecision::StopReason;
  std::lock_guard lock(mutex_);
  const auto decide = [&]() -> std::expected<BackoffDecision, SessionPhaseError> {
    if (s_.phase == SessionPhase::Stopped) {
      clear_backoff(s_);
      return BackoffDecision{.kind = K::Stop, .stop = R::Stopped};
    }
    if (s_.driver == DriverKind::None) {
      clear_backoff(s_);
      return BackoffDecision{.kind = K::Stop, .stop = R::NoDriver};
    }
    if (s_.termination != Termination::None) return BackoffDecision{.kind = K::Stop, .stop = R::Terminating};
    if (s_.reconnect_now || s_.expected_disconnect) {
      s_.reconnect_now = false;
      clear_backoff(s_);
      return BackoffDecision{.kind = K::Immediate};
    }
    if (s_.backoff_token != 0) {
      return BackoffDecision{.kind = K::Backoff,
                             .token = s_.backoff_token,
                             .base_ms = backoff_base_ms(s_.backoff_attempt),
                             .attempt = s_.backoff_attempt};
    }
    if (s_.next_token == kTokenMax) return std::unexpected(SessionPhaseError::GenerationExhausted);
    const std::uint64_t token = draw_token(s_);
    std::uint32_t index = s_.attempts;
    if (s_.connected_since && !s_.penalised) {
      const std::uint64_t elapsed = now_ns > *s_.connected_since ? now_ns - *s_.connected_since : 0;
      if (elapsed >= kHealthyConnectionNs) index = 0;
    }
    s_.connected_since.reset();
    s_.attempts = std::min<std::uint32_t>(index == std::numeric_limits<std::uint32_t>::max() ? index : index + 1,
                                          kMaxBackoffAttempts);
    s_.backoff_token = token;
    s_.backoff_attempt = index;
    return BackoffDecision{.kind = K::Backoff, .token = token, .base_ms = backoff_base_ms(index), .attempt = index};
  };
  auto decision = decide();
  if (decision) publish();
  return decision;
}

std::optional<ReconnectDelay> Lifecycle::next_reconnect_delay(std::uint64_t now_ns) {
  return next_reconnect_delay(now_ns, thread_sample);
}

std::optional<ReconnectDelay> Lifecycle::next_reconnect_delay(std::uint64_t now_ns, const Sampler& sample) {
  const auto decision = next_backoff(now_ns);
  if (!decision || decision->kind != BackoffDecision::Kind::Backoff) return std::nullopt;
  // The draw happens outside the lock; the decision is revalidated by its token afterwards.
  const std::uint64_t tenth = decision->base_ms / 10;
  const std::uint64_t jitter = sample(2 * tenth);
  std::lock_guard lock(mutex_);
  if (s_.phase != SessionPhase::Active || s_.termination == Termination::Terminated ||
      s_.backoff_token != decision->token || s_.backoff_attempt != decision->attempt ||
      decision->base_ms > kMaxBackoffMs || jitter > 2 * tenth) {
    return std::nullopt;
  }
  s_.backoff_token = 0;
  if (s_.driver == DriverKind::RunLoop) s_.run_activity = RunActivity::BackingOff;
  publish();
  return ReconnectDelay{std::chrono::milliseconds(decision->base_ms - tenth + jitter), decision->attempt};
}

Readiness Lifecycle::readiness() const noexcept {
  namespace b = snapshot_bit;
  const std::uint16_t v = snapshot();
  if (is_shut_down() || (v & b::Terminated)) return Readiness::Closed;
  if (!(v & b::NotTerminating) && ((v & b::ExpectedDisconnect) || !(v & (b::Driven | b::TransportUp)))) {
    return Readiness::Closed;
  }
  if ((v & b::Driven) && (v & b::TransportUp) && (v & b::LoggedIn) && !(v & b::ExpectedDisconnect) &&
      !(v & b::CleanupRequired) &&
      login_generation_cell_.load(std::memory_order_acquire) == generation_cell_->load(std::memory_order_acquire)) {
    return Readiness::Ready;
  }
  return (v & b::Driven) ? Readiness::Driving : Readiness::Idle;
}

bool Lifecycle::is_transport_established() const noexcept { return snapshot() & snapshot_bit::TransportUp; }

bool Lifecycle::is_terminated() const noexcept { return is_shut_down() || (snapshot() & snapshot_bit::Terminated); }

bool Lifecycle::is_going_away(bool terminal_only) const noexcept {
  if (terminal_only) return is_terminated();
  const std::uint16_t v = snapshot();
  return (v & snapshot_bit::ExpectedDisconnect) || !(v & snapshot_bit::Driven);
}

SessionState Lifecycle::state() const {
  std::lock_guard lock(mutex_);
  return s_;
}

}  // namespace orvalis::client
