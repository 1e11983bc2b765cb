#include "zadazi/prekeys/prekey_upload.h"

#include <algorithm>

#include "zadazi/binary/encoder.h"
#include "zadazi/prekeys/prekey_fetch.h"

namespace zadazi::prekeys {
namespace {

using binary::ByteContent;
using binary::Node;

Node bytes_node(std::string_view tag, std::span<const std::uint8_t> bytes) {
  return binary::NodeBuilder(tag).bytes_content(ByteContent(bytes.begin(), bytes.end())).build();
}

// A value of 64 bits at most, all digits after one optional '+'.
std::uint64_t lenient_count(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::uint32_t clamp_wanted_pre_keys(std::uint64_t wanted) noexcept {
  if (wanted < 6) return 5;
  if (wanted > 65535) return 65535;
  return static_cast<std::uint32_t>(wanted);
}

PreKeyUploadPlan plan_prekey_upload(std::uint32_t head, std::uint32_t end, std::uint32_t highest_stored,
                                    std::uint32_t wanted) noexcept {
  PreKeyUploadPlan p;
  if (head >= 1 && head <= end) {
    if (std::uint64_t{head} + wanted - 1 > kMaxPreKeyId) {
      // The window would run past the last id: start over at 1 with fresh keys.
      return PreKeyUploadPlan{1, 0, wanted, 1, wanted + 1};
    }
    p.head = head;
    p.reuse = std::min(wanted, end - head);
    p.fresh = wanted - p.reuse;
    p.first_fresh_id = end;
    p.end = end + p.fresh;
    return p;
  }
  std::uint64_t base = highest_stored;
  if (end != 0) base = std::max<std::uint64_t>(std::uint64_t{highest_stored} + 1, end) - 1;
  const std::uint64_t d = base % kMaxPreKeyId;
  p.head = d + wanted < kMaxPreKeyId + 1 ? static_cast<std::uint32_t>(d + 1) : 1;
  p.fresh = wanted;
  p.first_fresh_id = p.head;
  p.end = p.head + wanted;
  return p;
}

iq::InfoQuery build_prekey_count_query() {
  return iq::InfoQuery::new_get("encrypt", iq::server_address(), std::vector<Node>{Node("count")});
}

std::expected<std::uint64_t, std::string> parse_prekey_count_response(const binary::Node& reply) {
  const Node* count = reply.child_by_tag("count");
  if (!count) return std::unexpected(std::string("Missing <count> node in response"));
  auto value = count->attr_string_owned("value");
  return value ? lenient_count(value->view()) : 0;
}

iq::InfoQuery build_prekey_upload_node(const PreKeyUploadRequest& r) {
  const std::array<std::uint8_t, 4> registration{
      static_cast<std::uint8_t>(r.registration_id >> 24), static_cast<std::uint8_t>(r.registration_id >> 16),
      static_cast<std::uint8_t>(r.registration_id >> 8), static_cast<std::uint8_t>(r.registration_id)};
  const std::array<std::uint8_t, 1> key_type{0x05};
  std::vector<Node> keys;
  keys.reserve(r.keys.size());
  for (const auto& k : r.keys) keys.push_back(build_one_time_prekey_node(k.id, k.public_key));
  Node list("list");
  list.content = std::move(keys);
  std::vector<Node> content;
  content.reserve(5);
  content.push_back(bytes_node("registration", registration));
  content.push_back(bytes_node("type", key_type));
  content.push_back(bytes_node("identity", r.identity_public));
  content.push_back(std::move(list));
  content.push_back(build_signed_prekey_node(r.signed_pre_key_id, r.signed_pre_key_public, r.signed_pre_key_signature));
  return iq::InfoQuery::create("encrypt", iq::server_address(), std::move(content));
}

std::expected<void, std::string> encode_prekey_upload_stanza(const PreKeyUploadRequest& request, std::string_view id,
                                                             std::vector<std::uint8_t>& out) {
  static const iq::RequestIdGenerator kUnused("");
  const Node node = iq::build_iq_node(kUnused, build_prekey_upload_node(request), std::string(id));
  auto bytes = binary::marshal_node(node, 40 * request.keys.size() + 256);
  if (!bytes) return std::unexpected(bytes.error().message());
  out.insert(out.end(), bytes->begin(), bytes->end());
  return {};
}

}  // namespace zadazi::prekeys
