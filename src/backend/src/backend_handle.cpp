#include "velmora/backend/backend_handle.h"

namespace velmora::backend {

void WorkerSide::report(WorkerReport report) const {
  std::function<void()> wake;
  {
    std::lock_guard lock(channels_->mutex);
    channels_->reports.push_back(std::move(report));
    wake = channels_->wake_window;
  }
  if (wake) wake();
}

std::deque<WorkerCommand> WorkerSide::take_commands() const {
  std::lock_guard lock(channels_->mutex);
  return std::exchange(channels_->commands, {});
}

void WorkerSide::mark_stopped() const {
  std::lock_guard lock(channels_->mutex);
  channels_->stopped = true;
}

std::pair<BackendHandle, WorkerSide> BackendHandle::make() {
  auto channels = std::make_shared<WorkerChannels>();
  return {BackendHandle(channels), WorkerSide(channels)};
}

BackendHandle BackendHandle::stopped_handle() {
  auto channels = std::make_shared<WorkerChannels>();
  channels->stopped = true;
  return BackendHandle(std::move(channels));
}

void BackendHandle::send(WorkerCommand command) const {
  std::function<void()> wake;
  {
    std::lock_guard lock(channels_->mutex);
    if (channels_->stopped && !std::holds_alternative<command::Stop>(command)) return;
    channels_->commands.push_back(std::move(command));
    wake = channels_->wake_worker;
  }
  if (wake) wake();
}

std::vector<WorkerReport> BackendHandle::drain_reports() const {
  std::vector<WorkerReport> out;
  out.reserve(4);
  std::lock_guard lock(channels_->mutex);
  out.swap(channels_->reports);
  return out;
}

bool BackendHandle::stopped() const {
  std::lock_guard lock(channels_->mutex);
  return channels_->stopped;
}

void BackendHandle::set_window_waker(std::function<void()> wake) const {
  std::lock_guard lock(channels_->mutex);
  channels_->wake_window = std::move(wake);
}

}  // namespace velmora::backend
