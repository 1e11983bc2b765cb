#include "tandrel/file/writer.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string_view>

#include "platform/log/log.h"
#include "tandrel/file/atomic_write.h"
#include "tandrel/thread/thread.h"

namespace tandrel::file {
namespace {

struct Job {
  std::filesystem::path path;
  std::vector<std::uint8_t> data;
  Writer::OnFailure on_failure;
};

void run_job(Job job) {
  if (auto written = write_atomic(job.path, job.data); !written) {
    platform::log::warn("tandrel_file::writer", "could not write {}: {}", job.path.string(),
                        written.error().message());
    if (job.on_failure) job.on_failure();
  }
}

// The components of a path as the merge compares them: empty and "." components inside it do not count.
std::vector<std::string_view> components(const std::string& text) {
  std::vector<std::string_view> out;
  const std::string_view s(text);
  if (s.starts_with('/')) out.emplace_back("/");
  for (std::size_t start = 0; start <= s.size();) {
    auto slash = s.find('/', start);
    if (slash == std::string_view::npos) slash = s.size();
    const std::string_view part = s.substr(start, slash - start);
    if (!part.empty() && (part != "." || (out.empty() && start == 0))) out.push_back(part);
    start = slash + 1;
  }
  return out;
}

}  // namespace

struct Writer::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Job> queue;
  bool busy = false;
  bool closing = false;
};

bool same_target(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a.native()) == components(b.native());
}

Writer Writer::start() {
  auto state = std::make_shared<State>();
  auto started = thread::spawn_detached("file-writer", [state] {
    std::unique_lock lock(state->mutex);
    for (;;) {
      while (!state->queue.empty()) {
        Job job = std::move(state->queue.front());
        state->queue.pop_front();
        state->busy = true;
        lock.unlock();
        run_job(std::move(job));
        lock.lock();
        state->busy = false;
        state->changed.notify_all();
      }
      if (state->closing) return;
      state->changed.wait(lock);
    }
  });
  if (!started) {
    platform::log::error("tandrel_file::writer", "could not start the file writer: {}", started.error().message());
    return Writer(std::move(state), false);
  }
  return Writer(std::move(state), true);
}

Writer::Writer(Writer&&) noexcept = default;
Writer& Writer::operator=(Writer&&) noexcept = default;

Writer::~Writer() {
  if (!state_) return;
  {
    const std::lock_guard lock(state_->mutex);
    state_->closing = true;
  }
  state_->changed.notify_all();
}

void Writer::submit(const std::filesystem::path& path, std::vector<std::uint8_t> data, OnFailure on_failure) {
  Job job{path, std::move(data), std::move(on_failure)};
  if (!running_) {
    run_job(std::move(job));
    return;
  }
  {
    const std::lock_guard lock(state_->mutex);
    auto it = std::find_if(state_->queue.begin(), state_->queue.end(),
                           [&](const Job& queued) { return same_target(queued.path, job.path); });
    if (it != state_->queue.end()) {
      *it = std::move(job);  // the older content and its callback are dropped, uncalled
    } else {
      state_->queue.push_back(std::move(job));
    }
  }
  state_->changed.notify_all();
}

bool Writer::flush(std::chrono::nanoseconds timeout) {
  if (!running_) return true;
  std::unique_lock lock(state_->mutex);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!state_->queue.empty() || state_->busy) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) {
      platform::log::warn("tandrel_file::writer", "{} file writes were still pending after {} ms",
                          state_->queue.size() + (state_->busy ? 1 : 0),
                          std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
      return false;
    }
    state_->changed.wait_for(lock, std::chrono::ceil<std::chrono::milliseconds>(left));
  }
  return true;
}

}  // namespace tandrel::file
