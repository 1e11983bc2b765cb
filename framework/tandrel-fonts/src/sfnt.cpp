#include "tandrel/fonts/sfnt.h"

#include <cmath>

namespace tandrel::fonts::sfnt {
namespace {

constexpr uint32_t kTrueType = 0x00010000;
constexpr uint32_t kOtto = tag("OTTO");
constexpr uint32_t kTrue = tag("true");
constexpr uint32_t kCollection = tag("ttcf");

bool is_sfnt_version(uint32_t v) { return v == kTrueType || v == kOtto || v == kTrue; }

float fixed(uint32_t v) { return float(int32_t(v)) / 65536.0f; }

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

std::optional<std::string> decode_name(Bytes s, uint16_t platform) {
  std::string out;
  if (platform == 0 || platform == 3) {
    if (s.size() % 2 != 0) return std::nullopt;
    for (size_t i = 0; i < s.size(); i += 2) {
      char32_t c = char32_t(s[i] << 8 | s[i + 1]);
      if (c >= 0xD800 && c < 0xDC00 && i + 3 < s.size()) {
        char32_t lo = char32_t(s[i + 2] << 8 | s[i + 3]);
        if (lo >= 0xDC00 && lo < 0xE000) {
          c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
          i += 2;
        } else {
          c = 0xFFFD;
        }
      } else if (c >= 0xD800 && c < 0xE000) {
        c = 0xFFFD;
      }
      append_utf8(out, c);
    }
    return out;
  }
  if (platform == 1) {
    for (uint8_t b : s) append_utf8(out, b < 0x80 ? char32_t(b) : char32_t(0xFFFD));
    return out;
  }
  return std::nullopt;
}

}  // namespace

std::optional<uint16_t> u16(Bytes b, size_t at) {
  if (at > b.size() || b.size() - at < 2) return std::nullopt;
  return uint16_t(b[at] << 8 | b[at + 1]);
}

std::optional<int16_t> i16(Bytes b, size_t at) {
  auto v = u16(b, at);
  if (!v) return std::nullopt;
  return int16_t(*v);
}

std::optional<uint32_t> u32(Bytes b, size_t at) {
  if (at > b.size() || b.size() - at < 4) return std::nullopt;
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | uint32_t(b[at + 3]);
}

Bytes slice(Bytes b, size_t at, size_t n) {
  if (at > b.size() || b.size() - at < n) return {};
  return b.subspan(at, n);
}

std::vector<uint32_t> face_indices(Bytes file) {
  std::vector<uint32_t> out;
  if (file.size() < 12) return out;
  uint32_t version = *u32(file, 0);
  if (is_sfnt_version(version)) {
    if (Face::open(file, 0)) out.push_back(0);
    return out;
  }
  if (version != kCollection) return out;
  uint32_t count = u32(file, 8).value_or(0);
  if (slice(file, 12, size_t(count) * 4).size() != size_t(count) * 4) count = 0;
  for (uint32_t i = 0; i < count && i < kMaxCollectionFaces; ++i) {
    if (Face::open(file, i)) out.push_back(i);
  }
  return out;
}

std::optional<Face> Face::open(Bytes file, uint32_t index) {
  auto version = u32(file, 0);
  if (!version) return std::nullopt;
  uint32_t dir = 0;
  if (*version == kCollection) {
    auto count = u32(file, 8);
    if (!count || index >= *count) return std::nullopt;
    auto off = u32(file, 12 + size_t(index) * 4);
    if (!off) return std::nullopt;
    dir = *off;
  } else if (index != 0) {
    return std::nullopt;
  }
  auto sub = u32(file, dir);
  auto tables = u16(file, size_t(dir) + 4);
  if (!sub || !tables || !is_sfnt_version(*sub)) return std::nullopt;
  if (slice(file, size_t(dir) + 12, size_t(*tables) * 16).size() != size_t(*tables) * 16) return std::nullopt;
  return Face(file, index, dir);
}

Bytes Face::table(uint32_t t) const {
  uint16_t n = u16(file_, size_t(dir_) + 4).value_or(0);
  for (uint16_t i = 0; i < n; ++i) {
    size_t rec = size_t(dir_) + 12 + size_t(i) * 16;
    if (u32(file_, rec) != t) continue;
    uint32_t off = u32(file_, rec + 8).value_or(0);
    uint32_t len = u32(file_, rec + 12).value_or(0);
    return slice(file_, off, len);
  }
  return {};
}

bool Face::has_table(uint32_t t) const { return !table(t).empty(); }

std::string Face::name(uint16_t name_id) const {
  Bytes t = table(tag("name"));
  auto count = u16(t, 2);
  auto storage = u16(t, 4);
  if (!count || !storage) return {};
  std::optional<std::string> first;
  for (uint16_t i = 0; i < *count; ++i) {
    size_t rec = 6 + size_t(i) * 12;
    auto platform = u16(t, rec);
    auto language = u16(t, rec + 4);
    auto id = u16(t, rec + 6);
    auto len = u16(t, rec + 8);
    auto off = u16(t, rec + 10);
    if (!platform || !language || !id || !len || !off) break;
    if (*id != name_id) continue;
    Bytes s = slice(t, size_t(*storage) + *off, *len);
    if (s.size() != *len) continue;
    auto text = decode_name(s, *platform);
    if (!text) continue;
    bool english = (*platform == 3 && *language == 0x0409) || (*platform == 1 && *language == 0);
    if (english) return *text;
    if (!first) first = std::move(text);
  }
  return first.value_or(std::string{});
}

Style Face::style() const {
  Bytes os2 = table(tag("OS/2"));
  if (auto sel = u16(os2, 62)) {
    if (*sel & (1u << 9)) return Style::Oblique;
    if (*sel & 1u) return Style::Italic;
    return Style::Normal;
  }
  if (auto mac = u16(table(tag("head")), 44); mac && (*mac & 2u)) return Style::Italic;
  return Style::Normal;
}

float Face::weight() const { return float(u16(table(tag("OS/2")), 4).value_or(400)); }

std::vector<Axis> Face::axes() const {
  std::vector<Axis> out;
  Bytes t = table(tag("fvar"));
  if (t.size() < 16) return out;
  uint16_t offset = *u16(t, 4);
  uint16_t count = *u16(t, 8);
  uint16_t size = *u16(t, 10);
  if (size < 20 || slice(t, offset, size_t(count) * size).size() != size_t(count) * size) return out;
  for (uint16_t i = 0; i < count; ++i) {
    size_t a = size_t(offset) + size_t(i) * size;
    out.push_back({*u32(t, a), fixed(*u32(t, a + 4)), fixed(*u32(t, a + 8)), fixed(*u32(t, a + 12))});
  }
  return out;
}

std::optional<Metrics> Face::metrics() const {
  Bytes head = table(tag("head"));
  if (head.size() < 54) return std::nullopt;
  Metrics m;
  m.units_per_em = *u16(head, 18);
  Bytes os2 = table(tag("OS/2"));
  Bytes hhea = table(tag("hhea"));
  bool has_os2 = os2.size() >= 78;
  if (has_os2 && (*u16(os2, 62) & (1u << 7))) {
    m.ascender = *i16(os2, 68);
    m.descender = *i16(os2, 70);
    m.line_gap = *i16(os2, 72);
    return m;
  }
  if (hhea.size() >= 36) {
    m.ascender = *i16(hhea, 4);
    m.descender = *i16(hhea, 6);
    m.line_gap = *i16(hhea, 8);
  }
  if (m.ascender == 0 && m.descender == 0 && has_os2) {
    int16_t ta = *i16(os2, 68), td = *i16(os2, 70);
    if (ta != 0 || td != 0) {
      m.ascender = ta;
      m.descender = td;
      m.line_gap = *i16(os2, 72);
    } else {
      m.ascender = *u16(os2, 74);
      m.descender = -int32_t(*u16(os2, 76));
    }
  }
  return m;
}

std::optional<uint32_t> Face::code_page_range1() const {
  Bytes os2 = table(tag("OS/2"));
  if (os2.size() < 82 || *u16(os2, 0) == 0) return std::nullopt;
  return u32(os2, 78);
}

bool Face::symbol_cmap() const {
  Bytes t = table(tag("cmap"));
  uint16_t n = u16(t, 2).value_or(0);
  for (uint16_t i = 0; i < n; ++i) {
    auto platform = u16(t, 4 + size_t(i) * 8);
    auto encoding = u16(t, 6 + size_t(i) * 8);
    if (!platform || !encoding) break;
    if (*platform == 3 && *encoding == 0) return true;
  }
  return false;
}

std::optional<float> centre(const Metrics& m) {
  float box = float(m.ascender) - float(m.descender) + float(m.line_gap);
  if (m.units_per_em == 0 || !(box > 0)) return std::nullopt;
  return (float(m.ascender) - box / 2.0f) / float(m.units_per_em);
}

}  // namespace tandrel::fonts::sfnt
