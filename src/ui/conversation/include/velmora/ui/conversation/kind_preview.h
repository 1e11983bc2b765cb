// Small pure helpers over the message model that many screens share each frame: the stored preview's kind
// word in the interface language, an attachment's media kind by its extension, the digits of a
// phone-number address and the emoji-shortcode query at the composer's cursor. None of them fails.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "velmora/ui/conversation/texts.h"

namespace velmora::ui::conversation {

// The caller's own text when nothing changed, else a new text.
using MaybeOwned = std::variant<std::string_view, std::string>;
[[nodiscard]] inline std::string_view view_of(const MaybeOwned& m) {
  return std::holds_alternative<std::string>(m) ? std::string_view(std::get<std::string>(m))
                                                : std::get<std::string_view>(m);
}

// "Photo: caption" with "Photo" in the language; only the leading kind word is touched.
[[nodiscard]] MaybeOwned message_kind_preview(const Texts& texts, std::string_view preview);

enum class ExtensionMediaKind : std::uint8_t { Image, Video };
[[nodiscard]] std::optional<ExtensionMediaKind> media_kind_from_extension(std::string_view path);

// The digits of a phone-number user address (no device, no agent); an empty user part gives "".
[[nodiscard]] std::optional<std::string_view> phone_number_of_jid(std::string_view address);

// (cursor byte index, the query after the ":" that opened it), when a shortcode query can be formed.
[[nodiscard]] std::optional<std::pair<std::size_t, std::string_view>> emoji_query_at_cursor(
    std::string_view text, std::optional<std::size_t> colon, std::size_t cursor_chars);

}  // namespace velmora::ui::conversation
