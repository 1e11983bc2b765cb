#include <algorithm>
#include <cmath>

#include "platform/gui/layout/containers.h"
#include "platform/gui/layout/scroll_area.h"
#include "platform/gui/widgets/widgets.h"
#include "velmora/ui/bubble.h"
#include "velmora/ui/buttons.h"
#include "velmora/ui/colors.h"
#include "velmora/ui/conversation/conversation.h"
#include "velmora/ui/conversation/grouping.h"
#include "velmora/ui/conversation/list_rules.h"
#include "velmora/ui/conversation/message_row.h"
#include "velmora/ui/conversation/selection_leash.h"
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
  bool unread_positioned = false;
};

// One row: the day pill, the unread divider, the run gap and the bubble, aligned to its side.
void draw_row(gui::Ui& ui, RowDraw& d, const archive::StoredMessage& m, const Grouping& g, bool has_previous,
              std::size_t album) {
  const archive::StoredMessage* album_first = &m;
  const std::size_t album_size = std::max<std::size_t>(album, 1);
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
      d.unread_positioned = true;
    }
    ui.add_space(4);
  }
  if (!g.day_separator && g.run_start && has_previous) ui.add_space(5);
  if (const auto* timer = std::get_if<content::kind::DisappearingTimer>(&m.content)) {
    const std::string actor = m.from_me ? d.app.tr("You") : sender_name_of(d.app, m);
    const auto tr = [&](std::string_view s) { return d.app.tr(s); };
    (void)list_pill(ui, d.palette, timer_notice_text(tr, actor, timer->seconds));
    return;
  }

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
  const bool avatar = has_avatar_column(d.chat, m);
  req.max_width = row_max_bubble_width(ui.available_width(), m, d.palette.glass, avatar);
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
  req.album = album;

  const Palette bp = bubble_palette(d.palette, m.from_me);
  const float content_w = bubble_width(ui, bp, req);
  const float outer_w = content_w + 2 * kBubbleMarginX;
  const gui::Rect avail = ui.available_rect_before_wrap();
  const float x = m.from_me ? avail.max.x - outer_w : avail.min.x + (avatar ? kAvatarColumn : 0.0f);
  if (avatar && g.run_start) {
    const gui::Pos2 c{avail.min.x + 14, avail.min.y + 14};
    if (ui.is_rect_visible(gui::Rect::from_center_size(c, {28, 28}))) {
      ui.painter().circle_filled(c, 14, avatar_hue_colour(d.palette, sender_hue(m.sender)));
      const std::string initial(req.sender_name.substr(0, req.sender_name.empty() ? 0 : 1));
      auto g_initial = ui.ctx().layout(gui::LayoutJob::simple_singleline(
          initial, gui::FontId{13, gui::FontFamily::named("inter-semibold")}, d.palette.on_accent));
      ui.painter().galley(c - g_initial->size() / 2, g_initial, d.palette.on_accent);
    }
  }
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
  // The album's reactions stand under its bubble.
  for (std::size_t i = 0; i < album_size; ++i)
    if (!album_first[i].reactions.empty()) {
      reactions_row_slot(ui, d.palette, album_first[i], m.from_me);
      break;
    }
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

