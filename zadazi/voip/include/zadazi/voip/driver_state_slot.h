// The call driver's last published state, behind a lock that a failed writer poisons.
#pragma once

#include <exception>
#include <mutex>
#include <optional>

namespace zadazi::voip {

// The call driver's last published state. A writer that fails while holding the lock poisons the slot:
// later stores are refused and loads answer none, so no half-written state is ever read.
template <typename State>
class DriverStateSlot {
 public:
  void store(const State& state) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (poisoned_) return;
    const int before = std::uncaught_exceptions();
    struct Mark {
      DriverStateSlot& slot;
      int before;
      ~Mark() {
        if (std::uncaught_exceptions() > before) slot.poisoned_ = true;
      }
    } mark{*this, before};
    state_ = state;
  }
  [[nodiscard]] std::optional<State> load() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (poisoned_) return std::nullopt;
    return state_;
  }
  [[nodiscard]] bool poisoned() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return poisoned_;
  }

 private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  std::optional<State> state_;
};

}  // namespace zadazi::voip
