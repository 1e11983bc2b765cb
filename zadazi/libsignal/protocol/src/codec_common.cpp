#include "internal/stored.h"

namespace zadazi::libsignal::codec_internal {


namespace {

struct ReservationRead {
  Reservation reservation;
  std::size_t tokens = 0;
  bool valid = false;  // the last token field that held bytes held 16 of them
  engine::ReservationToken candidate{};
};

Step read_ceiling(ReservationRead& r, const FieldValue& v) {
  if (r.reservation.ceiling) return std::unexpected(EngineError::encoding("duplicate reservation ceiling"));
  TRY_ASSIGN(ceiling, as_u32(v));
  r.reservation.ceiling = ceiling;
  return {};
}

Step read_token(ReservationRead& r, const FieldValue& v) {
  ++r.tokens;
  if (v.kind == FieldValue::Kind::Bytes) {
    r.valid = v.bytes.size() == 16;
    if (r.valid) std::copy(v.bytes.begin(), v.bytes.end(), r.candidate.begin());
  }
  return {};
}

constexpr Rule<ReservationRead> kReservationRules[] = {
    {100, Take::Each, &read_ceiling},
    {101, Take::Each, &read_token},
};

}  // namespace

std::expected<Reservation, EngineError> read_reservation(const Fields& f,
                                                         const std::optional<engine::ReservationToken>& loader_token) {
  ReservationRead read;
  TRY(reader_internal::read_in_order(f, read, kReservationRules));
  Reservation r = read.reservation;
  if (read.tokens == 1 && read.valid) r.token = read.candidate;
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
