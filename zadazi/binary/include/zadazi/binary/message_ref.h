// Message ids of references to existing messages (edits, revokes, reactions, receipts): never empty.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "zadazi/base/small_string.h"

namespace zadazi::binary {

enum class MessageRefError : std::uint8_t { EmptyMessageId };
inline std::string to_string(MessageRefError) { return "message id cannot be empty"; }

struct MessageRef {
  // The id copied unchanged (no trimming, no character or length checks), or EmptyMessageId.
  [[nodiscard]] static std::expected<base::SmallString, MessageRefError> new_id(std::string_view text) {
    if (text.empty()) return std::unexpected(MessageRefError::EmptyMessageId);
    return base::SmallString(text);
  }
};

}  // namespace zadazi::binary
