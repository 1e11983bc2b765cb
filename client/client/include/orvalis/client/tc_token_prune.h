// The trusted-contact token settings the server's properties give (bucket lengths and counts for tokens
// received and tokens issued), and the pruning of stored tokens that have left both windows.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <cstdint>
#include <expected>

#include "orvalis/store/types.h"

namespace zadazi::store {
class AbProps;
}

namespace orvalis::client {

class Client;

inline constexpr std::int32_t kTcTokenDurationCode = 865;
inline constexpr std::int32_t kTcTokenBucketsCode = 909;
inline constexpr std::int32_t kTcTokenSenderDurationCode = 996;
inline constexpr std::int32_t kTcTokenSenderBucketsCode = 997;
inline constexpr std::int64_t kTcTokenMaxDuration = 15552000;  // 180 days

struct TcTokenPolicy {
  std::int64_t duration = 604800;
  std::int64_t num_buckets = 4;
  std::int64_t duration_sender = 604800;
  std::int64_t num_buckets_sender = 4;
  friend bool operator==(const TcTokenPolicy&, const TcTokenPolicy&) = default;
};

// The four properties, each defaulted when absent or not an integer; durations clamped to 1..180 days,
// counts raised to at least 1.
[[nodiscard]] zadazi::runtime::Task<TcTokenPolicy> tc_token_policy(zadazi::store::AbProps& props);
[[nodiscard]] zadazi::runtime::Task<TcTokenPolicy> tc_token_policy(Client& client);

// The start of the oldest bucket still inside a window of `buckets` buckets of `duration` seconds ending
// with the bucket of `now`, saturating at the 64-bit limits.
[[nodiscard]] std::int64_t tc_window_start(std::int64_t duration, std::int64_t buckets, std::int64_t now) noexcept;

// Deletes the stored tokens outside both windows; the number removed (logged when not 0).
[[nodiscard]] zadazi::runtime::Task<store::StoreResult<std::uint64_t>> prune_expired_tc_tokens(Client& client);

}  // namespace orvalis::client
