// The inbound commit batch's safety net: decrypted messages wait in the batch until they are committed with
// the Signal state, and a commit that fails or is cancelled must lose none of them. The guard a commit holds
// puts the entries it took back at the head of the batch, ahead of those that arrived meanwhile, with the
// weight recomputed. Retained records of an earlier run become batch entries until the first one that does
// not decode. The batch's commit and drain belong to the receive path; these templates need only an entry
// type with `weight()`.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zadazi/base/dyn_error.h"

namespace orvalis::runtime_impl {

// The encoded size of the message plus the raw payload's length, saturating at 2^64 - 1.
[[nodiscard]] constexpr std::uint64_t commit_entry_weight(std::uint64_t encoded_size,
                                                          std::optional<std::uint64_t> raw_length) noexcept {
  if (!raw_length) return encoded_size;
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - encoded_size;
  return *raw_length > room ? std::numeric_limits<std::uint64_t>::max() : encoded_size + *raw_length;
}

// Signalled once the batch's commit completes; a guard whose signal the batch cannot take back closes it.
class CommitCompletion {
 public:
  enum class State : std::uint8_t { Pending, Closed };
  [[nodiscard]] State state() const noexcept { return state_.load(std::memory_order_acquire); }
  void close() noexcept { state_.store(State::Closed, std::memory_order_release); }

 private:
  std::atomic<State> state_{State::Pending};
};

template <class Entry>
struct CommitBatch {
  std::mutex mutex;
  std::vector<Entry> entries;
  std::uint64_t weight = 0;
  bool committing = false;
  std::shared_ptr<CommitCompletion> completion;
};

// Logs "Restored {} uncommitted inbound messages to the batch after a failed or cancelled commit".
void log_commit_batch_restored(std::size_t count);

template <class Entry>
class InflightCommitGuard {
 public:
  InflightCommitGuard(std::shared_ptr<CommitBatch<Entry>> batch, std::shared_ptr<const std::vector<Entry>> taken,
                      std::shared_ptr<CommitCompletion> completion = {})
      : batch_(std::move(batch)), taken_(std::move(taken)), completion_(std::move(completion)) {}
  InflightCommitGuard(InflightCommitGuard&&) noexcept = default;
  InflightCommitGuard& operator=(InflightCommitGuard&&) = delete;
  ~InflightCommitGuard() { restore(); }

  // The commit succeeded: nothing goes back.
  void disarm() noexcept {
    taken_.reset();
    completion_.reset();
  }

 private:
  void restore() {
    if (!batch_ || !taken_) return;
    std::shared_ptr<const std::vector<Entry>> taken = std::move(taken_);
    {
      std::lock_guard lock(batch_->mutex);
      std::vector<Entry> restored;
      restored.reserve(taken->size() + batch_->entries.size());
      restored.insert(restored.end(), taken->begin(), taken->end());
      for (Entry& newer : batch_->entries) restored.push_back(std::move(newer));
      std::uint64_t weight = 0;
      for (const Entry& e : restored) weight += e.weight();
      batch_->entries = std::move(restored);
      batch_->weight = weight;
      batch_->committing = false;
      if (completion_) {
        if (!batch_->completion) {
          batch_->completion = std::move(completion_);
        } else {
          completion_->close();
          completion_.reset();
        }
      }
      log_commit_batch_restored(batch_->entries.size());
    }
    // The taken list is released after the lock is free.
  }

  std::shared_ptr<CommitBatch<Entry>> batch_;
  std::shared_ptr<const std::vector<Entry>> taken_;
  std::shared_ptr<CommitCompletion> completion_;
};

// Retained records made into batch entries one at a time, the running index passed to the decoder. The
// first record that fails to decode ends the walk; its failure is held for the caller.
template <class Record, class Entry>
class RetainedEntries {
 public:
  using Decode = std::function<std::expected<Entry, zadazi::base::DynError>(const Record&, std::size_t index)>;

  RetainedEntries(std::span<const Record> records, Decode decode) : records_(records), decode_(std::move(decode)) {}

  // The next entry; none at the end or after a failure.
  [[nodiscard]] std::optional<Entry> next() {
    if (failed_ || position_ >= records_.size()) return std::nullopt;
    std::expected<Entry, zadazi::base::DynError> entry = decode_(records_[position_++], index_++);
    if (!entry) {
      failure_ = std::move(entry.error());
      failed_ = true;
      return std::nullopt;
    }
    return std::move(*entry);
  }
  // The held failure, taken out.
  [[nodiscard]] std::optional<zadazi::base::DynError> take_failure() { return std::exchange(failure_, std::nullopt); }

 private:
  std::span<const Record> records_;
  Decode decode_;
  std::size_t position_ = 0;
  std::size_t index_ = 0;
  bool failed_ = false;
  std::optional<zadazi::base::DynError> failure_;
};

}  // namespace orvalis::runtime_impl
