// Where media is fetched from and posted to. Download requests: a downloadable item is checked and turned
// into one request per usable media host, or a single request for a static URL that lies under the
// service's media domain or on a current media host; a direct path may never lead away from the host's
// origin. Upload URLs: the host is checked by the same rule, and the token and auth are percent-encoded.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvalis/media/download_request.h"
#include "orvalis/media/media_errors.h"
#include "zadazi/base/service_values.h"
#include "zadazi/media/media_keys.h"

namespace orvalis::media {

// What a message (or a history-sync or app-state notification) says about an attachment.
struct Downloadable {
  std::optional<std::string> direct_path;
  std::optional<std::vector<std::uint8_t>> media_key;
  std::optional<std::vector<std::uint8_t>> file_enc_sha256;
  std::optional<std::vector<std::uint8_t>> file_sha256;
  std::optional<std::uint64_t> file_length;
  zadazi::media::MediaType media_type = zadazi::media::MediaType::Image;
  std::optional<std::string> static_url;
  bool is_encrypted = true;
};

// The 43-character URL-safe base64 of a 32-byte hash, without padding.
[[nodiscard]] std::string media_token(std::span<const std::uint8_t> hash);

// A media host as the media connection names it: a name of letters, digits, "-", "." and "_", or an IP
// literal (IPv6 in brackets), with an optional port. Gives the host and port (443 when none is written).
struct MediaHostAddress {
  std::string host;  // lower case; IPv6 without brackets
  std::uint16_t port = 443;
  bool ipv6 = false;
  [[nodiscard]] std::string authority() const;  // as it goes into a URL
};
[[nodiscard]] std::expected<MediaHostAddress, MediaRequestError> parse_media_host(std::string_view host);

// RFC 3986 unreserved characters stay; every other byte becomes %XX.
[[nodiscard]] std::string percent_encode(std::string_view text);

[[nodiscard]] std::expected<std::vector<DownloadRequest>, MediaRequestError> build_download_requests(
    const Downloadable& item, const std::vector<std::string>& hosts,
    std::string_view media_domain = zadazi::base::service::kMediaDomain);

// "https://" host path "/" token "?auth=" auth "&token=" token, with "&file_offset=" offset when resuming;
// the probe adds "&resume=1". Fails with InvalidRouteHost or InvalidRoutePort for a host that is not one.
[[nodiscard]] std::expected<std::string, MediaRequestError> build_upload_url(std::string_view host,
                                                                             std::string_view path,
                                                                             std::string_view token,
                                                                             std::string_view auth,
                                                                             std::uint64_t offset, bool resume_probe);

}  // namespace orvalis::media
