// The run loop: connect, read until the connection ends, tear it down, then stop, reconnect at once or
// back off. An intentional disconnect during a back-off ends the wait at once.
#include "orvalis/client/run_loop.h"

#include <platform/log/log.h>

#include "internal/client_impl.h"
#include "internal/inbound_road.h"
#include "internal/keepalive_loop.h"
#include "internal/lifecycle_nodes.h"
#include "orvalis/requests/frame_decoder.h"
#include "zadazi/binary/decoder.h"
#include "zadazi/binary/node.h"
#include "zadazi/binary/stream.h"
#include "zadazi/runtime/timeout.h"

namespace orvalis::client {

namespace {

constexpr std::string_view kLog = "orvalis::client::lifecycle";
constexpr std::string_view kNodeLog = "orvalis::client::node_io";
constexpr std::uint64_t kIdleBufferNs = 10'000'000'000;

using zadazi::runtime::Task;
namespace bit = snapshot_bit;

// Gives a driver token back as cancelled when the task holding it is dropped before it ends.
struct DriverGuard {
  Client& client;
  std::optional<std::uint64_t> token;
  ~DriverGuard() {
    if (token) client.release_driver_and_notify(*token, true);
  }
  void release() {
    if (token) client.release_driver_and_notify(*std::exchange(token, std::nullopt), false);
  }
};

bool transient(const LifecycleError& e) {
  if (e.kind() != LifecycleError::Kind::Handshake) return false;
  using K = ClientHandshakeError::Kind;
  const auto k = e.handshake_error()->kind();
  return k == K::Transport || k == K::Timeout || k == K::StreamClosed || k == K::Disconnected;
}

// The error and its causes, outermost first, without repeating what a kept text already says.
std::string cause_chain(const LifecycleError& e) {
  std::vector<std::string> kept{e.message()};
  for (auto cause = e.source(); cause; cause = cause.source()) {
    std::string text = cause.message();
    if (kept.back().find(text) != std::string::npos) continue;
    if (text.find(kept.back()) != std::string::npos) {
      kept.back() = std::move(text);
    } else {
      kept.push_back(std::move(text));
    }
  }
  std::string out;
  for (const auto& k : kept) {
    if (!out.empty()) out += ": ";
    out += k;
  }
  return out;
}

std::string seconds_text(std::chrono::nanoseconds d) {
  return fmt::format("{:.3f}s", std::chrono::duration<double>(d).count());
}

// One of the events, or the timer.
Task<void> first_of(Client& client, zadazi::runtime::EventListener& a, zadazi::runtime::EventListener& b,
                    zadazi::runtime::EventListener& c, std::chrono::nanoseconds d) {
  co_await zadazi::runtime_internal::race(
      client.runtime()->sleep(d),
      zadazi::runtime_internal::race(a.wait(), zadazi::runtime_internal::race(b.wait(), c.wait())));
}

enum class WaitEnd : std::uint8_t { NextPass, Stop, Terminating };

Task<WaitEnd> backoff_wait(Client& client, std::chrono::nanoseconds delay) {
  auto& impl = client.impl();
  auto& rt = *client.runtime();
  const auto deadline = rt.now() + delay;
  for (;;) {
    auto life = impl.lifecycle_event.listen();
    auto request = impl.reconnect_request_event.listen();
    auto shutdown = impl.shutdown->event.listen();
    const auto snap = impl.lifecycle.snapshot();
    if (impl.shutdown->begun.load()) {
      platform::log::debug(kLog, "Shutdown signalled during reconnect backoff, exiting run loop.");
      co_return WaitEnd::NextPass;
    }
    if (!(snap & bit::NotTerminating)) co_return WaitEnd::Terminating;
    if (!(snap & bit::Driven)) co_return WaitEnd::Stop;  // an intentional disconnect took the driver away
    const auto now = rt.now();
    if (now >= deadline) co_return WaitEnd::NextPass;
    co_await first_of(client, life, request, shutdown, deadline - now);
    if (request.notified()) {
      if (impl.lifecycle.accept_immediate_reconnect()) {
        platform::log::info(kLog, "Immediate reconnect requested during reconnect backoff, reconnecting now.");
        co_return WaitEnd::NextPass;
      }
      platform::log::debug(kLog, "Immediate reconnect ignored during a penalised reconnect backoff.");
    }
  }
}

RunExit stopped(RunExit::Kind kind, std::optional<TerminationReason> code) {
  RunExit out;
  out.kind = kind;
  out.last_disconnect_code = std::move(code);
  return out;
}

}  // namespace

Task<RunExit> Client::run() {
  auto self = shared_from_this();
  auto& impl = *impl_;
  auto& lifecycle = impl.lifecycle;
  if (impl.shutdown->begun.load()) {
    platform::log::warn(kLog, "Client `run` called after shutdown.");
    co_return stopped(RunExit::Kind::ShutDown, std::nullopt);
  }
  auto claimed = lifecycle.acquire_driver(false);
  if (!claimed) {
    if (claimed.error() == SessionPhaseError::AlreadyDriving) {
      platform::log::warn(kLog, "Client `run` method called while already running.");
      co_return stopped(RunExit::Kind::AlreadyRunning, std::nullopt);
    }
    platform::log::error(kLog, "Client driver claim failed: {}", message(claimed.error()));
    RunExit out = stopped(RunExit::Kind::DriverClaimFailed, std::nullopt);
    out.claim_error = claimed.error();
    co_return out;
  }
  DriverGuard driver{*this, *claimed};
  if (lifecycle.snapshot() & bit::Terminated) {
    driver.release();
    co_return stopped(RunExit::Kind::Finished, take_disconnect_reason());
  }
  if (impl.shutdown->begun.load()) {
    driver.token.reset();
    lifecycle.clear_driver();
    co_return stopped(RunExit::Kind::ShutDown, std::nullopt);
  }
  if (lifecycle.snapshot() & bit::CleanupRequired) (void)co_await cleanup_connection_state(CleanupTarget{});

  std::optional<LifecycleError> last_failure;
  std::optional<TerminationReason> last_code;
  std::optional<RunExit> result;
  const auto terminating_exit = [&] {
    driver.release();
    RunExit out = stopped(last_failure ? RunExit::Kind::ConnectFailed : RunExit::Kind::Finished, last_code);
    if (last_failure) out.connect_error = std::move(last_failure);
    return out;
  };
  bool first_pass = true;
  while (!result) {
    if (!(lifecycle.snapshot() & bit::Driven)) break;
    if (!first_pass) {
      if (!(lifecycle.snapshot() & bit::NotTerminating)) {
        result = terminating_exit();
        break;
      }
      impl.activity.note_reconnect();
    }
    first_pass = false;
    last_failure.reset();
    clear_disconnect_reason();
    {
      std::lock_guard lock(impl.disconnect_reason_mutex);
      impl.forced_end.reset();
    }
    lifecycle.clear_expected_disconnect();

    std::expected<void, LifecycleError> connected = std::unexpected(LifecycleError::Kind::Shutdown);
    if (!impl.shutdown->begun.load() && !(lifecycle.snapshot() & bit::Terminated)) connected = co_await connect();
    if (!connected) {
      auto& e = connected.error();
      if (e.kind() == LifecycleError::Kind::Shutdown) {
        platform::log::debug(kLog, "Connect abandoned, the client is shutting down.");
      } else if (e.kind() == LifecycleError::Kind::Paused) {
        platform::log::debug(kLog, "Connect abandoned, the session is paused.");
        lifecycle.request_reconnect_now();
      } else if (transient(e)) {
        platform::log::debug(kLog, "Transient connect failure, will retry: {}", e.message());
      } else {
        platform::log::error(kLog, "Failed to connect: {}. Will retry...", cause_chain(e));
      }
      if (e.kind() != LifecycleError::Kind::Shutdown && e.kind() != LifecycleError::Kind::Paused) {
        // A failed connection is the application's to know, also when nothing logs.
        ConnectFailureEvent failure{nullptr, cause_chain(e), ConnectFailureReason::from_code(0), e.kind()};
        if (const auto* handshake = e.handshake_error()) failure.handshake_error = handshake->kind();
        impl.event_bus->dispatch(ClientEvent{EventType::ConnectFailure, std::move(failure)});
      }
      last_failure = std::move(e);
      if (auto code = take_disconnect_reason()) last_code = std::move(code);
    } else {
      const std::uint64_t connection_id = lifecycle.current_connection();
      auto exit = co_await read_until_disconnected();
      std::optional<DisconnectReason> report;
      const bool expected = lifecycle.snapshot() & bit::ExpectedDisconnect;
      if (!exit) {
        platform::log::debug(kNodeLog, "Message processing loop exited with an error: {}", exit.error().message());
      } else if (exit->kind == LoopExit::Kind::ExpectedDisconnect) {
        platform::log::debug(kNodeLog, "Message processing loop exited: expected disconnect.");
      } else if (exit->kind == LoopExit::Kind::ServerClosed) {
        platform::log::debug(kNodeLog, "Message processing loop exited: stream recycled ({})", exit->reason->message());
      }
      if (auto code = take_disconnect_reason()) last_code = std::move(code);
      std::optional<DisconnectReason> forced;
      {
        std::lock_guard lock(impl.disconnect_reason_mutex);
        forced = std::exchange(impl.forced_end, std::nullopt);
      }
      if (forced) {
        platform::log::debug(kLog, "Connection given up by this side: {}", forced->message());
        report = std::move(forced);
      } else if (exit && exit->kind == LoopExit::Kind::ExpectedDisconnect) {
        platform::log::debug(kLog, "Message loop exited gracefully (expected disconnect).");
      } else if (exit && exit->kind == LoopExit::Kind::NotClaimed) {
        // Nothing was read; the claim's failure is logged already.
      } else if (expected) {
        platform::log::debug(kLog, "Message loop exited during expected disconnect.");
      } else if (!exit) {
        platform::log::debug(kLog, "Message loop exited, will reconnect if enabled: {}", exit.error().message());
        // Only a transport failure knows why the connection ended.
        report = exit.error().kind() == MessageLoopError::Kind::Transport ? exit.error().reason() : DisconnectReason{};
      } else {
        report = exit->reason;
      }
      (void)co_await cleanup_connection_state(CleanupTarget::connection(connection_id));
      if (report) impl.event_bus->dispatch(ClientEvent{EventType::Disconnected, DisconnectedEvent{*report}});
    }

    // The decision.
    const auto snap = lifecycle.snapshot();
    if (impl.shutdown->begun.load() || !(snap & bit::Driven)) {
      lifecycle.reset_backoff();
      platform::log::info(kLog, "Disconnect requested, shutting down without reconnecting.");
      result = stopped(RunExit::Kind::ShutDown, last_code);
      break;
    }
    if (!(snap & bit::NotTerminating)) {
      platform::log::info(kLog, "Auto-reconnect disabled, shutting down.");
      result = terminating_exit();
      break;
    }
    if (snap & bit::ExpectedDisconnect) {
      lifecycle.reset_backoff();
      platform::log::info(kLog, "Expected disconnect (e.g., 515), reconnecting immediately...");
      continue;
    }
    if (lifecycle.take_reconnect_now()) {
      lifecycle.reset_backoff();
      continue;
    }
    const auto delay = lifecycle.next_reconnect_delay(static_cast<std::uint64_t>(impl.services.runtime->now().count()));
    if (!delay) continue;
    platform::log::info(kLog, "Will attempt to reconnect in {} (attempt {})", seconds_text(delay->delay),
                        delay->attempt + 1);
    switch (co_await backoff_wait(*this, delay->delay)) {
      case WaitEnd::NextPass:
        break;
      case WaitEnd::Stop:
        platform::log::info(kLog, "Disconnect requested, shutting down without reconnecting.");
        result = stopped(RunExit::Kind::ShutDown, last_code);
        break;
      case WaitEnd::Terminating:
        result = terminating_exit();
        break;
    }
  }
  platform::log::info(kLog, "Client run loop has shut down.");
  driver.release();
  if (!result) {
    result =
        stopped(impl.shutdown->begun.load() ? RunExit::Kind::ShutDown : RunExit::Kind::DriverClaimFailed, last_code);
  }
  co_return std::move(*result);
}

Task<std::expected<LoopExit, MessageLoopError>> Client::read_until_disconnected() {
  auto self = shared_from_this();
  auto& impl = *impl_;
  auto& lifecycle = impl.lifecycle;
  DriverGuard reader{*this, std::nullopt};
  if (auto claimed = lifecycle.acquire_driver(true)) {
    reader.token = *claimed;
  } else if (claimed.error() != SessionPhaseError::AlreadyDriving) {
    platform::log::warn(kLog, "Direct reader claim failed: {}", message(claimed.error()));
    co_return LoopExit{LoopExit::Kind::NotClaimed, std::nullopt, claimed.error()};
  }
  // The keepalive watches the connection from its first frame on, so that a server that falls silent
  // before the login answer is given up like one that falls silent later.
  spawn_keepalive(*this, lifecycle.generation_cell()->load());
  platform::log::debug(kNodeLog, "Starting message processing loop...");
  std::unique_ptr<TransportEvents> events;
  std::optional<zadazi::noise::FrameBuffer> pending;
  {
    std::lock_guard lock(impl.slots_mutex);
    events = std::move(impl.transport_events);
    pending = std::move(impl.pending_frames);
    impl.pending_frames.reset();
  }
  using Exit = std::expected<LoopExit, MessageLoopError>;
  const auto fail = [&](MessageLoopError error) {
    reader.release();
    return Exit(std::unexpected(std::move(error)));
  };
  const auto expected_exit = [&] {
    reader.release();
    return Exit(LoopExit{LoopExit::Kind::ExpectedDisconnect, std::nullopt, std::nullopt});
  };
  if (!events) co_return fail(MessageLoopError::not_connected());
  auto socket = noise_socket();
  if (!socket) co_return fail(MessageLoopError::no_noise_socket());
  zadazi::noise::FrameBuffer buffer = pending ? std::move(*pending) : zadazi::noise::FrameBuffer();
  const auto token = connection_token();
  auto& rt = *impl.services.runtime;
  bool first_chunk = true;  // frames handed on from the handshake are decoded before the first wait
  for (;;) {
    std::size_t chunk_bytes = 0;
    if (!first_chunk) {
      auto next = co_await zadazi::runtime::until_cancelled(token, events->next());
      if (!next) {
        platform::log::debug(kNodeLog, "Shutdown signaled in message loop. Exiting message loop.");
        co_return expected_exit();
      }
      if (!*next) {
        if (lifecycle.snapshot() & bit::ExpectedDisconnect) co_return expected_exit();
        platform::log::warn(kNodeLog, "Transport event channel closed; reconnecting.");
        co_return fail(MessageLoopError::event_channel_closed());
      }
      auto& event = **next;
      if (std::holds_alternative<transport::Connected>(event)) {
        platform::log::debug(kNodeLog, "Transport connected event received");
        continue;
      }
      if (auto* gone = std::get_if<transport::Disconnected>(&event)) {
        auto& reason = gone->reason;
        if (lifecycle.snapshot() & bit::ExpectedDisconnect) {
          platform::log::debug(kNodeLog, "Transport disconnected as expected: {}", reason.message());
          co_return expected_exit();
        }
        using K = DisconnectReason::Kind;
        const bool normal =
            reason.kind == K::StreamEnded ||
            (reason.kind == K::ServerClose && (!reason.code || *reason.code == 1000 || *reason.code == 1001));
        if (!normal) {
          platform::log::warn(kNodeLog, "Transport disconnected: {}; reconnecting.", reason.message());
          co_return fail(MessageLoopError::transport(std::move(reason)));
        }
        platform::log::info(kNodeLog, "Connection closed by server ({}); reconnecting.", reason.message());
        reader.release();
        co_return LoopExit{LoopExit::Kind::ServerClosed, std::move(reason), std::nullopt};
      }
      auto& data = std::get<transport::DataReceived>(event).data;
      const auto now = static_cast<std::uint64_t>(rt.now().count());
      const auto last = impl.activity.last_inbound();
      chunk_bytes = data.size();
      if (last == 0 || now - (last - 1) < kIdleBufferNs) {
        buffer.append(std::move(data));
      } else {
        buffer.push(std::move(data));
      }
      impl.activity.note_inbound(now);
    }
    first_chunk = false;
    std::uint32_t chunk_frames = 0;
    while (auto frame = zadazi::noise::read_noise_frame(buffer)) {
      auto plain = (*socket)->decrypt_frame(std::move(*frame));
      ++chunk_frames;
      if (!plain) {
        // A frame that does not open leaves the receive counter where it was: drop it, the next one reads.
        platform::log::error(kNodeLog, "Failed to decrypt frame: {}", plain.error().message());
        continue;
      }
      auto& routing = this->routing();
      const bool streaming = routing.waiters->streaming_count() != 0 && routing.received_nodes.empty() &&
                             !routing.raw_stanzas.load(std::memory_order_acquire);
      // Routing: the stanza travels with the buffer it was read from, straight onto the inbound road.
      if (auto received = decode_plain_frame(*plain, *routing.waiters, streaming))
        co_await impl.road->process(std::move(*received));
      if (token.is_cancelled() || (lifecycle.snapshot() & bit::ExpectedDisconnect)) {
        platform::log::debug(kNodeLog, "Expected disconnect signaled during frame processing. Exiting message loop.");
        impl.activity.note_decoded(chunk_bytes, chunk_frames);
        co_return expected_exit();
      }
      const auto every = rt.yield_interval();
      if (every != 0 && chunk_frames % every == 0) co_await rt.yield_now();
    }
    impl.activity.note_decoded(chunk_bytes, chunk_frames);
    if (chunk_frames >= 2) impl.activity.note_inbound(static_cast<std::uint64_t>(rt.now().count()));
  }
}

}  // namespace orvalis::client
