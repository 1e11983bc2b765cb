#include "zadazi/libsignal/protocol/schema_records.h"

#include <string>

#include "message_schema/runtime.h"

namespace zadazi::libsignal::engine {

namespace {

namespace ms = message_schema;

std::string as_string(ByteView b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

void wipe(std::string& s) noexcept {
  s.resize(s.capacity());  // the bytes past the size may hold an older value
  secure_wipe(s.data(), s.size());
  s.clear();
}

// Encodes `message` and reads it back with `decode`; every copy of the private key made on the way is
// wiped, whatever the outcome.
template <typename Record, typename Message, typename Decode>
std::expected<Record, SignalProtocolError> read_back(Message& message,
                                                     std::vector<std::uint8_t> (*encode_fn)(const Message&),
                                                     Decode decode) {
  std::vector<std::uint8_t> stored = encode_fn(message);
  wipe(message.private_key);
  auto record = decode(ByteView(stored));
  secure_wipe(stored);
  if (!record) return std::unexpected(SignalProtocolError::engine(record.error()));
  return std::move(*record);
}

}  // namespace

std::vector<std::uint8_t> encode_prekey_record(const ms::PreKeyRecordMessage& message) { return ms::encode(message); }

std::vector<std::uint8_t> encode_signed_prekey_record(const ms::SignedPreKeyRecordMessage& message) {
  return ms::encode(message);
}

ms::PreKeyRecordMessage pre_key_to_schema(std::uint32_t id, const KeyPair& key_pair) {
  ms::PreKeyRecordMessage m;
  m.id = id;
  m.public_key = as_string(key_pair.public_key);
  m.private_key = as_string(key_pair.private_key.bytes().view());
  return m;
}

void append_pre_key_record(std::uint32_t id, const KeyPair& key_pair, std::vector<std::uint8_t>& out) {
  auto m = pre_key_to_schema(id, key_pair);
  ms::encode_append(m, out);  // reserves the exact room first: no copy of the key is left in freed storage
  wipe(m.private_key);
}

ms::SignedPreKeyRecordMessage signed_pre_key_to_schema(std::uint32_t id, const KeyPair& key_pair,
                                                       const std::array<std::uint8_t, 64>& signature,
                                                       std::chrono::system_clock::time_point created) {
  ms::SignedPreKeyRecordMessage m;
  m.id = id;
  m.public_key = as_string(key_pair.public_key);
  m.private_key = as_string(key_pair.private_key.bytes().view());
  m.signature = as_string(signature);
  const auto seconds = std::chrono::floor<std::chrono::seconds>(created.time_since_epoch()).count();
  m.timestamp = seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
  return m;
}

std::expected<PreKeyRecord, SignalProtocolError> pre_key_from_schema(ms::PreKeyRecordMessage message) {
  return read_back<PreKeyRecord>(message, &encode_prekey_record, &decode_pre_key_record);
}

std::expected<SignedPreKeyRecord, SignalProtocolError> signed_pre_key_from_schema(
    ms::SignedPreKeyRecordMessage message) {
  return read_back<SignedPreKeyRecord>(message, &encode_signed_prekey_record, &decode_signed_pre_key_record);
}

}  // namespace zadazi::libsignal::engine
