// Link previews of the link being typed: the page fetched from public addresses only (every name resolved
// and every address checked, redirects checked again, bodies and time bounded), its title, description and
// image read from its head, and the image made a small JPEG. Every failure is no preview, silently.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/backend/worker_command.h"

namespace orvalis::http {
class ByteReader;
}
namespace zadazi::runtime {
class Runtime;
}

namespace velmora::backend::worker::link_preview {

inline constexpr std::size_t kPageLimit = 524288;
inline constexpr std::size_t kImageLimit = 2097152;
inline constexpr std::size_t kMaxRedirects = 5;
inline constexpr std::chrono::seconds kTaskLimit{5};

// One IPv4 (the first four bytes) or IPv6 address.
struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};
};
[[nodiscard]] std::optional<IpAddress> parse_ip(std::string_view text);

// True when the address is not public: loopback, private, link-local, shared, documentation, multicast,
// reserved, and the IPv4 addresses that IPv6 forms carry (mapped, NAT64, 6to4, Teredo).
[[nodiscard]] bool is_non_public_address(const IpAddress& address);
// The check an address goes through; tests replace it to admit their loopback host.
using AddressCheck = std::function<bool(const IpAddress&)>;

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case, an IPv6 literal without brackets
  std::optional<std::uint16_t> port;
};
[[nodiscard]] std::optional<UrlParts> split_url(std::string_view url);
// http or https with a host; a literal address must be public, a name must not be localhost or .local.
[[nodiscard]] bool is_fetchable_url(std::string_view url, const AddressCheck& non_public);

struct PageFacts {
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> image;  // absolute http(s)
};
[[nodiscard]] PageFacts parse_page(std::string_view html, std::string_view base_url);
// A relative reference resolved against an absolute URL; none when it does not give an http(s) URL.
[[nodiscard]] std::optional<std::string> resolve_reference(std::string_view base, std::string_view reference);

// At most 300 x 300, transparent pixels on white, JPEG quality 70; none for images under 16 pixels a side,
// over 8192, or undecodable.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> thumbnail(std::span<const std::uint8_t> image);

struct LimitedBody {
  std::vector<std::uint8_t> bytes;
  bool truncated = false;
};
// Reads until the end or past `limit`, then stops: the rest is never received.
[[nodiscard]] std::expected<LimitedBody, std::string> read_body_limited(orvalis::http::ByteReader& body,
                                                                        std::size_t limit);

// The host's addresses from the system's resolver, refused ("the address is not public") when there are
// none or any of them is not public.
[[nodiscard]] std::expected<std::vector<IpAddress>, std::string> resolve_public(const std::string& host,
                                                                                const AddressCheck& non_public);

// A connection through the proxy that applies to a host; none: connect directly; an error: do not connect.
using ProxyConnect =
    std::function<std::expected<int, std::string>(const std::string&, std::uint16_t, std::chrono::milliseconds)>;
using ProxyChoice = std::function<std::expected<std::optional<ProxyConnect>, std::string>(const std::string& host)>;

struct FetchSetup {
  AddressCheck non_public = is_non_public_address;
  std::vector<std::string> pem_roots;  // empty: the system's trust store
  std::chrono::milliseconds limit = kTaskLimit;
  std::string user_agent = "Velmora";
  ProxyChoice proxy;  // empty: always direct
};

// The whole fetch, blocking: page, facts, image, thumbnail. None on any failure of the page.
[[nodiscard]] std::optional<FetchedLinkPreview> fetch_preview(std::string_view link, const FetchSetup& setup);

}  // namespace velmora::backend::worker::link_preview
