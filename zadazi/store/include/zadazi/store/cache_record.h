// The stored JSON form of the typed caches' records and of the two small records inside them (an address and
// a device). Reading is strict: a record is an object (keys in any order, unknown keys skipped, a repeated key
// or a missing required field refused) or an array of its fields in order (optional fields may be left out
// at the end, extra elements refused); nesting is limited to 127 levels and only white space may follow the
// record. Writing is compact, fields in their fixed order. Every refusal is a typed `json::Error`.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zadazi/binary/jid.h"
#include "zadazi/json/reader.h"

namespace zadazi::store {

inline constexpr json::Limits kRecordLimits{.max_depth = 127, .max_array = 1u << 20};

struct RecordField {
  std::string_view name;
  bool required = true;  // in the object form; the array form requires the first `min_elements`
  std::function<json::Result<void>(json::Reader&)> read;
};

// Reads one record value (object or array form). `expectation` names the record in the array form's
// length error, e.g. "struct Jid with 5 elements".
[[nodiscard]] json::Result<void> read_record(json::Reader& reader, std::string_view expectation,
                                             std::size_t min_elements, std::span<const RecordField> fields);

// Reads the whole text as one value with `read` and refuses anything but white space after it.
[[nodiscard]] json::Result<void> read_whole(std::string_view text,
                                            const std::function<json::Result<void>(json::Reader&)>& read);

// A value of the wrong kind is refused as "invalid type: {found}, expected {expectation}", naming what the
// field holds rather than the JSON kind; a number outside its field's range is "invalid value: integer `{n}`,
// expected {expectation}".
inline constexpr std::string_view kExpectString = "a string";
inline constexpr std::string_view kExpectServer = "a known WhatsApp server identifier";
inline constexpr std::string_view kExpectWireEnum = "a known wire enum string";
inline constexpr std::string_view kExpectMap = "a map";
inline constexpr std::string_view kExpectSequence = "a sequence";
inline constexpr std::string_view kExpectBool = "a boolean";
inline constexpr std::string_view kExpectU8 = "u8";
inline constexpr std::string_view kExpectU16 = "u16";
inline constexpr std::string_view kExpectU32 = "u32";
inline constexpr std::string_view kExpectI64 = "i64";

[[nodiscard]] json::Result<std::string> read_string(json::Reader& reader, std::string_view expectation = kExpectString);
[[nodiscard]] json::Result<bool> read_bool(json::Reader& reader);
[[nodiscard]] json::Result<std::uint64_t> read_unsigned(json::Reader& reader, std::uint64_t max,
                                                        std::string_view expectation);
[[nodiscard]] json::Result<std::int64_t> read_i64(json::Reader& reader);
[[nodiscard]] json::Result<void> read_sequence(json::Reader& reader,
                                               const std::function<json::Result<void>(std::size_t, json::Reader&)>& element);
[[nodiscard]] json::Result<void> read_map(json::Reader& reader,
                                          const std::function<json::Result<void>(std::string_view, json::Reader&)>& member);

struct DeviceInfo {
  std::uint16_t device_id = 0;
  std::optional<std::uint32_t> key_index;
  bool is_hosted = false;
  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

[[nodiscard]] json::Result<binary::Jid> read_jid_record(json::Reader& reader);
void write_jid_record(std::string& out, const binary::Jid& jid);

[[nodiscard]] json::Result<DeviceInfo> read_device_info(json::Reader& reader);
void write_device_info(std::string& out, const DeviceInfo& device);

// Optional values: null is none (a missing field is the caller's default).
[[nodiscard]] json::Result<std::optional<std::string>> read_optional_string(json::Reader& reader);
[[nodiscard]] json::Result<void> read_optional_u32(json::Reader& reader, std::optional<std::uint32_t>& out);
[[nodiscard]] json::Result<void> read_optional_bool(json::Reader& reader, std::optional<bool>& out);

}  // namespace zadazi::store
