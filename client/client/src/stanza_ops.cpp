#include "internal/stanza_ops.h"

#include <platform/log/log.h>

#include "internal/client_impl.h"
#include "orvalis/persistence/device_accessors.h"
#include "zadazi/binary/error.h"

namespace orvalis::client {

using zadazi::binary::Jid;
using zadazi::binary::Node;
using zadazi::binary::NodeBuilder;

namespace {

constexpr std::int64_t kThreeDaysMs = 259'200'000;
constexpr std::int64_t kOneWeekMs = 604'800'000;

ClientError malformed(zadazi::binary::BinaryError error) {
  return ClientError::socket(zadazi::socket::SocketError::marshal(std::move(error)));
}

std::vector<Node> one(Node node) {
  std::vector<Node> v;
  v.push_back(std::move(node));
  return v;
}

}  // namespace

std::string_view chat_state_name(ChatState state) noexcept {
  switch (state) {
    case ChatState::Composing:
      return "Typing";
    case ChatState::ComposingAudio:
      return "RecordingAudio";
    case ChatState::Paused:
      return "Idle";
  }
  return "Idle";
}

Node build_presence_subscribe(const Jid& to, std::optional<std::span<const std::uint8_t>> token) {
  NodeBuilder b("presence");
  b.attr_str_core("type", "subscribe").attr_to(to);
  if (token) b.children(one(NodeBuilder("tctoken").bytes_content({token->begin(), token->end()}).build()));
  return b.build();
}

Node build_chatstate(const Jid& to, ChatState state) {
  NodeBuilder child(state == ChatState::Paused ? "paused" : "composing");
  if (state == ChatState::ComposingAudio) child.attr_str_core("media", "audio");
  NodeBuilder b("chatstate");
  b.attr_to(to).children(one(child.build()));
  return b.build();
}

Node build_presence(bool available, std::string_view push_name) {
  NodeBuilder b("presence");
  b.attr_str_core("type", available ? "available" : "unavailable").attr_string_core("name", std::string(push_name));
  return b.build();
}

Node build_unified_session(std::string_view id) {
  NodeBuilder child("unified_session");
  child.attr_string_core("id", std::string(id));
  NodeBuilder b("ib");
  b.children(one(child.build()));
  return b.build();
}

std::string unified_session_id(std::int64_t wall_ms, std::int64_t server_offset_ms) {
  // Wide enough that no clock value can overflow the sum.
  const __int128 t = static_cast<__int128>(wall_ms) + server_offset_ms + kThreeDaysMs;
  return std::to_string(static_cast<std::int64_t>(t % kOneWeekMs));
}

zadazi::runtime::Task<std::expected<void, ClientError>> send_encoded_node(Client& client, zadazi::base::Bytes frame) {
  if (frame.empty()) co_return std::unexpected(malformed(zadazi::binary::BinaryError::empty_data()));
  if (frame[0] != 0)
    co_return std::unexpected(malformed(zadazi::binary::BinaryError::unexpected_format_byte(frame[0])));
  if (frame.size() == 1) co_return std::unexpected(malformed(zadazi::binary::BinaryError::empty_data()));
  co_return co_await client.send_frame(std::move(frame));
}

zadazi::runtime::Task<void> send_unified_session(Client& client) {
  if (!client.lifecycle().is_transport_established()) {
    platform::log::debug("Client/UnifiedSession", "Skipping: not connected");
    co_return;
  }
  auto& impl = client.impl();
  const std::string id = unified_session_id(client.wall_clock_ms(), client.server_time_offset_ms());
  {
    std::lock_guard lock(impl.unified_session_mutex);
    if (impl.last_unified_session_id == id) {
      platform::log::debug("UnifiedSession", "Skipping duplicate id={}", id);
      co_return;
    }
    impl.last_unified_session_id = id;
  }
  const std::uint64_t seq = impl.unified_session_sequence.fetch_add(1) + 1;
  platform::log::debug("UnifiedSession", "Sending id={}, seq={}", id, seq);
  const Node node = build_unified_session(id);
  auto sent = co_await client.send_node(node);
  if (!sent) {
    platform::log::debug("Client/UnifiedSession", "Send failed: {}", sent.error().message());
    std::lock_guard lock(impl.unified_session_mutex);
    impl.last_unified_session_id.reset();  // the next attempt with this id goes out
  }
}

zadazi::runtime::Task<std::expected<void, handlers::PresenceError>> send_presence(Client& client, bool available) {
  constexpr std::string_view kTarget = "orvalis::features::presence";
  const std::string push_name = persistence::push_name(client.persistence());
  platform::log::debug(kTarget, "send_presence called");
  if (push_name.empty()) {
    platform::log::warn(kTarget, "Cannot send presence: push_name is empty!");
    co_return std::unexpected(handlers::PresenceError::push_name_empty());
  }
  if (available) co_await send_unified_session(client);
  std::uint32_t expected = available ? 0 : 1;
  client.impl().presence_available.compare_exchange_strong(expected, available ? 1 : 0);
  const std::string_view type = available ? "available" : "unavailable";
  platform::log::debug(kTarget, "Sending presence stanza: type={}", type);
  const Node node = build_presence(available, push_name);
  auto sent = co_await client.send_node(node);
  if (!sent) co_return std::unexpected(handlers::PresenceError::client(std::move(sent.error())));
  co_return std::expected<void, handlers::PresenceError>{};
}

zadazi::runtime::Task<std::expected<void, handlers::PresenceError>> mark_available(Client& client) {
  co_return co_await send_presence(client, true);
}

zadazi::runtime::Task<std::expected<void, ClientError>> send_chat_state(Client& client, const Jid& chat,
                                                                        ChatState state) {
  platform::log::debug("Chatstate", "Sending {} to {}", chat_state_name(state),
                       zadazi::binary::redacted_jid(chat.parts()));
  const Node node = build_chatstate(chat, state);
  co_return co_await client.send_node(node);
}

bool presence_available(const Client& client) noexcept { return client.impl().presence_available.load() != 0; }

std::uint64_t unified_session_sequence(const Client& client) noexcept {
  return client.impl().unified_session_sequence.load();
}

}  // namespace orvalis::client
