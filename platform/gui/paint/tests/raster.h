// A tiny reference rasteriser for tests: samples each pixel centre, interpolates vertex colours and blends
// premultiplied "over", so coverage sums can be compared with analytic areas.
#pragma once

#include <algorithm>
#include <vector>

#include "platform/gui/core/mesh.h"

namespace platform::gui::testing {

struct AlphaCanvas {
  int w, h;
  float ppp;
  std::vector<float> alpha;

  AlphaCanvas(int w_, int h_, float ppp_) : w(w_), h(h_), ppp(ppp_), alpha(size_t(w_) * size_t(h_), 0.0f) {}

  float at_px(int x, int y) const { return alpha[size_t(y) * size_t(w) + size_t(x)]; }
  // Alpha at the pixel holding this point.
  float at(Pos2 p) const { return at_px(int(p.x * ppp), int(p.y * ppp)); }
  float sum() const {
    float s = 0;
    for (float a : alpha) s += a;
    return s;
  }

  void draw(const Mesh& m) {
    for (size_t t = 0; t + 2 < m.indices.size(); t += 3) {
      const Vertex& a = m.vertices[m.indices[t]];
      const Vertex& b = m.vertices[m.indices[t + 1]];
      const Vertex& c = m.vertices[m.indices[t + 2]];
      Pos2 pa{a.pos.x * ppp, a.pos.y * ppp}, pb{b.pos.x * ppp, b.pos.y * ppp}, pc{c.pos.x * ppp, c.pos.y * ppp};
      float area = (pb.x - pa.x) * (pc.y - pa.y) - (pc.x - pa.x) * (pb.y - pa.y);
      if (std::abs(area) < 1e-9f) continue;
      int x0 = std::max(0, int(std::floor(std::min({pa.x, pb.x, pc.x}))));
      int x1 = std::min(w - 1, int(std::ceil(std::max({pa.x, pb.x, pc.x}))));
      int y0 = std::max(0, int(std::floor(std::min({pa.y, pb.y, pc.y}))));
      int y1 = std::min(h - 1, int(std::ceil(std::max({pa.y, pb.y, pc.y}))));
      for (int y = y0; y <= y1; ++y) {
        for (int x = x0; x <= x1; ++x) {
          // Nudged off the exact centre so samples never sit on a shared edge and count twice.
          float px = float(x) + 0.50013f, py = float(y) + 0.50029f;
          float w0 = ((pb.x - px) * (pc.y - py) - (pc.x - px) * (pb.y - py)) / area;
          float w1 = ((pc.x - px) * (pa.y - py) - (pa.x - px) * (pc.y - py)) / area;
          float w2 = 1.0f - w0 - w1;
          if (w0 < 0 || w1 < 0 || w2 < 0) continue;
          float src = (w0 * a.color.a + w1 * b.color.a + w2 * c.color.a) / 255.0f;
          float& dst = alpha[size_t(y) * size_t(w) + size_t(x)];
          dst = src + dst * (1.0f - src);
        }
      }
    }
  }
};

}  // namespace platform::gui::testing
