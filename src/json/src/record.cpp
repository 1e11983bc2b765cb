#include "velmora/json/record.h"

#include <fmt/core.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "platform/utf8/utf8.h"

namespace velmora::json {
namespace {

ReadError invalid_value(std::string_view what, std::string_view expected, std::string_view key) {
  return ReadError(ReadErrc::InvalidValue, fmt::format("invalid value: {}, expected {} at `{}`", what, expected, key));
}

std::string list_names(std::span<const std::string_view> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " or " : ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

}  // namespace

Read<Fields> Fields::open(const Value& value, std::string_view record, std::span<const std::string_view> keys,
                          std::span<const Alias> aliases) {
  Fields f(record, keys);
  f.members_.assign(keys.size(), nullptr);
  if (value.is_array()) {
    if (value.size() > keys.size()) {
      return std::unexpected(
          ReadError(ReadErrc::InvalidLength,
                    fmt::format("invalid length {}, expected {} with {} elements", value.size(), record, keys.size())));
    }
    f.array_size_ = value.size();
    for (std::size_t i = 0; i < value.size(); ++i) f.members_[i] = &value[i];
    return f;
  }
  if (!value.is_object()) return std::unexpected(invalid_type(value, record, record));
  for (const auto& [k, v] : value.items()) {
    std::optional<std::size_t> index;
    for (std::size_t i = 0; i < keys.size() && !index; ++i) {
      if (keys[i] == k) index = i;
    }
    for (const auto& a : aliases) {
      if (!index && a.key == k) index = a.index;
    }
    if (!index) continue;
    if (f.members_[*index] != nullptr) {
      return std::unexpected(ReadError(ReadErrc::DuplicateKey, fmt::format("duplicate field `{}`", keys[*index])));
    }
    f.members_[*index] = &v;
  }
  return f;
}

Read<const Value*> Fields::required(std::size_t index) const {
  if (members_[index] != nullptr) return members_[index];
  if (array_size_) {
    return std::unexpected(
        ReadError(ReadErrc::InvalidLength,
                  fmt::format("invalid length {}, expected {} with {} elements", *array_size_, record_, keys_.size())));
  }
  return std::unexpected(ReadError(ReadErrc::MissingField, fmt::format("missing field `{}`", keys_[index])));
}

Read<const Value*> Fields::object_optional(std::size_t index) const {
  if (array_size_) return required(index);
  return members_[index];
}

std::string_view type_name(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return "a boolean";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
      return "an integer";
    case Value::value_t::number_float:
      return "a floating-point number";
    case Value::value_t::string:
      return "a string";
    case Value::value_t::array:
      return "a sequence";
    case Value::value_t::object:
      return "a map";
    default:
      return "a value";
  }
}

ReadError invalid_type(const Value& value, std::string_view expected, std::string_view key) {
  return ReadError(ReadErrc::InvalidType,
                   fmt::format("invalid type: {}, expected {} at `{}`", type_name(value), expected, key));
}

Read<std::string> string_of(const Value& v, std::string_view key) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string", key));
  return v.get<std::string>();
}

Read<bool> bool_of(const Value& v, std::string_view key) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean", key));
  return v.get<bool>();
}

Read<std::uint64_t> unsigned_of(const Value& v, std::string_view key, std::uint64_t max) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > max)
      return std::unexpected(invalid_value(fmt::format("integer {}", n), fmt::format("at most {}", max), key));
    return n;
  }
  if (v.is_number_integer()) {
    return std::unexpected(
        invalid_value(fmt::format("integer {}", v.get<std::int64_t>()), "a non-negative integer", key));
  }
  return std::unexpected(invalid_type(v, "an unsigned integer", key));
}

Read<std::uint32_t> u32_of(const Value& v, std::string_view key) {
  auto n = unsigned_of(v, key, std::numeric_limits<std::uint32_t>::max());
  if (!n) return std::unexpected(std::move(n.error()));
  return static_cast<std::uint32_t>(*n);
}

