#include "internal/retry_prekeys.h"

#include <platform/log/log.h>

#include <algorithm>
#include <boost/asio/awaitable.hpp>

#include "orvalis/persistence/device_command.h"
#include "zadazi/libsignal/protocol/codec.h"

namespace orvalis::receive_internal {

namespace {

constexpr std::string_view kLog = "orvalis::prekeys";

using zadazi::runtime::Task;
namespace le = zadazi::libsignal::engine;

std::uint32_t wrapped(std::uint64_t id) { return id > kMaxPreKeyId ? 1 : static_cast<std::uint32_t>(id); }

Task<std::expected<void, std::string>> set_window(persistence::PersistenceManager& pm, std::uint32_t next,
                                                  std::uint32_t head, std::string_view context) {
  // Durable before any receipt names the key: after a crash the window never hands it out again.
  auto done = co_await pm.try_device_command(persistence::cmd::SetPreKeyWatermarks{next, head});
  if (!done) co_return std::unexpected(std::string(context) + ": " + done.error().message());
  auto saved = co_await pm.flush();
  if (!saved) co_return std::unexpected(std::string(context) + ": " + saved.error().message());
  co_return std::expected<void, std::string>();
}

}  // namespace

Task<std::expected<RetryPreKey, std::string>> RetryPreKeys::choose(persistence::PersistenceManager& pm,
                                                                   const store::SignalBackend& backend) {
  auto guard = co_await lock_.lock();
  const auto snapshot = pm.device_snapshot();
  const std::uint32_t head = snapshot->row.first_unupload_pre_key_id;
  const std::uint32_t end = snapshot->row.next_pre_key_id;
  std::uint32_t fresh = 0;
  if (head == 0 || head > end) {
    auto highest = co_await backend.max_prekey_id();
    if (!highest) co_return std::unexpected(highest.error().message());
    const std::uint64_t v = highest->value_or(0);
    const std::uint64_t m = end == 0 ? v : std::max<std::uint64_t>(end, v + 1) - 1;
    fresh = static_cast<std::uint32_t>(m % kMaxPreKeyId) + 1;
  } else if (head > kMaxPreKeyId) {
    fresh = 1;
  } else if (head == end) {
    fresh = end;
  } else {
    std::vector<std::uint32_t> ids;
    for (std::uint32_t id = head; id < end && id <= kMaxPreKeyId; ++id) ids.push_back(id);
    auto found = co_await backend.load_prekeys_batch(ids);
    if (!found) co_return std::unexpected(found.error().message());
    std::sort(found->begin(), found->end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    if (found->empty()) {
      platform::log::warn(kLog, "prekey window [{}, {}) fully consumed; generating fresh", head, end);
      fresh = wrapped(std::max<std::uint64_t>(end, std::uint64_t{head} + 1));
    } else {
      const auto& lowest = found->front();
      if (lowest.id > head)
        platform::log::warn(kLog, "prekey window head {} missing from store; advancing to {}", head, lowest.id);
      auto record = le::decode_pre_key_record(lowest.record.span());
      if (!record) co_return std::unexpected(std::string("stored pre-key does not decode"));
      // The key leaves the window before any receipt names it.
      auto moved = co_await set_window(pm, end, lowest.id + 1, "failed to flush prekey watermark after mark");
      if (!moved) co_return std::unexpected(moved.error());
      co_return RetryPreKey{lowest.id, record->key_pair.public_key.bytes()};
    }
  }
  // A fresh key: generated, stored, and the window moved past it, all under the lock.
  le::PreKeyRecord record{fresh, zadazi::libsignal::curve::KeyPair::generate()};
  auto bytes = le::serialize_pre_key_record(record);
  auto stored = co_await backend.store_prekey(fresh, store::Bytes::from_vector(std::move(bytes)), false);
  if (!stored) co_return std::unexpected(stored.error().message());
  const std::uint32_t past = wrapped(std::uint64_t{fresh} + 1);
  auto moved = co_await set_window(pm, std::max(past, end), past, "failed to flush prekey watermarks");
  if (!moved) co_return std::unexpected(moved.error());
  co_return RetryPreKey{fresh, record.key_pair.public_key.bytes()};
}

}  // namespace orvalis::receive_internal
