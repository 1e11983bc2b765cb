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

EngineError missing() { return EngineError::encoding("missing required field"); }

const Field* last_of(const Fields& fields, std::uint32_t number) noexcept {
  for (auto it = fields.rbegin(); it != fields.rend(); ++it)
    if (it->number == number) return &*it;
  return nullptr;
}

std::expected<Secret32, EngineError> as_key32(const FieldValue& v) {
  TRY_ASSIGN(b, as_bytes32(v));
  return Secret32(b);
}

std::expected<Fields, EngineError> as_record(const FieldValue& v) {
  TRY_ASSIGN(b, as_bytes(v));
  return engine::parse_stored_fields(b);
}

}  // namespace zadazi::libsignal::reader_internal
