// The claims of incoming messages: per message key (chat, id, the participant in group and broadcast chats,
// from-me) the deliveries of its content that are in flight or done, so that a resend of content already
// dispatched is recognised. A list holds at most 8 claims; a batch's claims share one state cell that
// ages them (0 open, 1 committed, 2 void). All operations are synchronous and never wait.
#pragma once

#include <array>
#include <atomic>
#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>

#include "zadazi/stanza/message_info.h"

namespace message_schema {
struct Message;
}

namespace orvalis::receive {

using ContentFingerprint = std::array<std::uint8_t, 16>;
using ClaimCell = std::shared_ptr<std::atomic<std::uint8_t>>;

inline constexpr std::uint8_t kClaimOpen = 0;
inline constexpr std::uint8_t kClaimCommitted = 1;
inline constexpr std::uint8_t kClaimVoid = 2;

// 16 bytes over the message's protobuf encoding.
[[nodiscard]] ContentFingerprint content_fingerprint(const message_schema::Message& message);

struct Claim {
  ContentFingerprint fingerprint{};
  std::uint64_t producer_token = 0;  // 0: none
  ClaimCell state;                   // none: counts as committed and live
  std::uint8_t dispatched = 0;       // 0 not through this claim, 1 directly (recovery), 2 seen again retained
  bool retained = false;

  [[nodiscard]] bool delivered() const noexcept { return !state || state->load() == kClaimCommitted; }
  [[nodiscard]] bool live() const noexcept { return !state || state->load() != kClaimVoid; }
};

class ClaimList {
 public:
  static constexpr std::size_t kMaxClaims = 8;

  // True when the content counts as a duplicate. `cell` is the batch's shared state cell, made (open) on
  // first need. A full list records nothing and gives false.
  bool record_claim(const ContentFingerprint& fingerprint, std::uint8_t dispatched, bool retained,
                    std::uint64_t producer_token, ClaimCell& cell);
  [[nodiscard]] bool fingerprint_claim_counts(const ContentFingerprint& fingerprint) const noexcept;
  [[nodiscard]] bool producer_claim_counts(std::uint64_t producer_token) const noexcept;
  [[nodiscard]] bool any_live_claim() const noexcept;
  // Whether the content was dispatched by another delivery; `both_switches` when both live-durability
  // switches are on.
  [[nodiscard]] bool dispatched_elsewhere(std::uint64_t producer_token, const ContentFingerprint& fingerprint,
                                          bool both_switches) const noexcept;
  [[nodiscard]] std::span<const Claim> claims() const noexcept { return claims_; }

 private:
  boost::container::small_vector<Claim, 1> claims_;  // the first claim without an allocation
};

// The in-flight message table: one claim list per message key, the oldest keys dropped past a bound.
class InflightMessages {
 public:
  static constexpr std::size_t kDefaultKeys = 8192;
  explicit InflightMessages(std::size_t max_keys = kDefaultKeys) : max_keys_(max_keys) {}

  // Runs `f` on the message's list (made when absent) under the table's lock; `f` must not wait.
  template <typename F>
  auto with_claims(const zadazi::stanza::MessageInfo& info, F&& f) {
    std::lock_guard lock(mutex_);
    return f(list_locked(info));
  }
  [[nodiscard]] std::size_t size() const;

  // (chat, id, the sender without device in group and broadcast chats, from-me).
  [[nodiscard]] static std::string key_of(const zadazi::stanza::MessageInfo& info);

 private:
  ClaimList& list_locked(const zadazi::stanza::MessageInfo& info);

  std::size_t max_keys_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, ClaimList> lists_;
  std::deque<std::string> order_;
};

}  // namespace orvalis::receive
