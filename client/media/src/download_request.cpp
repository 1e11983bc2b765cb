#include "orvalis/media/download_request.h"

#include <fmt/format.h>

#include <iterator>

namespace orvalis::media {
namespace {

void append_hex(std::string& out, const MediaHash& bytes) {
  out.push_back('"');
  for (const auto b : bytes) fmt::format_to(std::back_inserter(out), "{:02x}", b);
  out.push_back('"');
}

constexpr bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Characters that never stand in a host, and anything below the printable range.
constexpr bool forbidden_in_host(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u == 0x7F) return true;
  return std::string_view("#%/:<>?@[\\]^|\"`{}").find(c) != std::string_view::npos;
}

}  // namespace

std::string debug_string(const MediaDecryption& decryption) {
  std::string out;
  if (const auto* e = std::get_if<EncryptedMedia>(&decryption)) {
    out = "Encrypted { media_key: <redacted>, file_sha256: ";
    append_hex(out, e->file_sha256);
    out += ", file_enc_sha256: ";
    append_hex(out, e->file_enc_sha256);
    out += ", media_type: ";
    out += zadazi::iq::debug_name(e->media_type);
    out += " }";
  } else {
    out = "Plaintext { file_sha256: ";
    append_hex(out, std::get<PlaintextMedia>(decryption).file_sha256);
    out += " }";
  }
  return out;
}

std::optional<std::string> url_host(std::string_view url) {
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), then "://".
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(url[0])) return std::nullopt;
  for (const char c : url.substr(0, colon)) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view host;
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    host = authority.substr(1, close - 1);
    for (const char c : host) {
      if (!is_digit(c) && !(c >= 'a' && c <= 'f') && !(c >= 'A' && c <= 'F') && c != ':' && c != '.') {
        return std::nullopt;
      }
    }
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    const auto port_colon = authority.find(':');
    host = authority.substr(0, port_colon);
    if (port_colon != std::string_view::npos) port = authority.substr(port_colon + 1);
    if (host.empty()) return std::nullopt;
    for (const char c : host) {
      if (forbidden_in_host(c)) return std::nullopt;
    }
  }
  if (port.size() > 5) return std::nullopt;
  std::uint32_t port_value = 0;
  for (const char c : port) {
    if (!is_digit(c)) return std::nullopt;
    port_value = port_value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (port_value > 65535) return std::nullopt;

  std::string out(host);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string DownloadRequest::debug_string() const {
  std::string out = "DownloadRequest { host: ";
  if (auto host = url_host(url)) {
    out += "Some(\"";
    out += *host;
    out += "\")";
  } else {
    out += "None";
  }
  out += ", decryption: ";
  out += media::debug_string(decryption);
  out += " }";
  return out;
}

}  // namespace orvalis::media
