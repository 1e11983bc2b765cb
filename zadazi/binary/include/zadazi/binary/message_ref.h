// Message ids of references to existing messages (edits, revokes, reactions, receipts): never empty.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zadazi/base/small_string.h"
#include "zadazi/binary/jid.h"

namespace zadazi::binary {

// Why a reference to an existing message (the target of an edit, revoke, reaction, pin or receipt) could
// not be built or does not fit the operation.
enum class MessageRefError : std::uint8_t {
  EmptyMessageId,
  EmptyStanzaId,
  ExpectedNewsletter,
  ExpectedChat,
  MissingSender,
  NotFromMe,
  ExpectedIncoming,
  UnsupportedOrigin,
  MissingMessageId,
  MissingServerMessageId,
};
// "message id cannot be empty", "stanza id cannot be empty", ...
[[nodiscard]] std::string_view message(MessageRefError e) noexcept;
// The variant name.
[[nodiscard]] std::string_view debug_string(MessageRefError e) noexcept;
inline std::string to_string(MessageRefError e) { return std::string(message(e)); }

// What a reference made from a received message keeps of its envelope.
struct MessageOrigin {
  bool is_group = false;
};

enum class MessageRefForm : std::uint8_t { Chat };

struct MessageRef {
  // The id copied unchanged (no trimming, no character or length checks), or EmptyMessageId.
  [[nodiscard]] static std::expected<base::SmallString, MessageRefError> new_id(std::string_view text) {
    if (text.empty()) return std::unexpected(MessageRefError::EmptyMessageId);
    return base::SmallString(text);
  }

  MessageRefForm form = MessageRefForm::Chat;
  base::SmallString id;
  std::shared_ptr<const Jid> chat;
  std::shared_ptr<const Jid> participant;  // the sender, in chats with several senders
  std::shared_ptr<const MessageOrigin> origin;
  bool from_me = false;
};

// The chat form of a reference: newsletters are refused (they have their own form), a participant must name
// a user, and a message of someone else in a group or broadcast must name its sender. The id is not checked.
[[nodiscard]] std::expected<MessageRef, MessageRefError> validate_message_target(Jid chat, base::SmallString id,
                                                                                 std::optional<Jid> participant,
                                                                                 bool from_me);

// The text fields of message keys and the local archive.
struct MessageKeyTexts {
  std::string chat;
  std::string id;
  std::optional<std::string> participant;
  bool from_me = false;
  friend bool operator==(const MessageKeyTexts&, const MessageKeyTexts&) = default;
};
// The participant is kept for group and broadcast chats, and for other chats only when the reference was
// made from a group message.
[[nodiscard]] MessageKeyTexts message_key_texts(const MessageRef& ref);

}  // namespace zadazi::binary
