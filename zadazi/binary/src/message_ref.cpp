#include "zadazi/binary/message_ref.h"

#include <array>

namespace zadazi::binary {

namespace {

struct RefText {
  std::string_view name;
  std::string_view message;
};

constexpr std::array<RefText, 10> kTexts{{
    {"EmptyMessageId", "message id cannot be empty"},
    {"EmptyStanzaId", "stanza id cannot be empty"},
    {"ExpectedNewsletter", "newsletter references require a newsletter JID"},
    {"ExpectedChat", "chat references cannot address newsletters; use NewsletterMessageRef"},
    {"MissingSender", "the original sender is required for this message"},
    {"NotFromMe", "this operation requires a message sent by us"},
    {"ExpectedIncoming", "receipts require an incoming message"},
    {"UnsupportedOrigin", "this operation is not supported for this message origin"},
    {"MissingMessageId", "the newsletter message has no client message id"},
    {"MissingServerMessageId", "the newsletter message has no server message id"},
}};

const RefText& text_of(MessageRefError e) noexcept {
  const auto i = static_cast<std::size_t>(e);
  return kTexts[i < kTexts.size() ? i : 0];
}

}  // namespace

std::string_view message(MessageRefError e) noexcept { return text_of(e).message; }
std::string_view debug_string(MessageRefError e) noexcept { return text_of(e).name; }

namespace {

bool has_several_senders(const Jid& chat) noexcept {
  return chat.server == JidServer::Group || chat.server == JidServer::Broadcast;
}

}  // namespace

std::expected<MessageRef, MessageRefError> validate_message_target(Jid chat, base::SmallString id,
                                                                   std::optional<Jid> participant, bool from_me) {
  if (chat.server == JidServer::Newsletter) return std::unexpected(MessageRefError::ExpectedChat);
  if (participant && participant->user.view().empty()) return std::unexpected(MessageRefError::MissingSender);
  if (!from_me && has_several_senders(chat) && !participant) return std::unexpected(MessageRefError::MissingSender);
  MessageRef ref;
  ref.id = std::move(id);
  ref.chat = std::make_shared<const Jid>(std::move(chat));
  if (participant) ref.participant = std::make_shared<const Jid>(std::move(*participant));
  ref.from_me = from_me;
  return ref;
}

MessageKeyTexts message_key_texts(const MessageRef& ref) {
  MessageKeyTexts out;
  if (ref.chat) out.chat = format_jid(*ref.chat);
  out.id = std::string(ref.id.view());
  const bool group_chat = ref.chat && has_several_senders(*ref.chat);
  const bool from_group_message = ref.origin && ref.origin->is_group;
  if ((group_chat || from_group_message) && ref.participant) out.participant = format_jid(*ref.participant);
  out.from_me = ref.from_me;
  return out;
}

}  // namespace zadazi::binary
