// Reading of chat-state stanzas (typing, recording, paused).
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "zadazi/binary/jid.h"
#include "zadazi/binary/node.h"

namespace zadazi::types {

enum class ChatStateKind { Composing, Recording, Paused };

struct ChatStateStanza {
  binary::Jid from;
  std::optional<binary::Jid> participant;
  ChatStateKind kind = ChatStateKind::Paused;
  friend bool operator==(const ChatStateStanza&, const ChatStateStanza&) = default;
};

struct NotChatState {
  std::string tag;
  friend bool operator==(const NotChatState&, const NotChatState&) = default;
};
// No readable "from"; whether a "to" was there instead tells an echo of our own state from a bad stanza.
struct NoSenderWithTo {
  friend bool operator==(const NoSenderWithTo&, const NoSenderWithTo&) = default;
};
struct NoSenderWithoutTo {
  friend bool operator==(const NoSenderWithoutTo&, const NoSenderWithoutTo&) = default;
};

using ChatStateParse = std::variant<ChatStateStanza, NotChatState, NoSenderWithTo, NoSenderWithoutTo>;

[[nodiscard]] ChatStateParse parse_chatstate(const binary::NodeRef& node);
[[nodiscard]] ChatStateParse parse_chatstate(const binary::Node& node);

}  // namespace zadazi::types
