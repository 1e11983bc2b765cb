// Reading helpers shared by the stored-record decoders.
#pragma once

#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "zadazi/base/try.h"
#include "zadazi/libsignal/protocol/codec.h"

namespace zadazi::libsignal::codec_internal {

using engine::EngineError;
using engine::StoredField;
using Fields = std::vector<StoredField>;

[[nodiscard]] const StoredField* last(const Fields& f, std::uint32_t number) noexcept;
[[nodiscard]] std::expected<std::uint32_t, EngineError> as_u32(const StoredField& f);
[[nodiscard]] std::expected<ByteView, EngineError> as_bytes(const StoredField& f);
[[nodiscard]] std::expected<Secret32, EngineError> as_key32(const StoredField& f);
[[nodiscard]] std::expected<Key32, EngineError> as_public_key(const StoredField& f);
[[nodiscard]] EngineError missing();

// The last field `number` as a u32, nothing when the field is absent.
[[nodiscard]] inline std::expected<std::optional<std::uint32_t>, EngineError> read_optional_u32(const Fields& f,
                                                                                                std::uint32_t number) {
  const StoredField* field = last(f, number);
  if (!field) return std::nullopt;
  TRY_ASSIGN(v, as_u32(*field));
  return v;
}

// The last field `number` read with `as` (one of the readers above); a missing field fails.
template <typename Read>
[[nodiscard]] auto read_required(const Fields& f, std::uint32_t number, Read as) -> decltype(as(*last(f, number))) {
  const StoredField* field = last(f, number);
  if (!field) return std::unexpected(missing());
  return as(*field);
}

struct Reservation {
  std::optional<std::uint32_t> ceiling;
  std::optional<engine::ReservationToken> token;
  bool confirmed = false;
};
[[nodiscard]] std::expected<Reservation, EngineError> read_reservation(
    const Fields& f, const std::optional<engine::ReservationToken>& loader_token);
void encode_reservation_fields(std::vector<std::uint8_t>& out, const std::optional<std::uint32_t>& ceiling,
                               const std::optional<engine::ReservationToken>& own,
                               const std::optional<engine::ReservationToken>& writer);
[[nodiscard]] std::size_t reservation_fields_len(const std::optional<std::uint32_t>& ceiling,
                                                 const std::optional<engine::ReservationToken>& own,
                                                 const std::optional<engine::ReservationToken>& writer);

inline void put_tag_len(std::vector<std::uint8_t>& out, std::uint8_t tag, std::size_t len) {
  out.push_back(tag);
  protocol::put_varint(out, len);
}
inline std::size_t field_len(std::size_t len) { return 1 + protocol::varint_len(len) + len; }

}  // namespace zadazi::libsignal::codec_internal
