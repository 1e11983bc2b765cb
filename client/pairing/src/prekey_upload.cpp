#include "orvalis/pair/prekey_upload.h"

#include <zadazi/libsignal/curve/keys.h>
#include <zadazi/libsignal/protocol/schema_records.h>
#include <zadazi/prekeys/prekey_upload.h>
#include <zadazi/runtime/blocking.h>

#include <algorithm>

#include "platform/log/log.h"

namespace orvalis::pair {
namespace {

constexpr std::string_view kTarget = "orvalis::prekeys";
constexpr std::uint32_t kMaxRetryDelaySeconds = 610;

using zadazi::prekeys::UploadKey;
using Result = std::expected<void, PreKeyUploadError>;

struct FreshBatch {
  std::vector<store::PreKeyEntry> records;
  std::vector<UploadKey> keys;
};

// Key generation and record encoding, on the blocking pool.
FreshBatch generate_prekey_batch(std::uint32_t first_id, std::uint32_t count) {
  FreshBatch batch;
  batch.records.reserve(count);
  batch.keys.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t id = first_id + i;
    const auto pair = zadazi::libsignal::curve::KeyPair::generate();
    std::vector<std::uint8_t> record;
    zadazi::libsignal::engine::append_pre_key_record(id, pair, record);
    batch.records.push_back({id, store::Bytes::from_vector(std::move(record))});
    batch.keys.push_back({id, pair.public_key.bytes()});
  }
  return batch;
}

// The public key of a stored record, or why it cannot be offered.
std::expected<std::array<std::uint8_t, 32>, std::string> record_public_key(const store::Bytes& record) {
  auto decoded = message_schema::PreKeyRecordMessage::decode(record.span());
  if (!decoded) return std::unexpected(std::string("record does not decode"));
  std::fill(decoded->private_key.begin(), decoded->private_key.end(), '\0');
  if (decoded->public_key.empty()) return std::unexpected(std::string("record missing public key"));
  // The engine stores the key with its type byte.
  std::string_view key = decoded->public_key;
  if (key.size() == 33 && static_cast<std::uint8_t>(key[0]) == 0x05) key.remove_prefix(1);
  if (key.size() != 32) return std::unexpected("public key of " + std::to_string(key.size()) + " bytes");
  std::array<std::uint8_t, 32> out;
  std::copy(key.begin(), key.end(), out.begin());
  return out;
}

}  // namespace

PreKeyUploadError PreKeyUploadError::store(store::StoreError e, std::string context) {
  PreKeyUploadError out;
  out.kind_ = Kind::Store;
  out.text_ = std::move(context);
  out.cause_ = std::move(e);
  return out;
}

PreKeyUploadError PreKeyUploadError::iq(client::IqError e) {
  PreKeyUploadError out;
  out.kind_ = Kind::Iq;
  out.cause_ = std::move(e);
  return out;
}

PreKeyUploadError PreKeyUploadError::failed(std::string text) {
  PreKeyUploadError out;
  out.kind_ = Kind::Failed;
  out.text_ = std::move(text);
  return out;
}

std::string PreKeyUploadError::message() const {
  if (!text_.empty()) return text_;
  if (const auto* s = store_error()) return s->message();
  if (const auto* i = iq_error()) return i->message();
  return {};
}

const store::StoreError* PreKeyUploadError::store_error() const noexcept {
  return std::get_if<store::StoreError>(&cause_);
}
const client::IqError* PreKeyUploadError::iq_error() const noexcept { return std::get_if<client::IqError>(&cause_); }

std::chrono::seconds prekey_retry_delay(std::uint32_t attempt) noexcept {
  std::uint32_t a = 1, b = 2;
  for (std::uint32_t i = 1; i < attempt && a < kMaxRetryDelaySeconds; ++i) {
    const std::uint32_t next = std::min(a + b, kMaxRetryDelaySeconds);
    a = b;
    b = next;
  }
  return std::chrono::seconds(std::min(a, kMaxRetryDelaySeconds));
}

