// The text engine behind Fonts: font sources and instances (FreeType + HarfBuzz), per-family fallback
// resolution, the glyph atlas and cluster images, shaping into one record per character, and the layout of
// those records into rows. Everything here runs under the Fonts lock.
#pragma once

#include <ft2build.h>
#include FT_FREETYPE_H
#include <hb.h>
#include <unicode/ubrk.h>

#include <array>
#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/gui/core/galley.h"
#include "platform/gui/core/texture.h"
#include "platform/gui/text/font_definitions.h"
#include "platform/gui/text/fonts.h"

namespace platform::gui::text_internal {

// One face of one font's bytes, at its default coordinates.
struct FaceSource {
  std::string name;
  FontData data;
  hb_face_t* hb_face = nullptr;
  hb_font_t* hb_font = nullptr;  // coverage lookups
  uint32_t upem = 1000;
  bool color = false;  // colour bitmap or layer tables: emoji presentation prefers it

  ~FaceSource();
  bool covers(char32_t c) const;
};

// A source at one set of variation coordinates, with its own FreeType face for rasterising.
struct FaceInstance {
  uint32_t id = 0;
  FaceSource* src = nullptr;
  FontVariations coords;
  hb_font_t* hb = nullptr;
  FT_Face ft = nullptr;
  bool ft_failed = false;
  FT_F26Dot6 ft_size = 0;  // the char size last set
  // Font units.
  float ascender = 0, descender = 0, line_gap = 0;

  ~FaceInstance();
};

struct FamilyChain {
  std::vector<size_t> sources;                     // indices into Engine::sources, in fallback order
  std::unordered_map<uint32_t, int32_t> resolved;  // char (| 1<<31 for colour preference) -> source or -1
};

// An atlas region with where it sits relative to the pen on the baseline, in pixels (y down).
struct AtlasGlyph {
  Rect uv = Rect::nothing();  // texels; empty: nothing to draw
  float left = 0, top = 0;    // quad's top-left from the pen position
  float width = 0, height = 0;
};

struct GlyphPiece {
  uint32_t gid;
  int32_t dx, dy;  // 26.6 pixels from the pen, y up
  bool operator==(const GlyphPiece&) const = default;
};

struct ClusterKey {
  uint32_t instance;
  FT_F26Dot6 size;  // 26.6 pixels
  uint8_t bin;      // quarter-pixel pen offset
  uint8_t flags;    // render options
  boost::container::small_vector<GlyphPiece, 2> pieces;
  bool operator==(const ClusterKey&) const = default;
};

struct ClusterKeyHash {
  size_t operator()(const ClusterKey& k) const;
};

class Atlas {
 public:
  static constexpr size_t kWidth = 2048;
  static constexpr size_t kMaxHeight = 4096;

  // Top-left of a free w x h block, or none when the atlas is full.
  std::optional<std::array<size_t, 2>> allocate(size_t w, size_t h);
  Color32* row_ptr(size_t x, size_t y) { return &image_.pixels[y * kWidth + x]; }
  std::array<size_t, 2> size() const { return image_.size; }
  bool is_created() const { return image_.size[1] > 0; }
  float fill() const { return float(cursor_y_ + row_h_) / float(kMaxHeight); }
  void mark_dirty(size_t x, size_t y, size_t w, size_t h);
  std::optional<ImageDelta> take_delta();
  void clear();

 private:
  void ensure_height(size_t h);
  ColorImage image_;
  size_t cursor_x_ = 0, cursor_y_ = 0, row_h_ = 0;
  bool whole_dirty_ = false;
  size_t dirty_x0_ = SIZE_MAX, dirty_y0_ = SIZE_MAX, dirty_x1_ = 0, dirty_y1_ = 0;
};

// One character of a paragraph after shaping, before it is placed in a row.
struct CharGlyph {
  char32_t chr = 0;
  uint32_t byte = 0;
  uint32_t section = 0;
  float x = 0;  // pen position along the paragraph, points
  float advance = 0;
  int32_t instance = -1;                      // -1: no font drew it
  uint32_t pieces_begin = 0, pieces_end = 0;  // this character's cluster image; empty range: nothing drawn
  float size_px = 0;
  float baseline_shift = 0;  // points, down: the drawing font's tweak
  bool cluster_start = true;
  bool whitespace = false;
};

struct SectionMetrics {
  float size_pt = 14;
  float line_height = 16;  // the row height rows holding this section get
  float ascent = 12;       // box top to baseline
  float italics_shift = 0;
};

struct ShapedParagraph {
  std::vector<CharGlyph> glyphs;
  std::vector<bool> break_before;  // a row may start at glyph i
};

struct Engine {
  explicit Engine(FontDefinitions definitions, float ppp, TextRenderOptions options);
  ~Engine();

  // Fonts and fallback.
  FaceSource* source(size_t i);
  FamilyChain& chain(const FontFamily& family);
  int32_t resolve(FamilyChain& chain, char32_t c, bool prefer_color);
  FaceInstance* instance(size_t source, const FontVariations& format_variations);
  SectionMetrics section_metrics(const TextFormat& format);
  FontMetrics metrics(const FontId& font);

  // Shaping and layout (shaping.cpp, layout.cpp).
  ShapedParagraph shape_paragraph(const LayoutJob& job, size_t begin, size_t end);
  CharGlyph shape_single(const TextFormat& format, uint32_t section, char32_t c, uint32_t byte);
  std::shared_ptr<Galley> layout(std::shared_ptr<const LayoutJob> job);

  // Cluster images in the atlas (raster.cpp).
  // The glyph's image for a pen at pen_x_px (the fraction picks the subpixel bin when that is on).
  AtlasGlyph cluster_image(const CharGlyph& g, float pen_x_px);
  bool subpixel_for(const CharGlyph& g) const;
  void reset_atlas();

  FontDefinitions defs;
  float ppp;
  TextRenderOptions options;
  FT_Library ft = nullptr;
  std::vector<std::string> source_names;
  std::vector<std::unique_ptr<FaceSource>> sources;
  std::vector<bool> source_failed;
  std::map<std::string, size_t> source_index;
  std::map<FontFamily, FamilyChain> chains;
  std::map<std::pair<size_t, FontVariations>, std::unique_ptr<FaceInstance>> instances_by_key;
  std::vector<FaceInstance*> instances;
  hb_buffer_t* buffer = nullptr;
  UBreakIterator* line_breaker = nullptr;

  Atlas atlas;
  std::unordered_map<ClusterKey, AtlasGlyph, ClusterKeyHash> clusters;
  bool atlas_full = false;
  uint64_t atlas_uploads = 0;

  // The pieces of the paragraph being laid out, indexed by CharGlyph::pieces_*.
  std::vector<GlyphPiece> pieces;
};

}  // namespace platform::gui::text_internal
