#include "worker/internal/web_links.h"

#include <algorithm>
#include <cctype>

namespace velmora::backend::worker {

namespace {
bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}
}  // namespace

std::optional<std::string> first_web_link(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i != 0 && !is_space(text[i - 1]) && text[i - 1] != '(' && text[i - 1] != '<') continue;
    const std::string_view rest = text.substr(i);
    if (!starts_with_ci(rest, "https://") && !starts_with_ci(rest, "http://") && !starts_with_ci(rest, "www."))
      continue;
    std::size_t end = i;
    while (end < text.size() && !is_space(text[end])) ++end;
    std::string_view link = text.substr(i, end - i);
    while (!link.empty() && std::string_view(".,;:!?)]}>'\"").find(link.back()) != std::string_view::npos)
      link.remove_suffix(1);
    if (parse_web_link(link)) return std::string(link);
  }
  return std::nullopt;
}

std::optional<std::string> parse_web_link(std::string_view link) {
  std::string scheme;
  std::string_view rest;
  if (starts_with_ci(link, "https://")) {
    scheme = "https";
    rest = link.substr(8);
  } else if (starts_with_ci(link, "http://")) {
    scheme = "http";
    rest = link.substr(7);
  } else if (starts_with_ci(link, "www.")) {
    scheme = "http";
    rest = link;
  } else {
    return std::nullopt;
  }
  const std::size_t host_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, host_end);
  std::string_view tail = host_end == std::string_view::npos ? std::string_view() : rest.substr(host_end);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = authority;
  std::string_view port;
  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
  }
  if (host.empty() || host.front() == '.' || host.back() == '.') return std::nullopt;
  for (char c : host) {
    const auto u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) || c == '-' || c == '.' || u >= 0x80)) return std::nullopt;
  }
  std::string out = scheme + "://" + lower(host);
  if (!port.empty()) out += ":" + std::string(port);
  if (tail.empty() || tail.front() != '/') out += '/';
  out.append(tail);
  return out;
}

}  // namespace velmora::backend::worker
