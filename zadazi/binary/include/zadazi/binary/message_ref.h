// Message ids of references to existing messages (edits, revokes, reactions, receipts): never empty.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "zadazi/base/small_string.h"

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

struct MessageRef {
  // The id copied unchanged (no trimming, no character or length checks), or EmptyMessageId.
  [[nodiscard]] static std::expected<base::SmallString, MessageRefError> new_id(std::string_view text) {
    if (text.empty()) return std::unexpected(MessageRefError::EmptyMessageId);
    return base::SmallString(text);
  }
};

}  // namespace zadazi::binary
