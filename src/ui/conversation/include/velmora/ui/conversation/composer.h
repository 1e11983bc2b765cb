// The composer area under the message list: upload cards, the banners that replace writing, the unsent-voice,
// editing and reply bars, the link preview, the suggestion lists, the composer row (attach menu, emoji
// button, text field, view-once toggle, send or record button), the voice recording bar and the hint line;
// and the attachment strip with the attachment preview pane. Everything is drawn from the App each frame and
// every gesture becomes a UiAction on App.actions; the area itself only takes the text it sends, moves the
// suggestion highlights and keeps the text field's state key.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gui/layout/ui.h"
#include "tandrel/theme/palette.h"
#include "velmora/app/state/app.h"

namespace velmora::ui::conversation {

using Palette = tandrel::theme::Palette;
namespace gui = platform::gui;
using Actions = std::vector<app::UiAction>;

// ---- composer cards
// Channel by channel round(a (1 - t) + b t), alpha included.
[[nodiscard]] gui::Color32 mix_colour(gui::Color32 a, gui::Color32 b, float t);
// `base` mixed 12.8 % toward `text` (dark) or 48 % toward white (light).
[[nodiscard]] gui::Color32 composer_card_fill(const Palette& palette, gui::Color32 base);
// A card with the given inner margin and corner radius 16, its background painted after the content over
// its rectangle moved up by 1 point, then the space that leaves 3 points to the next card.
void composer_card(gui::Ui& ui, const Palette& palette, gui::Margin margin, const std::function<void(gui::Ui&)>& add);
// The control height: max(round(14 + one line of "x" at 14.5 points), 36).
[[nodiscard]] float composer_control_height(gui::Ui& ui);

// ---- reply and editing bars
void editing_bar(gui::Ui& ui, const Palette& palette, Actions& actions);
void reply_bar(gui::Ui& ui, const Palette& palette, std::string_view sender, std::string_view snippet,
               Actions& actions);
void reply_unavailable_bar(gui::Ui& ui, const app::App& app, const Palette& palette, Actions& actions);
// A title in semibold 12.5 over a subtitle in regular 12.5, 1 point apart, at the given width.
void title_subtitle_block(gui::Ui& ui, float width, std::string_view title, gui::Color32 title_colour,
                          std::string_view subtitle, gui::Color32 subtitle_colour);

// ---- voice recording controls
// Whole seconds as minutes, a colon and two-digit seconds (65 gives 1:05; minutes are not limited).
[[nodiscard]] std::string clock_text(std::uint64_t seconds);
// A voice note's length: max(1, round(samples / 48000)) seconds as clock text.
[[nodiscard]] std::string voice_note_length(std::uint64_t samples);
void unsent_voice_bar(gui::Ui& ui, const Palette& palette, std::string_view title, std::string_view tooltip,
                      Actions& actions);
struct RecordingView {
  bool recording = false;
  std::chrono::nanoseconds elapsed{0};
  std::vector<float> levels;  // oldest first
};
void voice_recording_bar(gui::Ui& ui, const Palette& palette, float diameter, const RecordingView& view,
                         Actions& actions);
// The level meter's bars for an area of `width`: for each shown level, oldest first, its x span start and its
// height.
struct MeterBar {
  float x = 0;
  float height = 0;
};
[[nodiscard]] std::vector<MeterBar> meter_bars(float right, float width, const std::vector<float>& levels);
// The running recording's bar in the composer row's card style.
void recording_bar(app::App& app, gui::Ui& ui, const Palette& palette);
gui::Id level_meter_id();

// ---- sending progress cards
struct UploadCardTexts {
  std::string title;
  std::string tooltip;
  std::string progress;
};
[[nodiscard]] UploadCardTexts upload_card_texts(const app::App& app, const backend::UploadProgress& upload);
// One card's content; a click on cancel writes the upload's id into `cancel`.
void upload_card(gui::Ui& ui, const Palette& palette, const UploadCardTexts& texts,
                 const backend::UploadProgress& upload, std::optional<std::uint64_t>& cancel);

// ---- hint line
[[nodiscard]] std::string_view hint_text(bool enter_sends);
void hint_line(app::App& app, gui::Ui& ui, const Palette& palette);

// ---- link preview strip
// "composer-preview-" and the SipHash-1-3 (zero keys) of the link and a 0xFF byte, 16 hex digits.
[[nodiscard]] std::string preview_thumbnail_id(std::string_view link);
void link_preview_loading_row(gui::Ui& ui, const Palette& palette, std::string_view text);
// The preview card's content; sets `dismiss` when its remove button was used.
void link_preview_row(gui::Ui& ui, const app::App& app, const Palette& palette,
                      const backend::FetchedLinkPreview& preview, bool& dismiss);

// ---- suggestion lists
struct EmojiSuggestion {
  std::string emoji;
  std::string name;
  std::string shortcode;
};
// Up to six emoji for the lowercased query, ranked; the empty query lists the recent emoji, padded from the
// table.
[[nodiscard]] std::vector<EmojiSuggestion> emoji_suggestions(std::string_view query,
                                                             const std::vector<std::string>& recent);
struct Query {
  std::string text;
  std::size_t start = 0;  // byte of the ":" or "@"
  std::size_t end = 0;    // byte of the cursor
};
// The ":" or "@" query that ends at the cursor (a character index): the marker starts the text or follows white
// space, and nothing between it and the cursor is white space.
[[nodiscard]] std::optional<Query> marker_query(std::string_view text, std::size_t cursor, char marker);
struct MentionCandidate {
  std::string member;  // address, or "mention-all"
  std::string name;
};
// The open chat's members matching the query (the everyone entry first in a group the user may address).
[[nodiscard]] std::vector<MentionCandidate> mention_candidates(const app::App& app, const archive::ChatRow& chat,
                                                               std::string_view query);
// The emoji list and then the mention list for the text's cursor.
void suggestion_lists(app::App& app, gui::Ui& ui, const Palette& palette, const archive::ChatRow& chat,
                      std::size_t cursor);

// ---- composer row
struct ComposerRowInputs {
  float control_height = 0;  // H
  float row_height = 0;      // R
  float text_height = 0;     // C
  float line_height = 0;     // h
  float send_width = 0;
  float view_once_width = 0;
  bool view_once_applies = false;
  bool voice_pending = false;
  std::uint8_t mode = 2;
};
// Draws the row; true when its Send button was used.
bool composer_row(app::App& app, gui::Ui& ui, const Palette& palette, const archive::ChatRow& chat,
                  const ComposerRowInputs& in);
// Send mode of the last button: text or attachments, else a pending voice note while not editing.
[[nodiscard]] bool send_mode(const app::App& app, bool voice_pending);

// ---- composer area
// The whole area for the open chat; `mode` is what the attachment strip's panel returned.
void composer_area(app::App& app, gui::Ui& ui, const archive::ChatRow& chat, const Palette& palette, std::uint8_t mode);
// The area in the pane's bottom panel, with the repaint when its height changes.
void composer_panel(app::App& app, gui::Ui& ui, const archive::ChatRow& chat, const Palette& palette,
                    std::uint8_t mode);

}  // namespace velmora::ui::conversation

