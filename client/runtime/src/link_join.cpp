#include "orvalis/runtime_impl/link_join.h"

#include <random>

#include "zadazi/binary/node.h"

namespace orvalis::runtime_impl {

std::uint64_t random_hash_key_word() {
  std::random_device source;
  return (std::uint64_t{source()} << 32) ^ source();
}

std::expected<std::string, zadazi::base::DynError> admitted_link_identity(std::optional<std::string_view> waiting_room,
                                                                          std::optional<std::string_view> group_info) {
  if (!waiting_room && !group_info) {
    return std::unexpected(zadazi::base::make_error("<link_join> ack has neither waiting_room nor group_info"));
  }
  if (waiting_room && group_info && *waiting_room != *group_info) {
    return std::unexpected(zadazi::base::make_error("waiting-room and admitted group identities differ"));
  }
  return std::string(waiting_room ? *waiting_room : *group_info);
}

namespace {

using zadazi::base::DynError;
using zadazi::binary::Node;

std::optional<std::string> attr_text(const Node& node, std::string_view key) {
  auto value = node.attr_string_owned(key);
  if (!value) return std::nullopt;
  return std::string(value->view());
}

std::expected<std::string, DynError> required_call_id(const Node& child) {
  auto id = attr_text(child, "call-id");
  if (!id || id->empty()) return std::unexpected(zadazi::base::make_error("missing group-call string attribute"));
  return std::move(*id);
}

}  // namespace

std::expected<std::string, DynError> link_join_ack_call_id(const Node& ack) {
  if (ack.tag.view() != "ack" || attr_text(ack, "class") != "call" || attr_text(ack, "type") != "link_join") {
    return std::unexpected(zadazi::base::make_error("unexpected link_join ack envelope"));
  }
  if (auto error = attr_text(ack, "error"); error && !error->empty()) {
    return std::unexpected(zadazi::base::make_error("link_join rejected with error {}", *error));
  }
  std::optional<std::string> waiting_room;
  std::optional<std::string> group_info;
  if (const auto* room = ack.child_by_tag("waiting_room")) {
    auto id = required_call_id(*room);
    if (!id) return std::unexpected(std::move(id.error()));
    waiting_room = std::move(*id);
  }
  if (const auto* group = ack.child_by_tag("group_info")) {
    auto id = required_call_id(*group);
    if (!id) return std::unexpected(std::move(id.error()));
    group_info = std::move(*id);
  }
  return admitted_link_identity(waiting_room, group_info);
}

}  // namespace orvalis::runtime_impl
