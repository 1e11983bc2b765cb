// A bounds-checked view of OpenType font files: the faces of a file or collection, each face's tables by
// tag, and the few values the font services read from them (names, style, weight, variation axes, global
// metrics, code pages). Nothing here copies the bytes or trusts them: a value that does not fit in its
// table reads as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tandrel::fonts::sfnt {

using Bytes = std::span<const uint8_t>;

constexpr uint32_t tag(const char (&t)[5]) {
  return (uint32_t(uint8_t(t[0])) << 24) | (uint32_t(uint8_t(t[1])) << 16) | (uint32_t(uint8_t(t[2])) << 8) |
         uint32_t(uint8_t(t[3]));
}

// Big-endian reads; none when the value does not fit.
std::optional<uint16_t> u16(Bytes b, size_t at);
std::optional<int16_t> i16(Bytes b, size_t at);
std::optional<uint32_t> u32(Bytes b, size_t at);
// The n bytes at `at`, or an empty span when they do not fit.
Bytes slice(Bytes b, size_t at, size_t n);

// The faces of a file: index 0 for a plain font; for a collection, at most the first 64 whose table
// directory can be read, each keeping its collection index. Files under 12 bytes have none.
inline constexpr uint32_t kMaxCollectionFaces = 64;
std::vector<uint32_t> face_indices(Bytes file);

enum class Style : uint8_t { Normal, Italic, Oblique };

struct Axis {
  uint32_t tag = 0;
  float min = 0, def = 0, max = 0;
};

// Global metrics in font units: typographic values when the font asks for them, else the horizontal header,
// else the typographic or Windows values of OS/2.
struct Metrics {
  uint16_t units_per_em = 0;
  int32_t ascender = 0;
  int32_t descender = 0;  // negative below the baseline
  int32_t line_gap = 0;
};

class Face {
 public:
  // None when the face's table directory cannot be read.
  static std::optional<Face> open(Bytes file, uint32_t index);

  Bytes file() const { return file_; }
  uint32_t index() const { return index_; }
  // The table's bytes; empty when the face lacks it or it does not fit in the file.
  Bytes table(uint32_t tag) const;
  bool has_table(uint32_t tag) const;

  // Name ID's English record when there is one, else the first; empty when none can be decoded.
  std::string name(uint16_t name_id) const;
  Style style() const;
  // OS/2 weight class; 400 without OS/2.
  float weight() const;
  // fvar axes; empty when the table is under 16 bytes or its axis array does not fit.
  std::vector<Axis> axes() const;
  std::optional<Metrics> metrics() const;
  // OS/2 ulCodePageRange1 when the table has a non-zero version and is at least 82 bytes long.
  std::optional<uint32_t> code_page_range1() const;
  // A (3, 0) symbol subtable in cmap.
  bool symbol_cmap() const;

 private:
  Face(Bytes file, uint32_t index, uint32_t dir) : file_(file), index_(index), dir_(dir) {}
  Bytes file_;
  uint32_t index_ = 0;
  uint32_t dir_ = 0;  // offset of the face's table directory
};

// (ascender - (ascender - descender + line gap) / 2) / units per em: where the face's line box centre sits
// above the baseline, in em. None when the units per em are 0 or the line box is not positive.
std::optional<float> centre(const Metrics& m);

}  // namespace tandrel::fonts::sfnt
