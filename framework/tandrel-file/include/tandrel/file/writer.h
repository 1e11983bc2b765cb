// The background file writer: callers hand over a path and the complete new content and return at once;
// the "file-writer" thread replaces each file atomically, in submission order. Writes of one path still
// waiting in the queue are merged: only the newest content is written, at the place of the first. A
// failed write is logged and reported to the job's failure callback; nothing is retried.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tandrel::file {

class Writer {
 public:
  using OnFailure = std::move_only_function<void()>;

  // Starts the thread; when it cannot be started, logs an error and every submit writes synchronously.
  [[nodiscard]] static Writer start();

  Writer(Writer&&) noexcept;
  Writer& operator=(Writer&&) noexcept;
  // Lets the thread finish what is queued and end; does not wait for it (flush first).
  ~Writer();

  // `on_failure` runs on the writer thread if and only if this job's write fails; a job replaced by a
  // newer one for the same path drops it uncalled.
  void submit(const std::filesystem::path& path, std::vector<std::uint8_t> data, OnFailure on_failure = {});

  // Waits until nothing is queued or being written (true), or until the timeout has passed (false, with
  // a warning that counts the pending writes; they are still written later).
  [[nodiscard]] bool flush(std::chrono::nanoseconds timeout);

  [[nodiscard]] bool running() const noexcept { return running_; }

  struct State;

 private:
  Writer(std::shared_ptr<State> state, bool running) : state_(std::move(state)), running_(running) {}
  std::shared_ptr<State> state_;
  bool running_ = false;
};

// Whether two paths name the same target for merging: compared component by component, with repeated
// separators and "." components inside the path ignored; letter case counts.
[[nodiscard]] bool same_target(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace tandrel::file
