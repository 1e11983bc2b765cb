#include "zadazi/iq/device_notification.h"

#include <fmt/format.h>

#include <charconv>

namespace zadazi::iq {

using binary::Jid;
using binary::JidServer;
using binary::Node;

namespace {

std::unexpected<DeviceNotificationError> fail(std::string text) {
  return std::unexpected(DeviceNotificationError{std::move(text)});
}

// Absent stays absent; anything but an unsigned decimal that fits `bits` is an error.
std::expected<std::optional<std::uint64_t>, DeviceNotificationError> number_attr(const Node& node, std::string_view key,
                                                                                 int bits) {
  const auto* v = node.attr(key);
  if (v == nullptr) return std::optional<std::uint64_t>{};
  const auto text = v->as_str();
  const std::string_view view = text.view();
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(view.data(), view.data() + view.size(), value);
  if (view.empty() || ec != std::errc{} || ptr != view.data() + view.size() || (bits < 64 && value >> bits != 0))
    return fail(fmt::format("device notification '{}' value {} is not a u{}", key, view, bits));
  return std::optional<std::uint64_t>(value);
}

std::expected<std::optional<Jid>, DeviceNotificationError> address_attr(const Node& node, std::string_view key) {
  const auto* v = node.attr(key);
  if (v == nullptr) return std::optional<Jid>{};
  auto jid = v->to_jid();
  if (!jid || jid->user.view().empty()) return fail(fmt::format("device notification has an unreadable '{}'", key));
  return std::optional<Jid>(*jid);
}

}  // namespace

std::optional<std::pair<std::string, std::string>> DeviceNotification::lid_pn_pair() const {
  if (!lid || lid->server != JidServer::Lid || from.server == JidServer::Lid) return std::nullopt;
  return std::pair{std::string(lid->user.view()), std::string(from.user.view())};
}

std::expected<DeviceNotification, DeviceNotificationError> parse_device_notification(const Node& node) {
  if (node.tag.view() != "notification") return fail("expected <notification>");
  const auto* type = node.attr("type");
  if (type == nullptr || type->as_str().view() != "devices") return fail("expected type='devices'");
  DeviceNotification out;
  auto from = address_attr(node, "from");
  if (!from) return std::unexpected(std::move(from.error()));
  if (!*from) return fail("notification missing required 'from' attribute");
  out.from = **from;
  auto lid = address_attr(node, "lid");
  if (!lid) return std::unexpected(std::move(lid.error()));
  out.lid = *lid;
  if (const auto* id = node.attr("id")) out.id = std::string(id->as_str().view());
  auto t = number_attr(node, "t", 64);
  if (!t) return std::unexpected(std::move(t.error()));
  out.timestamp = t->value_or(0);

  const Node* op = nullptr;
  for (const auto& [tag, kind] : {std::pair{"remove", DeviceOperation::Remove}, std::pair{"add", DeviceOperation::Add},
                                  std::pair{"update", DeviceOperation::Update}}) {
    if ((op = node.child_by_tag(tag)) != nullptr) {
      out.operation = kind;
      break;
    }
  }
  if (op == nullptr) return fail("device notification missing required operation (add/remove/update)");
  if (out.operation == DeviceOperation::Remove && out.timestamp == 0)
    return fail("timestamp is required to handle device remove notification");

  if (const auto* hash = op->attr("hash")) out.hash = std::string(hash->as_str().view());
  if (const auto* children = op->children()) {
    for (const Node& child : *children) {
      const std::string_view tag = child.tag.view();
      if (tag == "device") {
        auto jid = address_attr(child, "jid");
        if (!jid) return std::unexpected(std::move(jid.error()));
        if (!*jid) return fail("device notification has a device without 'jid'");
        auto key_index = number_attr(child, "key-index", 32);
        if (!key_index) return std::unexpected(std::move(key_index.error()));
        NotifiedDevice d{**jid, std::nullopt};
        if (*key_index) d.key_index = static_cast<std::uint32_t>(**key_index);
        out.devices.push_back(std::move(d));
      } else if (tag == "key-index-list") {
        if (child.has_content() && child.bytes() == nullptr)
          return fail("device notification key-index-list is not binary");
        if (const auto* bytes = child.bytes(); bytes != nullptr && !bytes->empty())
          out.key_index_list.emplace(bytes->begin(), bytes->end());
      }
    }
  }
  return out;
}

std::optional<std::uint32_t> contact_hash_number(std::string_view hash) noexcept {
  // Three bytes are four symbols with no padding.
  if (hash.size() != 4) return std::nullopt;
  std::uint32_t n = 0;
  for (const char c : hash) {
    std::uint32_t v;
    if (c >= 'A' && c <= 'Z') {
      v = static_cast<std::uint32_t>(c - 'A');
    } else if (c >= 'a' && c <= 'z') {
      v = static_cast<std::uint32_t>(c - 'a') + 26;
    } else if (c >= '0' && c <= '9') {
      v = static_cast<std::uint32_t>(c - '0') + 52;
    } else if (c == '+') {
      v = 62;
    } else if (c == '/') {
      v = 63;
    } else {
      return std::nullopt;
    }
    n = (n << 6) | v;
  }
  return n;
}

}  // namespace zadazi::iq
