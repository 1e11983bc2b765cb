#include <algorithm>
#include <cmath>
#include <variant>

#include "velmora/ui/bubble.h"

namespace velmora::ui {
namespace {

namespace gui = platform::gui;

struct Line {
  gui::Pos2 end;
};
struct Curve {
  gui::Pos2 c1, c2, end;
};
using Segment = std::variant<Line, Curve>;

// The design tables, in design units.
const Segment kSmoothCorner[] = {
    Curve{{11.29805f, 0}, {8.84185f, 0.65491f}, {6.76777f, 1.82833f}},
    Curve{{4.69370f, 3.00176f}, {3.00176f, 4.69370f}, {1.82833f, 6.76777f}},
    Curve{{0.65491f, 8.84185f}, {0, 11.29805f}, {0, 14}},
};
const Segment kRoundCorner[] = {Curve{{6.04416f, 0}, {0, 6.04416f}, {0, 13.5f}}};
const Segment kTailFirst[] = {
    Curve{{0, 6.09732f}, {0.27846f, 4.84776f}, {0.79683f, 3.78991f}},
    Line{{0.93140f, 3.52946f}},
    Curve{{1.53598f, 2.41835f}, {2.41835f, 1.53598f}, {3.52946f, 0.93140f}},
    Curve{{3.92285f, 0.71734f}, {4.34493f, 0.53810f}, {4.79350f, 0.39586f}},
    Curve{{3.90790f, 0.13813f}, {2.97008f, 0}, {2, 0}},
};
const Segment kTailSecondTall[] = {
    Curve{{-0.77363f, 0}, {-3.28353f, 1.12921f}, {-5.09503f, 2.95298f}},
    Curve{{-5.61882f, 2.53780f}, {-6.17784f, 2.16209f}, {-6.76777f, 1.82833f}},
    Curve{{-8.84185f, 0.65491f}, {-11.29805f, 0}, {-14, 0}},
};
const Segment kTailSecondShort[] = {
    Curve{{-0.76855f, 0}, {-3.27432f, 1.12507f}, {-5.08506f, 2.94295f}},
    Curve{{-7.39191f, 1.10134f}, {-10.31734f, 0}, {-13.5f, 0}},
};

constexpr float kSame = 0.0001f;

float distance(gui::Pos2 a, gui::Pos2 b) { return std::hypot(a.x - b.x, a.y - b.y); }

struct Frame {
  gui::Pos2 origin;
  gui::Vec2 u, v;  // a corner frame's axes; a tail frame has y pointing up
  float w = 1;
  bool tail = false;
  gui::Pos2 map(gui::Pos2 local) const {
    if (tail) return {origin.x + local.x * w, origin.y - local.y * w};
    return {origin.x + local.x * w * u.x + local.y * w * v.x, origin.y + local.x * w * u.y + local.y * w * v.y};
  }
};

gui::Pos2 bezier(gui::Pos2 p0, gui::Pos2 p1, gui::Pos2 p2, gui::Pos2 p3, float t) {
  const float s = 1 - t;
  const float a = s * s * s, b = 3 * s * s * t, c = 3 * s * t * t, d = t * t * t;
  return {a * p0.x + b * p1.x + c * p2.x + d * p3.x, a * p0.y + b * p1.y + c * p2.y + d * p3.y};
}

void append(std::vector<gui::Pos2>& out, gui::Pos2 start, std::span<const Segment> segments, const Frame& f) {
  if (out.empty() || distance(out.back(), start) >= kSame) out.push_back(start);
  gui::Pos2 q = start;
  for (const Segment& s : segments) {
    if (const auto* line = std::get_if<Line>(&s)) {
      q = f.map(line->end);
      out.push_back(q);
      continue;
    }
    const auto& c = std::get<Curve>(s);
    const gui::Pos2 c1 = f.map(c.c1), c2 = f.map(c.c2), e = f.map(c.end);
    const float length = distance(q, c1) + distance(c1, c2) + distance(c2, e);
    const int n = std::clamp(int(std::ceil(length / 2.0f)), 1, 16);
    for (int i = 1; i <= n; ++i) out.push_back(i == n ? e : bezier(q, c1, c2, e, float(i) / float(n)));
    q = e;
  }
}

}  // namespace

std::vector<gui::Pos2> bubble_outline(gui::Rect rect, std::uint8_t tail, float scale) {
  const float left = rect.min.x, right = rect.max.x, top = rect.min.y, bottom = rect.max.y;
  const float width = rect.width(), height = rect.height();
  const bool tall = height > 37.0f * scale;
  const float m = tall ? 28.0f : 27.0f;
  const float w = std::max(0.0f, std::min({scale, height / m, width / m}));
  const std::span<const Segment> corner = tall ? std::span<const Segment>(kSmoothCorner) : kRoundCorner;
  const float span = tall ? 14.0f : 13.5f;

  std::vector<gui::Pos2> out;
  append(out, {left, top + span * w}, corner, {{left, top}, {0, 1}, {1, 0}, w});
  append(out, {right - span * w, top}, corner, {{right, top}, {-1, 0}, {0, 1}, w});
  if (tail == kTailNone) {
    append(out, {right, bottom - span * w}, corner, {{right, bottom}, {0, -1}, {-1, 0}, w});
  } else {
    const Frame tail_frame{{right, bottom}, {}, {}, w, true};
    append(out, {right, bottom - 7.5f * w}, kTailFirst, tail_frame);
    append(out, {right + 2.0f * w, bottom}, tall ? std::span<const Segment>(kTailSecondTall) : kTailSecondShort,
           tail_frame);
  }
  append(out, {left + span * w, bottom}, corner, {{left, bottom}, {1, 0}, {0, -1}, w});

  std::vector<gui::Pos2> kept;
  kept.reserve(out.size());
  for (gui::Pos2 p : out)
    if (kept.empty() || distance(kept.back(), p) >= kSame) kept.push_back(p);
  if (kept.size() > 1 && distance(kept.back(), kept.front()) < kSame) kept.pop_back();
  if (tail == kTailLeft) {
    for (gui::Pos2& p : kept) p.x = left + right - p.x;
    std::reverse(kept.begin(), kept.end());
  }
  return kept;
}

}  // namespace velmora::ui
