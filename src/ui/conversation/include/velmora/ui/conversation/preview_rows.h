// Three small drawings that fill cards inside bubbles and the composer: the link preview's content
// (thumbnail, title, description, site), the document row (icon disc, name, detail, state icon) and the
// reaction counts of the reactions popup's header. None queues actions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/gui/layout/ui.h"
#include "tandrel/theme/palette.h"
#include "velmora/ui/conversation/bubble_context.h"
#include "velmora/ui/conversation/message_description.h"
#include "velmora/ui/icons.h"

namespace velmora::ui::conversation {

struct PreviewThumbnail {
  std::string key;         // reduced to its letters and digits in the source
  std::string second_key;  // as it stands
  std::vector<std::uint8_t> bytes;
};

struct LinkPreviewContent {
  float width = 0;
  const PreviewThumbnail* thumbnail = nullptr;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::string site;
};
void link_preview_content(platform::gui::Ui& ui, const tandrel::theme::Palette& palette,
                          const LinkPreviewContent& content);

struct DocumentRow {
  theme::Icon icon = theme::Icon::FileText;
  platform::gui::Color32 icon_colour;
  std::string name;
  platform::gui::Color32 name_colour;
  std::string detail;
  platform::gui::Color32 detail_colour;
  bool local = false;
  MediaDownload download;
  std::optional<float> progress;  // download_progress of the message
  platform::gui::Color32 state_colour;
  platform::gui::Color32 progress_colour;
};
void document_row(platform::gui::Ui& ui, const DocumentRow& row);
// The detail line as drawn: a failure's text with ". Click to retry.", else the caller's text.
[[nodiscard]] std::string document_detail_text(const DocumentRow& row);
// Each colour channel times 0.25, rounded to the nearest integer.
[[nodiscard]] platform::gui::Color32 quarter_colour(platform::gui::Color32 c);

// "👍 2" per group, in order.
[[nodiscard]] std::vector<std::string> reaction_count_labels(std::span<const a11y::ReactionTally> groups);
void reaction_count_row(platform::gui::Ui& ui, std::span<const a11y::ReactionTally> groups,
                        platform::gui::Color32 text);

}  // namespace velmora::ui::conversation
