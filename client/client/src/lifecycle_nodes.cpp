#include "internal/lifecycle_nodes.h"

#include <platform/log/log.h>

#include "internal/client_impl.h"
#include "internal/keepalive_loop.h"
#include "orvalis/client/post_login.h"
#include "orvalis/core/client_event.h"
#include "orvalis/persistence/device_record.h"
#include "orvalis/persistence/persistence_manager.h"
#include "zadazi/binary/node.h"

namespace orvalis::client {

namespace {

constexpr std::string_view kLog = "orvalis::client::node_io";

std::optional<std::string> attr_text(const zadazi::binary::Node& node, std::string_view key) {
  auto v = node.attr_string_owned(key);
  if (!v) return std::nullopt;
  return std::string(v->view());
}

SharedNode share(const zadazi::binary::Node& node) { return std::make_shared<const zadazi::binary::Node>(node); }

void publish(Client& client, EventType type, EventPayload payload = {}) {
  client.event_bus().dispatch(ClientEvent{type, std::move(payload)});
}

// Ends the connection on the server's word: the disconnect runs on its own task so that the stanza loop
// is never held up by a slow transport.
void close_connection(Client& client) {
  std::shared_ptr<transport::Transport> transport;
  {
    std::lock_guard lock(client.impl().slots_mutex);
    transport = client.impl().transport;
  }
  if (transport) {
    client.runtime()->spawn_detached([](std::shared_ptr<transport::Transport> t) -> zadazi::runtime::Task<void> {
      (void)co_await t->disconnect();
    }(std::move(transport)));
  }
  platform::log::info(kLog, "Notifying connection shutdown from stream error handler");
  client.notify_connection_shutdown();
}

bool has_child(const zadazi::binary::Node& node, std::string_view tag) {
  const auto* children = node.children();
  if (!children) return false;
  for (const auto& c : *children)
    if (c.tag.view() == tag) return true;
  return false;
}

ConnectFailureReason logged_out() { return ConnectFailureReason::from_code(401); }

// The server no longer knows this device: its record is replaced by a fresh identity and saved before the
// logout is published, so that the next start links afresh instead of logging in with the dead one.
zadazi::runtime::Task<void> forget_account(Client& client) {
  const auto now_ms = client.wall_clock_ms();
  co_await client.persistence().modify(
      [now_ms](persistence::DeviceRecord& r) { r.row = persistence::new_device(now_ms); });
  if (auto saved = co_await client.persistence().flush(); !saved)
    platform::log::error(kLog, "Failed to save the cleared device record: {}", saved.error().message());
  platform::log::info(kLog, "Device record cleared after logout; the next start links a new device.");
}

}  // namespace

void stop_reconnecting(Client& client) {
  client.lifecycle().set_termination(Termination::Terminated);
  client.lifecycle_event().notify_all();
}

zadazi::runtime::Task<bool> handle_lifecycle_node(Client& client, const zadazi::binary::Node& node) {
  const auto tag = node.tag.view();
  if (tag == "success") {
    co_await handle_success(client, node);
  } else if (tag == "stream:error") {
    co_await handle_stream_error(client, node);
  } else if (tag == "failure") {
    co_await handle_failure(client, node);
  } else {
    co_return false;
  }
  co_return true;
}

zadazi::runtime::Task<void> handle_success(Client& client, const zadazi::binary::Node& node) {
  auto& lifecycle = client.lifecycle();
  if (lifecycle.snapshot() & snapshot_bit::ExpectedDisconnect) {
    platform::log::debug(kLog, "Ignoring <success> stanza: expected disconnect pending");
    co_return;
  }
  const auto generation = lifecycle.begin_login();
  if (!generation) {
    platform::log::debug(kLog, "Ignoring <success> stanza outside an unauthenticated connection");
    co_return;
  }
  platform::log::info(kLog, "Successfully authenticated with WhatsApp servers! (gen={})", *generation);
  const auto now_ns = static_cast<std::uint64_t>(client.runtime()->now().count());
  if (!lifecycle.complete_login(*generation, now_ns)) {
    platform::log::debug(kLog, "Ignoring retired authentication completion");
    co_return;
  }
  spawn_keepalive(client, *generation);
  client.update_server_time_offset(node);
  std::optional<zadazi::binary::Jid> own_lid;
  if (const auto lid = attr_text(node, "lid"); !lid) {
    platform::log::warn(kLog, "LID not found in <success> stanza. Group messaging may fail.");
  } else if (auto parsed = zadazi::binary::parse_jid(*lid); !parsed) {
    platform::log::warn(kLog, "Failed to parse LID from success stanza: {}", *lid);
  } else {
    own_lid = std::move(*parsed);
  }
  // Connected goes out at once, as the tree's callers expect; the post-login initialisation then runs
  // behind it (its own connected publication finds nothing left to do).
  client.mark_ready();
  auto self = client.shared_from_this();
  co_await begin_login_generation(self, *generation);
  client.runtime()->spawn_detached(post_login_init(std::move(self), *generation, std::move(own_lid)));
}

zadazi::runtime::Task<void> handle_stream_error(Client& client, const zadazi::binary::Node& node) {
  auto& lifecycle = client.lifecycle();
  const std::string code = attr_text(node, "code").value_or("");
  if (const auto* conflict = node.child_by_tag("conflict")) {
    const std::string type = attr_text(*conflict, "type").value_or("");
    if (!type.empty()) {
      const ConflictKind kind = type == "replaced"         ? ConflictKind::Replaced
                                : type == "device_removed" ? ConflictKind::DeviceRemoved
                                                           : ConflictKind::Other;
      client.set_disconnect_reason(TerminationReason{kind});
      platform::log::info(
          kLog, "Got stream error indicating client was removed or replaced (conflict={}). Logging out.", type);
      lifecycle.mark_expected_disconnect();
      stop_reconnecting(client);
      if (kind == ConflictKind::Replaced) {
        publish(client, EventType::StreamReplaced);
      } else {
        co_await forget_account(client);
        publish(client, EventType::LoggedOut, LoggedOutEvent{share(node), std::nullopt, logged_out(), false});
      }
      close_connection(client);
      co_return;
    }
  }
  const auto logout = [&](std::uint16_t number) {
    client.set_disconnect_reason(TerminationReason{number});
    lifecycle.mark_expected_disconnect();
    stop_reconnecting(client);
  };
  if (code == "515") {
    platform::log::info(
        kLog, "Got 515 stream error, server is closing stream (expected after pairing). Will auto-reconnect.");
    lifecycle.mark_expected_disconnect();
    close_connection(client);
  } else if (code == "516" || code == "401") {
    if (code == "516") {
      platform::log::info(kLog, "Got 516 stream error (device removed). Logging out.");
    } else {
      platform::log::info(kLog, "Got 401 stream error (unauthorized). Logging out.");
    }
    logout(code == "516" ? 516 : 401);
    co_await forget_account(client);
    publish(client, EventType::LoggedOut, LoggedOutEvent{share(node), std::nullopt, logged_out(), false});
    close_connection(client);
  } else if (code == "409") {
    platform::log::info(kLog, "Got 409 stream error (conflict). Another session replaced this one.");
    logout(409);
    publish(client, EventType::StreamReplaced);
    close_connection(client);
  } else if (code == "429") {
    platform::log::warn(kLog, "Got 429 stream error (rate limited). Will auto-reconnect with extended backoff.");
    lifecycle.penalise_reconnect(5);
    publish(client, EventType::StreamError, StreamErrorEvent{code, share(node)});
  } else if (code == "503") {
    platform::log::info(kLog, "Got 503 service unavailable, will auto-reconnect.");
  } else if (has_child(node, "xml-not-well-formed")) {
    platform::log::warn(kLog, "Stream error <xml-not-well-formed>: closing socket to recycle the stream");
    publish(client, EventType::StreamError, StreamErrorEvent{code, share(node)});
    close_connection(client);
  } else if (const auto* ack = node.child_by_tag("ack")) {
    platform::log::warn(kLog,
                        "Stream error carrying {}: the server is still owed a transport ack for that stanza and "
                        "recycles the stream until it arrives; reconnect follows on stream end",
                        zadazi::binary::node_log_summary(*ack));
    publish(client, EventType::StreamError, StreamErrorEvent{code, share(node)});
  } else {
    platform::log::warn(kLog, "Unknown stream error: {}", zadazi::binary::node_log_summary(node));
    publish(client, EventType::StreamError, StreamErrorEvent{code, share(node)});
  }
}

zadazi::runtime::Task<void> handle_failure(Client& client, const zadazi::binary::Node& node) {
  using K = ConnectFailureReason::Kind;
  auto& lifecycle = client.lifecycle();
  lifecycle.mark_expected_disconnect();
  const auto reason = ConnectFailureReason::from_stanza(node);
  client.set_disconnect_reason(TerminationReason{reason});
  if (reason.kind() == K::InternalServerError || reason.kind() == K::ServiceUnavailable) {
    lifecycle.clear_expected_disconnect();
  } else {
    stop_reconnecting(client);
  }
  client.notify_connection_shutdown();

  const auto message = attr_text(node, "message");
  if (reason.is_logged_out()) {
    platform::log::warn(kLog, "Got {} connect failure, logging out: {}", reason.debug_string(),
                        zadazi::binary::node_log_summary(node));
    std::optional<LogoutMessage> logout;
    LogoutMessage m{attr_text(node, "logout_message_header"), attr_text(node, "logout_message_subtext"),
                    attr_text(node, "logout_message_locale")};
    if (m.header || m.subtext) logout = std::move(m);
    co_await forget_account(client);
    publish(client, EventType::LoggedOut, LoggedOutEvent{share(node), std::move(logout), reason, true});
    co_return;
  }
  if (reason.kind() == K::ClientOutdated) {
    platform::log::error(kLog, "Client is outdated and was rejected by server.");
    publish(client, EventType::ClientOutdated, ClientOutdatedEvent{share(node)});
    co_return;
  }
  if (reason.kind() == K::TempBanned) {
    const auto text = [&](std::string_view key) {
      auto t = attr_text(node, key);
      return t ? parse_unsigned_attr(std::string_view(*t)) : std::nullopt;
    };
    const auto expire = text("expire");
    const auto code = text("code");
    if (expire && *expire <= 9223372036854775u && code && *code < 2147483648u) {
      platform::log::warn(kLog, "Temporary ban connect failure: {}", zadazi::binary::node_log_summary(node));
      publish(client, EventType::TemporaryBan,
              TemporaryBanEvent{share(node), message, attr_text(node, "url"), static_cast<std::int32_t>(*code),
                                temp_ban_reason(static_cast<std::int64_t>(*code)), *expire});
      co_return;
    }
  }
  platform::log::warn(kLog, "Unknown connect failure: {}", zadazi::binary::node_log_summary(node));
  publish(client, EventType::ConnectFailure, ConnectFailureEvent{share(node), message, reason});
}

}  // namespace orvalis::client
