#include "tandrel/audio/stream_state.h"

#include <platform/log/log.h>

#include <string_view>
#include <utility>

namespace tandrel::audio {

namespace {

constexpr std::string_view kLog = "tandrel_audio::stream";

}  // namespace

void StreamState::on_error(const StreamError& error) {
  const std::string_view message = message_of(error);
  const std::string_view direction = is_input_ ? "input" : "output";
  if (needs_reopen(error.kind)) {
    platform::log::warn(kLog, "audio {} error, reopening: {}", direction, message);
    reopen_requested_.store(true, std::memory_order_release);
  } else {
    platform::log::debug(kLog, "audio {}: {}", direction, message);
  }
  std::lock_guard lock(errors_mutex_);
  errors_.push_back(RecordedError{std::string(message), is_transient(error.kind)});
}

std::vector<RecordedError> StreamState::take_errors() {
  std::lock_guard lock(errors_mutex_);
  return std::exchange(errors_, {});
}

std::function<void(const StreamError&)> audio_stream_error_callback(std::shared_ptr<StreamState> state) {
  return [state = std::move(state)](const StreamError& error) { state->on_error(error); };
}

}  // namespace tandrel::audio
