#include <algorithm>
#include <cmath>

#include "platform/gui/layout/containers.h"
#include "platform/gui/layout/scroll_area.h"
#include "platform/gui/widgets/widgets.h"
#include "velmora/ui/bubble.h"
#include "velmora/ui/colors.h"
#include "velmora/ui/conversation/conversation.h"
#include "velmora/ui/conversation/grouping.h"
#include "velmora/ui/derived_colors.h"
#include "velmora/ui/progress.h"

namespace velmora::ui::conversation {
namespace {

constexpr float kSideMargin = 18;
constexpr float kBubbleMarginX = 10;
constexpr float kBubbleMarginY = 6;

float round32(float v) { return std::round(v * 32.0f) / 32.0f; }

gui::Id list_state_id() { return gui::Id::make("velmora-message-list-state"); }

// The centred pill of the list: day separators, the unread divider, the empty chat.
gui::Response list_pill(gui::Ui& ui, const Palette& p, const std::string& text) {
  auto galley = ui.ctx().layout(gui::LayoutJob::simple_singleline(text, gui::FontId::proportional(12.5f), p.secondary));
  const gui::Vec2 size{galley->size().x + 24, galley->size().y + 10};
  auto [band, response] = ui.allocate_exact_size({ui.available_width(), size.y}, gui::Sense::hover());
  const gui::Rect pill = gui::Rect::from_center_size(band.center(), size);
  if (ui.is_rect_visible(pill)) {
    ui.painter().rect_filled(pill, gui::CornerRadius::same(pill_radius(size.y)), p.surface);
    ui.painter().galley(pill.min + gui::Vec2{12, 5}, galley, p.secondary);
  }
  response.widget_info([text] { return gui::a11y::WidgetInfo::labeled(gui::a11y::Role::Label, true, text); });
  return response;
}

std::string sender_name_of(const app::App& app, const archive::StoredMessage& m) {
  return app.sender_label(m.sender, m.sender_name);
}

struct RowDraw {
  app::App& app;
  const Palette& palette;
  const archive::ChatRow& chat;
  MessageListState& state;
  gui::Rect visible;
};

// One row: the day pill, the unread divider, the run gap and the bubble, aligned to its side.
void draw_row(gui::Ui& ui, RowDraw& d, const archive::StoredMessage& m, const Grouping& g, bool has_previous,
              std::size_t album) {
  if (g.day_separator) {
    ui.add_space(8);
    (void)list_pill(ui, d.palette, day_separator_label(m.timestamp, std::time(nullptr)));
    ui.add_space(4);
  }
  if (d.state.unread && d.state.unread->id == m.id) {
    ui.add_space(6);
    const auto divider = list_pill(ui, d.palette, unread_divider_text(d.state.unread->count));
    if (!d.state.unread->revealed) {
      gui::scroll_to_rect(ui.ctx(), divider.rect, gui::Align::Min, true);
      d.state.unread->revealed = true;
    }
    ui.add_space(4);
  }
  if (!g.day_separator && g.run_start && has_previous) ui.add_space(5);

  const bool group = d.chat.kind.value == archive::ChatKind::Group;
  const auto& acc = d.app.account();
  const auto starred = acc.starred_by_chat.find(d.chat.id);
  const auto pinned = acc.pinned_ids.find(d.chat.id);
  BubbleRequest req;
  req.message = &m;
  req.show_sender = g.show_sender;
  req.group_chat = group;
  req.starred = starred != acc.starred_by_chat.end() && starred->second.contains(m.id);
  req.pinned = pinned != acc.pinned_ids.end() && pinned->second.contains(m.id);
  req.sender_name = sender_name_of(d.app, m);
  req.max_width = std::min(ui.available_width() * 0.78f, 560.0f);
  req.actions = &d.app.actions;
  if (m.quoted) {
    const content::Quoted& q = *m.quoted;
    QuoteView view;
    view.own = acc.me_pn && q.sender == *acc.me_pn;
    view.name = view.own ? "You" : d.app.sender_label(q.sender, q.sender_name);
    view.text = d.app.render_mentions(q.summary);
    view.chat = q.chat.value_or(d.chat.id);
    view.message_id = q.id;
    req.quote = std::move(view);
  }
  req.description = bubble_description(
      m, [&](const archive::StoredMessage& s) { return sender_name_of(d.app, s); }, group, req.hide_read_receipts,
      req.starred, req.pinned);
  if (album > 1) req.description += ", album of " + std::to_string(album);

  const Palette bp = bubble_palette(d.palette, m.from_me);
  const float content_w = bubble_width(ui, bp, req);
  const float outer_w = content_w + 2 * kBubbleMarginX;
  const gui::Rect avail = ui.available_rect_before_wrap();
  const float x = m.from_me ? avail.max.x - outer_w : avail.min.x;
  gui::Ui b = ui.child_ui(gui::Rect::from_min_size({x, avail.min.y}, {outer_w, 100000}),
                          gui::Layout::top_down(gui::Align::Min));
  const gui::ShapeIdx background = b.painter().add_noop();
  gui::Ui inner = b.child_ui(gui::Margin::symmetric(kBubbleMarginX, kBubbleMarginY)
                                 .shrink_rect(gui::Rect::from_min_size({x, avail.min.y}, {outer_w, 100000})),
                             gui::Layout::top_down(gui::Align::Min));
  inner.set_width(content_w);
  bubble(inner, bp, req);
  const gui::Rect body = gui::Margin::symmetric(kBubbleMarginX, kBubbleMarginY).expand_rect(inner.min_rect());
  const gui::Color32 fill = m.from_me ? d.palette.bubble_out : d.palette.bubble_in;
  const std::uint8_t tail = !g.run_start ? kTailNone : (m.from_me ? kTailRight : kTailLeft);
  b.painter().set(background, bubble_background(d.palette, body, fill, tail, ui.ctx().pixels_per_point(),
                                                d.visible.min.y, d.visible.max.y));
  // Hover only: the quote and the links inside keep their clicks.
  auto response = ui.interact(body, ui.make_persistent_id(std::string("bubble") + m.id), gui::Sense::hover());
  response.widget_info([desc = req.description] {
    return gui::a11y::WidgetInfo::labeled(gui::a11y::Role::Label, true, desc);
  });
  d.state.drawn.push_back({m.id, body, req.description});
  ui.allocate_space({ui.available_width(), body.height()});
}

}  // namespace

std::shared_ptr<MessageListState> message_list_state(gui::Context& ctx) {
  if (auto s = ctx.get_temp<std::shared_ptr<MessageListState>>(list_state_id())) return *s;
  auto s = std::make_shared<MessageListState>();
  ctx.insert_temp(list_state_id(), s);
  return s;
}

void note_chat_opening(gui::Context& ctx, const std::string& chat, std::uint32_t unread) {
  auto state = message_list_state(ctx);
  if (state->chat != chat) state->opening = std::make_pair(chat, unread);
}

void message_list(app::App& app, gui::Ui& ui, const Palette& palette, const archive::ChatRow& chat) {
  auto state = message_list_state(ui.ctx());
  static const app::ChatPage kNoPage;
  const auto found = app.account().pages.find(chat.id);
  const app::ChatPage& page = found != app.account().pages.end() ? found->second : kNoPage;
  const auto& msgs = page.messages;
  if (state->chat != chat.id) {
    auto opening = std::move(state->opening);
    *state = MessageListState{};
    state->chat = chat.id;
    if (opening && opening->first == chat.id) state->opening = std::move(opening);
  }
  // The divider stands above the first unread message as the chat was when it was opened.
  const std::uint32_t unread = state->opening ? state->opening->second : chat.unread;
  if (!state->unread && unread > 0 && msgs.size() >= unread && state->generation == 0) {
    state->unread = UnreadMarker{msgs[msgs.size() - unread].id, unread, false};
  }
  if (!msgs.empty()) ++state->generation;
  state->drawn.clear();
  state->laid_out = 0;
  const bool group = chat.kind.value == archive::ChatKind::Group;

  gui::ScrollArea::vertical()
      .id_salt("message-list")
      .stick_to_end(true)
      .auto_shrink(false, false)
      .show(ui, [&](gui::Ui& content) {
        const gui::Rect visible = content.clip_rect();
        const float overscan = std::max(3 * visible.height(), 600.0f);
        content.spacing_mut().item_spacing.y = 3;
        // Header: the start of history, a loading spinner, or room for it.
        if ((page.archive_exhausted || page.history_exhausted) && msgs.empty()) {
          content.add_space(24);
          (void)list_pill(content, palette, app.tr("No messages here yet"));
        } else if (page.loading_older || page.phone_loading) {
          auto [box, r] = content.allocate_exact_size({content.available_width(), 18}, gui::Sense::hover());
          if (content.is_rect_visible(box))
            paint_spinner(content, gui::Rect::from_center_size(box.center(), {18, 18}), 18, palette.accent);
        } else {
          content.add_space(page.archive_exhausted ? 6.0f : 18.0f);
        }
        gui::Ui rows = content.child_ui(
            gui::Margin{kSideMargin, kSideMargin, 10, 10}.shrink_rect(content.available_rect_before_wrap()),
            gui::Layout::top_down(gui::Align::Min));
        rows.spacing_mut().item_spacing.y = 3;
        RowDraw draw{app, palette, chat, *state, visible};
        const float width = rows.available_width();
        const archive::StoredMessage* previous = nullptr;
        for (std::size_t i = 0; i < msgs.size(); ++i) {
          const archive::StoredMessage& m = msgs[i];
          if (album_joins_previous(msgs, i)) {
            state->heights[m.id] = {1, state->generation, 0};
            previous = &m;
            continue;
          }
          const auto cached = state->heights.find(m.id);
          const bool known = cached != state->heights.end() && cached->second.state != 2;
          const float top = rows.cursor().min.y;
          auto in_window = [&](float h) { return top + h >= visible.min.y - overscan && top <= visible.max.y + overscan; };
          // A row far from view with a remembered height only takes its room: no grouping, no local dates.
          // Its album's later items set `previous` as they are passed.
          if (known && !in_window(cached->second.height)) {
            rows.add_space(round32(cached->second.height));
            previous = &m;
            continue;
          }
          const std::size_t album = album_length(msgs, i);
          const Grouping g = grouping(previous, m, group);
          const float height = known ? cached->second.height : guess_row_height(m, width, g.day_separator);
          if (!in_window(height)) {
            rows.add_space(round32(height));
            if (!known) state->heights[m.id] = {0, state->generation, height};
            previous = &msgs[i + album - 1];
            continue;
          }
          gui::Ui row = rows.child_ui(rows.available_rect_before_wrap(), gui::Layout::top_down(gui::Align::Min),
                                      gui::Id::make("message-row").with(chat.id).with(m.id));
          draw_row(row, draw, m, g, previous != nullptr, album);
          const float measured = round32(row.min_rect().height());
          rows.allocate_space({rows.available_width(), measured});
          state->heights[m.id] = {1, state->generation, measured};
          ++state->laid_out;
          previous = &msgs[i + album - 1];
        }
        rows.add_space(4);
        content.allocate_space({content.available_width(), rows.min_rect().height() + 20});
      });
}

}  // namespace velmora::ui::conversation
