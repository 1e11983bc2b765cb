#include "worker/internal/early_events.h"

#include <algorithm>

namespace velmora::backend::worker {

namespace {
template <typename Q, typename TimeOf>
void prune_queue(Q& queue, WallClock::time_point now, TimeOf time_of) {
  // An entry from the future (the clock went back) stays.
  std::erase_if(queue, [&](const auto& e) { return time_of(e) <= now && now - time_of(e) >= EarlyEventBuffer::kLife; });
}
}  // namespace

void EarlyEventBuffer::prune(WallClock::time_point now) {
  prune_queue(marks_, now, [](const Mark& m) { return m.noted; });
  prune_queue(records_, now, [](const ReactionRecord& r) { return r.arrived; });
}

void EarlyEventBuffer::note_mark(const std::string& chat, const std::string& id, std::uint8_t flags,
                                 WallClock::time_point now) {
  prune(now);
  for (auto& m : marks_) {
    if (m.chat == chat && m.id == id) {
      m.flags |= flags;
      return;
    }
  }
  if (marks_.size() >= kLimit) marks_.pop_front();
  marks_.push_back(Mark{chat, id, now, flags});
}

std::optional<std::uint8_t> EarlyEventBuffer::take_mark(const std::string& chat, const std::string& id) {
  std::optional<std::uint8_t> flags;
  for (const auto& m : marks_) {
    if (m.chat == chat && m.id == id) {
      flags = m.flags;
      break;
    }
  }
  if (flags) std::erase_if(marks_, [&](const Mark& m) { return m.chat == chat && m.id == id; });
  return flags;
}

void EarlyEventBuffer::note_record(ReactionRecord record, WallClock::time_point now) {
  prune(now);
  if (record.arrived == WallClock::time_point{}) record.arrived = now;
  for (auto& kept : records_) {
    if (kept.chat == record.chat && kept.target_id == record.target_id && kept.sender == record.sender) {
      if (record.sender_time_ms >= kept.sender_time_ms) kept = std::move(record);
      return;
    }
  }
  if (records_.size() >= kLimit) records_.pop_front();
  records_.push_back(std::move(record));
}

std::vector<ReactionRecord> EarlyEventBuffer::take_records(const std::string& chat, const std::string& id) {
  std::vector<ReactionRecord> out;
  std::deque<ReactionRecord> kept;
  for (auto& r : records_) {
    if (r.chat == chat && r.target_id == id) {
      out.push_back(std::move(r));
    } else {
      kept.push_back(std::move(r));
    }
  }
  records_ = std::move(kept);
  std::stable_sort(out.begin(), out.end(), [](const ReactionRecord& a, const ReactionRecord& b) {
    return a.sender_time_ms < b.sender_time_ms;
  });
  return out;
}

}  // namespace velmora::backend::worker
