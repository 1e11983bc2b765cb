#include "velmora/proxy/proxy_address.h"

#include <boost/url/parse.hpp>
#include <charconv>

namespace velmora::proxy {
namespace {

constexpr std::string_view kNotAUrl = "Enter a proxy address like socks5://127.0.0.1:1080";
constexpr std::string_view kBadScheme = "Use an http://, socks5://, or socks5h:// proxy";
constexpr std::string_view kNoHost = "The proxy address needs a host";
constexpr std::string_view kHasPath = "A proxy address has no path";

bool is_space(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim(std::string_view text) noexcept {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::expected<ProxyKind, std::string> kind_of(std::string_view scheme) {
  if (scheme == "http") return ProxyKind::Http;
  if (scheme == "socks" || scheme == "socks5") return ProxyKind::Socks5;
  if (scheme == "socks5h") return ProxyKind::Socks5h;
  return std::unexpected(std::string(kBadScheme));
}

std::string_view scheme_name(ProxyKind kind) noexcept {
  switch (kind) {
    case ProxyKind::Http:
      return "http";
    case ProxyKind::Socks5:
      return "socks5";
    case ProxyKind::Socks5h:
      return "socks5h";
  }
  return "http";
}

}  // namespace

std::expected<ProxySettings, std::string> parse_proxy_address(std::string_view text) {
  const std::string_view trimmed = trim(text);
  std::string full(trimmed);
  if (trimmed.find("://") == std::string_view::npos) full.insert(0, "http://");
  auto url = boost::urls::parse_uri(full);
  if (!url) return std::unexpected(std::string(kNotAUrl));
  // A port the URL names must fit; an empty one counts as none.
  std::optional<std::uint16_t> port;
  if (url->has_port() && !url->port().empty()) {
    const std::string_view digits = url->port();
    std::uint16_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::unexpected(std::string(kNotAUrl));
    port = value;
  }
  const std::string scheme = ascii_lower(url->scheme());
  std::string host = ascii_lower(url->encoded_host_address());
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // An empty host is no URL at all for the web's own schemes, or before a port or after user information;
  // other schemes may leave it empty.
  const bool web_scheme = scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
  if (url->has_authority() && host.empty() && (web_scheme || url->has_port() || url->has_userinfo())) {
    return std::unexpected(std::string(kNotAUrl));
  }
  auto kind = kind_of(scheme);
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (!url->has_authority() || host.empty()) return std::unexpected(std::string(kNoHost));
  const std::string_view path = url->encoded_path();
  if ((!path.empty() && path != "/") || url->has_query()) return std::unexpected(std::string(kHasPath));

  ProxySettings out;
  out.kind = *kind;
  out.port = port.value_or(*kind == ProxyKind::Http ? 80 : 1080);
  const std::string_view user = url->encoded_user();
  const std::string_view password = url->has_password() ? std::string_view(url->encoded_password()) : "";
  out.text = std::string(scheme_name(*kind)) + "://";
  if (!user.empty()) {
    out.credentials = proxy_url_credentials(*url);
    out.text.append(user);
    if (!password.empty()) out.text.append(":").append(password);
    out.text.append("@");
  }
  const bool bracket = host.find(':') != std::string::npos;
  out.text.append(bracket ? "[" : "").append(host).append(bracket ? "]" : "");
  out.text.append(":").append(std::to_string(out.port));
  out.host = std::move(host);
  return out;
}

}  // namespace velmora::proxy
