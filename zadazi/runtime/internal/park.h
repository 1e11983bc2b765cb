// Suspending a coroutine in one of our queues, with Asio per-operation cancellation.
//
// A Waiter goes Idle -> Queued -> Granted -> Done (or Idle -> Granted when served at once). Its owner moves
// it under the owner's mutex; the resumption is posted to the waiter's own executor after the mutex is
// released. The cancellation slot of the awaiting coroutine removes a queued waiter, or marks a granted one
// so that its owner can take the grant back (WaitOwner::revoke). A resumption that is destroyed unrun (the
// io_context went away) revokes too, and a park service per io_context destroys the handlers of coroutines
// still queued at shutdown, so that their frames unwind instead of leaking.
#pragma once

#include <zadazi/runtime/runtime.h>
#include <zadazi/runtime/wait_owner.h>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/container/small_vector.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace zadazi::runtime_internal {

class ParkService;

class Resumer {
 public:
  virtual ~Resumer() = default;
  // Posts the resumption of the waiter's coroutine to its executor.
  virtual void post(std::shared_ptr<Waiter> w) = 0;
};

struct Waiter : std::enable_shared_from_this<Waiter> {
  enum class State : std::uint8_t { Idle, Queued, Granted, Done };

  explicit Waiter(std::shared_ptr<WaitOwner> o) noexcept : owner(std::move(o)) {}

  const std::shared_ptr<WaitOwner> owner;
  // Guarded by the owner's mutex.
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
  WaitList* list = nullptr;
  State state = State::Idle;
  bool ok = true;                 // the grant's outcome (false: closed, ended)
  bool aborted = false;           // the wait ends cancelled
  bool cancel_requested = false;  // cancelled after its grant
  int kind = 0;
  std::size_t amount = 0;
  std::int64_t tag = 0;
  void* payload = nullptr;
  // Set once, before the waiter is queued.
  ParkService* home = nullptr;
  // Guarded by the park service's mutex.
  bool registered = false;
  Waiter* service_prev = nullptr;
  Waiter* service_next = nullptr;
  std::unique_ptr<Resumer> resumer;
  // Touched only on the waiter's executor.
  boost::asio::cancellation_slot slot;
};

class WakeList {
 public:
  void add(Waiter& w) { items_.push_back(w.shared_from_this()); }
  [[nodiscard]] bool empty() const noexcept { return items_.empty(); }
  // Without any owner mutex held.
  void wake_all() {
    if (!items_.empty()) wake_each();
  }

 private:
  void wake_each();
  boost::container::small_vector<std::shared_ptr<Waiter>, 4> items_;
};

void push_back(WaitList& list, Waiter& w) noexcept;
void unlink(Waiter& w) noexcept;
// Under the owner's mutex: takes w out of its queue (if queued) and grants it.
void grant(Waiter& w, bool ok, WakeList& wake);
// Under the owner's mutex: the waiter waits in `list`.
void queue(WaitList& list, Waiter& w) noexcept;

// Suspends until the owner grants w; throws operation_aborted when the wait was cancelled. The owner's
// enqueue_locked decides, under its mutex, whether to grant at once or to queue.
runtime::Task<void> park(std::shared_ptr<Waiter> w);

// Lives in the waiting coroutine's frame: if the frame is destroyed while the waiter is still queued, the
// waiter leaves its queue.
class ParkScope {
 public:
  explicit ParkScope(std::shared_ptr<Waiter> w) noexcept : w_(std::move(w)) {}
  ParkScope(const ParkScope&) = delete;
  ParkScope& operator=(const ParkScope&) = delete;
  ~ParkScope();

 private:
  std::shared_ptr<Waiter> w_;
};

}  // namespace zadazi::runtime_internal
