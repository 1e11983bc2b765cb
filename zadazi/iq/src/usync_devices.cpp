#include "zadazi/iq/usync_devices.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "platform/log/log.h"
#include "zadazi/iq/node_attrs.h"

namespace zadazi::iq {

using binary::Jid;
using binary::JidServer;
using binary::Node;

namespace {

constexpr std::string_view kLog = "zadazi::iq::usync";

std::unexpected<UsyncReplyError> fail(std::string text) { return std::unexpected(UsyncReplyError{std::move(text)}); }

std::optional<std::string> text_attr(const Node& node, std::string_view key) {
  const auto* v = node.attr(key);
  if (v == nullptr) return std::nullopt;
  return std::string(v->as_str().view());
}

// An unsigned decimal that fits `bits`; absent stays absent, anything else is the reply's error.
std::expected<std::optional<std::uint64_t>, UsyncReplyError> unsigned_attr(const Node& node, std::string_view key,
                                                                           int bits) {
  auto text = text_attr(node, key);
  if (!text) return std::optional<std::uint64_t>{};
  std::uint64_t value = 0;
  const auto* end = text->data() + text->size();
  auto [ptr, ec] = std::from_chars(text->data(), end, value);
  if (ec != std::errc{} || ptr != end || text->empty())
    return fail(fmt::format("'{}' value {} is not a number", key, *text));
  if (bits < 64 && value >> bits != 0) return fail(fmt::format("'{}' value {} exceeds u{}", key, *text, bits));
  return std::optional<std::uint64_t>(value);
}

bool is_user_server(JidServer s) {
  return s == JidServer::Pn || s == JidServer::Lid || s == JidServer::Hosted || s == JidServer::HostedLid;
}

Jid base_address(const Jid& jid) {
  Jid base = jid.to_non_ad();
  if (base.server == JidServer::Hosted) base.server = JidServer::Pn;
  if (base.server == JidServer::HostedLid) base.server = JidServer::Lid;
  return base;
}

std::string protocol_error_text(std::string_view protocol, const Node& error) {
  std::string out = fmt::format("usync {} error ", protocol);
  auto code = text_attr(error, "code");
  out += code && !code->empty() ? *code : "unknown";
  auto text = text_attr(error, "text");
  if (text && !text->empty()) out += ": " + *text;
  return out;
}

std::optional<LidPnPair> lid_pair(const Node& user, const std::optional<Jid>& jid) {
  if (!jid) return std::nullopt;
  if (jid->server == JidServer::Pn || jid->server == JidServer::Hosted) {
    const Node* lid = user.child_by_tag("lid");
    if (lid == nullptr || lid->child_by_tag("error") != nullptr) return std::nullopt;
    auto val = jid_attr(*lid, "val");
    if (!val || (val->server != JidServer::Lid && val->server != JidServer::HostedLid)) return std::nullopt;
    return LidPnPair{std::string(jid->user.view()), std::string(val->user.view())};
  }
  if (jid->server == JidServer::Lid || jid->server == JidServer::HostedLid) {
    auto pn = jid_attr(user, "pn_jid");
    if (!pn || (pn->server != JidServer::Pn && pn->server != JidServer::Hosted)) return std::nullopt;
    return LidPnPair{std::string(pn->user.view()), std::string(jid->user.view())};
  }
  return std::nullopt;
}

std::expected<std::vector<UsyncDevice>, UsyncReplyError> read_devices(const Node& device_list) {
  std::vector<UsyncDevice> devices;
  const auto* children = device_list.children();
  if (children == nullptr) return devices;
  for (const Node& d : *children) {
    if (d.tag.view() != "device") continue;
    auto id = unsigned_attr(d, "id", 16);
    if (!id) return std::unexpected(id.error());
    if (!*id) return fail("USync device is missing 'id'");
    auto key_index = unsigned_attr(d, "key-index", 32);
    if (!key_index) return std::unexpected(key_index.error());
    UsyncDevice device;
    device.device_id = static_cast<std::uint16_t>(**id);
    if (*key_index) device.key_index = static_cast<std::uint32_t>(**key_index);
    auto hosted = text_attr(d, "is_hosted");
    device.is_hosted = hosted && (*hosted == "true" || *hosted == "1");
    devices.push_back(device);
  }
  return devices;
}

}  // namespace

InfoQuery build_device_list_query(std::span<const Jid> users, std::string_view sid) {
  std::vector<Node> user_nodes;
  user_nodes.reserve(users.size());
  for (const Jid& u : users) user_nodes.push_back(binary::NodeBuilder("user").attr_jid_core("jid", u).build());
  Node usync = binary::NodeBuilder("usync")
                   .attr_str_core("sid", sid)
                   .attr_str_core("mode", "query")
                   .attr_str_core("context", "message")
                   .attr_str_core("index", "0")
                   .attr_str_core("last", "true")
                   .children({binary::NodeBuilder("query")
                                  .children({binary::NodeBuilder("devices").attr_str_core("version", "2").build()})
                                  .build(),
                              binary::NodeBuilder("list").children(std::move(user_nodes)).build()})
                   .build();
  return InfoQuery::new_get("usync", server_address(), std::vector<Node>{std::move(usync)});
}

std::expected<DeviceListResponse, UsyncReplyError> parse_device_list_reply(const Node& reply, bool strict) {
  const Node* usync = reply.tag.view() == "usync" ? &reply : reply.child_by_tag("usync");
  if (usync == nullptr) return fail("USync response is missing <usync>");
  const Node* list = usync->child_by_tag("list");
  if (list == nullptr) return fail("USync response is missing <list>");

  if (const Node* result = usync->child_by_tag("result"); result != nullptr && result->children() != nullptr) {
    for (const Node& protocol : *result->children()) {
      const Node* error = protocol.child_by_tag("error");
      if (error == nullptr) continue;
      const auto tag = protocol.tag.view();
      if (tag == "contact" || tag == "picture" || tag == "status" || tag == "business" || tag == "lid")
        return fail(protocol_error_text(tag, *error));
      if (tag == "devices")
        platform::log::warn(kLog, "{}; continuing with returned users", protocol_error_text(tag, *error));
    }
  }

  DeviceListResponse response;
  if (list->children() == nullptr) return response;
  for (const Node& user : *list->children()) {
    if (user.tag.view() != "user") continue;
    std::optional<Jid> jid = jid_attr(user, "jid");
    if (jid && is_user_server(jid->server)) jid->agent = 0;
    if (auto pair = lid_pair(user, jid)) response.lid_pairs.push_back(std::move(*pair));
    if (!jid) continue;
    const Jid base = base_address(*jid);
    const std::string shown = binary::RedactedJid(base).to_string();

    const Node* devices = user.child_by_tag("devices");
    if (devices != nullptr && devices->child_by_tag("error") != nullptr) {
      platform::log::warn(kLog, "{} for {}; skipping user",
                          protocol_error_text("devices", *devices->child_by_tag("error")), shown);
      continue;
    }
    const Node* device_list = devices == nullptr ? nullptr : devices->child_by_tag("device-list");
    if (device_list == nullptr) {
      platform::log::warn(kLog, "<device-list> not found for user {}, skipping", shown);
      continue;
    }
    auto entries = read_devices(*device_list);
    if (!entries) return std::unexpected(entries.error());

    UserDeviceList out;
    out.user = base;
    out.hash = text_attr(*device_list, "hash");
    if (const Node* kil = devices->child_by_tag("key-index-list"); kil != nullptr) {
      if (kil->attr("ts") == nullptr) return fail("USync key-index-list is missing 'ts'");
      if (kil->has_content() && kil->bytes() == nullptr)
        return fail("USync key-index-list contains non-binary signed key bytes");
      if (const auto* bytes = kil->bytes(); bytes != nullptr && !bytes->empty())
        out.signed_key_index.emplace(bytes->begin(), bytes->end());
    }

    const bool has_companion =
        std::any_of(entries->begin(), entries->end(), [](const UsyncDevice& d) { return d.device_id != 0; });
    if (has_companion && !out.signed_key_index) {
      if (strict) return fail(fmt::format("device-list response has unvalidated companions for {}", shown));
      std::erase_if(*entries, [](const UsyncDevice& d) { return d.device_id != 0; });
      if (entries->empty()) {
        platform::log::warn(kLog, "User {} has no signedKeyIndexBytes and no primary device, skipping", shown);
        continue;
      }
      platform::log::warn(kLog, "User {} has companion devices but no signedKeyIndexBytes; keeping only the primary",
                          shown);
    }
    out.devices = std::move(*entries);
    response.users.push_back(std::move(out));
  }
  return response;
}

namespace {
enum class Family : std::uint8_t { Pn, Lid, Other };
Family family_of(JidServer s) {
  if (s == JidServer::Pn || s == JidServer::Hosted) return Family::Pn;
  if (s == JidServer::Lid || s == JidServer::HostedLid) return Family::Lid;
  return Family::Other;
}
}  // namespace

std::expected<DeviceListResponse, UsyncReplyError> check_device_list_coverage(std::span<const Jid> requested,
                                                                              DeviceListResponse response) {
  const auto paired = [&](std::string_view pn, std::string_view lid) {
    return std::any_of(response.lid_pairs.begin(), response.lid_pairs.end(),
                       [&](const LidPnPair& p) { return p.phone_number == pn && p.lid == lid; });
  };
  for (const Jid& r : requested) {
    const Family rf = family_of(r.server);
    const UserDeviceList* answer = nullptr;
    for (const auto& entry : response.users) {
      const Family ef = family_of(entry.user.server);
      const bool direct =
          entry.user.user.view() == r.user.view() && (rf == Family::Other ? entry.user.server == r.server : ef == rf);
      const bool by_pair =
          !direct && ((rf == Family::Pn && ef == Family::Lid && paired(r.user.view(), entry.user.user.view())) ||
                      (rf == Family::Lid && ef == Family::Pn && paired(entry.user.user.view(), r.user.view())));
      if (direct || by_pair) {
        answer = &entry;
        break;
      }
    }
    const std::string shown = binary::RedactedJid(r).to_string();
    if (answer == nullptr) return fail(fmt::format("device-list response omitted user {}", shown));
    if (answer->devices.empty()) return fail(fmt::format("device-list response returned no devices for {}", shown));
  }
  return response;
}

}  // namespace zadazi::iq
