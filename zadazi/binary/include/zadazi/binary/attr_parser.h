// AttrParser: typed reads over the attributes of one node. A bad or missing required value records a
// BinaryError and gives nothing, so a handler reads everything and asks once, at the end, whether it was
// all well formed. Messages give the key in its log-safe form and the value's length, never the value.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "zadazi/binary/error.h"
#include "zadazi/binary/node.h"

namespace zadazi::binary {

// Exactly "true", "True", "TRUE", "1", "t", "T" or "false", "False", "FALSE", "0", "f", "F".
std::optional<bool> parse_bool_literal(std::string_view text) noexcept;
// The attribute reader's decimals: an optional "+" and digits (u64); an optional "+" or "-" and digits (i64).
[[nodiscard]] std::expected<std::uint64_t, IntErrorKind> parse_decimal_u64(std::string_view text) noexcept;
[[nodiscard]] std::expected<std::int64_t, IntErrorKind> parse_decimal_i64(std::string_view text) noexcept;

class AttrParser {
 public:
  explicit AttrParser(const NodeRef& node) noexcept : attrs_(&node.attrs) {}
  explicit AttrParser(const Node& node) noexcept : attrs_(&node.attrs) {}
  explicit AttrParser(const NodeAttrs& attrs) noexcept : attrs_(&attrs) {}

  // The first value with the key; a missing key is recorded only when required.
  const NodeValue* find(std::string_view key, bool required);
  // The value as text: borrowed for a text value, formatted for an address.
  std::optional<SmallString> optional_text(std::string_view key, bool required);
  // The same, never recording anything.
  std::optional<SmallString> attr_string(std::string_view key) const;
  std::optional<std::uint64_t> optional_u64(std::string_view key);
  std::optional<std::uint64_t> required_u64(std::string_view key);
  std::optional<std::int64_t> optional_i64(std::string_view key, bool required);
  std::optional<Jid> optional_jid(std::string_view key, bool required);
  std::optional<bool> optional_bool(std::string_view key, bool required);
  // Variants for replies held as owned nodes: the address error is the JidError itself.
  std::optional<Jid> owned_jid(std::string_view key, bool required);
  std::optional<bool> owned_bool(std::string_view key, bool required) { return optional_bool(key, required); }

  bool ok() const noexcept { return errors_.empty(); }
  const std::vector<BinaryError>& errors() const noexcept { return errors_; }
  // Success when nothing was recorded, else AttrList with copies of every recorded error in order.
  [[nodiscard]] std::expected<void, BinaryError> finish() const;

 private:
  std::optional<std::uint64_t> read_u64(std::string_view key, bool required);

  const NodeAttrs* attrs_;
  std::vector<BinaryError> errors_;
};

// Finishes a parser (same as AttrParser::finish).
[[nodiscard]] inline std::expected<void, BinaryError> attr_parser_error(const AttrParser& p) { return p.finish(); }

}  // namespace zadazi::binary
