// The lifecycle record of one client: who drives it, how far the current connection has come, whether its
// login completed and when to reconnect. Every change takes one short lock and republishes a packed 16-bit
// snapshot, so tasks that only test the state read it without the lock. Tokens drawn from one counter make
// late completions harmless: a finishing operation checks that its token is still the current one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "orvalis/core/lifecycle_errors.h"
#include "orvalis/core/session_phase_error.h"

namespace orvalis::client {

enum class SessionPhase : std::uint8_t { Active, Stopped };
enum class Termination : std::uint8_t { None, LoggingOut, Terminated };
enum class DriverKind : std::uint8_t { None, RunLoop, Reader };
enum class RunActivity : std::uint8_t { Connecting, Connected, BackingOff };
enum class LoginState : std::uint8_t { None, Begun, Completed, Ready };
enum class TransportState : std::uint8_t { None, Connecting, Established, Closing };
enum class Readiness : std::uint8_t { Idle, Driving, Ready, Closed };

struct SessionState {
  SessionPhase phase = SessionPhase::Active;
  Termination termination = Termination::None;
  DriverKind driver = DriverKind::None;
  RunActivity run_activity = RunActivity::Connecting;
  std::uint64_t driver_token = 0;
  std::optional<std::uint64_t> connected_since;  // monotonic ns of the last completed login
  LoginState login = LoginState::None;
  std::uint64_t login_generation = 0;
  std::uint64_t generation = 0;
  std::uint32_t attempts = 0;
  bool connecting = false;
  bool reconnect_now = false;
  bool penalised = false;
  bool ready = false;
  bool cleanup_required = false;
  bool expected_disconnect = false;
  TransportState transport = TransportState::None;
  std::uint64_t next_token = 0;
  std::uint64_t attempt_id = 0;
  std::uint64_t established_id = 0;
  std::uint64_t backoff_token = 0;
  std::uint32_t backoff_attempt = 0;
  std::uint64_t cleanup_token = 0;

  [[nodiscard]] std::uint16_t pack() const noexcept;
};

// Snapshot bits.
namespace snapshot_bit {
inline constexpr std::uint16_t NotTerminating = 1u << 0;
inline constexpr std::uint16_t Terminated = 1u << 1;
inline constexpr std::uint16_t Driven = 1u << 2;
inline constexpr std::uint16_t Connecting = 1u << 3;
inline constexpr std::uint16_t TransportUp = 1u << 4;
inline constexpr std::uint16_t LoggedIn = 1u << 5;
inline constexpr std::uint16_t Ready = 1u << 6;
inline constexpr std::uint16_t ExpectedDisconnect = 1u << 8;
inline constexpr std::uint16_t ReconnectNow = 1u << 10;
inline constexpr std::uint16_t Penalised = 1u << 11;
inline constexpr std::uint16_t CleanupRequired = 1u << 12;
}  // namespace snapshot_bit

inline constexpr std::uint64_t kGenerationLimit = (std::uint64_t{1} << 62) - 1;
inline constexpr std::uint32_t kMaxBackoffAttempts = 64;
inline constexpr std::uint64_t kMaxBackoffMs = 900'000;

// Fibonacci base delay of a reconnect attempt index: 1 s, 1 s, 2 s, 3 s, ... capped at 15 min.
[[nodiscard]] std::uint64_t backoff_base_ms(std::uint32_t index) noexcept;

struct BackoffDecision {
  enum class Kind : std::uint8_t { Stop, Immediate, Backoff };
  enum class StopReason : std::uint8_t { None, Stopped, NoDriver, Terminating };
  Kind kind = Kind::Stop;
  StopReason stop = StopReason::None;
  std::uint64_t token = 0;
  std::uint64_t base_ms = 0;
  std::uint32_t attempt = 0;
  friend bool operator==(const BackoffDecision&, const BackoffDecision&) = default;
};

struct ReconnectDelay {
  std::chrono::nanoseconds delay{};
  std::uint32_t attempt = 0;
};

struct CleanupTicket {
  std::uint64_t token = 0;
  std::uint64_t connection_id = 0;
};

class Lifecycle {
 public:
  // Draws a uniform sample from [0, max] inclusive.
  using Sampler = std::function<std::uint64_t(std::uint64_t max)>;

