#include "tandrel/emoji/segment.h"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>

namespace tandrel::emoji {
namespace {

// Decodes the code point at byte i (U+FFFD for a malformed sequence) and advances i.
char32_t next(std::string_view s, size_t& i) {
  UChar32 c = 0;
  int32_t at = int32_t(i);
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), at, int32_t(s.size()), c);
  i = size_t(at);
  return c < 0 ? U'\uFFFD' : char32_t(c);
}

// Drawn as emoji on their own.
constexpr char32_t kEmojiByDefault[] = {
    0x231A, 0x231B, 0x23E9, 0x23EA, 0x23EB, 0x23EC, 0x23F0, 0x23F3, 0x25FD, 0x25FE, 0x2614, 0x2615,
    0x2648, 0x2649, 0x264A, 0x264B, 0x264C, 0x264D, 0x264E, 0x264F, 0x2650, 0x2651, 0x2652, 0x2653,
    0x267F, 0x2693, 0x26A1, 0x26AA, 0x26AB, 0x26BD, 0x26BE, 0x26C4, 0x26C5, 0x26CE, 0x26D4, 0x26EA,
    0x26F2, 0x26F3, 0x26F5, 0x26FA, 0x26FD, 0x2705, 0x270A, 0x270B, 0x2728, 0x274C, 0x274E, 0x2753,
    0x2754, 0x2755, 0x2757, 0x2795, 0x2796, 0x2797, 0x27B0, 0x27BF, 0x2B1B, 0x2B1C, 0x2B50, 0x2B55};

bool qualified(std::string_view g) {
  for (size_t i = 0; i < g.size();) {
    char32_t c = next(g, i);
    if (c == 0x200D || c == 0x20E3 || c == 0xFE0F || (c >= 0x1F3FB && c <= 0x1F3FF)) return true;
  }
  return false;
}

bool contains_keycap(std::string_view g) { return g.find("\xE2\x83\xA3") != std::string_view::npos; }

bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Indic conjuncts: a consonant, a linking virama (with marks or ZWJ between) and a consonant stay one
// grapheme. The segmentation data of this ICU predates that rule, so boundaries it puts there are removed.
bool indic_linker(char32_t c) {
  return c == 0x094D || c == 0x09CD || c == 0x0ACD || c == 0x0B4D || c == 0x0C4D || c == 0x0D4D;
}
bool indic_consonant(char32_t c) {
  UScriptCode script = USCRIPT_INVALID_CODE;
  UErrorCode err = U_ZERO_ERROR;
  script = uscript_getScript(UChar32(c), &err);
  if (U_FAILURE(err)) return false;
  bool conjunct_script = script == USCRIPT_DEVANAGARI || script == USCRIPT_BENGALI || script == USCRIPT_GUJARATI ||
                         script == USCRIPT_ORIYA || script == USCRIPT_TELUGU || script == USCRIPT_MALAYALAM;
  return conjunct_script &&
         u_getIntPropertyValue(UChar32(c), UCHAR_INDIC_SYLLABIC_CATEGORY) == U_INSC_CONSONANT;
}
bool extend_or_zwj(char32_t c) {
  auto gcb = u_getIntPropertyValue(UChar32(c), UCHAR_GRAPHEME_CLUSTER_BREAK);
  return gcb == U_GCB_EXTEND || gcb == U_GCB_ZWJ;
}

// Whether the boundary before byte `at` splits a conjunct.
bool inside_conjunct(std::string_view s, size_t at) {
  if (at >= s.size()) return false;
  size_t j = at;
  if (!indic_consonant(next(s, j))) return false;
  // Walk back over marks and ZWJ to a linker, then to a consonant.
  size_t i = at;
  bool linker = false;
  while (i > 0) {
    size_t start = i - 1;
    while (start > 0 && (uint8_t(s[start]) & 0xC0) == 0x80) --start;
    size_t k = start;
    char32_t c = next(s, k);
    i = start;
    if (indic_linker(c)) {
      linker = true;
      continue;
    }
    if (extend_or_zwj(c)) continue;
    return linker && indic_consonant(c);
  }
  return false;
}

struct BreakIterator {
  UBreakIterator* it = nullptr;
  UText* text = nullptr;
  BreakIterator() {
    UErrorCode err = U_ZERO_ERROR;
    it = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &err);
    if (U_FAILURE(err)) it = nullptr;
  }
  ~BreakIterator() {
    if (text != nullptr) utext_close(text);
    if (it != nullptr) ubrk_close(it);
  }
};

// Calls f(begin, end) for each extended grapheme cluster.
template <typename F>
void for_each_grapheme(std::string_view s, F&& f) {
  thread_local BreakIterator bi;
  UErrorCode err = U_ZERO_ERROR;
  if (bi.it == nullptr) return f(size_t{0}, s.size());
  bi.text = utext_openUTF8(bi.text, s.data(), int64_t(s.size()), &err);
  ubrk_setUText(bi.it, bi.text, &err);
  if (U_FAILURE(err)) return f(size_t{0}, s.size());
  size_t begin = 0;
  for (int32_t b = ubrk_next(bi.it); b != UBRK_DONE; b = ubrk_next(bi.it)) {
    size_t end = size_t(b);
    if (end < s.size() && inside_conjunct(s, end)) continue;
    f(begin, end);
    begin = end;
  }
}

}  // namespace

bool is_emoji(std::string_view g) {
  if (g.empty()) return false;
  size_t i = 0;
  char32_t c = next(g, i);
  if (c < 0xA9) return contains_keycap(g);
  if (c >= 0x1F000 && c <= 0x1FAFF) {
    bool text_default = c == 0x1F170 || c == 0x1F171 || c == 0x1F17E || c == 0x1F17F || c == 0x1F202 || c == 0x1F237;
    return !text_default || qualified(g);
  }
  if (std::ranges::find(kEmojiByDefault, c) != std::end(kEmojiByDefault)) return true;
  if (c == 0xA9 || c == 0xAE || (c >= 0x2000 && c <= 0x33FF)) return qualified(g);
  return false;
}

std::vector<Segment> segments(std::string_view text) {
  std::vector<Segment> out;
  size_t run = 0;
  for_each_grapheme(text, [&](size_t begin, size_t end) {
    std::string_view g = text.substr(begin, end - begin);
    if (!is_emoji(g)) return;
    if (run < begin) out.push_back({Segment::Kind::Text, text.substr(run, begin - run)});
    out.push_back({Segment::Kind::Emoji, g});
    run = end;
  });
  if (run < text.size()) out.push_back({Segment::Kind::Text, text.substr(run)});
  return out;
}

std::optional<size_t> emoji_only_count(std::string_view text) {
  size_t count = 0;
  for (const Segment& s : segments(text)) {
    if (s.kind == Segment::Kind::Emoji) {
      ++count;
      continue;
    }
    for (size_t i = 0; i < s.text.size();) {
      if (!white_space(next(s.text, i))) return std::nullopt;
    }
  }
  return count >= 1 ? std::optional<size_t>(count) : std::nullopt;
}

}  // namespace tandrel::emoji
