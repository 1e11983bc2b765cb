#include <zadazi/runtime/timeout.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

namespace zadazi::runtime_internal {

namespace asio = boost::asio;

runtime::Task<void> race(runtime::Task<void> work, runtime::Task<void> other) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, work_error, other_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(work), asio::deferred),
                                                       asio::co_spawn(ex, std::move(other), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (work_error) std::rethrow_exception(work_error);
    co_return;
  }
  // `other` ended first; by an exception only when the whole race was cancelled.
  if (other_error) std::rethrow_exception(other_error);
}

runtime::Task<void> store_done(runtime::Task<void> work, bool& done) {
  co_await std::move(work);
  done = true;
}

}  // namespace zadazi::runtime_internal
