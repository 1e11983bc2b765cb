#include "internal/record_reader.h"

namespace zadazi::libsignal::engine {

std::expected<std::vector<StoredField>, EngineError> parse_stored_fields(ByteView bytes) {
  if (bytes.size() > kMaxStoredMessage) return std::unexpected(EngineError::encoding("stored protobuf size limit"));
  std::vector<StoredField> out;
  protocol::FieldReader r(bytes);
  for (;;) {
    TRY_ASSIGN(field, r.read_field());
    if (!field) return out;
    if (out.size() == kMaxStoredFields)
      return std::unexpected(EngineError::encoding("stored protobuf field budget exceeded"));
    out.push_back(*field);
  }
}

}  // namespace zadazi::libsignal::engine

namespace zadazi::libsignal::reader_internal {

using K = FieldValue::Kind;

EngineError missing() { return EngineError::encoding("missing required field"); }

const Field* last_of(const Fields& fields, std::uint32_t number) noexcept {
  for (auto it = fields.rbegin(); it != fields.rend(); ++it)
    if (it->number == number) return &*it;
  return nullptr;
}

std::expected<std::uint32_t, EngineError> as_u32(const FieldValue& v) {
  if (v.kind != K::Varint) return std::unexpected(EngineError::encoding("expected varint"));
  if (v.value > 0xFFFFFFFFull) return std::unexpected(EngineError::encoding("u32 overflow"));
  return static_cast<std::uint32_t>(v.value);
}

std::expected<ByteView, EngineError> as_bytes(const FieldValue& v) {
  if (v.kind != K::Bytes) return std::unexpected(EngineError::encoding("expected bytes"));
  return v.bytes;
}

std::expected<ByteView, EngineError> as_bytes32(const FieldValue& v) {
  TRY_ASSIGN(b, as_bytes(v));
  if (b.size() != 32) return std::unexpected(EngineError::encoding("invalid byte length"));
  return b;
}

std::expected<Secret32, EngineError> as_key32(const FieldValue& v) {
  TRY_ASSIGN(b, as_bytes32(v));
  return Secret32(b);
}

std::expected<Key32, EngineError> as_public_key(const FieldValue& v) {
  TRY_ASSIGN(b, as_bytes(v));
  return protocol::read_public_key(b);
}

std::expected<Fields, EngineError> as_record(const FieldValue& v) {
  TRY_ASSIGN(b, as_bytes(v));
  return engine::parse_stored_fields(b);
}

}  // namespace zadazi::libsignal::reader_internal
