#include "velmora/backend/backend_handle.h"

#include <platform/log/log.h>

#include <thread>

#include "velmora/backend/run.h"
#include "worker/internal/worker.h"
#include "zadazi/runtime/asio_runtime.h"
#include "zadazi/runtime/oneshot.h"

namespace velmora::backend {

zadazi::runtime::Task<std::optional<std::string>> SendPath::send_encoded(std::shared_ptr<orvalis::client::Client>,
                                                                        std::string, std::string,
                                                                        std::vector<std::uint8_t>,
                                                                        std::optional<std::uint32_t>) {
  co_return std::string("this send path carries texts only");
}


namespace rt = zadazi::runtime;

struct BackendHandle::Gate {
  std::optional<rt::OneshotSender<StartSignal>> tx;
};

namespace {
// Threads let go at the exit deadline: kept reachable and never joined, they run until the process ends.
std::vector<rt::NamedThread>* released_threads() {
  static auto* threads = new std::vector<rt::NamedThread>();
  return threads;
}
std::mutex released_mutex;
}  // namespace

BackendHandle::~BackendHandle() { release(); }

BackendHandle& BackendHandle::operator=(BackendHandle&& other) noexcept {
  if (this == &other) return *this;
  // A running worker under this handle is told to stop and its thread released, never joined here.
  release();
  start_gate_ = std::move(other.start_gate_);
  reports_ = std::move(other.reports_);
  commands_ = std::move(other.commands_);
  thread_ = std::move(other.thread_);
  other.thread_.reset();
  finished_ = std::move(other.finished_);
  stopped = other.stopped;
  return *this;
}

void BackendHandle::release() noexcept {
  if (!commands_ && !thread_) return;
  drop_start_gate();
  send(WorkerCommand{WorkerCommand::Stop{}});
  if (thread_) {
    std::lock_guard lock(released_mutex);
    released_threads()->push_back(std::move(*thread_));
    thread_.reset();
  }
}

void WorkerEnds::report(WorkerReport report) const {
  reports->push(std::move(report));
  if (wake) wake();
}

std::vector<WorkerCommand> WorkerEnds::take_commands() {
  std::vector<WorkerCommand> out;
  while (auto c = commands.try_receive()) out.push_back(std::move(*c));
  return out;
}

std::pair<BackendHandle, WorkerEnds> BackendHandle::connect() {
  auto [command_tx, command_rx] = CommandInbox::make();
  BackendHandle handle;
  handle.reports_ = std::make_shared<Reports>();
  handle.commands_ = std::move(command_tx);
  WorkerEnds ends{std::move(command_rx), handle.reports_, {}};
  return {std::move(handle), std::move(ends)};
}

void BackendHandle::fire_start_gate() {
  if (!start_gate_ || !start_gate_->tx) return;
  (void)start_gate_->tx->send(StartSignal{});
  start_gate_->tx.reset();
}

void BackendHandle::drop_start_gate() {
  if (start_gate_) start_gate_->tx.reset();
}

void BackendHandle::send(WorkerCommand command) {
  if (stopped && !command.is<WorkerCommand::Stop>()) return;
  (void)commands_.send(std::move(command));
}

std::vector<WorkerReport> BackendHandle::take_reports() {
  if (!reports_) return {};
  return reports_->take_all();
}

void BackendHandle::shut_down() {
  drop_start_gate();
  send(WorkerCommand{WorkerCommand::Stop{}});
  if (thread_) {
    thread_->join();
    thread_.reset();
  }
}

BackendHandle start(StartArgs args) {
  auto [command_tx, command_rx] = CommandInbox::make();
  auto reports = std::make_shared<Reports>();
  auto runtime = rt::AsioRuntime::start(
      {.worker_threads = 2, .worker_name = "velmora-runtime", .blocking_threads = args.blocking_threads});
  if (!runtime) platform::log::panic("unable to start the async runtime");
  auto worker_sender = command_tx;
  auto [gate_tx, gate_rx] = rt::make_oneshot<StartSignal>();
  auto finished = std::make_shared<std::atomic<bool>>(false);

  worker::RunArgs run_args{*runtime, reports, std::move(args), std::move(command_rx), std::move(worker_sender)};
  auto body = [runtime = *runtime, run_args = std::move(run_args), gate = std::move(gate_rx), finished]() mutable {
    try {
      runtime->block_on(run(std::move(run_args), std::move(gate),
                            [](worker::RunArgs a) -> rt::Task<void> { co_await worker::run_worker(std::move(a)); }));
    } catch (...) {
      // A crash of the worker ends this backend only; its payload is dropped.
    }
    runtime->shutdown();
    finished->store(true);
  };
  auto thread = rt::NamedThread::spawn("velmora-backend", std::move(body));
  if (!thread) platform::log::panic("unable to start the backend thread");

  BackendHandle handle;
  handle.start_gate_ = std::make_shared<BackendHandle::Gate>();
  handle.start_gate_->tx.emplace(std::move(gate_tx));
  handle.reports_ = std::move(reports);
  handle.commands_ = std::move(command_tx);
  handle.thread_.emplace(std::move(*thread));
  handle.finished_ = std::move(finished);
  return handle;
}

bool wait_for_shutdown(BackendHandle& handle, std::chrono::steady_clock::time_point deadline) {
  if (!handle.thread_) return true;
  for (;;) {
    if (handle.finished_ && handle.finished_->load()) {
      handle.thread_->join();
      handle.thread_.reset();
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  platform::log::warn(kBackendTarget, "the backend was still busy when Velmora quit");
  std::lock_guard lock(released_mutex);
  released_threads()->push_back(std::move(*handle.thread_));
  handle.thread_.reset();
  return false;
}

void shut_down_all(std::vector<BackendHandle*> handles) {
  for (auto* h : handles) {
    h->drop_start_gate();
    h->send(WorkerCommand{WorkerCommand::Stop{}});
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (auto* h : handles) (void)wait_for_shutdown(*h, deadline);
}

}  // namespace velmora::backend
