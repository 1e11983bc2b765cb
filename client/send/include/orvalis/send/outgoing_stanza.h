// The outgoing <message> forms the send path lays out itself: the channel message (plaintext), the peer
// message (one copy for one own device), and the final touches every end-to-end stanza gets before it is
// written (the status broadcast address of a status reaction, a type the caller forces). Attributes are
// written in the order given here; an attribute set again keeps its place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zadazi/binary/jid.h"
#include "zadazi/binary/node.h"
#include "zadazi/send/dm_fanout.h"

namespace message_schema {
struct Message;
}

namespace orvalis::send {

// A stanza type a caller may force, written "text", "media", "reaction", "poll", "event", "pay".
enum class MessageStanzaType : std::uint8_t { Text = 0, Media = 1, Reaction = 2, Poll = 3, Event = 4, Pay = 5 };
[[nodiscard]] std::string_view stanza_type_text(MessageStanzaType type) noexcept;

// The "edit" attribute, in the core send code's vocabulary: "1", "2", "3", "7", "8" or a caller's text.
using EditKind = zadazi::send::EditAttribute;

// "contenttype" of a channel's <meta>: "image" or "text" by the pin or video sub-message's type; none
// without such a sub-message.
[[nodiscard]] std::optional<std::string_view> channel_content_type(const message_schema::Message& message);

// <message to type id> with <plaintext [mediatype]>encoding</plaintext>, the derived <meta> (with its
// "contenttype") and the caller's children after them.
[[nodiscard]] zadazi::binary::Node build_channel_stanza(const zadazi::binary::Jid& channel, std::string_view type,
                                                        std::string_view id, const message_schema::Message& message,
                                                        std::vector<zadazi::binary::Node> extra);

// The parts of a peer message's copy.
struct PeerCopy {
  std::string_view enc_type;  // "pkmsg" or "msg"
  std::vector<std::uint8_t> ciphertext;
  std::optional<std::vector<std::uint8_t>> device_identity;
};
// "high_force" for PDO requests of types 2, 3, 4 and 9, with "privacy_sensitive" for type 3.
struct PeerPriority {
  bool high_force = false;
  bool privacy_sensitive = false;
};
[[nodiscard]] PeerPriority peer_priority(const message_schema::Message& message);
[[nodiscard]] zadazi::binary::Node build_peer_stanza(const zadazi::binary::Jid& device, std::string_view id,
                                                     PeerCopy copy, PeerPriority priority);

// The status broadcast address: user "status" on the broadcast server.
[[nodiscard]] zadazi::binary::Jid status_broadcast_jid();

// The final touches, in this order: a status reaction's "to" becomes the status broadcast address, and a
// forced type replaces "type".
void finish_stanza(zadazi::binary::Node& stanza, bool status_reaction, std::optional<MessageStanzaType> forced);

}  // namespace orvalis::send
