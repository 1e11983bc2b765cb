#include "orvalis/core/lifecycle_errors.h"

#include <fmt/format.h>

#include <array>

namespace orvalis::client {

namespace base = zadazi::base;

namespace {

struct StageNames {
  std::string_view debug, display;
};
constexpr std::array<StageNames, 4> kStages{{
    {"VersionFetch", "version fetch"},
    {"Transport", "transport connect"},
    {"Socket", "socket wait"},
    {"Ready", "connection wait"},
}};

std::string duration_debug(std::chrono::nanoseconds d) {
  auto ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
  std::string out;
  base::append_duration_debug(out, ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000));
  return out;
}

}  // namespace

std::string_view display_name(ConnectStage stage) noexcept { return kStages[static_cast<int>(stage)].display; }
std::string_view debug_name(ConnectStage stage) noexcept { return kStages[static_cast<int>(stage)].debug; }

ClientHandshakeError ClientHandshakeError::transport(base::DynError error) {
  ClientHandshakeError e(Kind::Transport);
  e.payload_ = std::move(error);
  return e;
}

ClientHandshakeError ClientHandshakeError::core(zadazi::noise::HandshakeError error) {
  ClientHandshakeError e(Kind::Core);
  e.payload_ = std::move(error);
  return e;
}

ClientHandshakeError ClientHandshakeError::unexpected_event(std::string event) {
  ClientHandshakeError e(Kind::UnexpectedEvent);
  e.payload_ = std::move(event);
  return e;
}

const base::DynError* ClientHandshakeError::transport_error() const noexcept {
  return std::get_if<base::DynError>(&payload_);
}

const zadazi::noise::HandshakeError* ClientHandshakeError::core_error() const noexcept {
  return std::get_if<zadazi::noise::HandshakeError>(&payload_);
}

std::string ClientHandshakeError::message() const {
  switch (kind_) {
    case Kind::MobileDeviceRequiresProfile:
      return "Mobile-bound devices require an explicitly configured mobile handshake";
    case Kind::Transport:
      return fmt::format("Transport error: {}", transport_error()->message());
    case Kind::Core:
      return fmt::format("Core handshake error: {}", core_error()->message());
    case Kind::Timeout:
      return "Timed out waiting for handshake response";
    case Kind::StreamClosed:
      return "Transport event stream closed before handshake completed";
    case Kind::Disconnected:
      return "Disconnected during handshake";
    case Kind::UnexpectedEvent:
      break;
  }
  return fmt::format("Unexpected event during handshake: {}", std::get<std::string>(payload_));
}

std::string ClientHandshakeError::debug_string() const {
  switch (kind_) {
    case Kind::MobileDeviceRequiresProfile:
      return "MobileDeviceRequiresProfile";
    case Kind::Transport:
      return fmt::format("Transport({})", transport_error()->debug_string());
    case Kind::Core:
      return fmt::format("Core({})", base::ErrorRef::of(*core_error()).debug_string());
    case Kind::Timeout:
      return "Timeout";
    case Kind::StreamClosed:
      return "StreamClosed";
    case Kind::Disconnected:
      return "Disconnected";
    case Kind::UnexpectedEvent:
      break;
  }
  return fmt::format("UnexpectedEvent({})", base::quoted(std::get<std::string>(payload_)));
}

base::ErrorRef ClientHandshakeError::source() const noexcept {
  if (const auto* t = transport_error()) return t->view();
  if (const auto* c = core_error()) return base::ErrorRef::of(*c);
  return {};
}

LifecycleError LifecycleError::timeout(ConnectStage stage, std::chrono::nanoseconds timeout) {
  LifecycleError e(Kind::Timeout);
  e.stage_ = stage;
  e.timeout_ = timeout;
  return e;
}

LifecycleError LifecycleError::version(base::DynError error) {
  LifecycleError e(Kind::Version);
  e.payload_ = std::move(error);
  return e;
}

LifecycleError LifecycleError::transport(base::DynError error) {
  LifecycleError e(Kind::Transport);
  e.payload_ = std::move(error);
  return e;
}

LifecycleError LifecycleError::handshake(ClientHandshakeError error) {
  LifecycleError e(Kind::Handshake);
  e.payload_ = std::move(error);
  return e;
}

const ClientHandshakeError* LifecycleError::handshake_error() const noexcept {
  return std::get_if<ClientHandshakeError>(&payload_);
}

std::string LifecycleError::message() const {
  switch (kind_) {
    case Kind::InvalidSessionRole:
      return "persisted session role does not match the configured client";
    case Kind::AlreadyConnected:
      return "client is already connected";
    case Kind::NotActivated:
      return "client construction did not activate";
    case Kind::Shutdown:
      return "client has been shut down";
    case Kind::Paused:
      return "client is paused";
    case Kind::Timeout:
      return fmt::format("{} timed out after {}", display_name(stage_), duration_debug(timeout_));
    case Kind::Version:
      return "failed to resolve app version";
    case Kind::Transport:
      return "failed to open transport";
    case Kind::Handshake:
      break;
  }
  return handshake_error()->message();
}

std::string LifecycleError::debug_string() const {
  switch (kind_) {
    case Kind::InvalidSessionRole:
      return "InvalidSessionRole";
    case Kind::AlreadyConnected:
      return "AlreadyConnected";
    case Kind::NotActivated:
      return "NotActivated";
    case Kind::Shutdown:
      return "Shutdown";
    case Kind::Paused:
      return "Paused";
    case Kind::Timeout:
      return fmt::format("Timeout {{ stage: {}, timeout: {} }}", debug_name(stage_), duration_debug(timeout_));
    case Kind::Version:
      return fmt::format("Version({})", std::get<base::DynError>(payload_).debug_string());
    case Kind::Transport:
      return fmt::format("Transport({})", std::get<base::DynError>(payload_).debug_string());
    case Kind::Handshake:
      break;
  }
  return fmt::format("Handshake({})", handshake_error()->debug_string());
}

base::ErrorRef LifecycleError::source() const noexcept {
  if (const auto* d = std::get_if<base::DynError>(&payload_)) return d->view();
  if (const auto* h = handshake_error()) return base::ErrorRef::of(*h);
  return {};
}

std::string MessageLoopError::message() const {
  switch (kind_) {
    case Kind::StartFailed:
      return fmt::format("cannot start message loop: {}", start_failure_);
    case Kind::Transport:
      return fmt::format("transport disconnected: {}", reason_.message());
    case Kind::EventChannelClosed:
      break;
  }
  return "transport event channel closed";
}

}  // namespace orvalis::client
