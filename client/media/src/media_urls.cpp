#include "orvalis/media/media_urls.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>

#include "zadazi/crypto/encoding.h"

namespace orvalis::media {

using E = MediaRequestError;
using zadazi::media::MediaType;

namespace {

constexpr bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
constexpr bool is_unreserved(char c) {
  return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
constexpr bool is_sub_delim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// pchar / "/" / "?" with well-formed percent escapes: a valid query or path.
bool valid_component(std::string_view s, bool query) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) return false;
      i += 2;
    } else if (!(is_unreserved(c) || is_sub_delim(c) || c == ':' || c == '@' || c == '/' || (query && c == '?'))) {
      return false;
    }
  }
  return true;
}

std::expected<std::uint16_t, E> parse_port(std::string_view text, E bad) {
  if (text.empty() || text.size() > 5 || !std::ranges::all_of(text, is_digit)) return std::unexpected(bad);
  const auto value = std::stoul(std::string(text));
  if (value > 65535) return std::unexpected(bad);
  return static_cast<std::uint16_t>(value);
}

bool same_host(const MediaHostAddress& a, const MediaHostAddress& b) {
  if (a.ipv6 && b.ipv6) {
    boost::system::error_code ea, eb;
    const auto x = boost::asio::ip::make_address_v6(a.host, ea);
    const auto y = boost::asio::ip::make_address_v6(b.host, eb);
    return !ea && !eb && x == y;
  }
  return a.ipv6 == b.ipv6 && a.host == b.host;
}

// An authority without user information: host (name, IPv4 or bracketed IPv6) and optional port.
std::expected<MediaHostAddress, E> parse_authority(std::string_view authority, bool allow_underscore, E bad_host,
                                                   E bad_port) {
  MediaHostAddress out;
  if (authority.find('@') != std::string_view::npos) return std::unexpected(bad_host);
  std::string_view host = authority;
  std::optional<std::string_view> port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(bad_host);
    host = authority.substr(1, close - 1);
    boost::system::error_code ec;
    (void)boost::asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return std::unexpected(bad_host);
    out.ipv6 = true;
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::unexpected(bad_host);
      port = after.substr(1);
    }
  } else {
    if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    if (host.empty()) return std::unexpected(bad_host);
    for (const char c : host)
      if (!(is_alpha(c) || is_digit(c) || c == '-' || c == '.' || (allow_underscore && c == '_')))
        return std::unexpected(bad_host);
  }
  if (port) {
    if (port->empty()) return std::unexpected(bad_host);
    auto value = parse_port(*port, bad_port);
    if (!value) return std::unexpected(value.error());
    out.port = *value;
  }
  out.host = lower(host);
  return out;
}

struct Reference {
  std::optional<std::string> scheme;
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

std::optional<Reference> parse_reference(std::string_view text) {
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F) return std::nullopt;
  }
  Reference r;
  if (const auto hash = text.find('#'); hash != std::string_view::npos) {
    r.fragment = std::string(text.substr(hash + 1));
    text = text.substr(0, hash);
  }
  if (const auto q = text.find('?'); q != std::string_view::npos) {
    r.query = std::string(text.substr(q + 1));
    text = text.substr(0, q);
  }
  const auto colon = text.find(':');
  const auto slash = text.find('/');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash) && colon > 0 &&
      is_alpha(text[0])) {
    r.scheme = lower(text.substr(0, colon));
    text = text.substr(colon + 1);
  }
  if (text.starts_with("//")) {
    text = text.substr(2);
    const auto end = text.find('/');
    r.authority = std::string(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end);
  }
  r.path = std::string(text);
  if (!valid_component(r.path, false) || (r.query && !valid_component(*r.query, true))) return std::nullopt;
  return r;
}

// RFC 3986 section 5.2.4.
std::string remove_dot_segments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      const auto cut = out.rfind('/');
      out.erase(cut == std::string::npos ? 0 : cut);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      const auto next = in.find('/', in.starts_with('/') ? 1 : 0);
      out += in.substr(0, next);
      in = next == std::string_view::npos ? std::string_view() : in.substr(next);
    }
  }
  return out;
}

std::expected<void, E> validate(const Downloadable& item) {
  if (!item.is_encrypted) {
    if (item.media_type == MediaType::MusicArtwork) return std::unexpected(E::RequiresEncryption);
    if (!item.file_sha256) return std::unexpected(E::MissingPlaintextHash);
  } else {
    if (item.media_type == MediaType::ProductCatalogImage || item.media_type == MediaType::NewsletterMusicArtwork)
      return std::unexpected(E::RequiresPlaintext);
    if (!item.media_key) return std::unexpected(E::MissingMediaKey);
  }
  if (item.file_sha256 && item.file_sha256->size() != 32) return std::unexpected(E::InvalidPlaintextHashLength);
  if (item.file_enc_sha256 && item.file_enc_sha256->size() != 32) return std::unexpected(E::InvalidEncryptedHashLength);
  if (!item.static_url) {
    if (!item.direct_path) return std::unexpected(E::MissingDirectPath);
    if (item.is_encrypted && !item.file_enc_sha256) return std::unexpected(E::MissingEncryptedHash);
  }
  return {};
}

