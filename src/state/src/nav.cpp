#include "velmora/state/nav.h"

#include <algorithm>

namespace velmora::state {

void NavHistory::visit(NavEntry entry) {
  if (!current_) {
    current_ = std::move(entry);
    return;
  }
  if (*current_ == entry) return;
  if (back_.size() >= kBackLimit) back_.erase(back_.begin(), back_.begin() + (back_.size() - kBackLimit + 1));
  back_.push_back(std::move(*current_));
  current_ = std::move(entry);
  forward_.clear();
}

std::optional<NavEntry> NavHistory::back() {
  if (back_.empty()) return std::nullopt;
  NavEntry next = std::move(back_.back());
  back_.pop_back();
  if (current_) forward_.push_back(std::move(*current_));
  current_ = next;
  return next;
}

std::optional<NavEntry> NavHistory::forward() {
  if (forward_.empty()) return std::nullopt;
  NavEntry next = std::move(forward_.back());
  forward_.pop_back();
  if (current_) back_.push_back(std::move(*current_));
  current_ = next;
  return next;
}

void NavHistory::forget_chat(std::string_view chat) {
  auto shows = [&](const NavEntry& e) { return e.chat && *e.chat == chat; };
  std::erase_if(back_, shows);
  std::erase_if(forward_, shows);
  if (current_ && shows(*current_)) current_.reset();
}

void NavHistory::clear() {
  back_.clear();
  forward_.clear();
  current_.reset();
}

}  // namespace velmora::state