namespace velmora::ui::attachment_preview {

namespace gui = platform::gui;
using Palette = tandrel::theme::Palette;

struct StripInputs {
  const std::vector<app::StagedAttachment>* attachments = nullptr;
  std::size_t current = 0;
  std::optional<std::size_t> remove;  // out
  gui::Id pick_key;
  bool add_clicked = false;  // out
};
// "Attachment {n}: name" for a file with a name, else "Photo {n}".
[[nodiscard]] std::string tile_label(const app::App& app, const app::StagedAttachment& attachment, std::size_t i);
void attachment_strip(gui::Ui& ui, const app::App& app, const Palette& palette, StripInputs& in);
// The selection's memory id for the active account and its open chat.
[[nodiscard]] gui::Id chat_memory_id(const app::App& app);
// The position of the attachment the strip last picked, 0 when none is stored or it is gone.
[[nodiscard]] std::size_t selected_attachment_index(const app::App& app, gui::Context& ctx);
// 2 when no strip is drawn, else 1 when its send was used and 0 when not.
std::uint8_t attachment_strip_panel(app::App& app, gui::Ui& ui, const archive::ChatRow& chat, const Palette& palette);
// The large preview of the selected attachment in place of the message list: a header with "Discard
// attachments" (and "Edit picture" for a picture), then the picture fitted, a spinner while a large picture
// waits for its reduced copy, or a file card with the name and the size read on an "attachment-info" thread.
void preview_pane(app::App& app, gui::Ui& ui, const Palette& palette);
// The texture of a picture held in memory, uploaded once (none for files and pictures over 1024 pixels).
[[nodiscard]] std::optional<gui::TextureId> attachment_image(gui::Ui& ui, const app::StagedAttachment& attachment);
// Waits until the size lookup the file card last started has answered; false on timeout or when none runs.
bool wait_for_file_size(gui::Context& ctx, std::chrono::milliseconds timeout);
// "12 B", "1.5KB", "3.0MB" ...
[[nodiscard]] std::string format_file_size(std::uint64_t bytes);

}  // namespace velmora::ui::attachment_preview
