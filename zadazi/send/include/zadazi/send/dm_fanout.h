// A direct message encrypted once per device: for every device of the recipient (the message itself) and
// for every other device of the own account (the message inside a device-sent envelope naming the chat),
// carried in one <message> stanza with one <participants>/<to>/<enc> entry per ciphertext, the
// <device-identity> when a pre-key message went out, and the reporting token. Sessions missing on the way
// are established from fetched bundles; a device that cannot be encrypted is listed and left out.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <array>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zadazi/base/dyn_error.h"
#include "zadazi/binary/jid.h"
#include "zadazi/binary/node.h"
#include "zadazi/send/client_context.h"
#include "zadazi/send/fanout_encrypt.h"

namespace message_schema {
struct Message;
struct ADVSignedDeviceIdentity;
struct MessageContextInfo;
}  // namespace message_schema

namespace zadazi::send {

// The "edit" attribute of an outgoing <message>.
class EditAttribute {
 public:
  enum class Kind : std::uint8_t {
    None = 0,          // no attribute
    MessageEdit = 1,   // "1"
    PinInChat = 2,     // "2"
    Three = 3,         // "3"
    SenderRevoke = 4,  // "7"
    AdminRevoke = 5,   // "8"
    Custom = 6,        // its own text
  };
  constexpr EditAttribute(Kind kind) noexcept : kind_(kind) {}  // NOLINT: a kind is an attribute
  [[nodiscard]] static EditAttribute custom(std::string text);
  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The attribute text; none for Kind::None.
  [[nodiscard]] std::optional<std::string_view> text() const noexcept;
  // Whether every <enc> then carries decrypt-fail="hide" whatever the message (values 1, 2, 3, 6).
  [[nodiscard]] bool forces_hide() const noexcept;
  friend bool operator==(const EditAttribute&, const EditAttribute&) = default;

 private:
  Kind kind_;
  std::string custom_;
};

// The marker the message's innermost content implies.
[[nodiscard]] std::optional<EditAttribute> send_kind(const message_schema::Message& message);
// decrypt-fail="hide": forced by the edit marker, else the message's own rule.
[[nodiscard]] bool hide_decrypt_fail(const message_schema::Message& message, const std::optional<EditAttribute>& edit);

// The two plaintexts of a pairwise copy of an encoded message: the padded message for the recipient's
// devices, and for the own devices the device-sent envelope naming `to`; `context` goes into both.
struct DmPayloads {
  std::vector<std::uint8_t> recipient;
  std::vector<std::uint8_t> own;
};
[[nodiscard]] DmPayloads encode_dm_payloads(const binary::Jid& to, std::span<const std::uint8_t> inner,
                                            const message_schema::MessageContextInfo* context);

// The devices of one direct send: the recipient's first, then the own account's other devices.
class DmDevices {
 public:
  DmDevices(std::vector<binary::Jid> devices, std::size_t recipient_count,
            std::optional<std::vector<binary::Jid>> alternates = std::nullopt);
  DmDevices(const DmDevices&) = delete;
  DmDevices& operator=(const DmDevices&) = delete;

  [[nodiscard]] const std::vector<binary::Jid>& devices() const noexcept { return devices_; }
  [[nodiscard]] std::size_t recipient_count() const noexcept { return recipient_count_; }
  [[nodiscard]] const std::optional<std::vector<binary::Jid>>& alternates() const noexcept { return alternates_; }
  // The participant hash of the devices, computed once ("Failed to compute DM phash: {}" and none on failure).
  [[nodiscard]] std::optional<std::string> phash() const;

 private:
  std::vector<binary::Jid> devices_;
  std::size_t recipient_count_;
  std::optional<std::vector<binary::Jid>> alternates_;
  mutable std::mutex phash_mutex_;
  mutable std::optional<std::string> phash_;
};

// Arranges a sorted, de-duplicated, hosted-free device list: the sending device (matched by user and device
// against own_pn and own_lid) left out, the recipient's devices first in their order, the own ones after.
[[nodiscard]] DmDevices dm_recipient_devices(std::vector<binary::Jid> devices, const binary::Jid& own_pn,
                                             const std::optional<binary::Jid>& own_lid);

struct DmFanoutRequest {
  const binary::Jid& own_pn;
  const binary::Jid& to;  // the chat: the recipient's user address
  const message_schema::Message& message;
  std::string_view id;
  std::span<const binary::Node> extra_nodes{};
  const DmDevices& devices;
  std::optional<binary::Jid> own_lid{};
  const message_schema::ADVSignedDeviceIdentity* adv_identity = nullptr;
  std::optional<EditAttribute> edit{};
  std::optional<std::span<const std::uint8_t>> encoded{};  // the message already encoded by the caller
};

struct DmFanoutResult {
  binary::Node node;
  std::uint64_t recipient_device_count = 0;
  std::uint64_t recipient_ciphertext_count = 0;
  bool recipient_primary_missed = false;
  bool prekeys_rejected = false;
  std::vector<binary::Jid> missing_devices;  // the recipient's first, then the own ones
  std::optional<std::string> phash;
  std::optional<std::array<std::uint8_t, 32>> message_secret;
};

// Errors: "unknown sending identity role", FanoutError (Unresolved, EncryptionFailed), "encryption failed for
// all {} own device(s)", or a session establishment's failure.
[[nodiscard]] runtime::Task<std::expected<DmFanoutResult, base::DynError>> encrypt_dm_fanout(runtime::Runtime& runtime,
                                                                                             ClientContext& context,
                                                                                             SendStores& stores,
                                                                                             DmFanoutRequest request);

struct DeviceEncryptionSummary {
  std::vector<binary::Jid> missing_devices;
  std::uint64_t ciphertext_count = 0;
  std::optional<base::DynError> first_error;
  bool any_pkmsg = false;
  bool prekeys_rejected = false;
  bool primary_missed = false;
};

// One part of a fan-out: sessions, encryption, one <to> per ciphertext appended to `out`.
[[nodiscard]] runtime::Task<std::expected<DeviceEncryptionSummary, base::DynError>> encrypt_for_devices(
    ClientContext& context, runtime::Runtime& runtime, SendStores& stores, std::span<const binary::Jid> devices,
    std::optional<std::span<const binary::Jid>> alternates, std::span<const std::uint8_t> plaintext,
    std::optional<std::string_view> media_type, bool hide, std::vector<binary::Node>& out);

// <to jid><enc v="2" type [mediatype] [decrypt-fail="hide"]>ciphertext</enc></to>
[[nodiscard]] binary::Node device_to_node(DeviceCiphertext ciphertext, std::optional<std::string_view> media_type,
                                          bool hide);

}  // namespace zadazi::send