MediaHash hash_of(const std::optional<std::vector<std::uint8_t>>& bytes) {
  MediaHash out{};
  if (bytes) std::copy_n(bytes->begin(), std::min(bytes->size(), out.size()), out.begin());
  return out;
}

MediaDecryption decryption_of(const Downloadable& item) {
  if (item.is_encrypted) {
    EncryptedMedia e;
    std::copy_n(item.media_key->begin(), std::min<std::size_t>(item.media_key->size(), 32), e.media_key.begin());
    e.file_sha256 = hash_of(item.file_sha256);
    e.file_enc_sha256 = hash_of(item.file_enc_sha256);
    e.media_type = item.media_type;
    return e;
  }
  return PlaintextMedia{hash_of(item.file_sha256)};
}

bool trusted_static(const Reference& r, const std::vector<std::string>& hosts, std::string_view media_domain) {
  if (r.scheme != "https" || !r.authority) return false;
  auto address = parse_authority(*r.authority, false, E::UntrustedStaticUrl, E::UntrustedStaticUrl);
  if (!address) {
    // An IP literal is trusted only as a current media host.
    address = parse_authority(*r.authority, true, E::UntrustedStaticUrl, E::UntrustedStaticUrl);
    if (!address) return false;
  }
  const std::string domain = lower(media_domain);
  const std::string& h = address->host;
  if (!address->ipv6 && address->port == 443 &&
      (h == domain || (h.size() > domain.size() + 1 && h.ends_with("." + domain))))
    return true;
  return std::ranges::any_of(hosts, [&](const std::string& host) {
    auto m = parse_media_host(host);
    return m && same_host(*m, *address) && m->port == address->port;
  });
}

}  // namespace

std::string MediaHostAddress::authority() const {
  const std::string h = ipv6 ? "[" + host + "]" : host;
  return port == 443 ? h : h + ":" + std::to_string(port);
}

std::string media_token(std::span<const std::uint8_t> hash) {
  std::string out = zadazi::crypto::base64_encode(hash);
  for (auto& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

std::expected<MediaHostAddress, MediaRequestError> parse_media_host(std::string_view host) {
  if (host.find_first_of("/?#") != std::string_view::npos) return std::unexpected(E::InvalidRouteHost);
  return parse_authority(host, true, E::InvalidRouteHost, E::InvalidRoutePort);
}

std::string percent_encode(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (is_unreserved(c)) {
      out.push_back(c);
    } else {
      fmt::format_to(std::back_inserter(out), "%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

std::expected<std::vector<DownloadRequest>, MediaRequestError> build_download_requests(
    const Downloadable& item, const std::vector<std::string>& hosts, std::string_view media_domain) {
  if (auto valid = validate(item); !valid) return std::unexpected(valid.error());
  std::vector<DownloadRequest> out;
  if (item.static_url) {
    auto r = parse_reference(*item.static_url);
    if (!r || !trusted_static(*r, hosts, media_domain)) return std::unexpected(E::UntrustedStaticUrl);
    out.push_back({*item.static_url, decryption_of(item)});
    return out;
  }
  const std::string token = media_token(item.is_encrypted ? *item.file_enc_sha256 : *item.file_sha256);
  std::optional<E> last;
  for (const auto& host : hosts) {
    auto base = parse_media_host(host);
    if (!base) {
      last = base.error();
      continue;
    }
    auto r = parse_reference(*item.direct_path);
    if (!r) {
      last = E::InvalidDirectPath;
      continue;
    }
    std::string path;
    if (r->scheme || r->authority) {
      if (!r->authority || (r->scheme && *r->scheme != "https")) {
        last = E::OriginChanged;
        continue;
      }
      auto target = parse_authority(*r->authority, true, E::OriginChanged, E::InvalidDirectPathPort);
      if (!target) {
        last = target.error();
        continue;
      }
      if (!same_host(*target, *base) || target->port != base->port) {
        last = E::OriginChanged;
        continue;
      }
      path = remove_dot_segments(r->path.empty() ? "/" : r->path);
    } else if (r->path.starts_with('/')) {
      path = remove_dot_segments(r->path);
    } else {
      path = remove_dot_segments("/" + r->path);
    }
    if (path.empty()) path = "/";
    std::string query = r->query ? *r->query + "&token=" + token : "token=" + token;
    if (!valid_component(query, true)) {
      last = E::InvalidQuery;
      continue;
    }
    std::string url = "https://" + base->authority() + path + "?" + query;
    if (r->fragment) url += "#" + *r->fragment;
    if (!url_host(url)) {
      last = E::InvalidUrl;
      continue;
    }
    out.push_back({std::move(url), decryption_of(item)});
  }
  if (out.empty() && last) return std::unexpected(*last);
  return out;
}

std::expected<std::string, MediaRequestError> build_upload_url(std::string_view host, std::string_view path,
                                                               std::string_view token, std::string_view auth,
                                                               std::uint64_t offset, bool resume_probe) {
  auto address = parse_media_host(host);
  if (!address) return std::unexpected(address.error());
  const std::string t = percent_encode(token);
  std::string url =
      fmt::format("https://{}{}/{}?auth={}&token={}", address->authority(), path, t, percent_encode(auth), t);
  if (offset > 0) url += fmt::format("&file_offset={}", offset);
  if (resume_probe) url += "&resume=1";
  return url;
}

}  // namespace orvalis::media
