#include "orvalis/appstate/recovery_payload.h"

#include <fmt/format.h>
#include <platform/log/log.h>
#include <zlib.h>

#include <vector>

#include "message_schema/app_state_entries.h"
#include "message_schema/app_state_patch.schema.h"
#include "message_schema/sync_action.schema.h"

namespace orvalis::appstate {

namespace {

constexpr std::size_t kStep = 64 * 1024;
constexpr int kZlibWindow = 15;
constexpr int kGzipWindow = 16 + 15;

// Inflates one whole stream; the text of the failure otherwise.
std::expected<std::vector<std::uint8_t>, std::string> inflate_stream(std::span<const std::uint8_t> input,
                                                                     int window_bits, std::size_t limit) {
  z_stream z{};
  if (inflateInit2(&z, window_bits) != Z_OK) return std::unexpected(std::string("failed to decompress: init"));
  std::vector<std::uint8_t> out;
  z.next_in = const_cast<Bytef*>(input.data());
  z.avail_in = static_cast<uInt>(input.size());
  int status = Z_OK;
  std::string failure;
  while (status != Z_STREAM_END) {
    const std::size_t produced = out.size();
    out.resize(produced + kStep);
    z.next_out = out.data() + produced;
    z.avail_out = static_cast<uInt>(kStep);
    status = inflate(&z, Z_NO_FLUSH);
    out.resize(produced + (kStep - z.avail_out));
    if (out.size() > limit) {
      failure = fmt::format("decompressed payload exceeds {} bytes", kRecoveryPayloadLimit);
      break;
    }
    if (status == Z_STREAM_END) break;
    if (status == Z_BUF_ERROR || (status == Z_OK && z.avail_in == 0 && z.avail_out != 0)) {
      failure = "is a truncated compressed stream";
      break;
    }
    if (status != Z_OK) {
      failure = fmt::format("failed to decompress: {}", z.msg ? z.msg : zError(status));
      break;
    }
  }
  const auto left = z.avail_in;
  inflateEnd(&z);
  if (!failure.empty()) return std::unexpected(std::move(failure));
  if (left > 0) return std::unexpected(fmt::format("carries {} byte(s) after its compressed stream", left));
  return out;
}

std::string header_text(std::span<const std::uint8_t> bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < std::min<std::size_t>(bytes.size(), 4); ++i)
    out += fmt::format("{}{:02x}", i ? ", " : "", bytes[i]);
  return out + "]";
}

}  // namespace

std::expected<CollectionRecovery, std::string> decode_snapshot_recovery(std::span<const std::uint8_t> bytes) {
  auto decoded = message_schema::decode_snapshot_recovery_payload(bytes);
  if (!decoded) return std::unexpected(fmt::format("failed to decode: {}", decoded.error().message()));
  CollectionRecovery out;
  out.collection = std::move(decoded->collection_name);
  if (decoded->version && decoded->version->version) out.version = *decoded->version->version;
  out.lthash = std::move(decoded->field4);
  out.records.reserve(decoded->mutations.size());
  for (auto& m : decoded->mutations) {
    zadazi::appstate::RecoveryRecord record;
    record.key_id = std::move(m.field2);
    record.value_mac = std::move(m.field3);
    record.payload = std::move(m.payload);
    out.records.push_back(std::move(record));
  }
  return out;
}

std::expected<CollectionRecovery, std::string> inflate_snapshot_recovery_payload(std::span<const std::uint8_t> payload,
                                                                                 bool compressed) {
  if (!compressed) return decode_snapshot_recovery(payload);
  auto inflated = inflate_stream(payload, kZlibWindow, kRecoveryPayloadLimit);
  if (inflated) return decode_snapshot_recovery(*inflated);
  auto gzip = inflate_stream(payload, kGzipWindow, kRecoveryPayloadLimit);
  if (!gzip || gzip->empty()) return std::unexpected(inflated.error() + "; not a complete gzip stream either");
  platform::log::info("orvalis::pdo", "Snapshot recovery payload is gzip, not zlib (header {})", header_text(payload));
  return decode_snapshot_recovery(*gzip);
}

}  // namespace orvalis::appstate
