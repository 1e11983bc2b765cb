#include "zadazi/pairing/platform.h"

#include <algorithm>
#include <array>
#include <string>

namespace zadazi::pairing {
namespace {

// Unicode White_Space.
bool is_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// The code point of a well-formed sequence of `n` bytes; anything else reads as not white space.
char32_t code_point(std::string_view s) noexcept {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.size() == 1) return b(0);
  if (s.size() == 2) return ((b(0) & 0x1fu) << 6) | (b(1) & 0x3fu);
  if (s.size() == 3) return ((b(0) & 0x0fu) << 12) | ((b(1) & 0x3fu) << 6) | (b(2) & 0x3fu);
  return 0xfffd;
}

std::size_t sequence_length(unsigned char lead) noexcept {
  if (lead < 0x80) return 1;
  if ((lead & 0xe0) == 0xc0) return 2;
  if ((lead & 0xf0) == 0xe0) return 3;
  if ((lead & 0xf8) == 0xf0) return 4;
  return 1;
}

std::string_view trim_white_space(std::string_view s) noexcept {
  while (!s.empty()) {
    const std::size_t n = std::min(sequence_length(static_cast<unsigned char>(s.front())), s.size());
    if (!is_space(code_point(s.substr(0, n)))) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
    const std::string_view last = s.substr(start);
    if (sequence_length(static_cast<unsigned char>(last.front())) != last.size() || !is_space(code_point(last))) break;
    s.remove_suffix(last.size());
  }
  return s;
}

bool is_word_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool has_word(std::string_view text, std::string_view word) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && !is_word_char(text[i])) ++i;
    std::size_t end = i;
    while (end < text.size() && is_word_char(text[end])) ++end;
    if (end > i && text.substr(i, end - i) == word) return true;
    i = end;
  }
  return false;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) noexcept {
  for (auto n : needles)
    if (text.find(n) != std::string_view::npos) return true;
  return false;
}

// Index by platform type + 1 (-1 to 30).
constexpr std::array<std::uint8_t, 32> kClientTypeByPlatform = [] {
  std::array<std::uint8_t, 32> t{};
  t.fill(8);
  for (int type : {1, 9, 16, 17}) t[static_cast<std::size_t>(type + 1)] = 0;
  t[6 + 1] = 1;
  t[2 + 1] = 2;
  t[3 + 1] = 3;
  t[4 + 1] = 4;
  t[5 + 1] = 5;
  t[7 + 1] = 6;
  t[21 + 1] = 7;
  return t;
}();

}  // namespace

std::string_view display_name(OsPlatform platform) noexcept {
  switch (platform) {
    case OsPlatform::Windows:
      return "Windows";
    case OsPlatform::Mac:
      return "Mac OS";
    case OsPlatform::Linux:
      return "Linux";
    case OsPlatform::Android:
      return "Android";
    case OsPlatform::Ios:
      return "iOS";
  }
  return "";
}

std::optional<OsPlatform> platform_from_os_name(std::string_view os_name) {
  const std::string_view trimmed = trim_white_space(os_name);
  if (trimmed.empty()) return std::nullopt;
  std::string lower(trimmed);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (contains_any(lower, {"windows"})) return OsPlatform::Windows;
  if (contains_any(lower, {"mac", "osx", "darwin"})) return OsPlatform::Mac;
  if (contains_any(lower, {"ipad", "iphone"}) || has_word(lower, "ios")) return OsPlatform::Ios;
  if (contains_any(lower, {"android"})) return OsPlatform::Android;
  if (contains_any(lower, {"linux", "ubuntu", "debian", "fedora", "chrome os", "chromeos", "chromium"}) ||
      has_word(lower, "arch") || has_word(lower, "cros"))
    return OsPlatform::Linux;
  return std::nullopt;
}

std::string_view CompanionClientType::display_name() const noexcept {
  static constexpr std::array<std::string_view, 9> kNames{"Chrome", "Edge",   "Firefox", "IE",    "Opera",
                                                          "Safari", "Chrome", "Chrome",  "Chrome"};
  return index < kNames.size() ? kNames[index] : "Chrome";
}

CompanionClientType companion_client_type(std::int32_t platform_type) noexcept {
  if (platform_type < -1 || platform_type > 30) return {8};
  return {kClientTypeByPlatform[static_cast<std::size_t>(platform_type + 1)]};
}

char companion_client_type_char(std::int32_t platform_type) noexcept {
  return static_cast<char>('1' + companion_client_type(platform_type).index);
}

}  // namespace zadazi::pairing
