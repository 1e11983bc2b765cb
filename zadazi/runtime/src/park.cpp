#include "internal/park.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cassert>
#include <mutex>
#include <utility>
#include <vector>

namespace zadazi::runtime_internal {

namespace asio = boost::asio;

WaitOwner::~WaitOwner() = default;

void WaitOwner::remove_locked(Waiter& w, WakeList&) { unlink(w); }

bool WaitOwner::revoke(Waiter&) { return true; }

void push_back(WaitList& list, Waiter& w) noexcept {
  w.list = &list;
  w.next = nullptr;
  w.prev = list.tail;
  if (list.tail != nullptr) {
    list.tail->next = &w;
  } else {
    list.head = &w;
  }
  list.tail = &w;
}

void unlink(Waiter& w) noexcept {
  WaitList* list = w.list;
  if (list == nullptr) return;
  if (w.prev != nullptr) {
    w.prev->next = w.next;
  } else {
    list->head = w.next;
  }
  if (w.next != nullptr) {
    w.next->prev = w.prev;
  } else {
    list->tail = w.prev;
  }
  w.prev = w.next = nullptr;
  w.list = nullptr;
}

void queue(WaitList& list, Waiter& w) noexcept {
  push_back(list, w);
  w.state = Waiter::State::Queued;
}

void grant(Waiter& w, bool ok, WakeList& wake) {
  if (w.state == Waiter::State::Queued) unlink(w);
  w.state = Waiter::State::Granted;
  w.ok = ok;
  wake.add(w);
}

// Keeps the handlers of parked coroutines so that they can be destroyed when the io_context shuts down.
class ParkService final : public asio::execution_context::service {
 public:
  using key_type = ParkService;
  static inline asio::execution_context::id id;

  explicit ParkService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  // Keeps the resumer; hands it back when the context has shut down.
  std::unique_ptr<Resumer> add(Waiter& w, std::unique_ptr<Resumer> resumer) {
    std::lock_guard lock(mu_);
    if (shut_down_) return resumer;
    w.resumer = std::move(resumer);
    w.registered = true;
    w.service_prev = nullptr;
    w.service_next = head_;
    if (head_ != nullptr) head_->service_prev = &w;
    head_ = &w;
    return nullptr;
  }

  std::unique_ptr<Resumer> take(Waiter& w) {
    std::lock_guard lock(mu_);
    return take_locked(w);
  }

 private:
  std::unique_ptr<Resumer> take_locked(Waiter& w) {
    if (!w.registered) return nullptr;
    if (w.service_prev != nullptr) {
      w.service_prev->service_next = w.service_next;
    } else {
      head_ = w.service_next;
    }
    if (w.service_next != nullptr) w.service_next->service_prev = w.service_prev;
    w.registered = false;
    w.service_prev = w.service_next = nullptr;
    return std::move(w.resumer);
  }

  void shutdown() override {
    std::vector<std::unique_ptr<Resumer>> doomed;
    {
      std::lock_guard lock(mu_);
      shut_down_ = true;
      while (head_ != nullptr) doomed.push_back(take_locked(*head_));
    }
    // Destroying a handler destroys the coroutine frames it owns; their scopes take the waiters out of the
    // primitives' queues.
    doomed.clear();
  }

  std::mutex mu_;
  Waiter* head_ = nullptr;
  bool shut_down_ = false;
};

namespace {

// Ends the wait of w on its executor: clears the cancellation slot, settles a cancellation that came after
// the grant, then resumes the coroutine.
boost::system::error_code settle(Waiter& w) {
  if (w.slot.is_connected()) w.slot.clear();
  bool revoke = false;
  bool aborted = false;
  {
    std::lock_guard lock(w.owner->wait_mutex());
    aborted = w.aborted;
    revoke = !aborted && w.cancel_requested;
    w.state = Waiter::State::Done;
  }
  if (revoke && w.owner->revoke(w)) aborted = true;
  return aborted ? boost::system::error_code(asio::error::operation_aborted) : boost::system::error_code();
}

// A resumption destroyed without running: nobody will take the grant.
void undelivered(Waiter& w) {
  bool revoke = false;
  {
    std::lock_guard lock(w.owner->wait_mutex());
    revoke = w.state == Waiter::State::Granted && w.ok && !w.aborted;
    w.state = Waiter::State::Done;
  }
  if (revoke) w.owner->revoke(w);
}

template <typename Handler>
class Delivery {
 public:
  Delivery(std::shared_ptr<Waiter> w, Handler h) : w_(std::move(w)), h_(std::move(h)) {}
  Delivery(Delivery&&) noexcept = default;
  Delivery& operator=(Delivery&&) = delete;
  ~Delivery() {
    if (w_) undelivered(*w_);
  }
  void operator()() {
    auto w = std::move(w_);
    const auto ec = settle(*w);
    w.reset();
    std::move(h_)(ec);
  }

