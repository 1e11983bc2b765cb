#include "platform/gui/text/text_util.h"

#include <unicode/ubrk.h>

#include <vector>

namespace platform::gui::text {
namespace {

// ICU works on UTF-16; this keeps the character index of every UTF-16 unit so boundaries map back.
struct Utf16 {
  std::vector<UChar> units;
  std::vector<size_t> unit_char;  // char index of each unit, plus one entry for the end
  std::vector<size_t> char_unit;  // unit index of each char, plus the end
};

Utf16 to_utf16(std::string_view s) {
  Utf16 u;
  size_t pos = 0, ci = 0;
  while (pos < s.size()) {
    char32_t c = decode_utf8(s, pos);
    u.char_unit.push_back(u.units.size());
    if (c >= 0x10000) {
      c -= 0x10000;
      u.units.push_back(UChar(0xD800 + (c >> 10)));
      u.units.push_back(UChar(0xDC00 + (c & 0x3FF)));
      u.unit_char.push_back(ci);
      u.unit_char.push_back(ci);
    } else {
      u.units.push_back(UChar(c));
      u.unit_char.push_back(ci);
    }
    ++ci;
  }
  u.char_unit.push_back(u.units.size());
  u.unit_char.push_back(ci);
  return u;
}

// Runs f(iterator) on a break iterator of the given kind over the text; none when ICU cannot open one.
template <typename F>
size_t with_breaks(UBreakIteratorType kind, const Utf16& u, size_t fallback, F&& f) {
  UErrorCode err = U_ZERO_ERROR;
  UBreakIterator* bi = ubrk_open(kind, "", u.units.data(), int32_t(u.units.size()), &err);
  if (U_FAILURE(err) || bi == nullptr) return fallback;
  size_t out = f(bi);
  ubrk_close(bi);
  return out;
}

struct WordSpan {
  size_t start, end;
  bool is_word;  // letters or digits, not spaces or punctuation
};

std::vector<WordSpan> word_spans(const Utf16& u) {
  std::vector<WordSpan> out;
  with_breaks(UBRK_WORD, u, 0, [&](UBreakIterator* bi) {
    int32_t prev = ubrk_first(bi);
    for (int32_t b = ubrk_next(bi); b != UBRK_DONE; b = ubrk_next(bi)) {
      out.push_back(
          {u.unit_char[size_t(prev)], u.unit_char[size_t(b)], ubrk_getRuleStatus(bi) >= UBRK_WORD_NONE_LIMIT});
      prev = b;
    }
    return size_t(0);
  });
  return out;
}

}  // namespace

char32_t decode_utf8(std::string_view s, size_t& pos) {
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t c0 = b(pos);
  if (c0 < 0x80) {
    ++pos;
    return c0;
  }
  size_t len = c0 >= 0xF0 ? 4 : c0 >= 0xE0 ? 3 : c0 >= 0xC2 ? 2 : 0;
  if (len == 0 || c0 > 0xF4 || pos + len > s.size()) {
    ++pos;
    return 0xFFFD;
  }
  char32_t c = c0 & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) {
    uint8_t ci = b(pos + i);
    if ((ci & 0xC0) != 0x80) {
      ++pos;
      return 0xFFFD;
    }
    c = (c << 6) | (ci & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not characters.
  if ((len == 3 && c < 0x800) || (len == 4 && (c < 0x10000 || c > 0x10FFFF)) || (c >= 0xD800 && c <= 0xDFFF)) {
    ++pos;
    return 0xFFFD;
  }
  pos += len;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
  if (c < 0x80) {
    out.push_back(char(c));
  } else if (c < 0x800) {
    out.push_back(char(0xC0 | (c >> 6)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(char(0xE0 | (c >> 12)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else if (c <= 0x10FFFF) {
    out.push_back(char(0xF0 | (c >> 18)));
    out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else {
    append_utf8(out, 0xFFFD);
  }
}

std::string to_utf8(char32_t c) {
  std::string s;
  append_utf8(s, c);
  return s;
}

size_t char_count(std::string_view s) {
  size_t pos = 0, n = 0;
  while (pos < s.size()) {
    if (static_cast<uint8_t>(s[pos]) < 0x80) {
      ++pos;
    } else {
      decode_utf8(s, pos);
    }
    ++n;
  }
  return n;
}

size_t byte_index_from_char_index(std::string_view s, size_t char_index) {
  size_t pos = 0;
  for (size_t i = 0; i < char_index && pos < s.size(); ++i) decode_utf8(s, pos);
  return pos;
}

size_t char_index_from_byte_index(std::string_view s, size_t byte_index) {
  size_t pos = 0, n = 0;
  while (pos < s.size() && pos < byte_index) {
    decode_utf8(s, pos);
    ++n;
  }
  return n;
}

std::string_view char_range(std::string_view s, size_t a, size_t b) {
  if (b < a) std::swap(a, b);
  size_t start = byte_index_from_char_index(s, a);
  size_t end = start + byte_index_from_char_index(s.substr(start), b - a);
  return s.substr(start, end - start);
}

void insert_at_char(std::string& s, size_t char_index, std::string_view insert) {
  s.insert(byte_index_from_char_index(s, char_index), insert);
}

void erase_char_range(std::string& s, size_t a, size_t b) {
  if (b < a) std::swap(a, b);
  size_t start = byte_index_from_char_index(s, a);
  size_t end = start + byte_index_from_char_index(std::string_view(s).substr(start), b - a);
  s.erase(start, end - start);
}

size_t next_grapheme_boundary(std::string_view s, size_t ci) {
  Utf16 u = to_utf16(s);
  size_t n = u.char_unit.size() - 1;
  if (ci >= n) return n;
  return with_breaks(UBRK_CHARACTER, u, ci + 1, [&](UBreakIterator* bi) {
    int32_t next = ubrk_following(bi, int32_t(u.char_unit[ci]));
    return next == UBRK_DONE ? n : u.unit_char[size_t(next)];
  });
}

size_t prev_grapheme_boundary(std::string_view s, size_t ci) {
  Utf16 u = to_utf16(s);
  size_t n = u.char_unit.size() - 1;
  if (ci == 0) return 0;
  if (ci > n) return n;
  return with_breaks(UBRK_CHARACTER, u, ci - 1, [&](UBreakIterator* bi) {
    int32_t prev = ubrk_preceding(bi, int32_t(u.char_unit[ci]));
    return prev == UBRK_DONE ? size_t(0) : u.unit_char[size_t(prev)];
  });
}

size_t next_word_boundary(std::string_view s, size_t ci) {
  Utf16 u = to_utf16(s);
  size_t n = u.char_unit.size() - 1;
  for (const WordSpan& w : word_spans(u)) {
    if (w.is_word && w.end > ci) return w.end;
  }
  return n;
}

size_t prev_word_boundary(std::string_view s, size_t ci) {
  Utf16 u = to_utf16(s);
  size_t out = 0;
  for (const WordSpan& w : word_spans(u)) {
    if (w.start >= ci) break;
    if (w.is_word) out = w.start;
  }
  return out;
}

std::pair<size_t, size_t> word_range_at(std::string_view s, size_t ci) {
  Utf16 u = to_utf16(s);
  size_t n = u.char_unit.size() - 1;
  if (n == 0) return {0, 0};
  if (ci >= n) ci = n - 1;
  for (const WordSpan& w : word_spans(u)) {
    if (w.start <= ci && ci < w.end) return {w.start, w.end};
  }
  return {ci, ci + 1};
}

std::pair<size_t, size_t> line_range_at(std::string_view s, size_t ci) {
  size_t pos = 0, i = 0, start = 0;
  while (pos < s.size()) {
    char32_t c = decode_utf8(s, pos);
    if (c == '\n') {
      if (i >= ci) return {start, i};
      start = i + 1;
    }
    ++i;
  }
  return {start, i};
}

}  // namespace platform::gui::text