namespace {

// The wheel or touchpad moved over the list, or the scroll bar's strip is held.
bool user_scrolling(gui::Context& ctx, gui::Rect list, gui::Rect viewport) {
  return ctx.input_mut([&](gui::InputState& in) {
    const auto pos = in.pointer().latest_pos;
    const bool over = pos && list.contains(*pos);
    bool wheel = in.smooth_scroll_delta.y != 0 || in.raw_scroll_delta.y != 0;
    for (const auto& e : in.events())
      if (std::holds_alternative<gui::MouseWheelEvent>(e)) wheel = true;
    const gui::Rect strip{{viewport.max.x - 16, viewport.min.y}, viewport.max};
    return (over && wheel) || (in.pointer().primary_down() && pos && strip.contains(*pos));
  });
}

// The floating date's visibility: full for a second after the last scroll, then fading over a quarter second.
float date_visibility(MessageListState& s, float offset, bool at_end, double now, gui::Context& ctx) {
  double last = s.date_last.value_or(-1e300);
  if (s.date_offset && std::abs(offset - *s.date_offset) > 0.5f)
    last = (s.date_at_end && at_end && s.date_last) ? *s.date_last : now;
  s.date_offset = offset;
  s.date_at_end = at_end;
  s.date_last = last;
  const double since = now - last;
  if (since < 1.0) {
    ctx.request_repaint_after(gui::Duration(1.0 - since));
    return 1.0f;
  }
  if (since < 1.25) {
    ctx.request_repaint();
    const float t = static_cast<float>((since - 1.0) / 0.25);
    return 1.0f - t * t * (3 - 2 * t);
  }
  return 0.0f;
}

void newest_button(app::App& app, gui::Ui& ui, const Palette& p, gui::Rect viewport, std::uint32_t unread) {
  const gui::Pos2 centre{viewport.max.x - 34, viewport.max.y - 34};
  const gui::Rect area = gui::Rect::from_center_size(centre, {40, 40});
  gui::Ui b = ui.child_ui(area, gui::Layout::top_down(gui::Align::Min), gui::Id::make("velmora-newest-message"));
  const gui::Color32 straight = unmultiply(p.shadow);
  const std::uint8_t cap = std::min<std::uint8_t>(p.shadow.a, 50);
  // A soft disc under the button: the blur as a few widening, fainter rings.
  for (int ring = 3; ring >= 1; --ring) {
    const float grow = 10.0f * static_cast<float>(ring) / 3.0f;
    const auto alpha = static_cast<std::uint8_t>(cap / (ring + 1));
    b.painter().rect_filled(area.translate({0, 3}).expand(grow / 2), gui::CornerRadius::same(static_cast<std::uint8_t>(20 + grow / 2)),
                            with_straight_alpha(straight, alpha));
  }
  b.painter().rect_filled(area.translate({0, 3}), gui::CornerRadius::same(20), with_straight_alpha(straight, cap));
  const auto response =
      round_icon_button(b, theme::Icon::ArrowDown, 40, p.overlay, p.surface_hover, p.text, app.tr("Newest message"));
  if (response.clicked) app.actions.push_back(app::action::JumpToNewest{});
  if (unread == 0) return;
  auto count = ui.ctx().layout(
      gui::LayoutJob::simple_singleline(std::to_string(unread), gui::FontId{11.5f, gui::FontFamily::named("inter-semibold")},
                                        p.on_accent));
  const float w = std::max(20.0f, count->size().x + 12);
  const gui::Rect badge = gui::Rect::from_center_size({centre.x + 14, centre.y - 16}, {w, 20});
  ui.painter().rect_filled(badge, gui::CornerRadius::same(10), p.accent);
  ui.painter().galley(badge.center() - count->size() / 2, count, p.on_accent);
}

}  // namespace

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
  gui::Context& ctx = ui.ctx();
  const gui::Rect list_rect = ui.available_rect_before_wrap();
  const bool group = chat.kind.value == archive::ChatKind::Group;
  // The divider stands above the first unread message as the chat was when it was opened.
  const std::uint32_t unread = state->opening ? state->opening->second : chat.unread;
  if (!state->unread && unread > 0 && state->generation == 0) {
    if (const auto target = unread_target_index(msgs, unread))
      state->unread = UnreadMarker{msgs[*target].id, unread, false};
  }
  if (!msgs.empty()) ++state->generation;
  (void)prune_row_heights(state->heights, msgs);
  state->drawn.clear();
  state->laid_out = 0;

  // While following, a list that is not at its end goes there (after a send, or the "Newest message" button).
  const gui::Id area_id = ui.id().with(gui::Id::make("message-list"));
  const auto before = gui::ScrollState::load(ctx, area_id);
  auto area = gui::ScrollArea::vertical().id_salt("message-list").stick_to_end(true).auto_shrink(false, false);
  if (before && app.follow_newest[0] && !app.follow_newest[1]) area.vertical_scroll_offset(1e9f);

  float above_change = 0;  // summed height change of the rows wholly above the viewport
  std::optional<std::pair<std::int64_t, float>> topmost;  // the topmost visible row's time and top
  bool unread_positioned = false;
  const auto output = area.show(ui, [&](gui::Ui& content) {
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
        // Tracks the rows above the viewport whose height differs from what the last frame placed.
        auto placed = [&](const archive::StoredMessage& m, float top, float height, float remembered) {
          if (top + remembered <= visible.min.y) above_change += height - remembered;
          if (!topmost && top + height > visible.min.y) topmost = std::make_pair(m.timestamp, top);
        };
        for (std::size_t i = 0; i < msgs.size(); ++i) {
          const archive::StoredMessage& m = msgs[i];
          if (album_joins_previous(msgs, i)) {
            state->heights[m.id] = {1, state->generation, 0};
            previous = &m;
            continue;
          }
          const auto cached = state->heights.find(m.id);
          const bool known = cached != state->heights.end() && cached->second.state != 2;
          const float remembered = cached != state->heights.end() ? cached->second.height : 0.0f;
          const float top = rows.cursor().min.y;
          auto in_window = [&](float h) { return top + h >= visible.min.y - overscan && top <= visible.max.y + overscan; };
          // A row far from view with a remembered height only takes its room: no grouping, no local dates.
          // Its album's later items set `previous` as they are passed.
          if (known && !in_window(cached->second.height)) {
            rows.add_space(round32(cached->second.height));
            if (!topmost && top + cached->second.height > visible.min.y) topmost = std::make_pair(m.timestamp, top);
            previous = &m;
            continue;
          }
          const std::size_t album = album_length(msgs, i);
          const Grouping g = grouping(previous, m, group);
          const float height = known ? cached->second.height : guess_row_height(m, width, g.day_separator);
          if (!in_window(height)) {
            rows.add_space(round32(height));
            if (!known) state->heights[m.id] = {0, state->generation, height};
            placed(m, top, round32(height), remembered);
            previous = &msgs[i + album - 1];
            continue;
          }
          gui::Ui row = rows.child_ui(rows.available_rect_before_wrap(), gui::Layout::top_down(gui::Align::Min),
                                      gui::Id::make("message-row").with(chat.id).with(m.id));
          draw_row(row, draw, m, g, previous != nullptr, album);
          const float measured = round32(row.min_rect().height());
          rows.allocate_space({rows.available_width(), measured});
          state->heights[m.id] = {1, state->generation, measured};
          placed(m, top, measured, remembered);
          ++state->laid_out;
          previous = &msgs[i + album - 1];
        }
        rows.add_space(4);
        content.allocate_space({content.available_width(), rows.min_rect().height() + 20});
        unread_positioned = draw.unread_positioned;
      });

  const gui::Rect viewport = output.inner_rect;
  store_leash_viewport(*app.leash_viewport, viewport);
  const float offset = output.state.offset.y;
  const float content_h = output.content_size.y;
  const bool at_end = list_at_end(offset, viewport.height(), content_h);
  app.follow_newest[1] = at_end;
  if (user_scrolling(ctx, list_rect, viewport) || unread_positioned) app.follow_newest[0] = false;

  auto list_node = ui.interact(viewport, gui::Id::make("messages-list").with(chat.id), gui::Sense::hover());
  list_node.widget_info([name = message_list_description(app.chat_title(chat), group)] {
    return gui::a11y::WidgetInfo::labeled(gui::a11y::Role::List, true, name);
  });

  // Rows above the view that changed height would move what is on screen: keep it still.
  if (std::abs(above_change) >= 0.5f && before && !at_end && !app.follow_newest[0] && !unread_positioned) {
    gui::ScrollState st = output.state;
    st.offset.y = std::clamp(offset + above_change, 0.0f, std::max(content_h - viewport.height(), 0.0f));
    st.store(ctx, output.id);
    ctx.request_discard("transcript rows above the viewport changed height");
  }

  // The floating date of the topmost row while the list moves.
  const double now = ctx.input_mut([](gui::InputState& in) { return in.time(); });
  const float v = date_visibility(*state, offset, at_end, now, ctx);
  if (topmost && topmost->second < viewport.min.y && v > 0) {
    gui::Ui date = ui.child_ui(gui::Rect{{viewport.min.x, viewport.min.y + 8}, {viewport.max.x, viewport.max.y - 8}},
                               gui::Layout::top_down(gui::Align::Center), gui::Id::make("visible-message-date").with(chat.id));
    date.multiply_opacity(std::min(v, 1.0f));
    (void)list_pill(date, palette, app.tr(day_separator_label(topmost->first, std::time(nullptr))));
  }

  // Older messages when the list fits or the view nears its top.
  const bool fits = content_h <= viewport.height() + 1;
  const bool near_top = offset < 80;
  const OlderHistoryFlags flags{.archive_exhausted = page.archive_exhausted,
                                .loading = page.loading_older,
                                .explicit_only = false,
                                .explicit_pending = page.phone_more,
                                .history_complete = page.history_exhausted};
  if (found != app.account().pages.end()) {
    if (const auto explicit_request = older_messages_request(near_top, fits, app.follow_newest[0], flags))
      app.actions.push_back(app::action::LoadOlderMessages{chat.id, *explicit_request});
  }

  if (!at_end) newest_button(app, ui, palette, viewport, chat.unread);
}

}  // namespace velmora::ui::conversation
