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

std::expected<SenderKeyRecord, std::string> decode_engine_sender_key(std::span<const std::uint8_t> row,
                                                                     const InstanceId& instance) {
  auto decoded = libsignal::engine::decode_sender_key_record(row, instance);
  if (!decoded) return std::unexpected(decoded.error().message());
  return std::move(*decoded);
}

void encode_engine_sender_key(const SenderKeyRecord& record, const InstanceId& instance,
                              std::vector<std::uint8_t>& out) {
  out = libsignal::engine::encode_sender_key_record(record, instance);
}

constexpr SenderKeyRowCodec kEngineSenderKeys{&decode_engine_sender_key, &encode_engine_sender_key};

}  // namespace

const SessionRowCodec& engine_session_rows() noexcept { return kEngineRows; }

const SenderKeyRowCodec& engine_sender_key_rows() noexcept { return kEngineSenderKeys; }

}  // namespace zadazi::store
