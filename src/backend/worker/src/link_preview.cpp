#include "worker/internal/link_preview.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "orvalis/http/blocking_http_client.h"
#include "orvalis/http/http_client.h"
#include "platform/gui/image/decode.h"
#include "worker/internal/web_links.h"

namespace velmora::backend::worker::link_preview {

namespace {

constexpr std::size_t kTitleChars = 300;
constexpr std::size_t kDescriptionChars = 600;
constexpr std::uint32_t kThumbSide = 300;
constexpr std::uint32_t kMinSide = 16;
constexpr std::uint32_t kMaxSide = 8192;
constexpr std::string_view kNotPublic = "the address is not public";

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return out;
}

bool in_v4(std::uint32_t a, std::uint32_t net, int bits) {
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (a & mask) == net;
}

bool non_public_v4(std::uint32_t a) {
  struct Net {
    std::uint32_t net;
    int bits;
  };
  static constexpr Net kNets[] = {
      {0x00000000, 8},  {0x0A000000, 8},  {0x7F000000, 8},  {0x64400000, 10}, {0xA9FE0000, 16},
      {0xAC100000, 12}, {0xC0000000, 24}, {0xC0A80000, 16}, {0xC6120000, 15},
      // documentation ranges
      {0xC0000200, 24}, {0xC6336400, 24}, {0xCB007100, 24},
  };
  if (a >= 0xE0000000) return true;  // multicast and everything above
  return std::ranges::any_of(kNets, [a](const Net& n) { return in_v4(a, n.net, n.bits); });
}

std::uint32_t v4_at(const std::array<std::uint8_t, 16>& b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

bool prefix_is(const std::array<std::uint8_t, 16>& b, std::initializer_list<std::uint8_t> p, int bits) {
  int i = 0;
  for (auto byte : p) {
    const int left = bits - i * 8;
    if (left <= 0) break;
    const std::uint8_t mask = left >= 8 ? 0xFF : static_cast<std::uint8_t>(0xFF << (8 - left));
    if ((b[static_cast<std::size_t>(i)] & mask) != (byte & mask)) return false;
    ++i;
  }
  return true;
}

// Whether the text has a character that is not white space.
std::string collapse_space(std::string_view s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// The first `n` characters (code points) of UTF-8 text.
std::string first_chars(std::string s, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == n) {
        s.resize(i);
        break;
      }
      ++count;
    }
  }
  return s;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Character references: numeric ones and the few named ones pages use in their heads.
std::string decode_references(std::string_view s) {
  static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
      {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", "\xC2\xA0"}};
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    const auto semi = s.find(';', i);
    if (semi == std::string_view::npos || semi - i > 12) {
      out += '&';
      continue;
    }
    const auto name = s.substr(i + 1, semi - i - 1);
    if (!name.empty() && name[0] == '#') {
      const bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
      const auto digits = name.substr(hex ? 2 : 1);
      std::uint32_t cp = 0;
      bool ok = !digits.empty();
      for (char c : digits) {
        const int v = c >= '0' && c <= '9' ? c - '0' : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                   : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (v < 0 || cp > 0x10FFFF) {
          ok = false;
          break;
        }
        cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(v);
      }
      if (ok) {
        append_utf8(out, cp);
        i = semi;
        continue;
      }
    }
    const auto named = std::ranges::find_if(kNamed, [&](const auto& n) { return n.first == name; });
    if (named != std::end(kNamed)) {
      out += named->second;
      i = semi;
      continue;
    }
    out += '&';
  }
  return out;
}

// The attributes of one tag, from just after its name to its '>'.
std::vector<std::pair<std::string, std::string>> attributes(std::string_view tag) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = 0;
  const auto skip_space = [&] {
    while (i < tag.size() && (tag[i] == ' ' || tag[i] == '\t' || tag[i] == '\n' || tag[i] == '\r' || tag[i] == '/'))
      ++i;
  };
  while (i < tag.size()) {
    skip_space();
    const std::size_t name_start = i;
    while (i < tag.size() && tag[i] != '=' && tag[i] != ' ' && tag[i] != '\t' && tag[i] != '\n' && tag[i] != '/')
      ++i;
    std::string name = lower(tag.substr(name_start, i - name_start));
    if (name.empty()) {
      ++i;
      continue;
    }
    while (i < tag.size() && (tag[i] == ' ' || tag[i] == '\t' || tag[i] == '\n')) ++i;
    std::string value;
    if (i < tag.size() && tag[i] == '=') {
      ++i;
      while (i < tag.size() && (tag[i] == ' ' || tag[i] == '\t' || tag[i] == '\n')) ++i;
      if (i < tag.size() && (tag[i] == '"' || tag[i] == '\'')) {
        const char q = tag[i++];
        const auto end = tag.find(q, i);
        value = std::string(tag.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
        i = end == std::string_view::npos ? tag.size() : end + 1;
      } else {
        const std::size_t start = i;
        while (i < tag.size() && tag[i] != ' ' && tag[i] != '\t' && tag[i] != '\n' && tag[i] != '>') ++i;
        value = std::string(tag.substr(start, i - start));
      }
    }
    out.emplace_back(std::move(name), decode_references(value));
  }
  return out;
}

std::optional<std::string> kept_text(const std::optional<std::string>& raw, std::size_t limit) {
  if (!raw) return std::nullopt;
  auto text = first_chars(collapse_space(*raw), limit);
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

std::optional<IpAddress> parse_ip(std::string_view text) {
  const std::string s(text);
  IpAddress a;
  if (::inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) return a;
  a.v6 = true;
  if (::inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) return a;
  return std::nullopt;
}

bool is_non_public_address(const IpAddress& address) {
  const auto& b = address.bytes;
  if (!address.v6) return non_public_v4(v4_at(b, 0));
  // ::, ::1 and every address of the old IPv4-compatible form
  if (std::all_of(b.begin(), b.begin() + 12, [](std::uint8_t x) { return x == 0; })) return true;
  if (prefix_is(b, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}, 96)) return non_public_v4(v4_at(b, 12));
  if (prefix_is(b, {0x00, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0}, 96)) return non_public_v4(v4_at(b, 12));
  if (prefix_is(b, {0x00, 0x64, 0xFF, 0x9B, 0x00, 0x01}, 48)) return true;  // local NAT64
  if (prefix_is(b, {0x20, 0x02}, 16)) return non_public_v4(v4_at(b, 2));
  if (prefix_is(b, {0x20, 0x01, 0x00, 0x00}, 32)) return true;  // Teredo
  if (prefix_is(b, {0x20, 0x01, 0x0D, 0xB8}, 32)) return true;  // documentation
  if (prefix_is(b, {0xFC}, 7)) return true;
  if (prefix_is(b, {0xFE, 0x80}, 9)) return true;
  if (prefix_is(b, {0xFF}, 8)) return true;
  return false;
}

std::optional<UrlParts> split_url(std::string_view url) {
  const auto colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  UrlParts parts;
  parts.scheme = lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host = authority, port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (const auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (!port.empty()) {
    unsigned value = 0;
    for (char ch : port) {
      if (ch < '0' || ch > '9' || value > 65535) return std::nullopt;
      value = value * 10 + static_cast<unsigned>(ch - '0');
    }
    if (value > 65535) return std::nullopt;
    parts.port = static_cast<std::uint16_t>(value);
  }
  parts.host = lower(host);
  return parts;
}

bool is_fetchable_url(std::string_view url, const AddressCheck& non_public) {
  auto parts = split_url(url);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->host.empty()) return false;
  if (auto literal = parse_ip(parts->host)) return !non_public(*literal);
  std::string name = parts->host;
  while (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty()) return false;
  return name != "localhost" && !name.ends_with(".localhost") && !name.ends_with(".local");
}

std::optional<std::string> resolve_reference(std::string_view base, std::string_view reference) {
  std::string ref(reference);
  while (!ref.empty() && (ref.front() == ' ' || ref.front() == '\t' || ref.front() == '\n')) ref.erase(0, 1);
  while (!ref.empty() && (ref.back() == ' ' || ref.back() == '\t' || ref.back() == '\n')) ref.pop_back();
  if (ref.empty()) return std::nullopt;
  const auto is_web = [](std::string_view u) {
    auto p = split_url(u);
    return p && (p->scheme == "http" || p->scheme == "https") && !p->host.empty();
  };
  // A reference with a scheme of its own is absolute.
  const auto scheme_end = ref.find(':');
  const auto first_slash = ref.find_first_of("/?#");
  if (scheme_end != std::string::npos && scheme_end > 0 && scheme_end < first_slash &&
      std::isalpha(static_cast<unsigned char>(ref[0]))) {
    if (!is_web(ref)) return std::nullopt;
    return ref;
  }
  auto b = split_url(base);
  if (!b) return std::nullopt;
  const auto path_start = base.find_first_of("/?#", base.find("://") + 3);
  const std::string origin(base.substr(0, path_start));
  std::string out;
  if (ref.starts_with("//")) {
    out = b->scheme + ":" + ref;
  } else if (ref.front() == '/') {
    out = origin + ref;
  } else {
    std::string path = path_start == std::string_view::npos ? "/" : std::string(base.substr(path_start));
    path = path.substr(0, path.find_first_of("?#"));
    if (ref.front() == '?' || ref.front() == '#') {
      out = origin + path + ref;
    } else {
      out = origin + path.substr(0, path.rfind('/') + 1) + ref;
    }
  }
  if (!is_web(out)) return std::nullopt;
  return out;
}

PageFacts parse_page(std::string_view html, std::string_view base_url) {
  const std::string low = lower(html);
  std::size_t end = std::min(low.find("</head>"), low.find("<body"));
  if (end == std::string::npos) end = low.size();
  std::optional<std::string> og_title, tw_title, title, og_desc, tw_desc, desc, image;
  std::optional<std::string> tw_image;
  for (std::size_t at = low.find("<meta"); at < end; at = low.find("<meta", at + 5)) {
    const auto close = low.find('>', at);
    if (close == std::string::npos) break;
    std::optional<std::string> key, content;
    for (auto& [name, value] : attributes(std::string_view(html).substr(at + 5, close - at - 5))) {
      if ((name == "property" || name == "name") && !key) key = lower(value);
      if (name == "content" && !content) content = value;
    }
    if (!key || !content) continue;
    auto set_first = [&](std::optional<std::string>& slot) {
      if (!slot) slot = *content;
    };
    if (*key == "og:title") set_first(og_title);
    if (*key == "twitter:title") set_first(tw_title);
    if (*key == "og:description") set_first(og_desc);
    if (*key == "twitter:description") set_first(tw_desc);
    if (*key == "description") set_first(desc);
    if (*key == "og:image" && !image) image = resolve_reference(base_url, *content);
    if (*key == "twitter:image" && !tw_image) tw_image = resolve_reference(base_url, *content);
  }
  if (const auto t = low.find("<title"); t < end) {
    const auto open_end = low.find('>', t);
    const auto close = low.find("</title", open_end == std::string::npos ? t : open_end);
    if (open_end != std::string::npos && close != std::string::npos)
      title = decode_references(html.substr(open_end + 1, close - open_end - 1));
  }
  PageFacts facts;
  facts.title = kept_text(og_title ? og_title : tw_title ? tw_title : title, kTitleChars);
  facts.description = kept_text(og_desc ? og_desc : tw_desc ? tw_desc : desc, kDescriptionChars);
  facts.image = image ? image : tw_image;
  return facts;
}

std::optional<std::vector<std::uint8_t>> thumbnail(std::span<const std::uint8_t> bytes) {
  platform::gui::image::DecodeLimits limits;
  limits.max_side = kMaxSide;
  limits.max_pixels = 67108864 / 4;
  if (platform::gui::image::detect_format(bytes) == platform::gui::image::ImageFormat::Svg) return std::nullopt;
  auto decoded = platform::gui::image::decode_image(bytes, limits);
  if (!decoded) return std::nullopt;
  const auto w = static_cast<std::uint32_t>(decoded->width()), h = static_cast<std::uint32_t>(decoded->height());
  if (w < kMinSide || h < kMinSide || w > kMaxSide || h > kMaxSide) return std::nullopt;
  std::uint32_t tw = w, th = h;
  if (w > kThumbSide || h > kThumbSide) {
    const double scale = std::min(double(kThumbSide) / w, double(kThumbSide) / h);
    tw = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(w * scale + 0.5));
    th = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(h * scale + 0.5));
  }
  // Each target pixel is the mean of the source pixels that fall in it, laid on white.
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(tw) * th * 3);
  for (std::uint32_t ty = 0; ty < th; ++ty) {
    const std::uint32_t y0 = ty * h / th, y1 = std::max(y0 + 1, (ty + 1) * h / th);
    for (std::uint32_t tx = 0; tx < tw; ++tx) {
      const std::uint32_t x0 = tx * w / tw, x1 = std::max(x0 + 1, (tx + 1) * w / tw);
      std::uint64_t sum[3] = {0, 0, 0};
      for (std::uint32_t y = y0; y < y1; ++y) {
        for (std::uint32_t x = x0; x < x1; ++x) {
          const auto& p = decoded->pixels[static_cast<std::size_t>(y) * w + x];
          // Premultiplied: white shows through what the pixel leaves uncovered.
          const std::uint32_t uncovered = 255u - p.a;
          sum[0] += std::min<std::uint32_t>(255, p.r + uncovered);
          sum[1] += std::min<std::uint32_t>(255, p.g + uncovered);
          sum[2] += std::min<std::uint32_t>(255, p.b + uncovered);
        }
      }
      const std::uint64_t n = std::uint64_t{x1 - x0} * (y1 - y0);
      auto* out = &rgb[(static_cast<std::size_t>(ty) * tw + tx) * 3];
      for (int c = 0; c < 3; ++c) out[c] = static_cast<std::uint8_t>((sum[c] + n / 2) / n);
    }
  }
  auto jpeg = platform::gui::image::encode_jpeg_rgb(rgb, tw, th, 70);
  if (!jpeg) return std::nullopt;
  return std::move(*jpeg);
}

