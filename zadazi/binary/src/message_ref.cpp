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

}  // namespace zadazi::binary
