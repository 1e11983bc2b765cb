// A typical frame for the benchmarks: a chat list of 50 rows (row background, avatar image, name, message
// preview, time, unread badge, separator), painted through the context like the real list would be.
#pragma once

#include <memory>
#include <string>

#include "platform/gui/context/context.h"

namespace velmora_bench {

using namespace platform::gui;

// A stand-in galley of n glyph quads 7 x 14 points apart, sampling a texel block of the atlas.
inline std::shared_ptr<Galley> glyph_row(int n, float advance = 7.0f) {
  auto row = std::make_shared<Row>();
  row->mesh.texture_id = TextureId::managed(0);
  for (int i = 0; i < n; ++i) {
    float x = float(i) * advance;
    row->mesh.add_rect_with_uv({{x, 2}, {x + advance - 1, 14}}, {{0.5f, 0.5f}, {0.6f, 0.6f}}, Color32::placeholder());
  }
  row->size = {float(n) * advance, 16};
  auto g = std::make_shared<Galley>();
  g->rows.push_back({{0, 0}, row, false});
  g->rect = Rect::from_min_size({0, 0}, row->size);
  g->mesh_bounds = g->rect;
  return g;
}

struct ChatScene {
  std::shared_ptr<Galley> name = glyph_row(14), preview = glyph_row(42, 6), time = glyph_row(5, 6),
                          badge = glyph_row(2, 6);
  TextureId avatar = TextureId::managed(1);

  void paint(Context& ctx) const {
    LayerId list{Order::Middle, Id::make("chat list")};
    Painter p = ctx.layer_painter(list).with_clip_rect({{0, 0}, {380, 3600}});
    ctx.layer_painter(LayerId::background()).rect_filled({{0, 0}, {380, 3600}}, {}, Color32::from_rgb(17, 27, 33));
    for (int i = 0; i < 50; ++i) {
      float y = float(i) * 72;
      Rect row{{0, y}, {380, y + 72}};
      p.rect_filled(row.shrink(2), CornerRadius::same(8),
                    i == 3 ? Color32::from_rgb(42, 57, 66) : Color32::from_rgb(17, 27, 33));
      RectShape av;
      av.rect = Rect::from_min_size({12, y + 12}, {48, 48});
      av.corner_radius = CornerRadius::same(24);
      av.fill = Color32::white();
      av.texture = avatar;
      p.add(Shape(av));
      p.galley({72, y + 14}, name, Color32::from_rgb(233, 237, 239));
      p.galley({72, y + 38}, preview, Color32::from_rgb(134, 150, 160));
      p.galley({330, y + 14}, time, Color32::from_rgb(134, 150, 160));
      if (i % 3 == 0) {
        p.circle_filled({350, y + 46}, 10, Color32::from_rgb(0, 168, 132));
        p.galley({344, y + 38}, badge, Color32::from_rgb(17, 27, 33));
      }
      p.line_segment({72, y + 71.5f}, {380, y + 71.5f}, {1, Color32::from_rgb(34, 45, 52)});
    }
  }
};

}  // namespace velmora_bench
