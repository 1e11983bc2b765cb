// Building block shared by the primitives: the owner of a queue of suspended waiters. Not for direct use.
#pragma once

#include <memory>
#include <mutex>

namespace zadazi::runtime_internal {

struct Waiter;
class WakeList;

struct WaitList {
  Waiter* head = nullptr;
  Waiter* tail = nullptr;
  [[nodiscard]] bool empty() const noexcept { return head == nullptr; }
};

class WaitOwner : public std::enable_shared_from_this<WaitOwner> {
 public:
  WaitOwner() = default;
  virtual ~WaitOwner();
  WaitOwner(const WaitOwner&) = delete;
  WaitOwner& operator=(const WaitOwner&) = delete;

  [[nodiscard]] std::mutex& wait_mutex() const noexcept { return mu_; }
  // Under the mutex: grant the new waiter at once or queue it.
  virtual void enqueue_locked(Waiter& w, WakeList& wake) = 0;
  // Under the mutex: a queued waiter leaves (cancelled or destroyed); serve whoever now can be served.
  virtual void remove_locked(Waiter& w, WakeList& wake);
  // Without the mutex: a granted waiter will not resume with its grant. True when the grant was undone
  // (the wait then ends cancelled), false when it stands.
  virtual bool revoke(Waiter& w);

 protected:
  mutable std::mutex mu_;
};

}  // namespace zadazi::runtime_internal
