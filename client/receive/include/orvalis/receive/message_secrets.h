// The message secrets a received message carries (the 32-byte secret of its message context), turned into
// the entries the client's secret buffer keeps so that later reactions, votes, edits and bot replies that
// refer to the message can be decrypted: keyed by chat, sender and id, with an expiry by the message's kind
// and the client's retention, and for bot chats a second entry under the account's own address.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "message_schema/message.schema.h"
#include "orvalis/client/client.h"
#include "orvalis/store/msg_secret_backend.h"
#include "zadazi/binary/jid.h"
#include "zadazi/stanza/message_info.h"

namespace orvalis::receive {

// How long a secret is kept, by the kind of message that carried it.
struct SecretLifetimes {
  std::chrono::seconds plain = std::chrono::days(7);
  std::chrono::seconds secret_bearing = std::chrono::days(30);
  std::chrono::seconds bot = std::chrono::days(30);
};

struct OwnAddresses {
  std::optional<zadazi::binary::Jid> pn;
  std::optional<zadazi::binary::Jid> lid;
};

// The chat is a bot: the bot server, or a phone-number user of device 0 whose number begins "1313555" (at
// least 7 digits) or "131655500" (at least 9).
[[nodiscard]] bool is_bot_chat(const zadazi::binary::Jid& chat) noexcept;

// None, one or two entries; `now_seconds` is the base when the message has no time.
[[nodiscard]] std::vector<store::MsgSecretEntry> message_secret_entries(const message_schema::Message& message,
                                                                        const zadazi::stanza::MessageInfo& info,
                                                                        client::MsgSecretRetention retention,
                                                                        const SecretLifetimes& lifetimes,
                                                                        std::int64_t now_seconds,
                                                                        const OwnAddresses& own);

}  // namespace orvalis::receive
