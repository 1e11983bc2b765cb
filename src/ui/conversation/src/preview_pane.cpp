#include <pthread.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/gui/image/texture_manager.h"
#include "platform/gui/widgets/widgets.h"
#include "velmora/emoji/emoji_text.h"
#include "velmora/ui/buttons.h"
#include "velmora/ui/conversation/composer.h"
#include "velmora/ui/icons.h"
#include "velmora/ui/progress.h"

namespace velmora::ui::attachment_preview {
namespace {

using theme::Icon;

constexpr std::uint32_t kLargestUploaded = 1024;

// Written once by the "attachment-info" thread, read by the UI each frame.
struct SizeCell {
  std::mutex mu;
  std::condition_variable done;
  bool filled = false;
  std::optional<std::uint64_t> bytes;
};

struct AttachmentInfo {
  std::filesystem::path path;
  std::shared_ptr<SizeCell> cell;
};

gui::Id info_id() { return gui::Id::make("velmora-attachment-info"); }

float snap(float v) { return std::round(v * 32.0f) / 32.0f; }

// The media type of the extension is an image type.
bool path_is_image(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static constexpr std::array<std::string_view, 13> kImages = {
      ".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp", ".tif", ".tiff", ".svg", ".heic", ".heif", ".avif", ".ico"};
  return std::find(kImages.begin(), kImages.end(), ext) != kImages.end();
}

// A staged file is a picture when its extension names an image type (the staging keeps no as-document mark).
bool is_picture(const app::StagedAttachment& a) {
  return a.kind == app::StagedAttachment::Picture || path_is_image(a.path);
}

// The file's size, asked for once per path on a thread of its own; none until it answers.
std::optional<std::optional<std::uint64_t>> file_size(app::App& app, gui::Context& ctx,
                                                      const std::filesystem::path& path) {
  auto info = ctx.get_temp<AttachmentInfo>(info_id());
  if (!info || info->path != path) {
    info = AttachmentInfo{path, std::make_shared<SizeCell>()};
    ctx.insert_temp(info_id(), *info);
    try {
      std::thread([path, cell = info->cell, wake = app.wake] {
        pthread_setname_np(pthread_self(), "attachment-info");
        std::error_code ec;
        const auto bytes = std::filesystem::file_size(path, ec);
        {
          std::lock_guard lock(cell->mu);
          if (!ec) cell->bytes = bytes;
          cell->filled = true;
        }
        cell->done.notify_all();
        if (wake) wake();
      }).detach();
    } catch (const std::system_error&) {
      return std::nullopt;  // no thread: no size line
    }
  }
  std::lock_guard lock(info->cell->mu);
  if (!info->cell->filled) return std::nullopt;
  return info->cell->bytes;
}

std::string display_name(const std::filesystem::path& path) {
  const auto name = path.filename().u8string();
  return std::string(reinterpret_cast<const char*>(name.data()), name.size());
}

}  // namespace

std::optional<gui::TextureId> attachment_image(gui::Ui& ui, const app::StagedAttachment& a) {
  if (a.kind != app::StagedAttachment::Picture) return std::nullopt;
  const gui::Id id = gui::Id::make("pending-picture-").with(a.id);
  if (auto handle = ui.ctx().get_temp<gui::image::TextureHandle>(id)) return handle->id();
  const auto& p = a.picture;
  if (!p.rgba || p.width == 0 || p.height == 0 || p.width > kLargestUploaded || p.height > kLargestUploaded ||
      p.rgba->size() != std::size_t{p.width} * p.height * 4)
    return std::nullopt;
  auto manager = ui.ctx().tex_manager();
  const auto image = gui::ColorImage::from_rgba_unmultiplied({std::size_t{p.width}, std::size_t{p.height}}, *p.rgba);
  // Linear both ways, clamped edges, no mipmaps.
  const gui::TextureId tex =
      manager->alloc("pending-picture-" + std::to_string(a.id), image, gui::TextureOptions::linear());
  ui.ctx().insert_temp(id, gui::image::TextureHandle(manager, tex));
  return tex;
}

bool wait_for_file_size(gui::Context& ctx, std::chrono::milliseconds timeout) {
  auto info = ctx.get_temp<AttachmentInfo>(info_id());
  if (!info) return false;
  std::unique_lock lock(info->cell->mu);
  return info->cell->done.wait_for(lock, timeout, [&] { return info->cell->filled; });
}

void preview_pane(app::App& app, gui::Ui& ui, const Palette& palette) {
  const std::size_t index = selected_attachment_index(app, ui.ctx());
  if (index >= app.staged.size()) return;
  const app::StagedAttachment& a = app.staged[index];
  const bool picture = is_picture(a);
  const gui::Rect whole = ui.available_rect_before_wrap();
  ui.painter().rect_filled(whole, gui::CornerRadius{}, palette.surface);
  ui.add_space(6);
  bool discard = false, edit = false;
  ui.allocate_ui_with_layout(
      {whole.width(), ui.spacing().interact_size.y}, gui::Layout::right_to_left(gui::Align::Center),
      [&](gui::Ui& header) {
        header.add_space(8);
        discard =
            icon_button(header, Icon::X, 20, palette.secondary, palette.text, app.tr("Discard attachments")).clicked;
        if (picture)
          edit = icon_button(header, Icon::Pencil, 20, palette.secondary, palette.text, app.tr("Edit picture")).clicked;
      });
  const gui::Rect below{{whole.min.x, ui.cursor().min.y}, whole.max};
  const gui::Rect content = gui::Margin::same(20).shrink_rect(below);
  if (content.width() > 0 && content.height() > 0) {
    if (auto tex = attachment_image(ui, a)) {
      const auto meta = ui.ctx().tex_manager()->meta(*tex);
      const gui::Vec2 size = meta ? gui::Vec2{float(meta->size[0]), float(meta->size[1])} : content.size();
      float scale = std::min(content.width() / size.x, content.height() / size.y);
      if (std::isnan(scale)) scale = content.width() / size.x;
      const gui::Rect fitted = gui::Rect::from_center_size(content.center(), size * scale);
      ui.painter().image(*tex, fitted, gui::Rect{{0, 0}, {1, 1}}, gui::Color32::white());
    } else if (a.kind == app::StagedAttachment::Picture) {
      paint_spinner(ui, gui::Rect::from_center_size(content.center(), {24, 24}), 24, palette.secondary);
    } else if (picture) {
      gui::Ui area = ui.child_ui(content, gui::Layout::top_down(gui::Align::Center));
      file_image(area, a.path.string()).max_size(content.size()).maintain_aspect_ratio(true).show(area);
    } else {
      gui::Ui card = ui.child_ui(content, gui::Layout::top_down(gui::Align::Center));
      card.add_space(snap(std::max(0.0f, content.height() / 2 - 65)));
      auto [slot, r] = card.allocate_exact_size({64, 64}, gui::Sense::hover());
      (void)r;
      paint_icon(card, Icon::FileText, slot, 54, palette.secondary);
      emoji::label(card, display_name(a.path), gui::FontId::proportional(14), palette.text);
      if (auto size = file_size(app, ui.ctx(), a.path); size && *size)
        emoji::label(card, format_file_size(**size), gui::FontId::proportional(12.5f), palette.secondary);
    }
  }
  if (edit) app.actions.push_back(app::action::EditAttachmentPicture{a.id});
  if (discard) app.actions.push_back(app::action::DiscardComposerDraft{});
}

}  // namespace velmora::ui::attachment_preview
