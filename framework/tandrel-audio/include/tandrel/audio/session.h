// The stream holder: one audio user's stream, kept healthy for the holder's whole life. It pauses the
// stream when there is nothing to play, lets the device go after a long pause, starts it again when sound
// comes, and opens it anew when the stream asks for it, when the followed default device changes, or when
// the stream stops advancing. It belongs to its owner's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tandrel/audio/stream.h"

namespace tandrel::audio {

enum class ReopenReason : std::uint8_t { Failed, DefaultChanged, Resumed, Stalled };
// "Failed", "DefaultChanged", "Resumed", "Stalled".
[[nodiscard]] std::string_view reopen_reason_name(ReopenReason reason) noexcept;

struct Reopened {
  ReopenReason reason;
  std::string device_name;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};
struct ReopenFailed {
  AudioError error;
};
// What an upkeep tells its caller: nothing, a new stream, or a reopening that failed.
using Upkeep = std::variant<std::monostate, Reopened, ReopenFailed>;

struct StallWatch {
  using Clock = std::chrono::steady_clock;
  Position position{0};
  Clock::time_point since{};
  Clock::time_point last{};
  void reset(Position p, Clock::time_point now) {
    position = p;
    since = last = now;
  }
  // True once the position has stood still for 2 s across observations less than 2 s apart.
  [[nodiscard]] bool observe(Position p, Clock::time_point now);
};

class Session {
 public:
  using Clock = std::chrono::steady_clock;
  using Opener = std::function<std::expected<OpenStream, AudioError>(const StreamRequest&, bool start_paused)>;

  [[nodiscard]] static std::expected<std::unique_ptr<Session>, AudioError> open_output(
      Host& host, StreamRequest request, std::shared_ptr<OutputShared> source);
  [[nodiscard]] static std::expected<std::unique_ptr<Session>, AudioError> open_input(
      Host& host, StreamRequest request, std::shared_ptr<SampleProducer> sink);

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  [[nodiscard]] Upkeep maintain(Clock::time_point now = Clock::now());
  void resume(Clock::time_point now = Clock::now());
  [[nodiscard]] std::expected<void, AudioError> reopen(Clock::time_point now = Clock::now());

  [[nodiscard]] bool paused() const noexcept { return paused_; }
  [[nodiscard]] bool has_stream() const noexcept { return stream_.has_value(); }
  [[nodiscard]] const std::string& device_name() const noexcept { return device_name_; }
  [[nodiscard]] const std::string& device_id() const noexcept { return device_id_; }
  [[nodiscard]] const std::string& host() const noexcept { return host_; }
  [[nodiscard]] const std::optional<std::string>& followed_default_id() const noexcept { return followed_default_id_; }
  [[nodiscard]] std::uint32_t sample_rate() const noexcept { return sample_rate_; }
  [[nodiscard]] std::uint16_t channels() const noexcept { return channels_; }
  [[nodiscard]] StreamClock& clock() noexcept { return *clock_; }
  [[nodiscard]] StreamState& state() noexcept { return *state_; }

 private:
  Session(Host& host, StreamRequest request, Direction direction, Opener opener, std::shared_ptr<StreamClock> clock,
          std::shared_ptr<StreamState> state);
  [[nodiscard]] static std::expected<std::unique_ptr<Session>, AudioError> start(std::unique_ptr<Session> session);
  void adopt(OpenStream opened, Clock::time_point now);

  Host& host_ref_;
  StreamRequest request_;
  Direction direction_;
  Opener opener_;
  std::shared_ptr<StreamClock> clock_;
  std::shared_ptr<StreamState> state_;
  std::optional<OpenStream> stream_;
  std::optional<DefaultWatch> watch_;
  std::string device_name_;
  std::string device_id_;
  std::string host_;
  std::optional<std::string> followed_default_id_;
  std::uint32_t sample_rate_ = 0;
  std::uint16_t channels_ = 0;
  bool paused_ = false;
  std::optional<Clock::time_point> paused_at_;
  std::optional<Clock::time_point> idle_since_;
  bool reopened_ = false;
  StallWatch stall_;
};

}  // namespace tandrel::audio
