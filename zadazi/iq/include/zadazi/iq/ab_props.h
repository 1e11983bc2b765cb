// The server-properties ("AB props") exchanges: the account-wide set, in full or as a delta against the
// hash the client holds, and one group's experiments. The account reader is lenient about single
// properties and strict only about the <props> child; the group reader refuses any malformed property.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "zadazi/binary/jid.h"
#include "zadazi/binary/node.h"
#include "zadazi/iq/info_query.h"
#include "zadazi/iq/node_parse_error.h"

namespace zadazi::iq {

struct AbPropsRequest {
  std::optional<std::string> hash;
  std::optional<std::uint32_t> refresh_id;
  // Reader filter: only these codes are returned (an empty set keeps nothing); none: all are.
  std::optional<std::set<std::uint32_t>> config_codes;
};

struct AbPropsResponse {
  std::optional<std::string> ab_key;
  std::optional<std::string> hash;
  std::optional<std::uint32_t> refresh;
  std::optional<std::uint32_t> refresh_id;
  bool delta_update = false;
  std::vector<std::pair<std::uint32_t, std::string>> props;  // reply order; repeated codes all kept
};

struct GroupAbProps {
  std::optional<std::string> hash;
  std::vector<std::pair<std::uint32_t, std::string>> props;  // unique codes, in order of first appearance
};

// Decimal, an optional leading '+', at most 4294967295.
[[nodiscard]] std::optional<std::uint32_t> parse_ab_prop_u32(std::string_view text) noexcept;

[[nodiscard]] InfoQuery build_ab_props_request(const AbPropsRequest& request);
[[nodiscard]] std::expected<AbPropsResponse, NodeParseError> parse_ab_props_response(
    const binary::Node& reply, const std::optional<std::set<std::uint32_t>>& config_codes);

[[nodiscard]] InfoQuery build_group_ab_props_request(const binary::Jid& group);
// Fails with "<props> child not found", "incomplete group experiment property", an integer-parse text,
// "invalid group experiment code" or "conflicting group experiment values".
[[nodiscard]] std::expected<GroupAbProps, std::string> parse_group_ab_props(const binary::Node& reply);

}  // namespace zadazi::iq
