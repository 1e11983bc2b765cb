#include "velmora/ui/conversation/album.h"

#include <algorithm>
#include <set>

#include "platform/gui/layout/containers.h"
#include "platform/gui/widgets/widgets.h"
#include "velmora/ui/conversation/kind_preview.h"
#include "velmora/ui/conversation/menu_rows.h"
#include "velmora/ui/glass_region.h"
#include "velmora/ui/icons.h"
#include "velmora/ui/progress.h"

namespace velmora::ui::conversation {
namespace {

namespace gui = platform::gui;
namespace kind = content::kind;

constexpr std::uint64_t kAutomaticLimit = 67'108'864;
constexpr float kRadius = 5;

struct TileMedia {
  const content::Media* media = nullptr;
  bool image = false;
  const content::Motion* motion = nullptr;
};

TileMedia tile_media(const archive::StoredMessage& m) {
  if (const auto* i = std::get_if<kind::Image>(&m.content)) return {&i->media, true, i->motion ? &*i->motion : nullptr};
  if (const auto* v = std::get_if<kind::Video>(&m.content)) return {&v->media, false, nullptr};
  return {};
}

// The picture's texture and pixel size, when it is loaded.
std::optional<std::pair<gui::TextureId, gui::Vec2>> loaded_picture(gui::Ui& ui, const std::string& uri,
                                                                   gui::Vec2 size) {
  return gui::Image::from_uri(uri).load_for_size(ui.ctx(), size);
}

void tile(gui::Ui& ui, const BubbleContext& cx, const archive::StoredMessage& m, const AlbumRowInput& in,
          std::size_t index, std::vector<app::UiAction>& actions, std::vector<AlbumTile>& tiles) {
  const auto tm = tile_media(m);
  if (tm.media == nullptr) return;
  const auto& media = *tm.media;
  const auto download = cx.download_of(m.id);
  auto [rect, r] = ui.allocate_exact_size({in.tile, in.tile}, gui::Sense::click_only());
  const std::string label = album_tile_label(cx.texts, m, download);
  r.widget_info([&] { return gui::a11y::WidgetInfo::labeled(gui::a11y::Role::Button, true, label); });
  if (r.gained_focus) r.scroll_to_me();
  const bool visible = ui.is_rect_visible(rect);
  if (visible) {
    ui.painter().rect_filled(rect, gui::CornerRadius::same(kRadius), cx.palette.surface);
    std::optional<std::string> uri;
    if (tm.image && media.path) {
      uri = file_image_uri(media.path->string());
    } else if (m.thumbnail) {
      uri = thumbnail_uri(cx.chat_id(), m.id + "-album-" + std::to_string(in.row) + "-" + std::to_string(index));
      ensure_thumbnail_bytes(ui, *uri, *m.thumbnail);
    }
    if (uri) {
      if (const auto picture = loaded_picture(ui, *uri, rect.size())) {
        gui::Vec2 size = picture->second;
        if (!(size.x > 0 && size.y > 0))
          size = {static_cast<float>(media.width.value_or(1)), static_cast<float>(media.height.value_or(1))};
        gui::Shape shape = gui::Shape::rect_filled(rect, gui::CornerRadius::same(kRadius), gui::Color32::white());
        auto& rs = std::get<gui::RectShape>(shape.v);
        rs.texture = picture->first;
        rs.uv = square_crop_uv(size.x, size.y);
        ui.painter().add(std::move(shape));
      }
    }
    if (!tm.image)
      paint_icon(ui, theme::Icon::Play, gui::Rect::from_center_size(rect.center(), {30, 30}), 30,
                 gui::Color32::white());
    if (!media.path) {
      ui.painter().circle_filled(rect.center(), 21, gui::Color32{0, 0, 0, 130});
      const auto badge = gui::Rect::from_center_size(rect.center(), {20, 20});
      if (download.state == MediaDownload::State::Failed) {
        paint_icon(ui, theme::Icon::CircleAlert, badge, 20, gui::Color32::white());
      } else if (download.state == MediaDownload::State::Downloading) {
        paint_progress_indicator(ui, badge, 20, download_progress(cx.download_percent, m.id), gui::Color32::white());
      } else {
        paint_icon(ui, theme::Icon::Download, badge, 20, gui::Color32::white());
      }
    }
    if (tm.motion) motion_photo_control(ui, cx, m, *tm.motion, rect, in.frames, actions);
  }
  register_glass_region(ui, r.id, rect, kRadius, gui::Color32::transparent());
  if (download.state == MediaDownload::State::Failed) gui::on_hover_text(r, download.error + " · Click to retry");
  pointing_hand_on_hover(ui, r);
  if (r.clicked) {
    if (media.path) {
      if (media_kind_from_extension(media.path->string())) {
        actions.push_back(app::action::OpenInViewer{std::nullopt, *media.path, cx.chat_id(), m.id});
      } else {
        actions.push_back(app::action::OpenFileExternally{*media.path});
      }
    } else if (download.state != MediaDownload::State::Downloading) {
      actions.push_back(app::action::DownloadAttachment{std::nullopt, cx.chat_id(), m.id, true});
    }
  } else if (visible && !media.path && download.state == MediaDownload::State::None && media.size <= kAutomaticLimit &&
             cx.auto_download) {
    actions.push_back(app::action::DownloadAttachment{std::nullopt, cx.chat_id(), m.id, false});
  }
  tiles.push_back({rect, m.id});
}

}  // namespace

float album_tile_size(float available) { return std::max((std::min(available, 320.0f) - 3) / 2, 80.0f); }

std::string album_tile_label(const Texts& texts, const archive::StoredMessage& m, const MediaDownload& download) {
  const auto tm = tile_media(m);
  std::string state;
  if (tm.media && tm.media->path) {
    state = texts("Open");
  } else if (download.state == MediaDownload::State::Downloading) {
    state = texts("Downloading");
  } else if (download.state == MediaDownload::State::Failed) {
    state = texts("Failed: ") + download.error;
  } else {
    state = texts("Download");
  }
  return (tm.image ? texts("Photo") : texts("Video")) + ", " + state;
}

gui::Rect square_crop_uv(float width, float height) {
  if (!(width > 0) || !(height > 0)) return {{0, 0}, {1, 1}};
  if (width > height) {
    const float part = height / width;
    return {{(1 - part) / 2, 0}, {(1 + part) / 2, 1}};
  }
  const float part = width / height;
  return {{0, (1 - part) / 2}, {1, (1 + part) / 2}};
}

std::string thumbnail_uri(std::string_view chat, std::string_view key) {
  std::string uri = "bytes://thumb-";
  for (char c : chat)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) uri += c;
  uri += '-';
  uri += key;
  return uri;
}

