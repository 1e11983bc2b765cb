// The reply to a user-sync request: a status per protocol and, per user, one result per protocol. Two
// readers give the same results and the same errors: one over a decoded <iq>, one over the stanza's
// decode events that builds only one "result" or "list" child at a time. Strict about shape (a missing
// or malformed element or attribute that later code depends on fails the whole reply), lenient about
// vocabulary (unknown protocol tags, feature names and unrelated children are skipped).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zadazi/binary/jid.h"
#include "zadazi/binary/node.h"
#include "zadazi/iq/usync_query.h"
#include "zadazi/types/verified_name.h"

namespace zadazi::binary {
class NodeStreamReader;
}

namespace zadazi::iq {

struct UsyncReplyError {
  std::string text;
  [[nodiscard]] const std::string& message() const noexcept { return text; }
  friend bool operator==(const UsyncReplyError&, const UsyncReplyError&) = default;
};

struct UsyncResultError {
  std::optional<std::uint16_t> code;
  std::optional<std::string> text;
  std::optional<std::uint32_t> backoff;
  friend bool operator==(const UsyncResultError&, const UsyncResultError&) = default;
};

struct UsyncProtocolStatus {
  UsyncProtocolKind kind = UsyncProtocolKind::Devices;
  std::optional<UsyncResultError> error;
  std::optional<std::uint32_t> refresh;
  friend bool operator==(const UsyncProtocolStatus&, const UsyncProtocolStatus&) = default;
};

struct UsyncDevice {
  std::uint16_t device_id = 0;
  std::optional<std::uint32_t> key_index;
  bool is_hosted = false;
  friend bool operator==(const UsyncDevice&, const UsyncDevice&) = default;
};

struct UsyncContactResult {
  std::string contact_type;
  std::optional<std::string> username;
  std::optional<std::string> value;
  friend bool operator==(const UsyncContactResult&, const UsyncContactResult&) = default;
};

struct UsyncDeviceListData {
  std::optional<std::string> hash;
  std::vector<UsyncDevice> devices;
  friend bool operator==(const UsyncDeviceListData&, const UsyncDeviceListData&) = default;
};

struct UsyncKeyIndex {
  std::int64_t ts = 0;
  std::optional<std::int64_t> expected_ts;
  std::optional<std::vector<std::uint8_t>> signed_key_index;
  friend bool operator==(const UsyncKeyIndex&, const UsyncKeyIndex&) = default;
};

struct UsyncDevicesResult {
  std::optional<UsyncDeviceListData> device_list;
  std::optional<UsyncKeyIndex> key_index;
  friend bool operator==(const UsyncDevicesResult&, const UsyncDevicesResult&) = default;
};

struct UsyncStatusResult {
  std::optional<std::string> text;
  std::optional<std::int64_t> t;
  friend bool operator==(const UsyncStatusResult&, const UsyncStatusResult&) = default;
};

struct UsyncTextStatusResult {
  std::optional<std::string> text;
  std::optional<std::uint32_t> ephemeral_duration_sec;
  std::optional<std::string> last_update_time;
  std::optional<std::string> emoji;
  friend bool operator==(const UsyncTextStatusResult&, const UsyncTextStatusResult&) = default;
};

struct UsyncDisappearingModeResult {
  std::uint32_t duration = 0;
  std::int64_t t = 0;
  bool ephemerality_disabled = false;
  friend bool operator==(const UsyncDisappearingModeResult&, const UsyncDisappearingModeResult&) = default;
};

struct UsyncBusinessResult {
  std::optional<types::VerifiedName> verified_name;
  std::optional<binary::Jid> pn_jid;
  friend bool operator==(const UsyncBusinessResult&, const UsyncBusinessResult&) = default;
};

struct UsyncPictureResult {
  std::uint64_t id = 0;
  friend bool operator==(const UsyncPictureResult&, const UsyncPictureResult&) = default;
};

struct UsyncLidResult {
  std::optional<binary::Jid> lid;  // on the LID or hosted-LID server
  friend bool operator==(const UsyncLidResult&, const UsyncLidResult&) = default;
};

struct UsyncUsernameResult {
  std::optional<std::string> username;
  friend bool operator==(const UsyncUsernameResult&, const UsyncUsernameResult&) = default;
};

struct UsyncBotProfile {
  std::string name, attributes, description, category;
  bool is_default = false;
  std::optional<std::string> persona_id;
  std::vector<std::pair<std::string, std::string>> prompts;   // (emoji, text)
  std::vector<std::pair<std::string, std::string>> commands;  // (name, description)
  std::string commands_description;
  std::optional<bool> is_meta_created;
  std::optional<std::string> creator_name;
  std::optional<std::string> creator_profile_url;
  std::optional<std::string> posing_as_professional;  // "unknown", "yes", "no" or the text as sent
  friend bool operator==(const UsyncBotProfile&, const UsyncBotProfile&) = default;
};

struct UsyncFeatureResult {
  std::vector<std::pair<UsyncFeature, std::string>> features;
  friend bool operator==(const UsyncFeatureResult&, const UsyncFeatureResult&) = default;
};

// One per-user result: the error the result element carries, or its data (index = UsyncProtocolResultTag + 1).
using UsyncProtocolData =
    std::variant<UsyncResultError, UsyncContactResult, UsyncDevicesResult, UsyncStatusResult, UsyncTextStatusResult,
                 UsyncDisappearingModeResult, UsyncBusinessResult, UsyncPictureResult, UsyncLidResult,
                 UsyncUsernameResult, UsyncBotProfile, UsyncFeatureResult>;

struct UsyncProtocolResult {
  UsyncProtocolResultTag tag = UsyncProtocolResultTag::Devices;
  UsyncProtocolData data;
  [[nodiscard]] const UsyncResultError* error() const noexcept { return std::get_if<UsyncResultError>(&data); }
  friend bool operator==(const UsyncProtocolResult&, const UsyncProtocolResult&) = default;
};

struct UsyncUserResult {
  std::optional<binary::Jid> jid;
  std::optional<binary::Jid> pn_jid;
  std::vector<UsyncProtocolResult> results;
  // The first result under `tag`, if any.
  [[nodiscard]] const UsyncProtocolResult* first(UsyncProtocolResultTag tag) const noexcept;
  friend bool operator==(const UsyncUserResult&, const UsyncUserResult&) = default;
};

struct UsyncResponse {
  std::vector<UsyncProtocolStatus> protocol_status;
  std::vector<UsyncUserResult> users;
  friend bool operator==(const UsyncResponse&, const UsyncResponse&) = default;
};

// The reply <iq> (decoded).
[[nodiscard]] std::expected<UsyncResponse, UsyncReplyError> usync_parse_list(const binary::Node& reply);
// The same over a reader whose root element (the <iq>) has been opened: its head has been read, nothing
// else. Reads up to the end of the root's children; the caller finishes the reader.
[[nodiscard]] std::expected<UsyncResponse, UsyncReplyError> parse_usync_user_list(binary::NodeStreamReader& reader);

// "usync <protocol> error <code|unknown>[: <text>]"
[[nodiscard]] std::string usync_protocol_error_text(std::string_view protocol, const UsyncResultError& error);

struct LidPnPair {
  std::string phone_number;  // user texts
  std::string lid;
  friend bool operator==(const LidPnPair&, const LidPnPair&) = default;
};

// The pair a user result teaches: a phone-number user with a LID result, or a LID user with a pn_jid.
[[nodiscard]] std::optional<LidPnPair> usync_lid_mapping(const UsyncUserResult& user);

// The reply to the LID request: the pairs, in user order. A protocol error of devices, contact, picture,
// status, business or lid fails it; a user whose lid result is an error is skipped with a warning.
[[nodiscard]] std::expected<std::vector<LidPnPair>, UsyncReplyError> parse_usync_response(const binary::Node& reply);

struct UserDeviceList {
  binary::Jid user;  // device 0, hosted servers folded onto their plain counterparts
  std::vector<UsyncDevice> devices;
  std::optional<std::string> hash;
  std::optional<std::vector<std::uint8_t>> signed_key_index;  // never empty
  friend bool operator==(const UserDeviceList&, const UserDeviceList&) = default;
};

struct DeviceListResponse {
  std::vector<UserDeviceList> users;
  std::vector<LidPnPair> lid_pairs;
  friend bool operator==(const DeviceListResponse&, const DeviceListResponse&) = default;
};

// The device lists of a parsed reply. Strict: a user with companions and no signed key-index list fails
// the whole reply; lenient: such a user keeps its primary device only.
[[nodiscard]] std::expected<DeviceListResponse, UsyncReplyError> parse_usync_device_list(UsyncResponse response,
                                                                                         bool strict);

}  // namespace zadazi::iq
