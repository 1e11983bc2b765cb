#include "zadazi/store/session_record.h"

#include "zadazi/libsignal/protocol/codec.h"

namespace zadazi::store {
namespace {

std::expected<SessionRecord, std::string> decode_engine_row(std::span<const std::uint8_t> row,
                                                            const InstanceId& instance) {
  auto decoded = libsignal::engine::decode_session_record(row, instance);
  if (!decoded) return std::unexpected(decoded.error().message());
  return std::move(*decoded);
}

void encode_engine_row(const SessionRecord& record, const InstanceId& instance, std::vector<std::uint8_t>& out) {
  libsignal::engine::encode_session_record(record, instance, out);
}

constexpr SessionRowCodec kEngineRows{&decode_engine_row, &encode_engine_row};

}  // namespace

const SessionRowCodec& engine_session_rows() noexcept { return kEngineRows; }

}  // namespace zadazi::store