  Lifecycle();
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

  // Driving.
  [[nodiscard]] std::expected<std::uint64_t, SessionPhaseError> acquire_driver(bool reader);
  // Whether the driver was released (the caller then wakes the lifecycle listeners).
  bool release_driver(std::uint64_t token, bool cancelled);
  void clear_driver();

  // Connecting.
  [[nodiscard]] std::expected<std::uint64_t, LifecycleError> begin_connect_attempt();
  [[nodiscard]] std::expected<void, LifecycleError> mark_transport_established(std::uint64_t attempt_id);
  void end_connect_attempt(std::uint64_t attempt_id);
  [[nodiscard]] std::expected<void, LifecycleError> check_connectable() const;
  void clear_ready();
  void clear_login();
  void clear_expected_disconnect();

  // Login.
  [[nodiscard]] std::optional<std::uint64_t> begin_login();
  bool complete_login(std::uint64_t generation, std::uint64_t now_ns);
  // Whether the client became ready; the caller then publishes the connected event and wakes its waiters.
  bool mark_ready();
  // A new connection is installed: no login counts as current until one completes on it.
  void invalidate_login_generation() noexcept;

  // Teardown.
  [[nodiscard]] std::expected<CleanupTicket, SessionPhaseError> begin_connection_cleanup(std::uint64_t connection_id);
  void finish_connection_cleanup(std::uint64_t cleanup_token);
  void abandon_connection_cleanup(std::uint64_t cleanup_token, std::uint64_t connection_id);
  void reset_connection_lifecycle();
  std::uint64_t advance_generation();

  // Disconnects, reconnects and termination.
  void begin_intentional_disconnect();
  void mark_expected_disconnect();
  void request_reconnect_now();
  bool take_reconnect_now();
  void penalise_reconnect(std::uint32_t extra_attempts);
  bool accept_immediate_reconnect();
  void reset_backoff();
  // LoggingOut is ignored once Terminated; neither ever returns to None.
  void set_termination(Termination t);
  void close_shutdown() noexcept;

  // The reconnect decision alone, as the run loop's back-off step takes it.
  [[nodiscard]] std::expected<BackoffDecision, SessionPhaseError> next_backoff(std::uint64_t now_ns);
  // Nothing unless the decision is a back-off still current after the jitter draw.
  [[nodiscard]] std::optional<ReconnectDelay> next_reconnect_delay(std::uint64_t now_ns, const Sampler& sample);
  [[nodiscard]] std::optional<ReconnectDelay> next_reconnect_delay(std::uint64_t now_ns);

  // Lock-free readers of the snapshot.
  [[nodiscard]] std::uint16_t snapshot() const noexcept { return snapshot_.load(std::memory_order_acquire); }
  [[nodiscard]] Readiness readiness() const noexcept;
  [[nodiscard]] bool is_transport_established() const noexcept;
  [[nodiscard]] bool is_terminated() const noexcept;
  [[nodiscard]] bool is_going_away(bool terminal_only) const noexcept;
  [[nodiscard]] bool is_shut_down() const noexcept { return shutdown_.load(std::memory_order_acquire); }

  [[nodiscard]] std::shared_ptr<const std::atomic<std::uint64_t>> generation_cell() const { return generation_cell_; }
  [[nodiscard]] std::uint64_t login_generation() const noexcept {
    return login_generation_cell_.load(std::memory_order_acquire);
  }
  // A copy of the record, for diagnostics and tests.
  [[nodiscard]] SessionState state() const;
  // The connection being driven: its established id, else its attempt id.
  [[nodiscard]] std::uint64_t current_connection() const noexcept;

 private:
  void publish() noexcept;

  mutable std::mutex mutex_;
  SessionState s_;
  std::atomic<std::uint16_t> snapshot_{1};
  std::shared_ptr<std::atomic<std::uint64_t>> generation_cell_;
  std::atomic<std::uint64_t> login_generation_cell_{0};
  std::atomic<bool> shutdown_{false};
};

}  // namespace orvalis::client
