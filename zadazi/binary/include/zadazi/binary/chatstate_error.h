// Errors of the chat-state stanza check, with their fixed texts.
#pragma once

#include <optional>
#include <string>

#include "zadazi/binary/jid.h"

namespace zadazi::binary {

class ChatstateStanzaError {
 public:
  enum class Kind : std::uint8_t { UnexpectedTag, SelfEcho, MissingFrom, InvalidJid };

  static ChatstateStanzaError unexpected_tag(std::string tag) {
    return ChatstateStanzaError(Kind::UnexpectedTag, std::move(tag), std::nullopt);
  }
  static ChatstateStanzaError self_echo() { return ChatstateStanzaError(Kind::SelfEcho, {}, std::nullopt); }
  static ChatstateStanzaError missing_from() { return ChatstateStanzaError(Kind::MissingFrom, {}, std::nullopt); }
  static ChatstateStanzaError invalid_jid(JidError e) {
    return ChatstateStanzaError(Kind::InvalidJid, {}, std::move(e));
  }

  Kind kind() const noexcept { return kind_; }
  const std::string& tag() const noexcept { return tag_; }
  const std::optional<JidError>& jid_error() const noexcept { return jid_error_; }
  std::string message() const;

  friend bool operator==(const ChatstateStanzaError&, const ChatstateStanzaError&) = default;

 private:
  ChatstateStanzaError(Kind k, std::string tag, std::optional<JidError> e)
      : kind_(k), tag_(std::move(tag)), jid_error_(std::move(e)) {}
  Kind kind_;
  std::string tag_;
  std::optional<JidError> jid_error_;
};
inline std::string to_string(const ChatstateStanzaError& e) { return e.message(); }

}  // namespace zadazi::binary
