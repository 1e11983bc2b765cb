#include "platform/gui/core/text_format.h"

#include <bit>

namespace platform::gui {
namespace {

class Hasher {
 public:
  void u64(uint64_t v) {
    h_ ^= v + 0x9e3779b97f4a7c15ull + (h_ << 6) + (h_ >> 2);
    h_ *= 0xbf58476d1ce4e5b9ull;
    h_ ^= h_ >> 31;
  }
  // Equal floats hash equally: both zeros fold to one.
  void f32(float f) { u64(f == 0.0f ? 0u : std::bit_cast<uint32_t>(f)); }
  void bytes(std::string_view s) {
    u64(s.size());
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
      uint64_t v = 0;
      for (int k = 0; k < 8; ++k) v |= uint64_t(uint8_t(s[i + k])) << (8 * k);
      u64(v);
    }
    uint64_t tail = 0;
    for (int k = 0; i < s.size(); ++i, ++k) tail |= uint64_t(uint8_t(s[i])) << (8 * k);
    u64(tail);
  }
  void color(Color32 c) { u64((uint64_t(c.r) << 24) | (uint64_t(c.g) << 16) | (uint64_t(c.b) << 8) | c.a); }
  void stroke(const Stroke& s) {
    f32(s.width);
    color(s.color);
  }
  void format(const TextFormat& f) {
    f32(f.font_id.size);
    u64(uint64_t(f.font_id.family.kind));
    bytes(f.font_id.family.name);
    u64(f.variations.size());
    for (const auto& [tag, v] : f.variations) {
      u64(tag);
      f32(v);
    }
    f32(f.extra_letter_spacing);
    u64(f.line_height.has_value());
    if (f.line_height) f32(*f.line_height);
    color(f.color);
    color(f.background);
    u64(f.italics);
    stroke(f.underline);
    stroke(f.strikethrough);
    u64(uint64_t(f.valign));
  }
  uint64_t value() const { return h_; }

 private:
  uint64_t h_ = 0x51ed27e1c0ffee11ull;
};

}  // namespace

LayoutJob LayoutJob::single_section(std::string text, TextFormat format) {
  LayoutJob job;
  job.sections.push_back({0.0f, {0, text.size()}, std::move(format)});
  job.text = std::move(text);
  return job;
}

LayoutJob LayoutJob::simple(std::string text, FontId font_id, Color32 color, float wrap_width) {
  LayoutJob job = single_section(std::move(text), TextFormat::simple(std::move(font_id), color));
  job.wrap.max_width = wrap_width;
  return job;
}

LayoutJob LayoutJob::simple_singleline(std::string text, FontId font_id, Color32 color) {
  LayoutJob job = single_section(std::move(text), TextFormat::simple(std::move(font_id), color));
  job.break_on_newline = false;
  return job;
}

void LayoutJob::append(std::string_view s, float leading_space, TextFormat format) {
  size_t start = text.size();
  text.append(s);
  sections.push_back({leading_space, {start, text.size()}, std::move(format)});
}

const TextFormat* LayoutJob::format_at(size_t byte_offset) const {
  for (const auto& s : sections) {
    if (s.byte_range.first <= byte_offset && byte_offset < s.byte_range.second) return &s.format;
  }
  return sections.empty() ? nullptr : &sections.back().format;
}

uint64_t hash_layout_job(const LayoutJob& job) {
  Hasher h;
  h.bytes(job.text);
  h.u64(job.sections.size());
  for (const auto& s : job.sections) {
    h.f32(s.leading_space);
    h.u64(s.byte_range.first);
    h.u64(s.byte_range.second);
    h.format(s.format);
  }
  h.f32(job.wrap.max_width);
  h.u64(job.wrap.max_rows);
  h.u64(job.wrap.break_anywhere);
  h.u64(job.wrap.overflow_character ? uint64_t(*job.wrap.overflow_character) + 1 : 0);
  h.f32(job.first_row_min_height);
  h.u64(job.break_on_newline);
  h.u64(uint64_t(job.halign));
  h.u64(job.justify);
  h.u64(job.round_output_to_gui);
  return h.value();
}

}  // namespace platform::gui
