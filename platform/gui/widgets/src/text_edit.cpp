#include "platform/gui/widgets/text_edit.h"

#include <cmath>

#include "platform/gui/text/text_util.h"
#include "selection.h"

namespace platform::gui {
namespace {

constexpr char32_t kPasswordBullet = U'\u2022';

std::string masked(const std::string& text) {
  std::string out;
  size_t n = text::char_count(text);
  for (size_t i = 0; i < n; ++i) text::append_utf8(out, kPasswordBullet);
  return out;
}

// Edits of the buffer in character indices, keeping the cursor range and the IME range in step.
class Editor {
 public:
  Editor(std::string& text, CCursorRange cursor, bool multiline, size_t char_limit)
      : text_(text), cursor_(cursor), multiline_(multiline), limit_(char_limit) {}

  std::string& text() { return text_; }
  CCursorRange& cursor() { return cursor_; }
  bool changed() const { return changed_; }
  size_t chars() const { return text::char_count(text_); }

  std::string selected() const {
    return std::string(text::char_range(text_, cursor_.min_index(), cursor_.max_index()));
  }

  void delete_selection() {
    if (cursor_.is_empty()) return;
    size_t a = cursor_.min_index();
    text::erase_char_range(text_, a, cursor_.max_index());
    cursor_ = CCursorRange::one({a});
    changed_ = true;
  }

  // Inserts at the caret, replacing the selection; cut to what the character limit leaves room for.
  void insert(std::string s, bool apply_limit = true) {
    if (!multiline_) {
      std::erase(s, '\r');
      for (char& c : s) {
        if (c == '\n') c = ' ';
      }
    }
    delete_selection();
    if (apply_limit && limit_ != std::numeric_limits<size_t>::max()) {
      size_t have = chars();
      size_t room = have >= limit_ ? 0 : limit_ - have;
      s.resize(text::byte_index_from_char_index(s, room));
    }
    if (s.empty()) return;
    size_t at = cursor_.primary.index;
    text::insert_at_char(text_, at, s);
    cursor_ = CCursorRange::one({at + text::char_count(s)});
    changed_ = true;
  }

  // Replaces the characters [a, b) and returns the new end.
  size_t replace(size_t a, size_t b, const std::string& s) {
    text::erase_char_range(text_, a, b);
    text::insert_at_char(text_, a, s);
    changed_ = true;
    return a + text::char_count(s);
  }

  void move_to(size_t index, bool select) {
    cursor_.primary = {index};
    if (!select) cursor_.secondary = cursor_.primary;
  }

  void erase_back(bool by_word) {
    if (!cursor_.is_empty()) return delete_selection();
    size_t at = cursor_.primary.index;
    if (at == 0) return;
    size_t from = by_word ? text::prev_word_boundary(text_, at) : text::prev_grapheme_boundary(text_, at);
    cursor_ = {{at}, {from}};
    delete_selection();
  }

  void erase_forward(bool by_word) {
    if (!cursor_.is_empty()) return delete_selection();
    size_t at = cursor_.primary.index;
    if (at >= chars()) return;
    size_t to = by_word ? text::next_word_boundary(text_, at) : text::next_grapheme_boundary(text_, at);
    cursor_ = {{to}, {at}};
    delete_selection();
  }

  void set_text(std::string s, CCursorRange c) {
    text_ = std::move(s);
    cursor_ = c;
    changed_ = true;
  }

