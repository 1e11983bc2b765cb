#include "zadazi/iq/media_conn.h"

#include <algorithm>

#include "zadazi/binary/attr_parser.h"

namespace zadazi::iq {

using binary::Node;

namespace {

std::optional<std::string> host_attr(const Node& n, std::string_view key) {
  const auto* v = n.attr(key);
  if (v == nullptr) return std::nullopt;
  return v->as_str().str();
}

}  // namespace

InfoQuery build_media_conn_request() {
  return InfoQuery::create("w:m", server_address(), std::vector<Node>{Node("media_conn")});
}

std::expected<MediaConnHost, std::string> parse_media_conn_host(const Node& host) {
  auto hostname = host_attr(host, "hostname");
  if (!hostname) return std::unexpected(std::string("missing hostname attribute"));
  MediaConnHost out;
  out.hostname = std::move(*hostname);
  if (auto type = host_attr(host, "type")) {
    if (*type == "fallback")
      out.host_type.kind = MediaHostType::Kind::Fallback;
    else if (*type != "primary")
      out.host_type = MediaHostType{MediaHostType::Kind::Other, std::move(*type)};
  }
  out.fallback_hostname = host_attr(host, "fallback_hostname");
  return out;
}

std::expected<MediaConn, std::string> parse_media_conn_response(const Node& reply) {
  const Node* conn = reply.child_by_tag("media_conn");
  if (conn == nullptr) return std::unexpected(std::string("Missing media_conn node in response"));
  auto auth = host_attr(*conn, "auth");
  if (!auth) return std::unexpected(std::string("Missing 'auth' attribute in media_conn response"));
  MediaConn out;
  out.auth = std::move(*auth);
  binary::AttrParser p(*conn);  // malformed numbers read as absent
  out.ttl = p.optional_u64("ttl").value_or(0);
  out.auth_ttl = p.optional_u64("auth_ttl");
  out.max_buckets = p.optional_u64("max_buckets");
  if (const auto* children = conn->children()) {
    for (const Node& c : *children) {
      if (c.tag.view() != "host") continue;
      if (auto host = parse_media_conn_host(c)) out.hosts.push_back(std::move(*host));
    }
  }
  std::stable_partition(out.hosts.begin(), out.hosts.end(),
                        [](const MediaConnHost& h) { return h.host_type.kind == MediaHostType::Kind::Primary; });
  return out;
}

}  // namespace zadazi::iq
