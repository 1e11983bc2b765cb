#include "zadazi/binary/attr_parser.h"

#include <fmt/format.h>

#include "internal/numbers.h"

namespace zadazi::binary {

std::optional<bool> parse_bool_literal(std::string_view t) noexcept {
  if (t == "true" || t == "True" || t == "TRUE" || t == "1" || t == "t" || t == "T") return true;
  if (t == "false" || t == "False" || t == "FALSE" || t == "0" || t == "f" || t == "F") return false;
  return std::nullopt;
}

std::expected<std::uint64_t, IntErrorKind> parse_decimal_u64(std::string_view text) noexcept {
  return binary_internal::read_unsigned<std::uint64_t>(text);
}

std::expected<std::int64_t, IntErrorKind> parse_decimal_i64(std::string_view text) noexcept {
  return binary_internal::read_i64(text);
}

const NodeValue* AttrParser::find(std::string_view key, bool required) {
  const NodeValue* v = attrs_->find(key);
  if (v == nullptr && required) {
    // The attribute parser reports an absent key with its own text under AttrParse.
    errors_.push_back(BinaryError::attr_parse(fmt::format("Required attribute '{}' not found", key)));
  }
  return v;
}

std::optional<SmallString> AttrParser::optional_text(std::string_view key, bool required) {
  const NodeValue* v = find(key, required);
  if (v == nullptr) return std::nullopt;
  return v->as_str();
}

std::optional<SmallString> AttrParser::attr_string(std::string_view key) const {
  const NodeValue* v = attrs_->find(key);
  if (v == nullptr) return std::nullopt;
  return v->as_str();
}

std::optional<std::uint64_t> AttrParser::read_u64(std::string_view key, bool required) {
  const NodeValue* v = find(key, required);
  if (v == nullptr) return std::nullopt;
  SmallString text = v->as_str();
  auto r = binary_internal::read_unsigned<std::uint64_t>(text.view());
  if (r) return *r;
  errors_.push_back(
      BinaryError::attr_parse(fmt::format("Failed to parse u64 for key {} ({} bytes): {}", redacted_value(key),
                                          text.size(), int_error_message(r.error()))));
  return std::nullopt;
}

std::optional<std::uint64_t> AttrParser::optional_u64(std::string_view key) { return read_u64(key, false); }
std::optional<std::uint64_t> AttrParser::required_u64(std::string_view key) { return read_u64(key, true); }

std::optional<std::int64_t> AttrParser::optional_i64(std::string_view key, bool required) {
  const NodeValue* v = find(key, required);
  if (v == nullptr) return std::nullopt;
  SmallString text = v->as_str();
  auto r = binary_internal::read_i64(text.view());
  if (r) return *r;
  errors_.push_back(
      BinaryError::attr_parse(fmt::format("Failed to parse i64 for key {} ({} bytes): {}", redacted_value(key),
                                          text.size(), int_error_message(r.error()))));
  return std::nullopt;
}

std::optional<Jid> AttrParser::optional_jid(std::string_view key, bool required) {
  const NodeValue* v = find(key, required);
  if (v == nullptr) return std::nullopt;
  auto j = v->to_jid();
  if (j) return std::move(*j);
  errors_.push_back(BinaryError::attr_parse(
      fmt::format("Invalid JID for key {} ({} bytes)", redacted_value(key), v->text_view().size())));
  return std::nullopt;
}

std::optional<Jid> AttrParser::owned_jid(std::string_view key, bool required) {
  const NodeValue* v = find(key, required);
  if (v == nullptr) return std::nullopt;
  auto j = v->to_jid();
  if (j) return std::move(*j);
  errors_.push_back(BinaryError::jid(j.error()));
  return std::nullopt;
}

std::optional<bool> AttrParser::optional_bool(std::string_view key, bool required) {
  const NodeValue* v = find(key, required);
  if (v == nullptr) return std::nullopt;
  SmallString text = v->as_str();
  if (auto b = parse_bool_literal(text.view())) return b;
  errors_.push_back(BinaryError::attr_parse(
      fmt::format("Failed to parse bool for key {} ({} bytes)", redacted_value(key), text.size())));
  return std::nullopt;
}

std::expected<void, BinaryError> AttrParser::finish() const {
  if (errors_.empty()) return {};
  std::vector<BinaryError> copies;
  copies.reserve(errors_.size());
  for (const auto& e : errors_) copies.push_back(e.clone());
  return std::unexpected(BinaryError::attr_list(std::move(copies)));
}

}  // namespace zadazi::binary
