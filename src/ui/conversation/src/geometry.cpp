#include "velmora/ui/conversation/geometry.h"

#include <algorithm>
#include <cmath>

#include "velmora/ui/conversation/context_menu.h"
#include "velmora/ui/conversation/grouping.h"
#include "velmora/ui/conversation/menu_rows.h"

namespace velmora::ui::conversation {

namespace gui = platform::gui;

gui::Rect contain_rect(float width, float height, gui::Rect target) {
  if (!(width > 0) || !(height > 0)) return target;
  const float sx = target.width() / width;
  const float sy = target.height() / height;
  float scale = std::min(sx, sy);
  if (std::isnan(sx)) scale = sy;
  if (std::isnan(sy)) scale = sx;
  const gui::Vec2 size{width * scale, height * scale};
  return gui::Rect::from_center_size(target.center(), size);
}

std::pair<float, float> media_tile_size(const content::Media& media, std::optional<std::pair<float, float>> preview,
                                        float available_width, float available_height) {
  float w = 4;
  float h = 3;
  if (media.width && media.height && *media.width != 0 && *media.height != 0) {
    w = static_cast<float>(*media.width);
    h = static_cast<float>(*media.height);
  } else if (preview && preview->first != 0 && preview->second != 0) {
    w = preview->first;
    h = preview->second;
  }
  if (!(w > 0) || !(h > 0)) {
    w = 4;
    h = 3;
  }
  const float aw = std::max(available_width, 0.0f);
  const float ah = std::max(available_height, 0.0f);
  const float fit = std::min(std::min(aw / w, ah / h), 1.0f);
  const float wide = std::max(std::min(120 / w, aw / w), 0.0f);
  const float factor = w * fit < 120 ? wide : fit;
  return {std::max(w * factor, 0.0f), std::max(std::max(h * factor, 90.0f), 0.0f)};
}

float context_menu_width(gui::Ui& ui, const Texts& texts, std::span<const content::Reaction> reactions,
                         std::span<const std::string> recent) {
  const auto n = static_cast<float>(quick_reactions(recent, reactions).size());
  const auto labels = context_menu_labels(texts);
  const float w = labels.empty() ? 60.0f : max_label_width(ui, labels, true);
  return std::max(w, (n + 1) * 36 + 12);
}

}  // namespace velmora::ui::conversation
