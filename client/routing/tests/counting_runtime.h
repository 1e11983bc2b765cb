// A test runtime that counts the yields of the code under test, and can run a step at each yield.
#pragma once

#include <zadazi/runtime/test_runtime.h>

#include <functional>

namespace orvalis::client::testing {

class CountingRuntime final : public zadazi::runtime::Runtime {
 public:
  zadazi::runtime::TestRuntime inner;
  int yields = 0;
  std::function<void(int)> on_yield;  // called with the yield's number, from 1

  zadazi::runtime::Task<void> yield_now() override {
    ++yields;
    if (on_yield) on_yield(yields);
    return inner.yield_now();
  }
  zadazi::runtime::TaskHandle spawn(zadazi::runtime::Task<void> t) override { return inner.spawn(std::move(t)); }
  void spawn_detached(zadazi::runtime::Task<void> t) override { inner.spawn_detached(std::move(t)); }
  zadazi::runtime::Task<void> sleep(zadazi::runtime::Duration d) override { return inner.sleep(d); }
  zadazi::runtime::Task<void> spawn_blocking(zadazi::runtime::BlockingJob j) override {
    return inner.spawn_blocking(std::move(j));
  }
  std::uint32_t yield_interval() const override { return inner.yield_interval(); }
  zadazi::runtime::TimePoint now() const override { return inner.now(); }
  boost::asio::any_io_executor executor() override { return inner.executor(); }
};

}  // namespace orvalis::client::testing
