// Runs a task on the virtual-clock runtime until it ends; a task that needs the clock to move fails the test.
#pragma once

#include <gtest/gtest.h>

#include <optional>

#include "zadazi/runtime/test_runtime.h"

namespace zadazi::store::testing {

template <typename T>
T run_to_end(runtime::TestRuntime& rt, runtime::Task<T> task) {
  auto out = rt.run(std::move(task));
  EXPECT_TRUE(out.has_value()) << "task did not finish";
  return std::move(*out);
}
inline void run_to_end(runtime::TestRuntime& rt, runtime::Task<void> task) {
  EXPECT_TRUE(rt.run(std::move(task))) << "task did not finish";
}

// Starts a task that may stop at a pause point; its value lands in `out` once it ends.
template <typename T>
void start_in_background(runtime::TestRuntime& rt, runtime::Task<T> task, std::optional<T>& out) {
  rt.spawn_detached([](runtime::Task<T> t, std::optional<T>& o) -> runtime::Task<void> {
    o.emplace(co_await std::move(t));
  }(std::move(task), out));
  rt.run_until_idle();
}

}  // namespace zadazi::store::testing
