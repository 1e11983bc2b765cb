// What the stored-record codecs share: the reservation fields that session and sender-key records both
// carry, and the writers of tags and lengths.
#pragma once

#include <expected>
#include <optional>
#include <vector>

#include "internal/record_reader.h"

namespace zadazi::libsignal::codec_internal {

using engine::EngineError;
// The codecs read through the one record reader.
using namespace reader_internal;  // NOLINT(google-build-using-namespace): an internal vocabulary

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
