// Bounds on the client's answers to other devices, and the records of its requests to the primary device:
//
// - ResendRateLimiter: a token bucket per chat capping how often messages are resent into one chat in
//   answer to retry receipts: 20 in a row, then 10 a minute (one every 6 s). The retry-receipt handler asks
//   it before every resend; a refusal ends that receipt's handling without a resend.
// - PdoRequestRecord: one issue of a request to the primary device about a message; a renewal retires the
//   record held and starts its successor, linked to the registry's earlier record without lengthening a
//   chain that is renewed again and again.
#pragma once

#include <zadazi/runtime/runtime.h>
#include <zadazi/runtime/semaphore.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "zadazi/binary/jid.h"
#include "zadazi/store/portable_cache.h"

namespace zadazi::stanza {
struct MessageInfo;
}

namespace orvalis::client {

class ResendRateLimiter {
 public:
  static constexpr std::uint32_t kBurst = 20;
  static constexpr std::uint32_t kRefillPerMinute = 10;

  // `capacity`: chats kept (0 counts as 1; the largest value: unbounded); an evicted chat starts full again.
  ResendRateLimiter(zadazi::runtime::Runtime& runtime, std::uint64_t capacity);

  // True when one resend into the chat may go ahead now (and takes its token); false adds to `throttled`.
  [[nodiscard]] zadazi::runtime::Task<bool> try_acquire(const zadazi::binary::Jid& chat);
  [[nodiscard]] std::uint64_t throttled() const noexcept { return throttled_.load(std::memory_order_relaxed); }

 private:
  struct Bucket {
    zadazi::runtime::AsyncMutex mutex;
    double tokens = kBurst;
    std::uint64_t refilled_at = 0;  // runtime clock, nanoseconds
  };
  [[nodiscard]] std::uint64_t clock() const;

  zadazi::runtime::Runtime& runtime_;
  zadazi::store::PortableCache<zadazi::binary::Jid, std::shared_ptr<Bucket>, zadazi::binary::JidHash,
                               zadazi::binary::JidEqual>
      buckets_;
  std::atomic<std::uint64_t> throttled_{0};
};

class Client;
// The client's limiter, made with it.
[[nodiscard]] ResendRateLimiter& resend_rate_limiter(Client& client);

struct PdoRequestRecord {
  enum State : std::uint8_t { New = 0, Sent = 1, Retired = 2 };

  std::string request_id;
  std::shared_ptr<const zadazi::stanza::MessageInfo> message;
  std::shared_ptr<const PdoRequestRecord> previous;
  std::uint64_t generation = 0;  // 0 for a first record; successors count up process-wide from 1
  bool flagged = false;
  mutable std::atomic<std::uint8_t> state{New};

  // Retires `current` and makes its successor: linked to `existing` when that is another request, to
  // `existing`'s own predecessor when it is the same request. The successor replaces `out_slot`; a flagged
  // successor sets `out_flag` (never clears it). Runs under the registry's write lock.
  [[nodiscard]] static std::shared_ptr<const PdoRequestRecord> successor(
      const PdoRequestRecord& current, const std::shared_ptr<const PdoRequestRecord>& existing,
      std::shared_ptr<const PdoRequestRecord>& out_slot, bool& out_flag);
};

}  // namespace orvalis::client
