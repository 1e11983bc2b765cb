// A deterministic runtime for tests: everything runs on the thread that calls run_until_idle() or advance(),
// and time is virtual. It starts at zero and moves only when the test advances it, so no test ever waits
// for real time. Blocking jobs run on the same thread, in turn with the tasks.
//
// advance(d) fires the due timers in deadline order (ties in the order they were armed), setting the clock
// to each deadline and running all ready work before the next, then sets the clock to now + d.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace zadazi::runtime {

class TestRuntime final : public Runtime {
 public:
  explicit TestRuntime(std::uint32_t yield_interval = 32);
  // Destroys the tasks still outstanding (their frames unwind).
  ~TestRuntime() override;
  TestRuntime(const TestRuntime&) = delete;
  TestRuntime& operator=(const TestRuntime&) = delete;

  Task<void> yield_now() override;
  TaskHandle spawn(Task<void> task) override;
  void spawn_detached(Task<void> task) override;
  Task<void> sleep(Duration d) override;
  Task<void> spawn_blocking(BlockingJob job) override;
  [[nodiscard]] std::uint32_t yield_interval() const override;
  [[nodiscard]] TimePoint now() const override;
  [[nodiscard]] boost::asio::any_io_executor executor() override;

  // Runs ready work until there is none; the clock stays. Returns the number of handlers run.
  std::size_t run_until_idle();
  // Moves the clock forward by `d`, firing every timer that falls due on the way.
  void advance(Duration d);
  // Moves the clock to the earliest armed timer and fires it (and its ties). False when no timer is armed.
  bool advance_to_next_timer();
  [[nodiscard]] std::size_t armed_timers() const;

  // Spawns the task and runs ready work until idle. The value is there when the task finished without
  // needing the clock to move; otherwise use run_until_idle()/advance() and look again.
  template <typename T>
  [[nodiscard]] std::optional<T> run(Task<T> task) {
    auto out = std::make_shared<std::optional<T>>();
    spawn_detached(store_into(std::move(task), out));
    run_until_idle();
    return std::move(*out);
  }
  // As above; true when the task ran to its end.
  bool run(Task<void> task);

 private:
  template <typename T>
  static Task<void> store_into(Task<T> task, std::shared_ptr<std::optional<T>> out) {
    auto value = co_await std::move(task);
    out->emplace(std::move(value));
  }
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zadazi::runtime
