#include <zadazi/runtime/semaphore.h>

#include <cassert>
#include <utility>

#include "internal/park.h"

namespace zadazi::runtime_internal {

// Permits are handed out strictly in queue order: the head waiter is served first, and while it waits for
// more permits than are free, nobody behind it is served.
class SemaphoreCore final : public WaitOwner {
 public:
  explicit SemaphoreCore(std::size_t permits) : available_(permits), total_(permits) {}

  bool try_acquire(std::size_t n) {
    std::lock_guard lock(mu_);
    if (closed_ || !queue_.empty() || available_ < n) return false;
    available_ -= n;
    return true;
  }

  std::size_t total() const {
    std::lock_guard lock(mu_);
    return total_;
  }
  std::size_t available() const {
    std::lock_guard lock(mu_);
    return available_;
  }
  std::size_t queued() const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const Waiter* w = queue_.head; w != nullptr; w = w->next) ++n;
    return n;
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  void release(std::size_t n) {
    WakeList wake;
    {
      std::lock_guard lock(mu_);
      available_ += n;
      serve_locked(wake);
    }
    wake.wake_all();
  }

  void add(std::size_t n) {
    {
      std::lock_guard lock(mu_);
      total_ += n;
    }
    release(n);
  }

  void forget(std::size_t n) {
    WakeList wake;
    {
      std::lock_guard lock(mu_);
      total_ -= n;
      // A queued acquire_all now needs fewer permits.
      serve_locked(wake);
    }
    wake.wake_all();
  }

  void close() {
    WakeList wake;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      while (Waiter* w = queue_.head) grant(*w, false, wake);
    }
    wake.wake_all();
  }

  // Waits for n permits (all: the total as it stands when granted). The count granted; none when closed.
  runtime::Task<std::optional<std::size_t>> acquire(std::size_t n, bool all) {
    auto self = std::static_pointer_cast<SemaphoreCore>(shared_from_this());
    auto w = std::make_shared<Waiter>(self);
    w->amount = n;
    w->kind = all ? 1 : 0;
    ParkScope scope(w);
    co_await park(w);
    if (!w->ok) co_return std::nullopt;
    co_return w->amount;
  }

 private:
  void enqueue_locked(Waiter& w, WakeList& wake) override {
    if (w.kind == 1) w.amount = total_;
    if (closed_) {
      grant(w, false, wake);
    } else if (queue_.empty() && available_ >= w.amount) {
      available_ -= w.amount;
      grant(w, true, wake);
    } else {
      queue(queue_, w);
    }
  }

  void remove_locked(Waiter& w, WakeList& wake) override {
    unlink(w);
    serve_locked(wake);
  }

  bool revoke(Waiter& w) override {
    // A failed grant (closed) took no permits: there is nothing to hand on.
    if (w.ok) release(w.amount);
    return true;
  }

  void serve_locked(WakeList& wake) {
    while (Waiter* w = queue_.head) {
      // acquire_all takes the total as it stands when it is served, so permits added or forgotten while it
      // waits count.
      if (w->kind == 1) w->amount = total_;
      if (w->amount > available_) break;
      available_ -= w->amount;
      grant(*w, true, wake);
    }
  }

  std::size_t available_;
  std::size_t total_;
  bool closed_ = false;
  WaitList queue_;
};

}  // namespace zadazi::runtime_internal

namespace zadazi::runtime {

using runtime_internal::SemaphoreCore;

SemaphorePermit::SemaphorePermit(SemaphorePermit&& other) noexcept
    : core_(std::exchange(other.core_, nullptr)), count_(std::exchange(other.count_, 0)) {}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::exchange(other.core_, nullptr);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

SemaphorePermit::~SemaphorePermit() { release(); }

void SemaphorePermit::release() noexcept {
  if (core_ != nullptr && count_ != 0) core_->release(count_);
  core_ = nullptr;
  count_ = 0;
}

void SemaphorePermit::forget() noexcept {
  if (core_ != nullptr && count_ != 0) core_->forget(count_);
  core_ = nullptr;
  count_ = 0;
}

AsyncSemaphore::AsyncSemaphore(std::size_t permits) : core_(std::make_shared<SemaphoreCore>(permits)) {}
AsyncSemaphore::~AsyncSemaphore() = default;

Task<std::optional<SemaphorePermit>> AsyncSemaphore::acquire(std::size_t n) {
  auto core = core_;
  if (core->try_acquire(n)) co_return SemaphorePermit(core.get(), n);
  const auto granted = co_await core->acquire(n, false);
  if (!granted) co_return std::nullopt;
  co_return SemaphorePermit(core.get(), *granted);
}

Task<std::optional<SemaphorePermit>> AsyncSemaphore::acquire_all() {
  auto core = core_;
  const std::size_t total = core->total();
  if (core->try_acquire(total)) co_return SemaphorePermit(core.get(), total);
  // A queued waiter takes the total as it stands when it is granted.
  const auto granted = co_await core->acquire(0, true);
  if (!granted) co_return std::nullopt;
  co_return SemaphorePermit(core.get(), *granted);
}

std::optional<SemaphorePermit> AsyncSemaphore::try_acquire(std::size_t n) {
  if (!core_->try_acquire(n)) return std::nullopt;
  return SemaphorePermit(core_.get(), n);
}

void AsyncSemaphore::add_permits(std::size_t n) { core_->add(n); }
std::size_t AsyncSemaphore::available() const { return core_->available(); }
std::size_t AsyncSemaphore::total() const { return core_->total(); }
std::size_t AsyncSemaphore::queued() const { return core_->queued(); }
void AsyncSemaphore::close() { core_->close(); }
bool AsyncSemaphore::is_closed() const { return core_->closed(); }

}  // namespace zadazi::runtime
