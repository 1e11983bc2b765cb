// Reading records out of a strictly parsed value, under the rules every stored record shares: a record is
// an object (keys in any order, unknown keys skipped) or the array of its member values in declaration
// order; members take exactly their JSON type and range; enumerations are a name in a string or a
// one-member object. Every refusal is a ReadError naming the key or the record. Also the one writing
// refusal: a text or path that is not UTF-8 cannot be stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "velmora/json/strict.h"

namespace velmora::json {

// A second key that reads into the member at `index` (an older name of the member).
struct Alias {
  std::string_view key;
  std::size_t index;
};

class Fields {
 public:
  // `record` names the record in errors ("struct Media"); `keys` are its members in declaration order.
  [[nodiscard]] static Read<Fields> open(const Value& value, std::string_view record,
                                         std::span<const std::string_view> keys, std::span<const Alias> aliases = {});

  // The member's value, or null when it is absent (not in the object, or past the end of the array).
  [[nodiscard]] const Value* get(std::size_t index) const { return members_[index]; }
  // A member without a default: present, or the missing-field (object) or invalid-length (array) error.
  [[nodiscard]] Read<const Value*> required(std::size_t index) const;
  // A member that an object may leave out but the array form must carry.
  [[nodiscard]] Read<const Value*> object_optional(std::size_t index) const;
  [[nodiscard]] bool is_array() const noexcept { return array_size_.has_value(); }

 private:
  Fields(std::string_view record, std::span<const std::string_view> keys) : record_(record), keys_(keys) {}
  std::string_view record_;
  std::span<const std::string_view> keys_;
  std::vector<const Value*> members_;
  std::optional<std::size_t> array_size_;
};

// "a string", "an integer", "null", "an object" ...: what a value is, for errors.
[[nodiscard]] std::string_view type_name(const Value& value);
[[nodiscard]] ReadError invalid_type(const Value& value, std::string_view expected, std::string_view key);

[[nodiscard]] Read<std::string> string_of(const Value& v, std::string_view key);
[[nodiscard]] Read<bool> bool_of(const Value& v, std::string_view key);
[[nodiscard]] Read<std::uint64_t> unsigned_of(const Value& v, std::string_view key, std::uint64_t max);
[[nodiscard]] Read<std::uint32_t> u32_of(const Value& v, std::string_view key);
[[nodiscard]] Read<std::int64_t> signed_of(const Value& v, std::string_view key);
// Any number; integers are converted.
[[nodiscard]] Read<double> double_of(const Value& v, std::string_view key);
[[nodiscard]] Read<float> float_of(const Value& v, std::string_view key);
[[nodiscard]] Read<std::vector<std::uint8_t>> bytes_of(const Value& v, std::string_view key);
[[nodiscard]] Read<std::vector<std::string>> strings_of(const Value& v, std::string_view key);

// Null (or an absent member) is none; otherwise the reader's result.
template <typename F>
auto optional_of(const Value* v, std::string_view key, F read) {
  using T = typename std::invoke_result_t<F, const Value&, std::string_view>::value_type;
  using Out = Read<std::optional<T>>;
  if (v == nullptr || v->is_null()) return Out(std::optional<T>{});
  auto r = read(*v, key);
  if (!r) return Out(std::unexpected(std::move(r.error())));
  return Out(std::optional<T>(std::move(*r)));
}

// The same reader made to take null as none, for optional members.
template <typename F>
auto nullable(F read) {
  return [read](const Value& v, std::string_view key) { return optional_of(&v, key, read); };
}

// A file path is a JSON string whose text is the path, unchanged.
[[nodiscard]] Read<std::filesystem::path> path_of(const Value& v, std::string_view key);

// Reads member `index` into `out` when it is present; an absent member leaves `out` at its default.
template <typename T, typename F>
Read<void> take(const Fields& fields, std::size_t index, std::span<const std::string_view> keys, T& out, F read) {
  const Value* v = fields.get(index);
  if (v == nullptr) return {};
  auto value = read(*v, keys[index]);
  if (!value) return std::unexpected(std::move(value.error()));
  out = std::move(*value);
  return {};
}

// Enumeration forms. Read from text a data-less name may also be {"name":null}; read from a parsed value
// the object's value may be null or {}, and the errors say "map with a single key" / "string or map".
enum class EnumForm : std::uint8_t { Text, Parsed };

struct Variant {
  std::string name;
  const Value* payload = nullptr;  // none for the string form
};
[[nodiscard]] Read<Variant> variant_of(const Value& v, std::string_view key, EnumForm form);
// A name of `names` without data; its index.
[[nodiscard]] Read<std::size_t> plain_variant(const Value& v, std::string_view key,
                                              std::span<const std::string_view> names, EnumForm form);
// A variant's payload standing for "no data": absent, null, or (parsed) the empty object.
[[nodiscard]] bool is_no_payload(const Value* payload, EnumForm form);
[[nodiscard]] ReadError unknown_variant(std::string_view name, std::span<const std::string_view> names);

// The one failure of writers.
enum class WriteErrc : std::uint8_t {
  PathNotUtf8 = 1,  // "path contains invalid UTF-8 characters"
  TextNotUtf8,      // "text contains invalid UTF-8 characters"
  NotFinite,        // "a coordinate is not a finite number"
};
[[nodiscard]] std::string_view message(WriteErrc e) noexcept;
template <typename T>
using Write = std::expected<T, WriteErrc>;

// A string value of the text, refused when it is not UTF-8 (the writer could not store it).
[[nodiscard]] Write<Value> text_value(std::string_view text);
[[nodiscard]] Write<Value> path_value(const std::filesystem::path& path);
// A float member as the shortest decimal that reads back to the same single-precision value.
[[nodiscard]] Value float_value(float f);

}  // namespace velmora::json
