// The records the store keeps as JSON: a user's device list (device_registry.devices_json), the server's
// client-version expiry and the mobile session binding (both columns of the device row). Writers emit
// compact JSON in a fixed member order; readers are strict (a key given twice, a wrong type, a number out
// of range or anything after the value is refused) and accept the object and the array form of a record.
#pragma once

#include <zadazi/json/reader.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/operations.h"
#include "orvalis/store/device.h"
#include "orvalis/store/protocol_backend.h"

namespace orvalis::sqlite_storage_internal {

// [{"device_id":0,"key_index":null,"is_hosted":false},...] in list order; [] for no devices.
[[nodiscard]] std::string encode_device_list_json(std::span<const store::DeviceInfo> devices);
// Elements are objects (device_id required, key_index null or missing for none, is_hosted missing for
// false, other keys skipped) or arrays of two or three values in that order.
[[nodiscard]] zadazi::json::Result<std::vector<store::DeviceInfo>> decode_device_list_json(std::string_view text);

// One device_registry row as the jobs write it (the job adds the device id and the write time).
struct DeviceListRow {
  SharedText user;
  std::string devices_json;
  std::int64_t timestamp = 0;  // all 64 bits: a 32-bit time would wrap in 2038
  std::optional<std::string> phash;
  std::optional<std::int32_t> raw_id;  // the record's 32 bits
};
[[nodiscard]] DeviceListRow device_list_row(const store::DeviceListRecord& record);
[[nodiscard]] std::vector<DeviceListRow> device_list_rows(std::span<const store::DeviceListRecord> records);
// StoreError::Serialization holding the reader's error when devices_json does not read.
[[nodiscard]] StoreResult<store::DeviceListRecord> device_list_from_row(std::string user, std::string_view devices_json,
                                                                        std::int64_t timestamp,
                                                                        std::optional<std::string> phash,
                                                                        std::optional<std::int32_t> raw_id);

// {"expires_at":5,"version":[1,2,3]}
[[nodiscard]] std::string encode_server_client_expiration(const store::ServerClientExpiration& expiration);
// Also [expires_at, version]; unknown keys are skipped. Any fault gives none.
[[nodiscard]] std::optional<store::ServerClientExpiration> decode_server_client_expiration(std::string_view text);

// The binding as compact JSON bytes, every key present, byte strings as arrays of numbers. The text holds
// the registration material, so it wipes itself.
[[nodiscard]] WipedBuffer encode_binding_wire(const store::MobileSessionBinding& binding);
// Also the array form of the eight values; unknown keys are refused. Credential arrays stop past 65536
// elements, and whatever was read of them is wiped on any failure.
[[nodiscard]] zadazi::json::Result<store::MobileSessionBinding> decode_binding_wire(std::span<const std::uint8_t> text);

// Schema version 1; registration_context at most 65536 bytes; the optional byte strings absent or 1 to 65536
// bytes. A refused binding is wiped; the error is StoreError::Validation "invalid mobile session binding".
[[nodiscard]] StoreResult<store::MobileSessionBinding> validate_mobile_session_binding(store::MobileSessionBinding binding);

}  // namespace orvalis::sqlite_storage_internal
