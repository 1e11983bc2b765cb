// The user-sync device-list query and the reading of its reply: each user's devices with the signed
// key-index list that vouches for its companions, and the phone-number / LID pairs the reply teaches.
// The signature is not checked here; the device registry verifies it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zadazi/binary/jid.h"
#include "zadazi/binary/node.h"
#include "zadazi/iq/info_query.h"

namespace zadazi::iq {

struct UsyncDevice {
  std::uint16_t device_id = 0;
  std::optional<std::uint32_t> key_index;
  bool is_hosted = false;
  friend bool operator==(const UsyncDevice&, const UsyncDevice&) = default;
};

struct UserDeviceList {
  binary::Jid user;  // device 0, hosted servers folded onto their plain counterparts
  std::vector<UsyncDevice> devices;
  std::optional<std::string> hash;
  std::optional<std::vector<std::uint8_t>> signed_key_index;  // never empty
};

struct LidPnPair {
  std::string phone_number;  // user texts
  std::string lid;
  friend bool operator==(const LidPnPair&, const LidPnPair&) = default;
};

struct DeviceListResponse {
  std::vector<UserDeviceList> users;
  std::vector<LidPnPair> lid_pairs;
};

struct UsyncReplyError {
  std::string text;
  [[nodiscard]] const std::string& message() const noexcept { return text; }
  friend bool operator==(const UsyncReplyError&, const UsyncReplyError&) = default;
};

// <usync sid mode="query" context="message" index="0" last="true"><query><devices version="2"/></query>
// <list><user jid=.../>...</list></usync>, as a get to the server in namespace "usync".
[[nodiscard]] InfoQuery build_device_list_query(std::span<const binary::Jid> users, std::string_view sid);

// Reads the reply <iq> (or its <usync> child). Strict: a user with companions and no signed list fails
// the whole reply; lenient: such a user keeps its primary device only.
[[nodiscard]] std::expected<DeviceListResponse, UsyncReplyError> parse_device_list_reply(const binary::Node& reply,
                                                                                         bool strict);

// Every requested user came back with at least one device, under its own address family or under its
// other form as the response's pairs tie them; the first user in request order that did not decides the
// error. The response is handed back unchanged.
[[nodiscard]] std::expected<DeviceListResponse, UsyncReplyError> check_device_list_coverage(
    std::span<const binary::Jid> requested, DeviceListResponse response);

}  // namespace zadazi::iq