Read<std::int64_t> signed_of(const Value& v, std::string_view key) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(invalid_value(fmt::format("integer {}", n), "a signed 64-bit integer", key));
    }
    return static_cast<std::int64_t>(n);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::unexpected(invalid_type(v, "a signed integer", key));
}

Read<std::filesystem::path> path_of(const Value& v, std::string_view key) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a path string", key));
  return std::filesystem::path(v.get<std::string>());
}

Read<double> double_of(const Value& v, std::string_view key) {
  if (!v.is_number()) return std::unexpected(invalid_type(v, "a number", key));
  return v.get<double>();
}

Read<float> float_of(const Value& v, std::string_view key) {
  auto d = double_of(v, key);
  if (!d) return std::unexpected(std::move(d.error()));
  return static_cast<float>(*d);
}

Read<std::vector<std::uint8_t>> bytes_of(const Value& v, std::string_view key) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence of bytes", key));
  std::vector<std::uint8_t> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto b = unsigned_of(e, key, 255);
    if (!b) return std::unexpected(std::move(b.error()));
    out.push_back(static_cast<std::uint8_t>(*b));
  }
  return out;
}

Read<std::vector<std::string>> strings_of(const Value& v, std::string_view key) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence of strings", key));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto s = string_of(e, key);
    if (!s) return std::unexpected(std::move(s.error()));
    out.push_back(std::move(*s));
  }
  return out;
}

Read<Variant> variant_of(const Value& v, std::string_view key, EnumForm form) {
  if (v.is_string()) return Variant{v.get<std::string>(), nullptr};
  if (v.is_object()) {
    if (v.size() != 1) {
      return std::unexpected(invalid_value(fmt::format("map with {} entries", v.size()), "map with a single key", key));
    }
    const auto it = v.begin();
    return Variant{it.key(), &it.value()};
  }
  return std::unexpected(
      invalid_type(v, form == EnumForm::Parsed ? "string or map" : "a string or a one-member map", key));
}

bool is_no_payload(const Value* payload, EnumForm form) {
  return payload == nullptr || payload->is_null() ||
         (form == EnumForm::Parsed && payload->is_object() && payload->empty());
}

ReadError unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  return ReadError(ReadErrc::UnknownVariant,
                   fmt::format("unknown variant `{}`, expected one of {}", name, list_names(names)));
}

Read<std::size_t> plain_variant(const Value& v, std::string_view key, std::span<const std::string_view> names,
                                EnumForm form) {
  auto var = variant_of(v, key, form);
  if (!var) return std::unexpected(std::move(var.error()));
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] != var->name) continue;
    if (!is_no_payload(var->payload, form)) {
      return std::unexpected(invalid_type(*var->payload, "unit variant", key));
    }
    return i;
  }
  return std::unexpected(unknown_variant(var->name, names));
}

std::string_view message(WriteErrc e) noexcept {
  switch (e) {
    case WriteErrc::PathNotUtf8:
      return "path contains invalid UTF-8 characters";
    case WriteErrc::TextNotUtf8:
      return "text contains invalid UTF-8 characters";
    case WriteErrc::NotFinite:
      return "a coordinate is not a finite number";
  }
  return "unknown write error";
}

Write<Value> text_value(std::string_view text) {
  if (!platform::utf8::is_valid(text)) return std::unexpected(WriteErrc::TextNotUtf8);
  return Value(std::string(text));
}

Write<Value> path_value(const std::filesystem::path& path) {
  if (!platform::utf8::is_valid(path.native())) return std::unexpected(WriteErrc::PathNotUtf8);
  return Value(path.native());
}

Value float_value(float f) {
  if (!std::isfinite(f)) return Value(nullptr);
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  (void)ec;
  return Value(std::strtod(std::string(buf, end).c_str(), nullptr));
}

}  // namespace velmora::json
