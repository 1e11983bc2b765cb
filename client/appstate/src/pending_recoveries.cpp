#include "orvalis/appstate/pending_recoveries.h"

namespace orvalis::appstate {

bool PendingRecoveries::record(PendingRecovery entry, std::int64_t now_ns) {
  auto it = entries_.find(entry.collection);
  if (it != entries_.end()) {
    const auto& old = it->second;
    const auto window = old.answered ? kAnsweredWindow : kRequestWindow;
    const bool aged = now_ns - old.requested_at_ns >= std::chrono::nanoseconds(window).count();
    if (old.generation > entry.generation || (old.generation == entry.generation && !aged)) return false;
  }
  entry.answered = false;
  entry.requested_at_ns = now_ns;
  auto key = entry.collection;
  entries_.insert_or_assign(std::move(key), std::move(entry));
  return true;
}

PendingRecovery* PendingRecoveries::by_request(std::string_view request_id) {
  for (auto& [name, e] : entries_) {
    if (e.request_id && *e.request_id == request_id) return &e;
  }
  return nullptr;
}

MarkedRecovery PendingRecoveries::mark_answered(std::string_view request_id, std::int64_t now_ns) {
  auto* e = by_request(request_id);
  if (!e) return {};
  if (e->answered) return {RecoveryAnswer::Repeated, e->collection};
  e->answered = true;
  e->requested_at_ns = now_ns;
  return {RecoveryAnswer::First, e->collection};
}

std::optional<std::string> PendingRecoveries::take(std::string_view request_id) {
  auto* e = by_request(request_id);
  if (!e) return std::nullopt;
  auto name = e->collection;
  entries_.erase(name);
  return name;
}

const PendingRecovery* PendingRecoveries::find(std::string_view collection) const {
  auto it = entries_.find(collection);
  return it == entries_.end() ? nullptr : &it->second;
}

}  // namespace orvalis::appstate
