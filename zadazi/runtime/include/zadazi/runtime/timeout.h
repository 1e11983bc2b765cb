// Racing a task against a timer of the runtime or against a cancellation token.
//
// The race starts when it is first awaited (so does the timer). The first of the two to end decides; the
// other is cancelled and awaited until it has unwound, so nothing of it is left running. When both end in
// the same turn, the task's result wins. An exception thrown by the raced task is rethrown; cancelling the
// awaiting task cancels both.
#pragma once

#include <zadazi/runtime/cancel_token.h>
#include <zadazi/runtime/error.h>
#include <zadazi/runtime/runtime.h>

#include <expected>
#include <optional>
#include <type_traits>
#include <utility>

namespace zadazi::runtime_internal {

// Runs both until the first ends, then cancels the other and waits for it. Rethrows an exception of
// `work`, or of `other` when `other` ended first by an exception.
runtime::Task<void> race(runtime::Task<void> work, runtime::Task<void> other);

template <typename T>
runtime::Task<void> store_result(runtime::Task<T> work, std::optional<T>& out) {
  out.emplace(co_await std::move(work));
}
runtime::Task<void> store_done(runtime::Task<void> work, bool& done);

template <typename T>
runtime::Task<std::expected<T, runtime::RuntimeError>> race_for(runtime::Task<T> work, runtime::Task<void> other,
                                                                runtime::RuntimeError lost) {
  if constexpr (std::is_void_v<T>) {
    bool done = false;
    co_await race(store_done(std::move(work), done), std::move(other));
    if (done) co_return std::expected<void, runtime::RuntimeError>{};
  } else {
    std::optional<T> out;
    co_await race(store_result(std::move(work), out), std::move(other));
    if (out) co_return std::move(*out);
  }
  co_return std::unexpected(lost);
}

}  // namespace zadazi::runtime_internal

namespace zadazi::runtime {

// The task's output, or RuntimeError::Elapsed when `d` passed first on the runtime's clock.
template <typename T>
Task<std::expected<T, RuntimeError>> runtime_timeout(Runtime& runtime, Duration d, Task<T> work) {
  return runtime_internal::race_for(std::move(work), runtime.sleep(d), RuntimeError::Elapsed);
}

// The task's output, or RuntimeError::Cancelled when the token was cancelled first.
template <typename T>
Task<std::expected<T, RuntimeError>> until_cancelled(const CancelToken& token, Task<T> work) {
  return runtime_internal::race_for(std::move(work), token.cancelled(), RuntimeError::Cancelled);
}

}  // namespace zadazi::runtime
