#include "zadazi/iq/iq_errors.h"

#include <fmt/format.h>

#include <charconv>

#include "zadazi/binary/error.h"
#include "zadazi/iq/info_query.h"

namespace zadazi::iq {
namespace {

// An unsigned decimal; a leading "+" is accepted, as the server's numbers may carry one.
template <class T>
std::optional<T> read_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<std::string> attr_text(const binary::Node& node, std::string_view key) {
  auto value = node.attr_string_owned(key);
  if (!value) return std::nullopt;
  return std::string(value->view());
}

void append_optional_server_text(std::string& out, const std::optional<std::string>& text) {
  if (!text) {
    out += "None";
    return;
  }
  out += "Some(";
  append_server_text(out, *text);
  out += ')';
}

void append_optional_number(std::string& out, const std::optional<std::uint32_t>& n) {
  if (n) {
    out += fmt::format("Some({})", *n);
  } else {
    out += "None";
  }
}

}  // namespace

void append_server_text(std::string& out, std::string_view text) { binary::append_redacted_value(out, text); }

void append_server_error_fields(std::string& out, const ServerErrorCode& e) {
  out += fmt::format("code={}, text=", e.code);
  append_server_text(out, e.text);
  out += ", class=";
  append_optional_server_text(out, e.error_type);
  out += ", backoff=";
  append_optional_number(out, e.backoff);
}

void append_server_error_debug(std::string& out, std::string_view name, const ServerErrorCode& e) {
  std::string text, type, backoff;
  append_server_text(text, e.text);
  append_optional_server_text(type, e.error_type);
  append_optional_number(backoff, e.backoff);
  base::DebugStruct(out, name)
      .field("code", fmt::format("{}", e.code))
      .field("text", text)
      .field("error_type", type)
      .field("backoff", backoff)
      .finish();
}

std::string ServerErrorCode::message() const {
  std::string out = "server error: ";
  append_server_error_fields(out, *this);
  return out;
}

std::string ServerErrorCode::debug_string() const {
  std::string out;
  append_server_error_debug(out, "ServerErrorCode", *this);
  return out;
}

IqWaitError IqWaitError::disconnected(binary::Node node) {
  IqWaitError e(Kind::Disconnected);
  e.node_ = std::make_shared<const binary::Node>(std::move(node));
  return e;
}

IqWaitError IqWaitError::server_error(ServerErrorCode server) {
  IqWaitError e(Kind::ServerError);
  e.server_ = std::move(server);
  return e;
}

IqWaitError IqWaitError::unexpected_response_type(std::optional<std::string> got) {
  IqWaitError e(Kind::UnexpectedResponseType);
  e.got_ = std::move(got);
  return e;
}

std::string_view kind_name(IqWaitError::Kind kind) noexcept {
  static constexpr std::string_view kNames[] = {"Timeout",     "NotConnected",           "Disconnected",
                                                "ServerError", "UnexpectedResponseType", "InternalChannelClosed"};
  return kNames[static_cast<int>(kind)];
}

void append_disconnect_text(std::string& out, const binary::Node& node) {
  out += "received disconnect node during IQ wait: ";
  out += binary::node_log_summary(binary::NodeView(node));
}

void append_unexpected_type_text(std::string& out, const std::optional<std::string>& got) {
  out += "received unexpected IQ response type: ";
  append_optional_server_text(out, got);
}

std::string_view not_connected_text() noexcept { return "client is not connected"; }

std::string IqWaitError::message() const {
  std::string out;
  switch (kind_) {
    case Kind::Timeout:
      return "IQ request timed out";
    case Kind::NotConnected:
      return std::string(not_connected_text());
    case Kind::Disconnected:
      append_disconnect_text(out, *node_);
      return out;
    case Kind::ServerError:
      out = "received a server error response: ";
      append_server_error_fields(out, server_);
      return out;
    case Kind::UnexpectedResponseType:
      append_unexpected_type_text(out, got_);
      return out;
    case Kind::InternalChannelClosed:
      break;
  }
  return "internal channel closed unexpectedly";
}

std::string IqWaitError::debug_string() const {
  std::string out;
  switch (kind_) {
    case Kind::Disconnected:
      base::append_debug_tuple(out, "Disconnected", binary::node_log_summary(binary::NodeView(*node_)));
      return out;
    case Kind::ServerError:
      append_server_error_debug(out, "ServerError", server_);
      return out;
    case Kind::UnexpectedResponseType: {
      std::string got;
      append_optional_server_text(got, got_);
      base::DebugStruct(out, "UnexpectedResponseType").field("got", got).finish();
      return out;
    }
    default:
      return std::string(kind_name(kind_));
  }
}

std::expected<binary::Node, IqWaitError> parse_iq_response(binary::Node reply) {
  const std::string_view tag = reply.tag.view();
  if (tag == "stream:error" || tag == "xmlstreamend")
    return std::unexpected(IqWaitError::disconnected(std::move(reply)));
  std::optional<std::string> type = attr_text(reply, "type");
  if (type == "result") return reply;
  if (type != "error") return std::unexpected(IqWaitError::unexpected_response_type(std::move(type)));
  const binary::Node* error = reply.child_by_tag("error");
  if (error == nullptr) return std::unexpected(IqWaitError::server_error({0, "Malformed error response", {}, {}}));
  ServerErrorCode server;
  if (auto code = attr_text(*error, "code")) server.code = read_unsigned<std::uint16_t>(*code).value_or(0);
  server.text = attr_text(*error, "text").value_or(std::string());
  server.error_type = attr_text(*error, "type");
  if (auto backoff = attr_text(*error, "backoff")) server.backoff = read_unsigned<std::uint32_t>(*backoff);
  report_unread_iq_error_detail(*error);
  return std::unexpected(IqWaitError::server_error(std::move(server)));
}

}  // namespace zadazi::iq
