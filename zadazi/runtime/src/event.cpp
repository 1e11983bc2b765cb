#include <zadazi/runtime/cancel_token.h>
#include <zadazi/runtime/event.h>

#include <utility>
#include <vector>

#include "internal/park.h"

namespace zadazi::runtime_internal {

struct ListenerNode {
  ListenerNode* prev = nullptr;
  ListenerNode* next = nullptr;
  bool linked = false;
  bool notified = false;
  bool by_one = false;  // a notify_one() notification not yet taken: passed on if the listener is dropped
  WaitList waiting;     // the listener's waiter, while it waits
};

class EventCore final : public WaitOwner {
 public:
  void add(ListenerNode& n) {
    std::lock_guard lock(mu_);
    n.prev = tail_;
    n.next = nullptr;
    if (tail_ != nullptr) {
      tail_->next = &n;
    } else {
      head_ = &n;
    }
    tail_ = &n;
    n.linked = true;
    ++count_;
  }

  void remove(ListenerNode& n) {
    WakeList wake;
    {
      std::lock_guard lock(mu_);
      if (!n.linked) return;
      if (n.prev != nullptr) {
        n.prev->next = n.next;
      } else {
        head_ = n.next;
      }
      if (n.next != nullptr) {
        n.next->prev = n.prev;
      } else {
        tail_ = n.prev;
      }
      n.linked = false;
      --count_;
      if (n.notified && n.by_one) notify_one_locked(wake);
    }
    wake.wake_all();
  }

  void notify_one() {
    WakeList wake;
    {
      std::lock_guard lock(mu_);
      notify_one_locked(wake);
    }
    wake.wake_all();
  }

  void notify_all() {
    WakeList wake;
    {
      std::lock_guard lock(mu_);
      for (ListenerNode* n = head_; n != nullptr; n = n->next) {
        if (!n->notified) mark_locked(*n, false, wake);
      }
    }
    wake.wake_all();
  }

  bool notified(const ListenerNode& n) const {
    std::lock_guard lock(mu_);
    return n.notified;
  }

  // Takes the notification if there is one.
  bool take(ListenerNode& n) {
    std::lock_guard lock(mu_);
    if (!n.notified) return false;
    n.by_one = false;
    return true;
  }

  std::size_t count() const {
    std::lock_guard lock(mu_);
    return count_;
  }

  runtime::Task<void> wait(ListenerNode& n) {
    auto self = std::static_pointer_cast<EventCore>(shared_from_this());
    auto w = std::make_shared<Waiter>(self);
    w->payload = &n;
    ParkScope scope(w);
    co_await park(w);
    take(n);
  }

 private:
  void enqueue_locked(Waiter& w, WakeList& wake) override {
    auto& n = *static_cast<ListenerNode*>(w.payload);
    if (n.notified) {
      grant(w, true, wake);
    } else {
      queue(n.waiting, w);
    }
  }

  void notify_one_locked(WakeList& wake) {
    for (ListenerNode* n = head_; n != nullptr; n = n->next) {
      if (!n->notified) {
        mark_locked(*n, true, wake);
        return;
      }
    }
  }

  void mark_locked(ListenerNode& n, bool by_one, WakeList& wake) {
    n.notified = true;
    n.by_one = by_one;
    if (Waiter* w = n.waiting.head) grant(*w, true, wake);
  }

  ListenerNode* head_ = nullptr;
  ListenerNode* tail_ = nullptr;
  std::size_t count_ = 0;
};

class TokenCore final : public WaitOwner {
 public:
  void cancel() {
    WakeList wake;
    std::vector<std::weak_ptr<TokenCore>> children;
    {
      std::lock_guard lock(mu_);
      if (cancelled_) return;
      cancelled_ = true;
      while (Waiter* w = waiters_.head) grant(*w, true, wake);
      children.swap(children_);
    }
    wake.wake_all();
    for (auto& weak : children) {
      if (auto child = weak.lock()) child->cancel();
    }
  }

  bool cancelled() const {
    std::lock_guard lock(mu_);
    return cancelled_;
  }

  void adopt(const std::shared_ptr<TokenCore>& child) {
    bool now = false;
    {
      std::lock_guard lock(mu_);
      if (cancelled_) {
        now = true;
      } else {
        std::erase_if(children_, [](const std::weak_ptr<TokenCore>& c) { return c.expired(); });
        children_.push_back(child);
      }
    }
    if (now) child->cancel();
  }

  runtime::Task<void> wait() {
    if (cancelled()) co_return;
    auto self = std::static_pointer_cast<TokenCore>(shared_from_this());
    auto w = std::make_shared<Waiter>(self);
    ParkScope scope(w);
    co_await park(w);
  }

 private:
  void enqueue_locked(Waiter& w, WakeList& wake) override {
    if (cancelled_) {
      grant(w, true, wake);
    } else {
      queue(waiters_, w);
    }
  }

  bool cancelled_ = false;
  WaitList waiters_;
  std::vector<std::weak_ptr<TokenCore>> children_;
};

}  // namespace zadazi::runtime_internal

namespace zadazi::runtime {

using runtime_internal::EventCore;
using runtime_internal::ListenerNode;
using runtime_internal::TokenCore;

EventListener::EventListener(std::shared_ptr<EventCore> core, std::unique_ptr<ListenerNode> node) noexcept
    : core_(std::move(core)), node_(std::move(node)) {}

EventListener::EventListener(EventListener&& other) noexcept = default;

EventListener& EventListener::operator=(EventListener&& other) noexcept {
  if (this != &other) {
    reset();
    core_ = std::move(other.core_);
    node_ = std::move(other.node_);
  }
  return *this;
}

EventListener::~EventListener() { reset(); }

void EventListener::reset() noexcept {
  if (core_ && node_) core_->remove(*node_);
  node_.reset();
  core_.reset();
}

Task<void> EventListener::wait() {
  auto core = core_;
  if (!core) co_return;
  if (core->take(*node_)) co_return;
  co_await core->wait(*node_);
}

bool EventListener::notified() const { return core_ && core_->notified(*node_); }

Event::Event() : core_(std::make_shared<EventCore>()) {}

EventListener Event::listen() const {
  auto node = std::make_unique<ListenerNode>();
  core_->add(*node);
  return EventListener(core_, std::move(node));
}

void Event::notify_one() const { core_->notify_one(); }
void Event::notify_all() const { core_->notify_all(); }
std::size_t Event::listeners() const { return core_->count(); }

CancelToken::CancelToken() : core_(std::make_shared<TokenCore>()) {}
void CancelToken::cancel() const { core_->cancel(); }
bool CancelToken::is_cancelled() const { return core_->cancelled(); }

Task<void> CancelToken::cancelled() const {
  auto core = core_;
  co_await core->wait();
}

CancelToken CancelToken::child() const {
  auto child = std::make_shared<TokenCore>();
  core_->adopt(child);
  return CancelToken(std::move(child));
}

}  // namespace zadazi::runtime
