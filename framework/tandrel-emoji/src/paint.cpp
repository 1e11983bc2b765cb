#include "tandrel/emoji/paint.h"

#include <pthread.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <system_error>
#include <thread>

#include "platform/log/log.h"
#include "tandrel/emoji/raster.h"
#include "tandrel/emoji/segment.h"

namespace tandrel::emoji {
namespace {

namespace gui = platform::gui;
constexpr std::string_view kTarget = "tandrel_emoji::paint";

struct PictureRequest {
  std::string grapheme;
  gui::Context ctx;
  std::shared_ptr<EmojiState> state;
};

// An unbounded channel; the worker returns once the channel is closed and drained.
class RequestChannel {
 public:
  bool send(PictureRequest r) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    queue_.push_back(std::move(r));
    cv_.notify_one();
    return true;
  }
  std::optional<PictureRequest> receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return std::nullopt;
    auto r = std::move(queue_.front());
    queue_.pop_front();
    return r;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<PictureRequest> queue_;
  bool closed_ = false;
};

void picture_worker(RequestChannel& channel) {
  while (auto request = channel.receive()) {
    auto picture = raster::rasterize(EmojiFonts::get(), request->grapheme, kPicturePixels);
    {
      std::lock_guard lock(request->state->mu);
      request->state->finished.push_back({std::move(request->grapheme), std::move(picture)});
    }
    request->ctx.request_repaint();
  }
}

struct WorkerSlot {
  std::once_flag once;
  std::mutex mu;
  RequestChannel* channel = nullptr;  // none: no worker
};
WorkerSlot& worker_slot() {
  static WorkerSlot* slot = new WorkerSlot;  // the worker lives until the process ends
  return *slot;
}

void start_picture_worker(WorkerSlot& slot) {
  auto* channel = new RequestChannel;
  try {
    std::thread worker([channel] {
      pthread_setname_np(pthread_self(), "emoji-pictures");
      picture_worker(*channel);
    });
    worker.detach();
    slot.channel = channel;
  } catch (const std::system_error& e) {
    platform::log::warn(kTarget, "cannot start the emoji worker: {}", e.what());
    delete channel;
  }
}

void store(EmojiState& state, std::string grapheme, std::optional<gui::image::TextureHandle> handle) {
  state.textures.insert_or_assign(std::move(grapheme), std::move(handle));
}

// With the state locked.
void request_picture(gui::Context& ctx, const std::shared_ptr<EmojiState>& state, std::string_view grapheme) {
  std::string key(grapheme);
  if (state->textures.contains(key) || state->pending.contains(grapheme)) return;
  auto& slot = worker_slot();
  std::call_once(slot.once, [&] { start_picture_worker(slot); });
  bool sent = false;
  if (slot.channel != nullptr) {
    std::lock_guard lock(slot.mu);
    sent = slot.channel->send({key, ctx, state});
  }
  if (sent) {
    state->pending.insert(std::move(key));
  } else {
    store(*state, std::move(key), std::nullopt);
  }
}

size_t char_count(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::shared_ptr<EmojiState> emoji_state(gui::Context& ctx) {
  static const gui::Id kId = gui::Id::make(std::string_view("tandrel_emoji::paint::EmojiState"));
  return ctx.memory_mut([&](gui::Memory& m) {
    return m.data.get_temp_mut_or_insert_with<std::shared_ptr<EmojiState>>(kId, std::make_shared<EmojiState>());
  });
}

std::optional<gui::image::TextureHandle> make_texture(gui::Context& ctx, std::string_view grapheme,
                                                      const std::optional<EmojiPicture>& picture) {
  if (!picture) return std::nullopt;
  auto image = gui::ColorImage::from_rgba_premultiplied({picture->width, picture->height}, picture->pixels);
  gui::TextureOptions options;
  options.magnification = gui::TextureFilter::Linear;
  options.minification = gui::TextureFilter::Linear;
  options.wrap = gui::TextureWrap::ClampToEdge;
  options.mipmap = std::nullopt;
  return gui::image::load_texture(ctx.tex_manager(), "emoji-" + std::string(grapheme), std::move(image), options);
}

PictureLookup emoji_texture(gui::Context& ctx, std::string_view grapheme) {
  auto state = emoji_state(ctx);
  std::lock_guard lock(state->mu);
  for (auto& result : std::exchange(state->finished, {})) {
    if (auto it = state->pending.find(result.grapheme); it != state->pending.end()) state->pending.erase(it);
    auto handle = make_texture(ctx, result.grapheme, result.picture);
    store(*state, std::move(result.grapheme), std::move(handle));
  }
  if (auto it = state->textures.find(std::string(grapheme)); it != state->textures.end()) {
    if (!it->second) return {PictureLookup::Kind::Missing, {}};
    return {PictureLookup::Kind::Ready, *it->second};
  }
  const EmojiFonts& fonts = EmojiFonts::get();
  if (fonts.synchronous) {
    auto handle = make_texture(ctx, grapheme, raster::rasterize(fonts, grapheme, kPicturePixels));
    store(*state, std::string(grapheme), handle);
    if (!handle) return {PictureLookup::Kind::Missing, {}};
    return {PictureLookup::Kind::Ready, *handle};
  }
  request_picture(ctx, state, grapheme);
  return {PictureLookup::Kind::Pending, {}};
}

void prefetch(gui::Context& ctx, std::vector<std::string> graphemes) {
  const EmojiFonts& fonts = EmojiFonts::get();
  if (!fonts.has_source() || fonts.synchronous) return;
  auto state = emoji_state(ctx);
  std::lock_guard lock(state->mu);
  for (const auto& g : graphemes) request_picture(ctx, state, g);
}

gui::Rect fit_picture(gui::Rect slot, size_t w, size_t h) {
  gui::Pos2 centre = slot.center() + gui::Vec2{0, kPictureDrop * slot.height()};
  if (w == 0 || h == 0) return gui::Rect::from_center_size(centre, {0, 0});
  float by_width = slot.width() / float(w);
  float by_height = kPictureHeightAllowance * slot.height() / float(h);
  float scale = std::isnan(by_width) ? by_height : std::isnan(by_height) ? by_width : std::min(by_width, by_height);
  return gui::Rect::from_center_size(centre, {scale * float(w), scale * float(h)});
}

size_t layout_with_emoji(gui::Context& ctx, gui::LayoutJob& job, std::vector<std::string>& emoji,
                         std::string_view text, const gui::TextFormat& format) {
  size_t start = job.text.size();
  if (!EmojiFonts::get().has_source()) {
    job.append(text, 0, format);
    return char_count(std::string_view(job.text).substr(start));
  }
  std::optional<gui::TextFormat> placeholder;
  for (const Segment& s : segments(text)) {
    if (s.kind == Segment::Kind::Text) {
      job.append(s.text, 0, format);
      continue;
    }
    if (!placeholder) {
      auto fonts = ctx.fonts();
      gui::FontId font = format.font_id;
      float w = fonts->layout_job(gui::LayoutJob::simple_singleline("\u2B1B", font, gui::Color32::from_gray(255)))
                    ->rect.width();
      float m = fonts->row_height(font);
      placeholder = format;
      if (w > 0) placeholder->font_id.size *= m * kPictureHeightAllowance * std::min(EmojiFonts::get().aspect, 1.0f) / w;
      placeholder->line_height = format.line_height ? format.line_height : std::optional<float>(m);
      placeholder->color = gui::Color32::transparent();
    }
    job.append("\u2B1B", 0, *placeholder);
    emoji.emplace_back(s.text);
  }
  return char_count(std::string_view(job.text).substr(start));
}

void paint_galley_emoji(gui::Context& ctx, gui::Painter& painter, const gui::Galley& galley, gui::Pos2 pos,
                        const std::vector<std::string>& emoji) {
  if (emoji.empty()) return;
  size_t next = 0;
  for (const auto& placed : galley.rows) {
    if (!placed.row) continue;
    std::vector<const gui::Glyph*> slots;
    for (const auto& g : placed.row->glyphs) {
      if (g.chr == kPlaceholder) slots.push_back(&g);
    }
    std::ranges::stable_sort(slots, {}, [](const gui::Glyph* g) { return g->first_vertex; });
    for (const gui::Glyph* g : slots) {
      if (next == emoji.size()) return;
      gui::Pos2 min = pos + placed.pos.to_vec2() + gui::Vec2{g->pos.x, 0};
      paint_emoji(ctx, painter, emoji[next++], gui::Rect::from_min_size(min, {g->advance_width, placed.row->size.y}));
    }
  }
}

void paint_emoji(gui::Context& ctx, gui::Painter& painter, std::string_view emoji, gui::Rect rect) {
  auto lookup = emoji_texture(ctx, emoji);
  if (lookup.kind == PictureLookup::Kind::Pending) return;
  if (lookup.kind == PictureLookup::Kind::Ready) {
    auto size = lookup.texture.size();
    painter.image(lookup.texture.id(), fit_picture(rect, size[0], size[1]), gui::Rect{{0, 0}, {1, 1}},
                  gui::Color32::from_gray(255));
    return;
  }
  auto galley = ctx.fonts()->layout_no_wrap(std::string(emoji), gui::FontId::proportional(0.8f * rect.height()),
                                            ctx.style().visuals.text_color());
  gui::Pos2 at = rect.center() - galley->size() / 2.0f;
  painter.add(gui::TextShape{at, galley, {}, ctx.style().visuals.text_color(), std::nullopt, 1.0f, 0.0f});
}

std::pair<gui::LayoutJob, std::vector<EmojiSpan>> layout_job_with_spans(std::string_view text,
                                                                      const gui::TextFormat& format) {
  gui::LayoutJob job;
  std::vector<EmojiSpan> spans;
  size_t counter = 0;
  for (const Segment& s : segments(text)) {
    size_t n = char_count(s.text);
    if (s.kind == Segment::Kind::Text) {
      job.append(s.text, 0, format);
    } else {
      gui::TextFormat invisible = format;
      invisible.color = gui::Color32::transparent();
      job.append(s.text, 0, invisible);
      spans.push_back({counter, n, std::string(s.text)});
    }
    counter += n;
  }
  return {std::move(job), std::move(spans)};
}

}  // namespace tandrel::emoji
