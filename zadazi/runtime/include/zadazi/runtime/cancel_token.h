// A close-once cancellation token. Copies share one state: cancel() through any copy is seen by all, at
// most once; later calls do nothing. A child token is cancelled with its parent (or on its own), never the
// other way round. Waiting on cancelled() is itself cancellable and leaves nothing behind.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <memory>

namespace zadazi::runtime_internal {
class TokenCore;
}

namespace zadazi::runtime {

class CancelToken {
 public:
  CancelToken();
  void cancel() const;
  [[nodiscard]] bool is_cancelled() const;
  // Completes once the token is cancelled (at once if it already is).
  Task<void> cancelled() const;
  [[nodiscard]] CancelToken child() const;

 private:
  explicit CancelToken(std::shared_ptr<runtime_internal::TokenCore> core) : core_(std::move(core)) {}
  std::shared_ptr<runtime_internal::TokenCore> core_;
};

}  // namespace zadazi::runtime
