#include "orvalis/persistence/commit_batch.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace orvalis::persistence {

namespace {

bool same_bytes(const std::optional<zadazi::base::Bytes>& a, const std::optional<zadazi::base::Bytes>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return std::ranges::equal(a->span(), b->span());
}

bool repeats(const RetainedOccurrence& a, const RetainedOccurrence& b) {
  return (a.producer && a.producer == b.producer) || a.payload == b.payload;
}

// Merging needs the very same occurrence: kind, identifiers, producers and payload.
bool merges_into(const RetainedOccurrence& kept, const RetainedOccurrence& fresh) {
  return kept.mergeable && kept.kind == fresh.kind && kept.chat == fresh.chat && kept.sender == fresh.sender &&
         kept.id == fresh.id && kept.producer == fresh.producer && kept.source == fresh.source &&
         kept.payload == fresh.payload;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

struct MessageKey {
  std::string_view chat, sender, id;
  friend bool operator==(const MessageKey&, const MessageKey&) = default;
};
struct MessageKeyHash {
  std::size_t operator()(const MessageKey& k) const noexcept {
    const std::hash<std::string_view> h;
    std::size_t seed = h(k.chat);
    seed ^= h(k.sender) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    seed ^= h(k.id) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    return seed;
  }
};

}  // namespace

bool operator==(const OccurrencePayload& a, const OccurrencePayload& b) {
  return a.variant == b.variant && a.code == b.code && same_bytes(a.bytes, b.bytes);
}

RetainedBatch dedupe_retained(RetainedBatch batch, std::atomic<std::uint64_t>& duplicates) {
  if (!batch || batch->size() < 2) return batch;
  std::unordered_map<MessageKey, std::vector<const RetainedOccurrence*>, MessageKeyHash> seen;
  std::vector<bool> dropped;
  std::size_t count = 0;
  for (std::size_t i = 0; i < batch->size(); ++i) {
    const RetainedOccurrence& o = (*batch)[i];
    auto& remembered = seen[MessageKey{o.chat, o.sender, o.id}];
    if (remembered.size() >= kDedupeRememberedPerMessage) continue;
    bool repeat = false;
    for (const auto* r : remembered) repeat = repeat || repeats(*r, o);
    if (!repeat) {
      remembered.push_back(&o);
      continue;
    }
    if (dropped.empty()) dropped.resize(batch->size(), false);
    dropped[i] = true;
    ++count;
  }
  if (count == 0) return batch;
  auto out = std::make_shared<std::vector<RetainedOccurrence>>();
  out->reserve(batch->size() - count);
  for (std::size_t i = 0; i < batch->size(); ++i)
    if (!dropped[i]) out->push_back((*batch)[i]);
  duplicates.fetch_add(count, std::memory_order_relaxed);
  return out;
}

void RetentionCompletion::settle(bool durable) {
  durable_.store(durable, std::memory_order_release);
  settled_.store(true, std::memory_order_release);
  event_.notify_all();
}

LiveRetention::Retained LiveRetention::retain_live_pending(RetainedOccurrence occurrence, bool want_completion) {
  std::lock_guard lock(mutex_);
  Retained out;
  if (occurrence.mergeable) {
    for (auto& kept : items_) {
      if (!merges_into(kept, occurrence)) continue;
      kept.flags |= occurrence.flags;
      if (want_completion) {
        if (!completion_) completion_ = std::make_shared<RetentionCompletion>();
        out.completion = completion_;
      }
      return out;
    }
  }
  const std::uint64_t payload = occurrence.payload.bytes ? occurrence.payload.bytes->size() : 0;
  size_ = saturating_add(size_, saturating_add(occurrence.message_size, payload));
  items_.push_back(std::move(occurrence));
  if (want_completion) {
    if (!completion_) completion_ = std::make_shared<RetentionCompletion>();
    out.completion = completion_;
  }
  if (!flush_scheduled_) {
    flush_scheduled_ = true;
    out.schedule_flush = true;
    out.flush_token = ++flush_token_;
  }
  return out;
}

LiveRetention::Taken LiveRetention::take_for_flush() {
  std::lock_guard lock(mutex_);
  Taken out;
  out.items = std::exchange(items_, {});
  out.size = std::exchange(size_, 0);
  out.completion = std::exchange(completion_, nullptr);
  flush_scheduled_ = false;
  return out;
}

std::size_t LiveRetention::count() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

std::uint64_t LiveRetention::size() const {
  std::lock_guard lock(mutex_);
  return size_;
}

}  // namespace orvalis::persistence
