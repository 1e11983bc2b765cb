// The closed value sets that decoders test a raw enum number against, by name. Each returns the number itself
// when the set holds it and no value (or -1, where callers keep that marker) otherwise; none can fail.
#pragma once

#include <cstdint>
#include <optional>

#include "message_schema/runtime.h"

namespace message_schema {

// True when `value` is one of the numbers `e` declares (always true for an open enum).
[[nodiscard]] bool enum_declares(const EnumInfo& e, std::int32_t value);

// 0 to 41, 45 to 47 and 54 to 60; -1 otherwise.
[[nodiscard]] std::int32_t known_enum_a_from_i32(std::int32_t value);
// 0, 1, 2 and 6 to 10; -1 otherwise.
[[nodiscard]] std::int32_t known_enum_b_from_i32(std::int32_t value);
// The operations of a control message: 0, 3 to 11, 14, 16 to 32, 34 to 37 and 39 to 44.
[[nodiscard]] std::optional<std::int32_t> control_message_type_from_i32(std::int32_t value);
// The stub kinds of a stored message: 0 to 228, 230, 240, 244, 247 to 267, 270 to 277, 283 to 285, 289 to 291
// and 293.
[[nodiscard]] std::optional<std::int32_t> stub_kind_is_valid(std::int32_t value);
// The same set with the -1 marker, for the merge of a stored message's field 24.
[[nodiscard]] std::int32_t web_message_info_kind_known(std::int32_t value);

}  // namespace message_schema
