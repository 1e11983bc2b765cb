// The server's notice that a user linked, unlinked or re-keyed a device: <notification type="devices"> with
// one operation child (remove, add or update, looked for in that order) listing the devices, the signed
// key-index list the user's primary published and a contact hash. The signature is not checked here; the
// device registry verifies it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zadazi/binary/jid.h"
#include "zadazi/binary/node.h"

namespace zadazi::iq {

enum class DeviceOperation : std::uint8_t { Add, Remove, Update };

struct NotifiedDevice {
  binary::Jid jid;
  std::optional<std::uint32_t> key_index;
  friend bool operator==(const NotifiedDevice&, const NotifiedDevice&) = default;
};

struct DeviceNotification {
  std::string id;
  binary::Jid from;
  std::optional<binary::Jid> lid;
  std::uint64_t timestamp = 0;  // 0 when absent
  DeviceOperation operation = DeviceOperation::Add;
  std::vector<NotifiedDevice> devices;
  std::optional<std::vector<std::uint8_t>> key_index_list;
  std::optional<std::string> hash;

  // (LID user, phone user) when "lid" is a LID address and "from" is not.
  [[nodiscard]] std::optional<std::pair<std::string, std::string>> lid_pn_pair() const;
};

struct DeviceNotificationError {
  std::string text;
  [[nodiscard]] const std::string& message() const noexcept { return text; }
  friend bool operator==(const DeviceNotificationError&, const DeviceNotificationError&) = default;
};

[[nodiscard]] std::expected<DeviceNotification, DeviceNotificationError> parse_device_notification(
    const binary::Node& node);

// The contact a hash names: the text as standard Base64 must give exactly three bytes, read big-endian.
[[nodiscard]] std::optional<std::uint32_t> contact_hash_number(std::string_view hash) noexcept;

}  // namespace zadazi::iq
