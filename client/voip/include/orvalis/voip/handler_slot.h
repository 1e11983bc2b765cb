// The slot in which the relay transport keeps the handler of received packets.
#pragma once

#include <memory>
#include <mutex>

namespace orvalis::voip {

template <typename Handler>
class HandlerSlot {
 public:
  // Drops the handler held so far, then stores the new one.
  void set_handler(std::shared_ptr<Handler> handler) {
    std::shared_ptr<Handler> old;
    std::lock_guard<std::mutex> lock(mutex_);
    old = std::move(handler_);
    handler_ = std::move(handler);
  }
  [[nodiscard]] std::shared_ptr<Handler> handler() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return handler_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<Handler> handler_;
};

}  // namespace orvalis::voip
