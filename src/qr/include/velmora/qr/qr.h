// The pairing text as a QR code: encoded at error-correction level M by libqrencode, and painted with every
// module on whole physical pixels so that the code stays sharp at any zoom; horizontal runs of dark modules
// are one rectangle each.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/gui/core/color.h"
#include "platform/gui/core/geometry.h"

namespace platform::gui {
class Painter;
}

namespace velmora::qr {

inline constexpr int kQuietZone = 4;

struct QrMatrix {
  int width = 0;
  std::vector<std::uint8_t> modules;  // width * width, row by row from the top; 1 dark, 0 light
  [[nodiscard]] bool dark(int x, int y) const { return modules[static_cast<std::size_t>(y) * width + x] != 0; }
};

// None when the text cannot be encoded (too long for any version).
[[nodiscard]] std::optional<QrMatrix> qr_matrix(std::string_view text);

// Where the code goes: the light square and the module size, or none when a module would be under one pixel.
struct QrLayout {
  platform::gui::Rect square;
  float module = 0;
};
[[nodiscard]] std::optional<QrLayout> qr_layout(platform::gui::Rect rect, int width, float pixels_per_point);

// The runs of dark modules of each row: row, first module, one past the last.
struct QrRun {
  int y = 0, x0 = 0, x1 = 0;
  friend bool operator==(const QrRun&, const QrRun&) = default;
};
[[nodiscard]] std::vector<QrRun> dark_runs(const QrMatrix& matrix);

void paint_qr_code(platform::gui::Painter& painter, float pixels_per_point, platform::gui::Rect rect,
                   const QrMatrix& matrix, platform::gui::Color32 dark, platform::gui::Color32 light);

}  // namespace velmora::qr
