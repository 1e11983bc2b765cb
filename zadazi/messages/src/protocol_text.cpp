#include "zadazi/messages/protocol_text.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "zadazi/pairing/platform.h"

namespace zadazi::messages {

namespace {

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view digit_run(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && is_digit(text[n])) ++n;
  return text.substr(0, n);
}

std::optional<std::array<std::uint8_t, 16>> ipv6_literal(std::string_view text) {
  if (text.size() <= 1 || text.front() != '[' || text.back() != ']') return std::nullopt;
  const std::string inner(text.substr(1, text.size() - 2));
  std::array<std::uint8_t, 16> address{};
  if (inet_pton(AF_INET6, inner.c_str(), address.data()) != 1) return std::nullopt;
  return address;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

std::optional<std::array<std::uint8_t, 3>> decode_notification_hash(std::string_view text) {
  if (text.size() != 4) return std::nullopt;
  std::uint32_t word = 0;
  for (char c : text) {
    const int v = base64_value(c);
    if (v < 0) return std::nullopt;
    word = (word << 6) | static_cast<std::uint32_t>(v);
  }
  return std::array<std::uint8_t, 3>{static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 8),
                                     static_cast<std::uint8_t>(word)};
}

std::optional<ClientRevision> parse_client_revision(std::string_view assets) {
  if (const auto at = assets.find("client_revision"); at != std::string_view::npos) {
    const std::string_view rest = assets.substr(at);
    const auto first_digit = std::find_if(rest.begin(), rest.end(), is_digit);
    if (first_digit != rest.end()) {
      const std::string_view digits = digit_run(rest.substr(static_cast<std::size_t>(first_digit - rest.begin())));
      std::uint32_t number = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
      if (ec == std::errc() && end == digits.data() + digits.size()) return ClientRevision{2, 3000, number};
    }
  }
  constexpr std::string_view kManifest = "assets-manifest-";
  if (const auto at = assets.find(kManifest); at != std::string_view::npos) {
    const std::size_t digits_at = at + kManifest.size();
    const std::string_view digits = digit_run(assets.substr(digits_at));
    if (digits_at + digits.size() >= assets.size()) return std::nullopt;
    const std::string canary = "wa" + std::string(digits) + ".canary";
    if (assets.find(canary) != std::string_view::npos) return std::nullopt;
    return ClientRevision{2, 3000, 0};
  }
  return std::nullopt;
}

bool same_host(std::string_view a, std::string_view b) {
  if (ascii_iequal(a, b)) return true;
  const auto x = ipv6_literal(a);
  const auto y = ipv6_literal(b);
  return x && y && *x == *y;
}

std::string companion_platform_name(std::uint32_t browser_index, std::string_view os_text) {
  const auto os = pairing::platform_from_os_name(os_text).value_or(pairing::OsPlatform::Linux);
  const std::string_view os_name = pairing::display_name(os);
  if (browser_index >= 9) return "Android (" + std::string(os_name) + ")";
  const std::string_view browser =
      pairing::CompanionClientType{static_cast<std::uint8_t>(browser_index)}.display_name();
  return std::string(browser) + " (" + std::string(os_name) + ")";
}

std::vector<std::string> text_lines(std::string_view text, bool split) {
  std::vector<std::string> lines;
  if (!split) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
      if (c == '\n')
        escaped += "\\n";
      else
        escaped += c;
    }
    lines.push_back(std::move(escaped));
    return lines;
  }
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace zadazi::messages
