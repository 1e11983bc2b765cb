// The public send: Client-level entries the application and the client's features call. send_message
// settles the id and time, writes the chat's disappearing timer into the content, sends channel messages
// as plaintext itself and hands every other message to the end-to-end send; send_prepared_message sends
// an already complete message (revokes and the like). Failures come back classified (send_error.h).
#pragma once

#include <zadazi/runtime/runtime.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvalis/errors/messaging_errors.h"
#include "orvalis/send/e2e_send.h"
#include "orvalis/send/outgoing_stanza.h"
#include "zadazi/binary/jid.h"
#include "zadazi/binary/node.h"

namespace orvalis::send {

struct OutgoingMessage {
  OutgoingMessage(zadazi::binary::Jid to_, std::shared_ptr<message_schema::Message> message_)
      : to(std::move(to_)), message(std::move(message_)) {}

  std::vector<zadazi::binary::Node> extra_children;
  std::optional<std::uint32_t> ephemeral_expiration;  // seconds
  std::optional<std::string> message_id;
  bool group_flag = false;
  bool skip_device_cache = false;
  std::optional<MessageStanzaType> stanza_type;
  zadazi::binary::Jid to;
  std::shared_ptr<message_schema::Message> message;
};

struct SentMessage {
  zadazi::binary::Jid to;
  std::shared_ptr<message_schema::Message> message;  // the timer-stamped copy when one was made
  std::string message_id;
  std::optional<SendOutcome> outcome;  // none for channel sends
};

using SendResult = std::expected<SentMessage, client::MessageOpError>;

[[nodiscard]] zadazi::runtime::Task<SendResult> send_message(client::Client& client, OutgoingMessage outgoing,
                                                             std::optional<zadazi::binary::Jid>* sender_out = nullptr,
                                                             const SendPath& path = default_send_path());

// With an id: no sent-message record is kept.
[[nodiscard]] zadazi::runtime::Task<SendResult> send_prepared_message(
    client::Client& client, zadazi::binary::Jid to, std::shared_ptr<message_schema::Message> message,
    std::optional<std::string> message_id = std::nullopt, std::optional<EditKind> edit_kind = std::nullopt,
    const SendPath& path = default_send_path());

// How many times send_message was called in this process.
[[nodiscard]] std::uint64_t send_count() noexcept;

}  // namespace orvalis::send

namespace orvalis::send {

// Installs the send path's bodies in the client's handler hooks: the re-issue of trusted-contact tokens
// after a contact's identity changed, what follows an acknowledgement with another participant hash, and
// the answers to retry receipts; and the client's app-state peer sender (own_device_send.h).
void install_send_path(client::Client& client);

}  // namespace orvalis::send
