// The one JSON reader of the application's records. Text is parsed whole into a value under strict rules:
// a key given twice in one object, nesting deeper than 127 arrays and objects (the outermost counted),
// invalid UTF-8 and anything but white space after the value are refused with an error that says where
// reading stopped. Records are then read from the value by the helpers of record.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace velmora::json {

using Value = nlohmann::ordered_json;

inline constexpr std::uint32_t kMaxDepth = 127;

enum class ReadErrc : std::uint8_t {
  Syntax,          // not JSON, or bytes after the value
  TooDeep,         // nesting beyond kMaxDepth
  DuplicateKey,    // a key given twice in one object
  InvalidType,     // a value of another JSON type than the member takes
  InvalidValue,    // a value of the right type outside the member's range or set
  InvalidLength,   // an array form with too few or too many elements
  MissingField,    // a required member absent
  UnknownVariant,  // an enumeration name outside its set
};

class ReadError {
 public:
  ReadError(ReadErrc kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  [[nodiscard]] ReadErrc kind() const noexcept { return kind_; }
  [[nodiscard]] const std::string& detail() const noexcept { return detail_; }
  // The detail, which names the key, record or position.
  [[nodiscard]] std::string message() const { return detail_; }
  friend bool operator==(const ReadError&, const ReadError&) = default;

 private:
  ReadErrc kind_;
  std::string detail_;
};

template <typename T>
using Read = std::expected<T, ReadError>;

// Parses the whole text; only white space may surround the value.
[[nodiscard]] Read<Value> parse_strict(std::string_view text);

// "line L column C" of a byte offset, both counted from 1.
[[nodiscard]] std::string position_text(std::string_view text, std::size_t offset);

}  // namespace velmora::json
