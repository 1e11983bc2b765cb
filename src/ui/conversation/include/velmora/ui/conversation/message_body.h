// What a message says, drawn inside its bubble by kind, and the rules behind it: which bodies record their own
// plain text, the link preview's host, the carousel's card width, the phone-only texts and the call entry's
// row. The body returns where the bubble's time and ticks can sit (`footer_room`), when it knows.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/gui/layout/ui.h"
#include "tandrel/theme/palette.h"
#include "velmora/archive/records.h"
#include "velmora/ui/icons.h"

namespace velmora::ui::conversation {

using FooterRoom = std::optional<platform::gui::Rect>;
using Translate = std::function<std::string(std::string_view)>;

// Whether the body itself records the message's plain text (the text part records the others).
[[nodiscard]] bool body_records_plain_text(const content::Content& content);
// The part after the first "://" (the whole URL without one), cut before its first "/".
[[nodiscard]] std::string link_preview_host(std::string_view url);
// max_width - 20 for one card, - 36 for more, clamped to 140..280.
[[nodiscard]] float carousel_card_width(float max_width, std::size_t entries);
// The phone-only row's text, untranslated.
[[nodiscard]] std::string_view phone_only_text(const content::kind::PhoneOnly& p);

// The call entry's icon and whether it is drawn in the accent colour (else the danger colour).
struct CallLook {
  theme::Icon icon = theme::Icon::Phone;
  bool accent = false;
};
[[nodiscard]] CallLook call_look(const content::kind::Call& call, bool from_me);
// The call row's arithmetic from the measured title and outcome.
struct CallRowLayout {
  bool fits = false;
  float second_row_height = 0;
  float width = 0;
  float height = 0;
};
[[nodiscard]] CallRowLayout call_row_layout(platform::gui::Vec2 title, std::optional<platform::gui::Vec2> outcome,
                                            float max_width, float footer_width, float taken_above);

// The bodies this renderer draws on its own: deleted, unsupported, phone-only and call entries, and the timer
// notice (nothing). False for the kinds the bubble's text, media and card pieces draw.
[[nodiscard]] bool is_row_kind(const content::Content& content);
// Draws the body of a row kind; returns the footer room.
FooterRoom message_body(platform::gui::Ui& ui, const tandrel::theme::Palette& palette, const Translate& translate,
                        const archive::StoredMessage& message, float max_width, float footer_width);

// Where the voice-note bubble and the album tiles go in. Until those pieces are wired here these draw a
// placeholder row naming the kind.
void voice_body_slot(platform::gui::Ui& ui, const tandrel::theme::Palette& palette, const Translate& translate,
                     const archive::StoredMessage& message);
void album_tiles_slot(platform::gui::Ui& ui, const tandrel::theme::Palette& palette, const Translate& translate,
                      std::size_t count);

}  // namespace velmora::ui::conversation
