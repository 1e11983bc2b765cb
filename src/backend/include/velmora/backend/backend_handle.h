// The window's side of one account's worker: commands go out on an unbounded channel without waiting,
// reports come back on another and are taken all at once. A worker that stopped takes no command but Stop.
// Both channels are guarded by one mutex held only to push or to swap a queue out.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "velmora/backend/worker_command.h"
#include "velmora/backend/worker_report.h"

namespace velmora::backend {

struct WorkerChannels {
  std::mutex mutex;
  std::deque<WorkerCommand> commands;
  std::vector<WorkerReport> reports;
  bool stopped = false;
  std::function<void()> wake_worker;  // set by the worker; called after a command was queued
  std::function<void()> wake_window;  // set by the window; called after a report was queued
};

// The worker's ends: it reports, takes its commands and says when it stopped.
class WorkerSide {
 public:
  explicit WorkerSide(std::shared_ptr<WorkerChannels> channels) : channels_(std::move(channels)) {}
  void report(WorkerReport report) const;
  [[nodiscard]] std::deque<WorkerCommand> take_commands() const;
  void mark_stopped() const;

 private:
  std::shared_ptr<WorkerChannels> channels_;
};

class BackendHandle {
 public:
  // A handle and the worker's ends of its channels.
  [[nodiscard]] static std::pair<BackendHandle, WorkerSide> make();
  // A handle whose worker never runs: every command but Stop is dropped.
  [[nodiscard]] static BackendHandle stopped_handle();

  void send(WorkerCommand command) const;
  [[nodiscard]] std::vector<WorkerReport> drain_reports() const;
  [[nodiscard]] bool stopped() const;
  void set_window_waker(std::function<void()> wake) const;

 private:
  explicit BackendHandle(std::shared_ptr<WorkerChannels> channels) : channels_(std::move(channels)) {}
  std::shared_ptr<WorkerChannels> channels_;
};

}  // namespace velmora::backend
