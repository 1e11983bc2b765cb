// What the receive path's commit batch retains until a durable flush, and the two operations that keep it
// small: a retained batch loses repeated occurrences of one message, and a live pending occurrence equal to
// one already retained only adds its flags. The caller told to schedule a flush holds the flush token; the
// flush takes the retained occurrences out and settles the shared completion every asker holds a clone of.
#pragma once

#include <zadazi/runtime/event.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zadazi/base/bytes.h"

namespace orvalis::persistence {

inline constexpr std::string_view kCommitBatchLogTarget = "orvalis::message::commit_batch";
// Occurrences remembered per message while a batch is searched for repeats.
inline constexpr std::size_t kDedupeRememberedPerMessage = 8;

struct OccurrencePayload {
  std::uint8_t variant = 0;  // which payload the occurrence carries; 0: none
  std::optional<std::int32_t> code;
  std::optional<zadazi::base::Bytes> bytes;

  friend bool operator==(const OccurrencePayload& a, const OccurrencePayload& b);
};

// One occurrence the batch retains. The producers are compared by identity only.
struct RetainedOccurrence {
  std::uint8_t kind = 0;
  bool mergeable = false;  // the kind merges equal live occurrences into one
  std::string chat;
  std::string sender;  // the participant of a group message
  std::string id;      // the message's id
  std::shared_ptr<const void> producer;
  std::shared_ptr<const void> source;
  std::uint64_t message_size = 0;  // the encoded length of its message
  OccurrencePayload payload;
  std::uint8_t flags = 0;
};

using RetainedBatch = std::shared_ptr<const std::vector<RetainedOccurrence>>;

// The same batch when no message repeats an occurrence (same producer, or the same payload byte for byte);
// otherwise a new one without the repeats, in order, with `duplicates` raised by their number. A message
// with kDedupeRememberedPerMessage occurrences remembered keeps any further ones unchecked.
[[nodiscard]] RetainedBatch dedupe_retained(RetainedBatch batch, std::atomic<std::uint64_t>& duplicates);

// Settled by the flush that covered the retained occurrences; every clone sees the outcome.
class RetentionCompletion {
 public:
  void settle(bool durable);
  [[nodiscard]] bool settled() const noexcept { return settled_.load(std::memory_order_acquire); }
  [[nodiscard]] bool durable() const noexcept { return durable_.load(std::memory_order_acquire); }
  // Listen before testing settled(): a settle in between still wakes the listener.
  [[nodiscard]] zadazi::runtime::EventListener listen() const { return event_.listen(); }

 private:
  zadazi::runtime::Event event_;
  std::atomic<bool> durable_{false};
  std::atomic<bool> settled_{false};
};

class LiveRetention {
 public:
  struct Retained {
    bool schedule_flush = false;
    std::uint64_t flush_token = 0;                    // meaningful when schedule_flush
    std::shared_ptr<RetentionCompletion> completion;  // when asked for
  };
  struct Taken {
    std::vector<RetainedOccurrence> items;
    std::uint64_t size = 0;
    std::shared_ptr<RetentionCompletion> completion;  // to be settled by the taker
  };

  [[nodiscard]] Retained retain_live_pending(RetainedOccurrence occurrence, bool want_completion);
  // For the flush the token holder scheduled: everything retained, and the next retain schedules again.
  [[nodiscard]] Taken take_for_flush();

  [[nodiscard]] std::size_t count() const;
  [[nodiscard]] std::uint64_t size() const;

 private:
  mutable std::mutex mutex_;
  std::vector<RetainedOccurrence> items_;
  std::uint64_t size_ = 0;  // saturating
  std::shared_ptr<RetentionCompletion> completion_;
  bool flush_scheduled_ = false;
  std::uint64_t flush_token_ = 0;
};

}  // namespace orvalis::persistence
