// Running one blocking job on the runtime's blocking pool and getting its value back through a one-shot
// channel. A job that throws, or that the runtime drops at shutdown before running it, ends the wait with
// RuntimeError::BlockingFailed ("blocking task failed to complete (closure panic or runtime shutdown)");
// it never ends the process.
#pragma once

#include <zadazi/runtime/error.h>
#include <zadazi/runtime/oneshot.h>
#include <zadazi/runtime/runtime.h>

#include <expected>
#include <type_traits>
#include <utility>

namespace zadazi::runtime {

template <typename F, typename R = std::invoke_result_t<F&>>
requires(!std::is_void_v<R>) Task<std::expected<R, RuntimeError>> run_blocking(Runtime& runtime, F job) {
  auto channel = make_oneshot<R>();
  auto rx = std::move(channel.second);
  // Named, not a temporary inside the co_await: g++ 12 destroys the captures of a lambda (or aggregate)
  // temporary in a co_await expression twice.
  BlockingJob wrapped = [tx = std::move(channel.first), job = std::move(job)]() mutable {
    // A receiver that has gone makes this a no-op; the value is dropped here.
    (void)tx.send(job());
  };
  co_await runtime.spawn_blocking(std::move(wrapped));
  auto value = co_await rx.receive();
  if (!value) co_return std::unexpected(RuntimeError::BlockingFailed);
  co_return std::move(*value);
}

}  // namespace zadazi::runtime