 private:
  std::shared_ptr<Waiter> w_;
  Handler h_;
};

template <typename Handler>
class ResumerImpl final : public Resumer {
 public:
  explicit ResumerImpl(Handler h) : h_(std::move(h)) {}
  void post(std::shared_ptr<Waiter> w) override {
    auto ex = asio::get_associated_executor(h_);
    asio::post(ex, Delivery<Handler>(std::move(w), std::move(h_)));
  }

 private:
  Handler h_;
};

void wake_one(const std::shared_ptr<Waiter>& w) {
  std::unique_ptr<Resumer> resumer;
  if (w->home != nullptr) resumer = w->home->take(*w);
  if (resumer) {
    resumer->post(w);
  } else {
    // Its handler is gone (the io_context shut down): nobody takes the grant.
    undelivered(*w);
  }
}

struct CancelHandler {
  std::shared_ptr<Waiter> w;
  void operator()(asio::cancellation_type_t) const {
    WakeList wake;
    {
      std::lock_guard lock(w->owner->wait_mutex());
      switch (w->state) {
        case Waiter::State::Queued:
          w->owner->remove_locked(*w, wake);
          w->aborted = true;
          grant(*w, false, wake);
          break;
        case Waiter::State::Idle:
        case Waiter::State::Granted:
          w->cancel_requested = true;
          break;
        case Waiter::State::Done:
          break;
      }
    }
    wake.wake_all();
  }
};

struct ParkInit {
  template <typename Handler>
  void operator()(Handler&& handler, std::shared_ptr<Waiter> w) const {
    using H = std::decay_t<Handler>;
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto ex = asio::get_associated_executor(handler);
    auto& service = asio::use_service<ParkService>(asio::query(ex, asio::execution::context));
    auto resumer = std::make_unique<ResumerImpl<H>>(std::forward<Handler>(handler));
    w->home = &service;
    if (auto refused = service.add(*w, std::move(resumer))) {
      // The context has shut down: end the wait cancelled, like any operation started that late.
      w->state = Waiter::State::Granted;
      w->aborted = true;
      refused->post(w);
      return;
    }
    if (slot.is_connected()) {
      w->slot = slot;
      slot.template emplace<CancelHandler>(CancelHandler{w});
    }
    WakeList wake;
    {
      std::lock_guard lock(w->owner->wait_mutex());
      if (w->cancel_requested) {
        w->aborted = true;
        grant(*w, false, wake);
      } else {
        w->owner->enqueue_locked(*w, wake);
      }
    }
    wake.wake_all();
  }
};

}  // namespace

void WakeList::wake_each() {
  for (auto& w : items_) wake_one(w);
  items_.clear();
}

runtime::Task<void> park(std::shared_ptr<Waiter> w) {
  // Not a coroutine of its own: the awaitable that the initiation returns is handed on as it is, which
  // saves a frame per wait.
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      ParkInit{}, asio::use_awaitable, std::move(w));
}

ParkScope::~ParkScope() {
  if (!w_) return;
  WakeList wake;
  {
    std::lock_guard lock(w_->owner->wait_mutex());
    if (w_->state == Waiter::State::Queued) {
      w_->owner->remove_locked(*w_, wake);
      w_->state = Waiter::State::Done;
    }
  }
  wake.wake_all();
}

}  // namespace zadazi::runtime_internal
