#include "orvalis/client/tc_token_prune.h"

#include <platform/log/log.h>

#include <algorithm>
#include <limits>

#include "internal/client_impl.h"
#include "internal/prekeys_state.h"
#include "orvalis/client/client_caches.h"
#include "orvalis/store/backend.h"
#include "zadazi/store/ab_props.h"

namespace orvalis::client {

using zadazi::runtime::Task;

namespace {

std::int64_t clamp_duration(std::int64_t d) noexcept { return std::clamp<std::int64_t>(d, 1, kTcTokenMaxDuration); }
std::int64_t clamp_buckets(std::int64_t n) noexcept { return std::max<std::int64_t>(n, 1); }

}  // namespace

Task<TcTokenPolicy> tc_token_policy(zadazi::store::AbProps& props) {
  TcTokenPolicy p;
  p.duration = clamp_duration(co_await props.get_int(kTcTokenDurationCode, p.duration));
  p.num_buckets = clamp_buckets(co_await props.get_int(kTcTokenBucketsCode, p.num_buckets));
  p.duration_sender = clamp_duration(co_await props.get_int(kTcTokenSenderDurationCode, p.duration_sender));
  p.num_buckets_sender = clamp_buckets(co_await props.get_int(kTcTokenSenderBucketsCode, p.num_buckets_sender));
  co_return p;
}

Task<TcTokenPolicy> tc_token_policy(Client& client) {
  auto props = client.caches().ab_props();
  co_return co_await tc_token_policy(*props);
}

std::int64_t tc_window_start(std::int64_t duration, std::int64_t buckets, std::int64_t now) noexcept {
  const auto d = clamp_duration(duration);
  const __int128 start = (static_cast<__int128>(now / d) - clamp_buckets(buckets) + 1) * d;
  constexpr auto lo = std::numeric_limits<std::int64_t>::min();
  constexpr auto hi = std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(std::clamp<__int128>(start, lo, hi));
}

Task<store::StoreResult<std::uint64_t>> prune_expired_tc_tokens(Client& client) {
  const auto policy = co_await tc_token_policy(client);
  const std::int64_t now = client.wall_clock_ms() / 1000;
  auto store = key_store(client);
  if (!store) co_return std::uint64_t{0};
  auto removed =
      co_await store->delete_expired_tc_tokens(tc_window_start(policy.duration, policy.num_buckets, now),
                                               tc_window_start(policy.duration_sender, policy.num_buckets_sender, now));
  if (removed && *removed != 0) platform::log::info("Client/TcToken", "Pruned {} expired tc_tokens", *removed);
  co_return removed;
}

}  // namespace orvalis::client
