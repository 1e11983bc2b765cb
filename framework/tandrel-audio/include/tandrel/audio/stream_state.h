// The state that an audio stream's owner shares with the stream layer's error callback: the errors the
// stream reported, which the owner takes out when it looks after the stream, and the request for a new
// stream. The callback runs on the stream layer's own thread and never waits for the owner.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tandrel/audio/stream_error.h"

namespace tandrel::audio {

struct RecordedError {
  std::string message;
  bool transient = false;
};

class StreamState {
 public:
  explicit StreamState(bool is_input) noexcept : is_input_(is_input) {}
  StreamState(const StreamState&) = delete;
  StreamState& operator=(const StreamState&) = delete;

  // Logs the error (naming the stream's direction) at the level its kind calls for, asks for a new stream
  // when the kind needs one, and records it.
  void on_error(const StreamError& error);
  // The recorded errors, oldest first; none are left.
  [[nodiscard]] std::vector<RecordedError> take_errors();
  [[nodiscard]] bool reopen_requested() const noexcept { return reopen_requested_.load(std::memory_order_acquire); }
  [[nodiscard]] bool is_input() const noexcept { return is_input_; }
  void clear_reopen() noexcept { reopen_requested_.store(false, std::memory_order_release); }
  // Idle: the output path found nothing to play after the owner's latest feed.
  [[nodiscard]] bool is_idle() const noexcept {
    const std::uint64_t marker = idle_marker.load(std::memory_order_acquire);
    const std::uint64_t feed = feed_count.load(std::memory_order_acquire) & ~(std::uint64_t{1} << 63);
    return (marker & 1) != 0 && (marker >> 1) == feed;
  }

  // Raised at every pause and resume by the stream's holder.
  std::atomic<std::uint64_t> pause_count{0};
  // Written by the output path: the feed count it saw × 2 + whether it found nothing to play.
  std::atomic<std::uint64_t> idle_marker{0};
  // Raised each time the owner hands the stream new sound.
  std::atomic<std::uint64_t> feed_count{0};

 private:
  const bool is_input_;
  std::atomic<bool> reopen_requested_{false};
  std::mutex errors_mutex_;
  std::vector<RecordedError> errors_;
};

// The error callback installed on a stream: every error it is called with goes to the state's on_error.
// It keeps the state alive and may be called any number of times.
[[nodiscard]] std::function<void(const StreamError&)> audio_stream_error_callback(std::shared_ptr<StreamState> state);

}  // namespace tandrel::audio
