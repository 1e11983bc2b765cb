// The engine's one reader of wire messages and stored records. A record is described by a table of rules:
// a field number, how the field's occurrences are taken, and the step that reads a value into the record
// being built. Wire messages are read in one pass in wire order, each field meeting the rule of its number;
// stored records are parsed once and then read rule by rule in the table's order, a single field from its
// last occurrence and a repeated one from every occurrence in order. Either way the checks run in the
// engine's order and fail with its texts; fields without a rule are skipped.
#pragma once

#include <cstdint>
#include <expected>
#include <iterator>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "zadazi/base/try.h"
#include "zadazi/libsignal/protocol/codec.h"
#include "zadazi/libsignal/protocol/messages.h"

namespace zadazi::libsignal::reader_internal {

using engine::EngineError;
using protocol::Field;
using protocol::FieldValue;
using Fields = std::vector<Field>;
using Step = std::expected<void, EngineError>;

enum class Take : std::uint8_t {
  Optional,  // the last occurrence, when there is one
  Required,  // the last occurrence; none is "missing required field"
  Each,      // every occurrence, in order
};

template <typename Target>
struct Rule {
  std::uint32_t number;
  Take take;
  Step (*read)(Target&, const FieldValue&);
  // The bit a wire read sets in its answer when the field occurs (before its value is read); -1 for none.
  std::int8_t seen = -1;
};

// Which fields with a `seen` bit a wire read met.
using Seen = std::uint32_t;

// Readers of one value, with the engine's texts.
// The small ones are inline, so that a message's steps compile to a few compares.
[[nodiscard]] inline std::expected<std::uint32_t, EngineError> as_u32(const FieldValue& v) {
  if (v.kind != FieldValue::Kind::Varint) return std::unexpected(EngineError::encoding("expected varint"));
  if (v.value > 0xFFFFFFFFull) return std::unexpected(EngineError::encoding("u32 overflow"));
  return static_cast<std::uint32_t>(v.value);
}
[[nodiscard]] inline std::expected<ByteView, EngineError> as_bytes(const FieldValue& v) {
  if (v.kind != FieldValue::Kind::Bytes) return std::unexpected(EngineError::encoding("expected bytes"));
  return v.bytes;
}
// Bytes of exactly 32 ("invalid byte length").
[[nodiscard]] inline std::expected<ByteView, EngineError> as_bytes32(const FieldValue& v) {
  TRY_ASSIGN(b, as_bytes(v));
  if (b.size() != 32) return std::unexpected(EngineError::encoding("invalid byte length"));
  return b;
}
[[nodiscard]] std::expected<Secret32, EngineError> as_key32(const FieldValue& v);
// 33 bytes 0x05 + key, or 32 bytes of key ("invalid public key").
[[nodiscard]] inline std::expected<Key32, EngineError> as_public_key(const FieldValue& v) {
  TRY_ASSIGN(b, as_bytes(v));
  return protocol::read_public_key(b);
}
// Bytes that themselves parse as a stored record.
[[nodiscard]] std::expected<Fields, EngineError> as_record(const FieldValue& v);
[[nodiscard]] EngineError missing();

// The step that reads a field with `Read` into `Target::*Member`.
template <typename Target, auto Member, auto Read>
Step assign(Target& target, const FieldValue& value) {
  TRY_ASSIGN(read, Read(value));
  target.*Member = std::move(read);
  return {};
}

[[nodiscard]] const Field* last_of(const Fields& fields, std::uint32_t number) noexcept;

// The step of the first rule of `Rules` for the field's number (none for a field without a rule). The
// table is known at compile time, so each step is a direct call that the compiler can inline.
template <const auto& Rules, std::size_t I = 0, typename Target>
[[nodiscard]] Step apply_rule(Target& target, const Field& field, Seen& seen) {
  if constexpr (I == std::size(Rules)) {
    return {};
  } else {
    constexpr const auto& rule = Rules[I];
    if (rule.number != field.number) return apply_rule<Rules, I + 1>(target, field, seen);
    if constexpr (rule.seen >= 0) seen |= Seen{1} << rule.seen;
    return rule.read(target, field.value);
  }
}

// Wire order: every field of `body` meets the rule of its number; the answer says which were seen.
template <const auto& Rules, typename Target>
[[nodiscard]] std::expected<Seen, EngineError> read_wire(ByteView body, Target& target) {
  protocol::FieldReader reader(body);
  Seen seen = 0;
  for (;;) {
    TRY_ASSIGN(field, reader.read_field());
    if (!field) return seen;
    TRY(apply_rule<Rules>(target, *field, seen));
  }
}

// Wire order over fields parsed already.
template <typename Target>
[[nodiscard]] Step read_in_order(const Fields& fields, Target& target,
                                 std::type_identity_t<std::span<const Rule<Target>>> rules) {
  for (const Field& field : fields) {
    for (const Rule<Target>& rule : rules) {
      if (rule.number != field.number) continue;
      TRY(rule.read(target, field.value));
      break;
    }
  }
  return {};
}

// Table order over parsed fields.
template <typename Target>
[[nodiscard]] Step read_stored(const Fields& fields, Target& target,
                               std::type_identity_t<std::span<const Rule<Target>>> rules) {
  for (const Rule<Target>& rule : rules) {
    if (rule.take == Take::Each) {
      for (const Field& field : fields)
        if (field.number == rule.number) TRY(rule.read(target, field.value));
      continue;
    }
    const Field* field = last_of(fields, rule.number);
    if (field == nullptr) {
      if (rule.take == Take::Required) return std::unexpected(missing());
      continue;
    }
    TRY(rule.read(target, field->value));
  }
  return {};
}

}  // namespace zadazi::libsignal::reader_internal
