// The client's runtime adapter: a runtime that brackets every piece of the client's work with a hook.
//
// Spawned tasks (slots 1 and 2) are wrapped so that each resumption segment of the task - every stretch the
// task runs on a thread between two suspensions - is bracketed by hook.enter() and hook.exit() on that
// thread, strictly alternating. Blocking jobs (slot 4) run between enter() and exit() on the pool thread.
// Slots 0, 3, 5 and 6 go to the inner runtime unchanged. The adapter holds no mutable state. The hook is
// shared by the wrapped tasks and released with the last of them.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <memory>

namespace zadazi::runtime {

class TaskContextHook {
 public:
  virtual ~TaskContextHook() = default;
  virtual void enter() = 0;
  virtual void exit() = 0;
};

class HookedRuntime final : public Runtime {
 public:
  HookedRuntime(std::shared_ptr<Runtime> inner, std::shared_ptr<TaskContextHook> hook);

  Task<void> yield_now() override;
  TaskHandle spawn(Task<void> task) override;
  void spawn_detached(Task<void> task) override;
  Task<void> sleep(Duration d) override;
  Task<void> spawn_blocking(BlockingJob job) override;
  [[nodiscard]] std::uint32_t yield_interval() const override;
  [[nodiscard]] TimePoint now() const override;
  [[nodiscard]] boost::asio::any_io_executor executor() override;

 private:
  Task<void> wrap(Task<void> task) const;
  std::shared_ptr<Runtime> inner_;
  std::shared_ptr<TaskContextHook> hook_;
};

}  // namespace zadazi::runtime
