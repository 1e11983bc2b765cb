#include "gallery.h"

#include "platform/gui/layout/scroll_area.h"

namespace platform::gui::gallery {
namespace {

const char* kChoices[] = {"Small", "Medium", "Large"};
const char* kColours[] = {"Teal", "Amber", "Violet"};

// A small two-colour picture for the image widget, registered once.
TextureId picture(Context& ctx) {
  static const Id key = Id::make("gallery picture");
  if (auto t = ctx.get_temp<TextureId>(key)) return *t;
  ColorImage img = ColorImage::filled({16, 16}, Color32::from_rgb(37, 211, 102));
  for (size_t y = 0; y < 16; ++y) {
    for (size_t x = 0; x < 16; ++x) {
      if ((x / 4 + y / 4) % 2) img.at(x, y) = Color32::from_rgb(18, 140, 126);
    }
  }
  TextureId id = ctx.tex_manager()->alloc("gallery picture", std::move(img), TextureOptions::nearest());
  ctx.insert_temp(key, id);
  return id;
}

void list_panel(Context& ctx, GalleryState& st) {
  Panel::left(Id::make("gallery left")).exact_size(170).show(ctx, [&](Ui& ui) {
    heading(ui, "Chats");
    auto out = ScrollArea::vertical().id_salt("chats").show_rows(ui, 20, kListRows, [&](Ui& rows, size_t a, size_t b) {
      for (size_t i = a; i < b; ++i) {
        std::string name = "Chat " + std::to_string(i + 1);
        Response r = selectable_label(rows, i == 2, name);
        ctx.accessibility_mut([&](a11y::TreeBuilder& t) {
          a11y::NodeInfo n;
          n.role = a11y::Role::ListItem;
          n.label = name;
          n.bounds = r.rect;
          n.selected = i == 2 ? a11y::Selected::Yes : a11y::Selected::No;
          n.position_in_set = uint32_t(i + 1);
          n.size_of_set = uint32_t(kListRows);
          n.parent = list_id();
          n.custom_actions = {{"Archive"}, {"Mute"}};
          t.set_node(r.id.with("item"), std::move(n));
        });
      }
    });
    ctx.accessibility_mut([&](a11y::TreeBuilder& t) {
      a11y::NodeInfo n;
      n.role = a11y::Role::List;
      n.label = "Chats";
      n.bounds = out.inner_rect;
      n.scroll_y = out.state.offset.y;
      t.set_node(list_id(), std::move(n));
    });
    std::lock_guard lock(st.mu);
    st.list_rect = out.inner_rect;
    st.list_offset = out.state.offset.y;
  });
}

}  // namespace

void show_gallery(Context& ctx, GalleryState& st) {
  Panel::top(Id::make("gallery top")).show(ctx, [&](Ui& ui) {
    ui.horizontal([&](Ui& row) {
      heading(row, "Widget gallery");
      label(row, ctx.theme() == Theme::Dark ? "dark" : "light");
    });
  });
  list_panel(ctx, st);
  central_panel(ctx, [&](Ui& ui) {
    ui.horizontal([&](Ui& row) {
      Response b = button(row, "Click me");
      if (b.clicked) ++st.clicks;
      {
        std::lock_guard lock(st.mu);
        st.button_rect = b.rect;
      }
      label(row, "clicked " + std::to_string(st.clicks) + " times");
    });
    ui.horizontal([&](Ui& row) {
      checkbox(row, st.enabled, "Enabled");
      for (int i = 0; i < 3; ++i) radio_value(row, st.choice, i, kChoices[i]);
    });
    slider(ui, st.volume, {0, 100}, "Volume");
    ui.horizontal([&](Ui& row) {
      label(row, "Name");
      auto out = TextEdit::singleline(st.name)
                     .id(Id::make("gallery name"))
                     .hint_text("Your name")
                     .desired_width(160)
                     .show(row);
      std::lock_guard lock(st.mu);
      st.name_rect = out.response.rect;
    });
    TextEdit::singleline(st.password).id(Id::make("gallery password")).password(true).desired_width(160).show(ui);
    TextEdit::multiline(st.notes).id(Id::make("gallery notes")).desired_rows(2).desired_width(300).show(ui);
    ui.horizontal([&](Ui& row) {
      combo_box(row, Id::make("gallery colour"), kColours[st.combo], 120, [&](Ui& list) {
        for (int i = 0; i < 3; ++i) combo_entry(list, st.combo, i, kColours[i]);
      });
      link(row, "A link");
      hyperlink(row, "Website", "https://example.org/");
    });
    separator(ui);
    ui.horizontal([&](Ui& row) {
      Image::from_texture(picture(ctx), {32, 32}).corner_radius(CornerRadius::same(6)).alt_text("Picture").show(row);
      spinner(row);
      auto off = row.add_enabled_ui(false, [&](Ui& d) { return button(d, "Disabled"); });
      on_disabled_hover_text(off.inner, "Not now");
      Response more = button(row, "More");
      context_menu(more, [&](Ui& menu) {
        if (button(menu, "Reply").clicked) close_enclosing_menu(menu);
        menu_button(menu, "Forward to", [&](Ui& sub) { button(sub, "Alice"); });
      });
      if (button(row, "Dialog").clicked) st.show_modal = true;
    });
    Label("A longer label that wraps across the width of the central panel when it is too long for one row.")
        .wrap()
        .show(ui);
    Label("A label that is cut short with an ellipsis when the row is narrower than its text").truncate().show(ui);
  });
  if (st.show_modal) {
    ModalOutput m = Modal(Id::make("gallery dialog")).show(ctx, [&](Ui& ui) {
      heading(ui, "Delete chat?");
      if (button(ui, "Cancel").clicked) st.show_modal = false;
    });
    if (m.should_close) st.show_modal = false;
  }
}

}  // namespace platform::gui::gallery
