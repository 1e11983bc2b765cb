// The toolkit plugin that draws every emoji of every painted text as a colour picture: just before
// tessellation it hides the emoji glyphs of each text shape and adds a picture shape over each. A text that
// stays on screen is rewritten once and its rewrite reused while it is drawn in consecutive frames.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/gui/context/context.h"
#include "platform/gui/context/plugin.h"
#include "platform/gui/core/galley.h"
#include "platform/gui/core/shape.h"

namespace tandrel::emoji {

struct PicturePlacement {
  platform::gui::TextureId texture;
  platform::gui::Rect rect;  // in the galley's coordinates
};

struct GalleyRewrite {
  std::shared_ptr<const platform::gui::Galley> source;  // keeps the key's address from being reused
  bool rewritten = false;                              // false: nothing to change
  std::vector<PicturePlacement> placements;
  std::shared_ptr<const platform::gui::Galley> galley;
  bool override_baked = false;
};

class EmojiPlugin : public platform::gui::Plugin {
 public:
  // The galley and the shape's override colour (bit 32 set when there is one).
  using GalleyKey = std::pair<const platform::gui::Galley*, uint64_t>;
  using Cache = std::map<GalleyKey, GalleyRewrite>;

  std::string_view debug_name() const override { return "tandrel-emoji"; }
  void output_hook(platform::gui::Context& ctx, platform::gui::FullOutput& output) override;

  // Rewrites `shape` in place; returns the picture shapes to draw right after it.
  static std::vector<platform::gui::Shape> rewrite_shape(Cache& current, platform::gui::Shape& shape, Cache& previous,
                                                         platform::gui::Context& ctx);
  size_t cached_texts() const { return cache_.size(); }

 private:
  Cache cache_;
};

}  // namespace tandrel::emoji