Task<Result> upload_pre_keys(PreKeyUploadHost& host, std::uint64_t raw_wanted, bool allow_regenerate) {
  const std::uint32_t wanted = zadazi::prekeys::clamp_wanted_pre_keys(raw_wanted);
  if (wanted != raw_wanted) {
    platform::log::warn(kTarget, "wanted_pre_key_count {} out of range, clamped to {}", raw_wanted, wanted);
  }
  const auto device = host.device_snapshot();
  const auto& store = host.signal_store();
  auto highest = co_await store.max_prekey_id();
  if (!highest) co_return std::unexpected(PreKeyUploadError::store(std::move(highest.error())));
  const std::uint32_t highest_id = highest->value_or(0);
  if (device->row.first_unupload_pre_key_id == 0) {
    platform::log::info(kTarget, "Initialising prekey upload window (legacy counter = {}, MAX(key_id) = {})",
                        device->row.next_pre_key_id, highest_id);
  }
  const auto plan = zadazi::prekeys::plan_prekey_upload(device->row.first_unupload_pre_key_id,
                                                        device->row.next_pre_key_id, highest_id, wanted);

  std::vector<UploadKey> fresh_keys;
  if (plan.fresh > 0) {
    auto generate = [first = plan.first_fresh_id, n = plan.fresh] { return generate_prekey_batch(first, n); };
    auto batch = co_await zadazi::runtime::run_blocking(host.runtime(), std::move(generate));
    if (!batch) co_return std::unexpected(PreKeyUploadError::failed("prekey generation did not complete"));
    auto stored = co_await store.store_prekeys_batch(batch->records, false);
    if (!stored) co_return std::unexpected(PreKeyUploadError::store(std::move(stored.error())));
    fresh_keys = std::move(batch->keys);
  }
  co_await host.apply_device_command(persistence::cmd::SetPreKeyWatermarks{plan.end, plan.head});
  if (auto flushed = co_await host.flush_device(); !flushed) {
    co_return std::unexpected(
        PreKeyUploadError::store(std::move(flushed.error()), "failed to flush prekey watermarks"));
  }

  std::vector<store::PreKeyEntry> loaded;
  if (plan.reuse > 0) {
    std::vector<std::uint32_t> ids(plan.reuse);
    for (std::uint32_t i = 0; i < plan.reuse; ++i) ids[i] = plan.head + i;
    auto batch = co_await store.load_prekeys_batch(ids);
    if (!batch) co_return std::unexpected(PreKeyUploadError::store(std::move(batch.error())));
    loaded = std::move(*batch);
    std::sort(loaded.begin(), loaded.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  }
  if (plan.fresh == 0 && loaded.empty()) {
    co_await host.apply_device_command(persistence::cmd::SetPreKeyWatermarks{plan.end, plan.end});
    if (!allow_regenerate) co_return std::unexpected(PreKeyUploadError::failed("no prekey available to upload"));
    platform::log::warn(kTarget, "prekey window [{}, {}) fully missing; collapsed, regenerating", plan.head, plan.end);
    co_return co_await upload_pre_keys(host, raw_wanted, false);
  }

  std::vector<UploadKey> keys;
  keys.reserve(loaded.size() + fresh_keys.size());
  for (const auto& entry : loaded) {
    auto key = record_public_key(entry.record);
    if (!key) {
      platform::log::warn(kTarget, "skipping undecodable prekey record {}: {}", entry.id, key.error());
      continue;
    }
    keys.push_back({entry.id, *key});
  }
  keys.insert(keys.end(), fresh_keys.begin(), fresh_keys.end());
  if (keys.empty()) co_return std::unexpected(PreKeyUploadError::failed("no decodable prekey available to upload"));

  // The offered ids are given up before the request goes out: they are never offered twice.
  const std::uint32_t last = keys.back().id;
  const std::uint32_t past_last = last == UINT32_MAX ? last : last + 1;
  co_await host.apply_device_command(persistence::cmd::SetPreKeyWatermarks{plan.end, std::max(plan.head, past_last)});
  if (auto flushed = co_await host.flush_device(); !flushed) {
    co_return std::unexpected(
        PreKeyUploadError::store(std::move(flushed.error()), "failed to flush abandon watermark"));
  }

  zadazi::prekeys::PreKeyUploadRequest request;
  request.registration_id = device->row.registration_id;
  request.identity_public = device->row.identity_key.public_key;
  request.keys = keys;
  request.signed_pre_key_id = device->row.signed_pre_key_id;
  request.signed_pre_key_public = device->row.signed_pre_key.public_key;
  request.signed_pre_key_signature.assign(device->row.signed_pre_key_signature.begin(),
                                          device->row.signed_pre_key_signature.end());
  auto reply = co_await host.execute_iq(zadazi::prekeys::build_prekey_upload_node(request));
  if (!reply) co_return std::unexpected(PreKeyUploadError::iq(std::move(reply.error())));

  std::vector<std::uint32_t> ids;
  ids.reserve(keys.size());
  for (const auto& k : keys) ids.push_back(k.id);
  if (auto marked = co_await store.mark_prekeys_uploaded(ids); !marked) {
    platform::log::warn(kTarget, "Failed to mark prekeys as uploaded: {}", marked.error().message());
  }
  co_await host.mark_server_has_prekeys();
  platform::log::debug(kTarget, "Successfully uploaded {} pre-keys ({} reused from the window) starting from {}.",
                       keys.size(), plan.reuse, plan.head);
  co_return Result{};
}

Task<Result> upload_pre_keys_with_retry(PreKeyUploadHost& host, std::uint64_t wanted, bool force) {
  for (std::uint32_t failures = 0;;) {
    Result attempt;
    bool needed = true;
    if (!force) {
      auto reply = co_await host.execute_iq(zadazi::prekeys::build_prekey_count_query());
      if (!reply) {
        attempt = std::unexpected(PreKeyUploadError::iq(std::move(reply.error())));
        needed = false;
      } else if (auto count = zadazi::prekeys::parse_prekey_count_response(*reply); !count) {
        attempt = std::unexpected(PreKeyUploadError::failed(count.error()));
        needed = false;
      } else if (*count >= zadazi::prekeys::kEnoughServerPreKeys) {
        platform::log::debug(kTarget, "Server has {} pre-keys, no upload needed.", *count);
        needed = false;
      } else {
        platform::log::debug(kTarget, "Server has {} pre-keys, uploading.", *count);
      }
    }
    if (needed) attempt = co_await upload_pre_keys(host, wanted, true);
    if (attempt) {
      platform::log::info(kTarget, "Pre-key upload succeeded");
      co_return attempt;
    }
    const auto delay = prekey_retry_delay(++failures);
    platform::log::warn(kTarget, "Pre-key upload failed, retrying in {}s: {}", delay.count(),
                        attempt.error().message());
    co_await host.runtime().sleep(delay);
    if (!host.logged_in()) {
      co_return std::unexpected(PreKeyUploadError::failed("Connection lost during pre-key upload retry"));
    }
  }
}

}  // namespace orvalis::pair
