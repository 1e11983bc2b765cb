#include "zadazi/types/verified_name.h"

#include <expected>

#include "message_schema/wire.h"
#include "zadazi/base/try.h"
#include "zadazi/binary/attr_parser.h"

namespace zadazi::types {
namespace {

namespace ms = message_schema;

struct Details {
  std::optional<std::uint64_t> serial;
  std::optional<std::string> issuer;
  std::optional<std::string> verified_name;
};

// Reads one message's fields: `on_field` consumes the fields it knows and returns false for the others,
// which are skipped. A field of a known number with another wire type fails the decode.
template <typename OnField>
bool walk_fields(ms::Input in, OnField on_field) {
  while (!in.empty()) {
    const auto key = ms::protobuf_decode_key_slice(in);
    if (!key) return false;
    const auto handled = on_field(*key, in);
    if (!handled) return false;  // a known field that did not read
    if (*handled) continue;
    if (!ms::protobuf_skip_field(key->field_number, key->wire_type, in, 64)) return false;
  }
  return true;
}

// true: consumed; false: not ours (skip); error: malformed.
using FieldResult = std::expected<bool, ms::DecodeError>;

FieldResult expect(const ms::Key& key, ms::WireType wt) {
  if (key.wire_type != wt) {
    return std::unexpected(ms::DecodeError::wire_type_mismatch(key.field_number, static_cast<std::uint8_t>(wt),
                                                               static_cast<std::uint8_t>(key.wire_type)));
  }
  return true;
}

std::optional<ms::Input> certificate_details(ms::Input cert) {
  std::optional<ms::Input> details;
  const bool ok = walk_fields(cert, [&](const ms::Key& key, ms::Input& in) -> FieldResult {
    if (key.field_number < 1 || key.field_number > 3) return false;
    TRY(expect(key, ms::WireType::kLen));
    TRY_ASSIGN(bytes, ms::read_length_delimited(in));
    if (key.field_number == 1) details = bytes;
    return true;
  });
  if (!ok) return std::nullopt;
  return details;
}

std::optional<Details> decode_details(ms::Input in) {
  Details d;
  const bool ok = walk_fields(in, [&](const ms::Key& key, ms::Input& cur) -> FieldResult {
    switch (key.field_number) {
      case 1:
      case 10: {
        TRY(expect(key, ms::WireType::kVarint));
        TRY_ASSIGN(v, ms::protobuf_decode_varint(cur));
        if (key.field_number == 1) d.serial = v;
        return true;
      }
      case 2:
      case 4: {
        TRY(expect(key, ms::WireType::kLen));
        TRY_ASSIGN(text, ms::protobuf_push_repeated_string(cur));
        (key.field_number == 2 ? d.issuer : d.verified_name) = std::move(text);
        return true;
      }
      case 8: {
        TRY(expect(key, ms::WireType::kLen));
        TRY(ms::read_message_range(cur));
        return true;  // read, not used
      }
      default:
        return false;
    }
  });
  if (!ok) return std::nullopt;
  return d;
}

template <typename N>
std::optional<std::string> first_name_child(const N& node) {
  const auto* children = node.children();
  if (children == nullptr) return std::nullopt;
  for (const auto& child : *children) {
    if (child.tag.view() != "name") continue;
    if (const auto* text = child.text()) return text->str();
    return std::nullopt;  // a "name" child without text gives no name
  }
  return std::nullopt;
}

template <typename N>
VerifiedName parse(const N& node, std::optional<std::span<const std::uint8_t>> bytes) {
  binary::AttrParser attrs(node);
  VerifiedName out;
  auto text_attr = [&](std::string_view key) -> std::optional<std::string> {
    if (auto v = attrs.optional_text(key, false)) return v->str();
    return std::nullopt;
  };
  out.name = text_attr("name");
  if (!out.name) out.name = first_name_child(node);
  out.serial = text_attr("serial");
  out.issuer = text_attr("issuer");
  if (!bytes) return out;
  out.certificate.emplace(bytes->begin(), bytes->end());
  const auto details_bytes = certificate_details(*bytes);
  if (!details_bytes) return out;
  const auto details = decode_details(*details_bytes);
  if (!details) return out;
  if (!out.serial && details->serial) out.serial = std::to_string(*details->serial);
  if (!out.name && details->verified_name) out.name = details->verified_name;
  if (!out.issuer && details->issuer) out.issuer = details->issuer;
  return out;
}

}  // namespace

VerifiedName parse_verified_name(const binary::Node& node) {
  std::optional<std::span<const std::uint8_t>> bytes;
  if (const auto* b = node.bytes()) bytes = std::span<const std::uint8_t>(*b);
  return parse(node, bytes);
}

VerifiedName parse_verified_name(const binary::NodeRef& node) {
  std::optional<std::span<const std::uint8_t>> bytes;
  if (const auto* b = node.bytes()) bytes = *b;
  return parse(node, bytes);
}

}  // namespace zadazi::types
