#include "internal/stored.h"

namespace zadazi::libsignal::engine {

std::expected<std::vector<StoredField>, EngineError> parse_stored_fields(ByteView bytes) {
  if (bytes.size() > kMaxStoredMessage) return std::unexpected(EngineError::encoding("stored protobuf size limit"));
  std::vector<StoredField> out;
  protocol::FieldReader r(bytes);
  for (;;) {
    auto f = r.read_field();
    if (!f) return std::unexpected(f.error());
    if (!*f) return out;
    if (out.size() == kMaxStoredFields)
      return std::unexpected(EngineError::encoding("stored protobuf field budget exceeded"));
    out.push_back(**f);
  }
}

}  // namespace zadazi::libsignal::engine

namespace zadazi::libsignal::codec_internal {

using K = protocol::FieldValue::Kind;

const StoredField* last(const Fields& f, std::uint32_t number) noexcept {
  for (auto it = f.rbegin(); it != f.rend(); ++it)
    if (it->number == number) return &*it;
  return nullptr;
}

EngineError missing() { return EngineError::encoding("missing required field"); }

std::expected<std::uint32_t, EngineError> as_u32(const StoredField& f) {
  if (f.value.kind != K::Varint) return std::unexpected(EngineError::encoding("expected varint"));
  if (f.value.value > 0xFFFFFFFFull) return std::unexpected(EngineError::encoding("u32 overflow"));
  return static_cast<std::uint32_t>(f.value.value);
}

std::expected<ByteView, EngineError> as_bytes(const StoredField& f) {
  if (f.value.kind != K::Bytes) return std::unexpected(EngineError::encoding("expected bytes"));
  return f.value.bytes;
}

std::expected<Secret32, EngineError> as_key32(const StoredField& f) {
  TRY_ASSIGN(b, as_bytes(f));
  if (b.size() != 32) return std::unexpected(EngineError::encoding("invalid byte length"));
  return Secret32(b);
}

std::expected<Key32, EngineError> as_public_key(const StoredField& f) {
  TRY_ASSIGN(b, as_bytes(f));
  return protocol::read_public_key(b);
}

std::expected<Reservation, EngineError> read_reservation(const Fields& f,
                                                         const std::optional<engine::ReservationToken>& loader_token) {
  Reservation r;
  std::size_t tokens = 0;
  bool valid = false;
  engine::ReservationToken candidate{};
  for (const auto& field : f) {
    if (field.number == 100) {
      if (r.ceiling) return std::unexpected(EngineError::encoding("duplicate reservation ceiling"));
      TRY_ASSIGN(c, as_u32(field));
      r.ceiling = c;
    } else if (field.number == 101) {
      ++tokens;
      if (field.value.kind == K::Bytes) {
        valid = field.value.bytes.size() == 16;
        if (valid) std::copy(field.value.bytes.begin(), field.value.bytes.end(), candidate.begin());
      }
    }
  }
  if (tokens == 1 && valid) r.token = candidate;
  r.confirmed = r.token && loader_token && constant_time_equal(*r.token, *loader_token);
  return r;
}

std::size_t reservation_fields_len(const std::optional<std::uint32_t>& ceiling,
                                   const std::optional<engine::ReservationToken>& own,
                                   const std::optional<engine::ReservationToken>& writer) {
  if (!ceiling || *ceiling == 0) return 0;
  std::size_t n = 2 + protocol::varint_len(*ceiling);
  if (writer || own) n += 3 + 16;
  return n;
}

void encode_reservation_fields(std::vector<std::uint8_t>& out, const std::optional<std::uint32_t>& ceiling,
                               const std::optional<engine::ReservationToken>& own,
                               const std::optional<engine::ReservationToken>& writer) {
  if (!ceiling || *ceiling == 0) return;
  out.push_back(0xA0);
  out.push_back(0x06);
  protocol::put_varint(out, *ceiling);
  const auto& token = writer ? writer : own;
  if (token) {
    out.push_back(0xAA);
    out.push_back(0x06);
    out.push_back(0x10);
    out.insert(out.end(), token->begin(), token->end());
  }
}

}  // namespace zadazi::libsignal::codec_internal
