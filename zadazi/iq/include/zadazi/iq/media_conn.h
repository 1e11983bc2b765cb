// The media-connection reply: the upload/download authorization and the media hosts, primaries first.
// Only a missing <media_conn> or a missing auth fails the read; everything else degrades silently.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "zadazi/binary/node.h"
#include "zadazi/iq/info_query.h"

namespace zadazi::iq {

struct MediaHostType {
  enum class Kind : std::uint8_t { Primary, Fallback, Other };
  Kind kind = Kind::Primary;
  std::string other;  // the text of an Other
  friend bool operator==(const MediaHostType&, const MediaHostType&) = default;
};

struct MediaConnHost {
  std::string hostname;
  MediaHostType host_type;
  std::optional<std::string> fallback_hostname;
  friend bool operator==(const MediaConnHost&, const MediaConnHost&) = default;
};

struct MediaConn {
  std::string auth;
  std::uint64_t ttl = 0;
  std::optional<std::uint64_t> auth_ttl;
  std::optional<std::uint64_t> max_buckets;
  std::vector<MediaConnHost> hosts;
  friend bool operator==(const MediaConn&, const MediaConn&) = default;
};

// <iq xmlns="w:m" type="set" to=server><media_conn/></iq>
[[nodiscard]] InfoQuery build_media_conn_request();
// Fails with "missing hostname attribute".
[[nodiscard]] std::expected<MediaConnHost, std::string> parse_media_conn_host(const binary::Node& host);
// Fails with "Missing media_conn node in response" or "Missing 'auth' attribute in media_conn response".
[[nodiscard]] std::expected<MediaConn, std::string> parse_media_conn_response(const binary::Node& reply);

}  // namespace zadazi::iq