std::expected<LimitedBody, std::string> read_body_limited(orvalis::http::ByteReader& body, std::size_t limit) {
  LimitedBody out;
  std::vector<std::uint8_t> chunk(65536);
  for (;;) {
    auto got = body.read(chunk);
    if (!got) return std::unexpected(got.error().text);
    if (*got == 0) return out;
    out.bytes.insert(out.bytes.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*got));
    if (out.bytes.size() > limit) {
      out.bytes.resize(limit);
      out.truncated = true;
      return out;
    }
  }
}

std::expected<std::vector<IpAddress>, std::string> resolve_public(const std::string& host,
                                                                  const AddressCheck& non_public) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0)
    return std::unexpected(std::string(::gai_strerror(rc)));
  std::vector<IpAddress> out;
  for (auto* a = found; a != nullptr; a = a->ai_next) {
    IpAddress ip;
    if (a->ai_family == AF_INET) {
      std::memcpy(ip.bytes.data(), &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, 4);
    } else if (a->ai_family == AF_INET6) {
      ip.v6 = true;
      std::memcpy(ip.bytes.data(), &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    out.push_back(ip);
  }
  ::freeaddrinfo(found);
  if (out.empty() || std::ranges::any_of(out, non_public)) return std::unexpected(std::string(kNotPublic));
  return out;
}

namespace {

// A TCP connection to one of the checked addresses, within the time left.
std::expected<int, std::string> connect_checked(const std::vector<IpAddress>& addresses, std::uint16_t port,
                                                std::chrono::milliseconds limit) {
  std::string last = "no address";
  for (const auto& ip : addresses) {
    sockaddr_storage sa{};
    socklen_t len = 0;
    if (ip.v6) {
      auto* s6 = reinterpret_cast<sockaddr_in6*>(&sa);
      s6->sin6_family = AF_INET6;
      s6->sin6_port = htons(port);
      std::memcpy(&s6->sin6_addr, ip.bytes.data(), 16);
      len = sizeof(sockaddr_in6);
    } else {
      auto* s4 = reinterpret_cast<sockaddr_in*>(&sa);
      s4->sin_family = AF_INET;
      s4->sin_port = htons(port);
      std::memcpy(&s4->sin_addr, ip.bytes.data(), 4);
      len = sizeof(sockaddr_in);
    }
    const int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 && errno != EINPROGRESS) {
      last = std::strerror(errno);
      ::close(fd);
      continue;
    }
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(limit.count(), 1)));
    int err = 0;
    socklen_t err_len = sizeof(err);
    if (ready == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) == 0 && err == 0) return fd;
    last = ready == 0 ? "timed out" : std::strerror(err != 0 ? err : errno);
    ::close(fd);
  }
  return std::unexpected(last);
}

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds left(Clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(1),
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

std::string repaired_utf8(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::uint8_t c = bytes[i];
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = n != 0 && i + n <= bytes.size();
    std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; ok && k < n; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) ok = false;
      cp = cp << 6 | (bytes[i + k] & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (ok && (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(reinterpret_cast<const char*>(&bytes[i]), n);
    i += n;
  }
  return out;
}

bool is_html(const std::optional<std::string>& content_type) {
  if (!content_type) return false;
  for (char c : *content_type)
    if (!(c == '\t' || (c >= 32 && c <= 126))) return false;
  const auto t = lower(*content_type);
  return t.size() >= 9 && t.starts_with("text/html");
}

}  // namespace

std::optional<FetchedLinkPreview> fetch_preview(std::string_view link, const FetchSetup& setup) {
  const auto deadline = Clock::now() + setup.limit;
  auto normal = parse_web_link(link);
  if (!normal || !is_fetchable_url(*normal, setup.non_public)) return std::nullopt;
  orvalis::http::BlockingHttpOptions options;
  options.pem_roots = setup.pem_roots;
  options.allow_plain_http = true;  // pages may be plain http; every address is still checked
  options.max_redirects = kMaxRedirects;
  options.max_response_body = kImageLimit + 1;
  options.connect_timeout = setup.limit;
  options.io_timeout = setup.limit;
  options.redirect_policy = [check = setup.non_public](std::string_view, std::string_view to_host) {
    return is_fetchable_url("https://" + (to_host.find(':') != std::string_view::npos ? "[" + std::string(to_host) + "]"
                                                                                     : std::string(to_host)) + "/",
                            check);
  };
  // Every connection goes to checked addresses only: a literal is checked as it is, a name through the
  // resolver, so a name that resolves to a private address is never reached.
  options.opener = [check = setup.non_public, proxy = setup.proxy, deadline](
                       const std::string& host, std::uint16_t port,
                       std::chrono::milliseconds limit) -> std::expected<int, std::string> {
    // Through a proxy the proxy resolves the name; the URL checks have refused local names and literals.
    if (proxy) {
      auto via = proxy(host);
      if (!via) return std::unexpected(via.error());
      if (*via) return (**via)(host, port, std::min(limit, left(deadline)));
    }
    std::vector<IpAddress> addresses;
    if (auto literal = parse_ip(host)) {
      if (check(*literal)) return std::unexpected(std::string(kNotPublic));
      addresses.push_back(*literal);
    } else {
      auto resolved = resolve_public(host, check);
      if (!resolved) return std::unexpected(resolved.error());
      addresses = std::move(*resolved);
    }
    return connect_checked(addresses, port, std::min(limit, left(deadline)));
  };
  auto client = orvalis::http::BlockingHttpClient::create(nullptr, std::move(options));
  if (!client) return std::nullopt;
  using Fetched = std::pair<orvalis::http::StreamingHttpResponse, LimitedBody>;
  const auto get = [&](const std::string& url, std::size_t limit, bool html) -> std::optional<Fetched> {
    if (Clock::now() >= deadline) return std::nullopt;
    orvalis::http::HttpRequest request;
    request.url = url;
    request.headers = {{"User-Agent", setup.user_agent}};
    auto response = (*client)->execute_streaming(std::move(request));
    if (!response || response->status_code < 200 || response->status_code > 299) return std::nullopt;
    if (html && !is_html(response->content_type)) return std::nullopt;
    auto body = read_body_limited(*response->body, limit);
    if (!body) return std::nullopt;
    return std::pair{std::move(*response), std::move(*body)};
  };
  auto page = get(*normal, kPageLimit, true);
  if (!page) return std::nullopt;
  const auto facts = parse_page(repaired_utf8(page->second.bytes), page->first.final_url);
  if (!facts.title && !facts.description && !facts.image) return std::nullopt;
  FetchedLinkPreview preview;
  preview.url = *normal;
  preview.title = facts.title;
  preview.description = facts.description;
  if (facts.image && is_fetchable_url(*facts.image, setup.non_public)) {
    if (auto image = get(*facts.image, kImageLimit, false); image && !image->second.truncated && Clock::now() < deadline)
      preview.thumbnail = thumbnail(image->second.bytes);
  }
  if (Clock::now() >= deadline) return std::nullopt;
  return preview;
}

}  // namespace velmora::backend::worker::link_preview
