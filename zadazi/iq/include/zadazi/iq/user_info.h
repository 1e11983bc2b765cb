// The user info query: one user-sync request for a batch of contacts (business, status, picture, devices,
// lid, username; mode "full", context "background") and its reply folded into one record per contact.
// A per-user error is kept in that user's field; only a malformed reply or a protocol-level error of a
// protocol the answer depends on fails the read.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "zadazi/binary/jid.h"
#include "zadazi/iq/info_query.h"
#include "zadazi/iq/usync_response.h"

namespace zadazi::iq {

struct UserInfoRequest {
  std::vector<binary::Jid> jids;
  // Trusted-contact tokens under the text form of the contact's address without device and agent.
  std::unordered_map<std::string, std::vector<std::uint8_t>> tc_tokens;
  std::string sid;
};

// Absent, the server's per-user error, or the data.
template <class T>
using UsyncField = std::optional<std::variant<UsyncResultError, T>>;

struct UserInfo {
  binary::Jid jid;
  UsyncField<std::vector<std::uint16_t>> devices;
  UsyncField<std::optional<std::string>> status;
  UsyncField<std::string> picture_id;
  UsyncField<std::optional<binary::Jid>> lid;
  UsyncField<std::optional<std::string>> username;
  UsyncField<UsyncBusinessResult> business;
  std::optional<binary::Jid> pn_jid;
  friend bool operator==(const UserInfo&, const UserInfo&) = default;
};

struct JidTextLess {
  bool operator()(const binary::Jid& a, const binary::Jid& b) const { return a.to_string() < b.to_string(); }
};
using UserInfoMap = std::map<binary::Jid, UserInfo, JidTextLess>;

[[nodiscard]] InfoQuery build_user_info_request(const UserInfoRequest& request);
[[nodiscard]] std::expected<UserInfoMap, UsyncReplyError> parse_user_info_response(const binary::Node& reply);

}  // namespace zadazi::iq
