#include "velmora/qr/qr.h"

#include <qrencode.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "platform/gui/paint/painter.h"

namespace velmora::qr {

std::optional<QrMatrix> qr_matrix(std::string_view text) {
  // The encoder wants a NUL-terminated text; one with a NUL inside cannot be passed as it is.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string owned(text);
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString(owned.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), &QRcode_free);
  if (!code || code->width <= 0) return std::nullopt;
  QrMatrix m;
  m.width = code->width;
  m.modules.resize(static_cast<std::size_t>(m.width) * m.width);
  for (std::size_t i = 0; i < m.modules.size(); ++i) m.modules[i] = code->data[i] & 1;
  return m;
}

std::optional<QrLayout> qr_layout(platform::gui::Rect rect, int width, float pixels_per_point) {
  if (width <= 0 || !(pixels_per_point > 0)) return std::nullopt;
  const float side = std::min(rect.width(), rect.height());
  const float modules = static_cast<float>(width + 2 * kQuietZone);
  const float m = std::floor(side / modules * pixels_per_point) / pixels_per_point;
  if (!(m > 0)) return std::nullopt;
  const float s = modules * m;
  const auto c = rect.center();
  return QrLayout{platform::gui::Rect{{c.x - s / 2, c.y - s / 2}, {c.x + s / 2, c.y + s / 2}}, m};
}

std::vector<QrRun> dark_runs(const QrMatrix& matrix) {
  std::vector<QrRun> runs;
  for (int y = 0; y < matrix.width; ++y) {
    for (int x = 0; x < matrix.width;) {
      if (!matrix.dark(x, y)) {
        ++x;
        continue;
      }
      int end = x;
      while (end < matrix.width && matrix.dark(end, y)) ++end;
      runs.push_back({y, x, end});
      x = end;
    }
  }
  return runs;
}

void paint_qr_code(platform::gui::Painter& painter, float pixels_per_point, platform::gui::Rect rect,
                   const QrMatrix& matrix, platform::gui::Color32 dark, platform::gui::Color32 light) {
  const auto layout = qr_layout(rect, matrix.width, pixels_per_point);
  if (!layout) return;
  painter.rect_filled(layout->square, platform::gui::CornerRadius::same(4), light);
  const float m = layout->module;
  const float left = layout->square.min.x + kQuietZone * m, top = layout->square.min.y + kQuietZone * m;
  for (const auto& run : dark_runs(matrix)) {
    painter.rect_filled(
        platform::gui::Rect{{left + run.x0 * m, top + run.y * m}, {left + run.x1 * m, top + (run.y + 1) * m}}, {},
        dark);
  }
}

}  // namespace velmora::qr