 private:
  std::string& text_;
  CCursorRange cursor_;
  bool multiline_;
  size_t limit_;
  bool changed_ = false;
};

CCursorRange clamp_range(CCursorRange r, size_t n) {
  r.primary.index = std::min(r.primary.index, n);
  r.secondary.index = std::min(r.secondary.index, n);
  return r;
}

}  // namespace

TextEdit TextEdit::singleline(std::string& text) { return TextEdit(text, false); }
TextEdit TextEdit::multiline(std::string& text) { return TextEdit(text, true); }

TextEditOutput TextEdit::show(Ui& ui) {
  Context& ctx = ui.ctx();
  const Style& style = ui.style();
  const Visuals& vis = style.visuals;
  const Id id = id_ ? *id_ : id_salt_ ? ui.make_persistent_id(*id_salt_) : ui.next_auto_id();
  const FontId font = font_.value_or(style.font(TextStyle::Body));
  const Color32 color = text_color_.value_or(vis.override_text_color.value_or(vis.widgets.inactive.text_color()));
  const bool interactive = interactive_ && ui.is_enabled();
  auto fonts = ctx.fonts();
  const float row_h = fonts->row_height(font);
  const size_t rows = std::max<size_t>(desired_rows_.value_or(multiline_ ? 4 : 1), 1);
  const float avail = ui.available_width();
  float width = desired_width_.value_or(multiline_ ? avail : style.spacing.text_edit_width);
  width = std::max(std::min(width, avail), margin_.sum().x + 1.0f);
  const float wrap_width = multiline_ ? width - margin_.sum().x : std::numeric_limits<float>::infinity();

  auto layout = [&](const std::string& t) -> std::shared_ptr<const Galley> {
    std::string shown = password_ ? masked(t) : t;
    if (layouter_) return layouter_(ui, shown, wrap_width);
    LayoutJob job = LayoutJob::simple(std::move(shown), font, color, wrap_width);
    job.halign = multiline_ ? halign_ : Align::Min;
    return fonts->layout_job(std::move(job));
  };

  TextEditState state = TextEditState::load(ctx, id).value_or(TextEditState{});
  auto galley = layout(*text_);
  float text_h = std::max(galley->size().y, float(rows) * row_h);
  Vec2 desired{width, text_h + margin_.sum().y};
  Rect rect = ui.allocate_space(desired);
  Sense sense = interactive ? Sense::click_and_drag() : Sense::hover();
  Response response = ui.interact(rect, id, sense);
  const Rect inner = margin_.shrink_rect(rect);

  auto galley_pos_for = [&](const Galley& g) {
    if (multiline_) return inner.min;
    float x = align_in_range(halign_, inner.min.x, inner.max.x, g.size().x);
    if (g.size().x > inner.width()) x = inner.min.x - state.singleline_offset;
    return Pos2{x, inner.min.y + std::max(0.0f, (inner.height() - g.size().y) / 2)};
  };
  Pos2 galley_pos = galley_pos_for(*galley);
  const size_t n_chars = galley->num_chars();
  CCursorRange cursor = clamp_range(state.cursor_range.value_or(CCursorRange::one({n_chars})), n_chars);

  bool had_focus = response.has_focus;
  const double now = ctx.input_mut([](InputState& i) { return i.time(); });
  if (interactive) {
    if (response.hovered) ctx.set_cursor_icon(CursorIcon::Text);
    const PointerState pointer = ctx.input_mut([](InputState& i) { return i.pointer(); });
    const Modifiers mods = ctx.input_mut([](InputState& i) { return i.modifiers(); });
    if (response.interact_pointer_pos && (response.is_pointer_button_down_on || response.clicked)) {
      CCursor at = galley->cursor_from_pos(*response.interact_pointer_pos - galley_pos);
      if (pointer.primary_pressed) {
        ctx.request_focus(id);
        if (mods.shift && state.cursor_range) {
          cursor.primary = at;
        } else {
          cursor = CCursorRange::one(at);
        }
      } else if (response.dragged || response.is_pointer_button_down_on) {
        cursor.primary = at;
      }
      if (response.double_clicked) {
        auto [a, b] = text::word_range_at(*text_, at.index);
        cursor = CCursorRange::two(a, b);
      } else if (response.triple_clicked) {
        auto [a, b] = text::line_range_at(*text_, at.index);
        cursor = CCursorRange::two(a, b);
      }
      state.last_edit_time = now;
    }
    if (response.clicked && !ctx.has_focus(id)) ctx.request_focus(id);
  }

  bool has_focus = ctx.has_focus(id);
  Editor ed(*text_, cursor, multiline_, char_limit_);
  bool surrendered = false;
  if (interactive && has_focus) {
    ctx.set_focus_lock_filter(id, filter_);
    ctx.set_wants_keyboard_input();
    state.undoer.feed_state(now, *text_, cursor);
    const std::vector<Event> events = ctx.input_mut([](InputState& i) { return i.events(); });
    for (const Event& e : events) {
      if (surrendered) break;
      if (std::holds_alternative<CopyEvent>(e)) {
        if (!password_ && !ed.cursor().is_empty()) ctx.copy_text(ed.selected());
      } else if (std::holds_alternative<CutEvent>(e)) {
        if (!password_ && !ed.cursor().is_empty()) ctx.copy_text(ed.selected());
        ed.delete_selection();
      } else if (const auto* p = std::get_if<PasteEvent>(&e)) {
        ed.insert(p->text);
      } else if (const auto* t = std::get_if<TextEvent>(&e)) {
        // Newlines and tabs come as keys; text events carry only what was typed.
        if (!t->text.empty() && t->text != "\n" && t->text != "\r" && t->text != "\t") ed.insert(t->text);
      } else if (const auto* ime = std::get_if<ImeEvent>(&e)) {
        switch (ime->kind) {
          case ImeEvent::Kind::Enabled:
            state.ime_enabled = true;
            break;
          case ImeEvent::Kind::Preedit: {
            if (!state.ime_range) {
              ed.delete_selection();
              state.ime_range = ed.cursor();
            }
            size_t a = state.ime_range->min_index();
            size_t end = ed.replace(a, state.ime_range->max_index(), ime->text);
            state.ime_range = CCursorRange::two(a, end);
            ed.cursor() = CCursorRange::one({end});
            break;
          }
          case ImeEvent::Kind::Commit: {
            if (state.ime_range) {
              size_t a = state.ime_range->min_index();
              ed.replace(a, state.ime_range->max_index(), "");
              ed.cursor() = CCursorRange::one({a});
              state.ime_range.reset();
            }
            ed.insert(ime->text);
            break;
          }
          case ImeEvent::Kind::Disabled:
            // A composition that ends without a commit leaves nothing behind.
            if (state.ime_range && !state.ime_range->is_empty()) {
              size_t a = state.ime_range->min_index();
              ed.replace(a, state.ime_range->max_index(), "");
              ed.cursor() = CCursorRange::one({a});
            }
            state.ime_range.reset();
            state.ime_enabled = false;
            break;
        }
      } else if (const auto* k = std::get_if<KeyEvent>(&e)) {
        if (!k->pressed) continue;
        const Modifiers& m = k->modifiers;
        const bool cmd = m.command_like();
        const bool select = m.shift;
        auto& cur = ed.cursor();
        switch (k->key) {
          case Key::Enter:
            if (multiline_ && return_key_ && return_key_->matches(*k)) {
              ed.insert("\n");
            } else if (!multiline_ && !cmd && !m.alt) {
              ctx.surrender_focus(id);
              surrendered = true;
            }
            break;
          case Key::Escape:
            if (!filter_.escape) {
              ctx.surrender_focus(id);
              surrendered = true;
            }
            break;
          case Key::Tab:
            if (filter_.tab && multiline_ && !cmd) ed.insert("\t");
            break;
          case Key::Backspace:
            ed.erase_back(cmd || m.alt);
            break;
          case Key::Delete:
            ed.erase_forward(cmd || m.alt);
            break;
          case Key::A:
            if (cmd && !m.alt) cur = CCursorRange::two(0, ed.chars());
            break;
          case Key::Z:
          case Key::Y:
            if (cmd && !m.alt) {
              bool redo = k->key == Key::Y || m.shift;
              auto point = redo ? state.undoer.redo(*text_) : state.undoer.undo(*text_, cur);
              if (point) ed.set_text(point->text, clamp_range(point->cursor, text::char_count(point->text)));
            }
            break;
          case Key::ArrowLeft:
          case Key::ArrowRight: {
            if (!filter_.horizontal_arrows) break;
            bool left = k->key == Key::ArrowLeft;
            if (!select && !cur.is_empty() && !cmd) {
              ed.move_to(left ? cur.min_index() : cur.max_index(), false);
              break;
            }
            size_t at = cur.primary.index;
            size_t to = left ? (cmd ? text::prev_word_boundary(*text_, at) : text::prev_grapheme_boundary(*text_, at))
                             : (cmd ? text::next_word_boundary(*text_, at) : text::next_grapheme_boundary(*text_, at));
            ed.move_to(to, select);
            break;
          }
          case Key::ArrowUp:
          case Key::ArrowDown:
          case Key::Home:
          case Key::End: {
            if ((k->key == Key::ArrowUp || k->key == Key::ArrowDown) && (!filter_.vertical_arrows || !multiline_))
              break;
            if (ed.changed()) galley = layout(*text_);
            CCursor c = clamp_range(cur, galley->num_chars()).primary;
            float h_pos = galley->pos_from_cursor(c).min.x;
            CCursor to = c;
            if (k->key == Key::ArrowUp) to = galley->cursor_up_one_row(c, h_pos);
            if (k->key == Key::ArrowDown) to = galley->cursor_down_one_row(c, h_pos);
            if (k->key == Key::Home) to = cmd ? galley->begin() : galley->cursor_begin_of_row(c);
            if (k->key == Key::End) to = cmd ? galley->end() : galley->cursor_end_of_row(c);
            cur.primary = to;
            if (!select) cur.secondary = to;
            break;
          }
          default:
            break;
        }
        state.last_edit_time = now;
      }
    }
  }
  cursor = ed.cursor();
  if (ed.changed()) {
    galley = layout(*text_);
    response.mark_changed();
    state.last_edit_time = now;
    if (has_focus) state.undoer.feed_state(now, *text_, cursor);
  }
  cursor = clamp_range(cursor, galley->num_chars());
  if (surrendered) {
    response.has_focus = false;
    response.lost_focus = had_focus || response.lost_focus;
    ctx.note_focus_reported(id, false);
  }
  has_focus = ctx.has_focus(id);

  // Keep the caret of a one-line field in view.
  if (!multiline_) {
    float overflow = galley->size().x - inner.width();
    if (overflow > 0) {
      float caret_x = galley->pos_from_cursor(cursor.primary).min.x;
      float& off = state.singleline_offset;
      if (caret_x - off > inner.width()) off = caret_x - inner.width();
      if (caret_x - off < 0) off = caret_x;
      off = std::clamp(off, 0.0f, overflow + 1.0f);
    } else {
      state.singleline_offset = 0;
    }
  }
  galley_pos = galley_pos_for(*galley);

  // Paint: frame, selection, text (or hint), caret.
  if (ui.is_rect_visible(rect)) {
    Painter& painter = ui.painter();
    if (frame_) {
      const WidgetVisuals& w = response.hovered ? vis.widgets.hovered : vis.widgets.inactive;
      Stroke stroke = has_focus ? vis.selection.stroke : w.bg_stroke;
      painter.rect(rect, vis.widgets.inactive.corner_radius, vis.extreme_bg_color, stroke);
    }
    Painter text_painter = painter.with_clip_rect(inner.expand(1));
    if (has_focus) widgets_internal::paint_selection(text_painter, *galley, galley_pos, cursor, vis.selection.bg_fill);
    if (text_->empty()) {
      std::shared_ptr<const Galley> hint;
      if (hint_job_) {
        LayoutJob job = *hint_job_;
        job.wrap.max_width = wrap_width;
        hint = fonts->layout_job(std::move(job));
      } else if (hint_text_) {
        hint = fonts->layout(*hint_text_, font, vis.weak_text_color, wrap_width);
      }
      if (hint) text_painter.galley(galley_pos_for(*hint), hint, vis.weak_text_color);
    } else {
      text_painter.galley(galley_pos, galley, color);
    }
    if (has_focus && interactive) {
      Rect caret = galley->pos_from_cursor(cursor.primary).translate(galley_pos.to_vec2());
      if (caret.height() <= 0) caret.max.y = caret.min.y + row_h;
      const TextCursorStyle& cs = vis.text_cursor;
      double period = cs.on_duration + cs.off_duration;
      double since = std::max(0.0, now - state.last_edit_time);
      bool on = !cs.blink || period <= 0 || std::fmod(since, period) < cs.on_duration;
      if (on) {
        text_painter.line_segment({caret.min.x, caret.min.y}, {caret.min.x, caret.max.y}, cs.stroke);
      }
      if (cs.blink && period > 0) {
        double phase = std::fmod(since, period);
        ctx.request_repaint_after(Duration(on ? cs.on_duration - phase : period - phase));
      }
      ctx.set_ime_output({rect, caret});
    }
  }

  state.cursor_range = cursor;
  state.store(ctx, id);
  response.widget_info([&] {
    std::string label = hint_text_.value_or("");
    return a11y::WidgetInfo::text_edit(ui.is_enabled(), std::move(label), password_ ? masked(*text_) : *text_);
  });
  TextEditOutput out;
  out.response = response;
  out.galley = galley;
  out.galley_pos = galley_pos;
  out.text_clip_rect = inner;
  out.state = state;
  out.cursor_range = cursor;
  return out;
}

}  // namespace platform::gui