void ensure_thumbnail_bytes(gui::Ui& ui, const std::string& uri, const std::vector<std::uint8_t>& bytes) {
  struct Registered {
    std::shared_ptr<std::set<std::string>> uris = std::make_shared<std::set<std::string>>();
  };
  const auto id = gui::Id::make(std::string_view("velmora-thumbnail-bytes"));
  auto registered = ui.ctx().get_temp<Registered>(id).value_or(Registered{});
  if (registered.uris->insert(uri).second) gui::image_loader(ui.ctx())->include_bytes(uri, bytes);
  ui.ctx().insert_temp(id, registered);
}

void album_row(gui::Ui& ui, const BubbleContext& cx, const AlbumRowInput& in, std::vector<app::UiAction>& actions,
               std::vector<AlbumTile>& tiles) {
  ui.allocate_ui_with_layout({ui.available_width(), in.tile}, gui::Layout::left_to_right(gui::Align::Min),
                             [&](gui::Ui& row) {
                               row.spacing_mut().item_spacing.x = in.spacing;
                               for (std::size_t i = 0; i < in.messages.size(); ++i)
                                 if (in.messages[i] != nullptr) tile(row, cx, *in.messages[i], in, i, actions, tiles);
                             });
}

void motion_photo_control(gui::Ui& ui, const BubbleContext& cx, const archive::StoredMessage& m,
                          const content::Motion& clip, gui::Rect tile_rect, const MotionFrames* frames,
                          std::vector<app::UiAction>& actions) {
  if (!ui.is_rect_visible(tile_rect)) return;
  const bool playing = cx.playing_motion && *cx.playing_motion == m.id;
  const gui::Rect rect = gui::Rect::from_min_size(tile_rect.min + gui::Vec2{6, 6}, {28, 28});
  const auto r =
      ui.interact(rect, bubble_id(cx.chat_id(), m.id).with(std::string_view("motion")), gui::Sense::click_only());
  pointing_hand_on_hover(ui, r);
  if (r.clicked) actions.push_back(app::action::ToggleMotionPhoto{cx.chat_id(), m.id});
  enum class Mark { Play, Pause, Spinner, Alert } mark = Mark::Play;
  if (playing && clip.path) {
    const auto frame = frames && *frames ? (*frames)(ui, *clip.path, tile_rect) : std::nullopt;
    if (frame && frame->kind == MotionFrame::Kind::Ready) {
      ui.painter().rect_filled(tile_rect, gui::CornerRadius::same(6), gui::Color32::black());
      gui::Rect fitted = tile_rect;
      if (frame->size.x > 0 && frame->size.y > 0) {
        const float scale = std::min(tile_rect.width() / frame->size.x, tile_rect.height() / frame->size.y);
        fitted = gui::Rect::from_center_size(tile_rect.center(), frame->size * scale);
      }
      gui::Shape shape = gui::Shape::rect_filled(fitted, gui::CornerRadius::same(6), gui::Color32::white());
      auto& rs = std::get<gui::RectShape>(shape.v);
      rs.texture = frame->texture;
      ui.painter().add(std::move(shape));
      mark = Mark::Pause;
    } else if (frame && frame->kind == MotionFrame::Kind::Decoding) {
      mark = Mark::Spinner;
    } else if (frame && frame->kind == MotionFrame::Kind::Failed) {
      actions.push_back(app::action::ToggleMotionPhoto{cx.chat_id(), m.id});
      actions.push_back(app::action::OpenFileExternally{*clip.path});
    }
  } else {
    const auto it = cx.motion_downloads.find(m.id);
    const auto state = it == cx.motion_downloads.end() ? MediaDownload::State::None : it->second.state;
    if (state == MediaDownload::State::Failed) mark = Mark::Alert;
    if (state == MediaDownload::State::Downloading && playing) mark = Mark::Spinner;
  }
  ui.painter().circle_filled(rect.center(), 14, gui::Color32{0, 0, 0, 140});
  const auto icon_rect = gui::Rect::from_center_size(rect.center(), {14, 14});
  switch (mark) {
    case Mark::Play:
      paint_icon(ui, theme::Icon::Play, icon_rect, 14, gui::Color32::white());
      break;
    case Mark::Pause:
      paint_icon(ui, theme::Icon::Pause, icon_rect, 14, gui::Color32::white());
      break;
    case Mark::Alert:
      paint_icon(ui, theme::Icon::CircleAlert, icon_rect, 14, gui::Color32::white());
      break;
    case Mark::Spinner:
      paint_spinner(ui, icon_rect, 14, gui::Color32::white());
      break;
  }
}

}  // namespace velmora::ui::conversation
