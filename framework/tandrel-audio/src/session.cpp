#include "tandrel/audio/session.h"

#include <fmt/chrono.h>
#include <fmt/core.h>
#include <platform/log/log.h>

#include <utility>

namespace tandrel::audio {

namespace {

constexpr std::string_view kSessionLog = "tandrel_audio::session";
constexpr auto kStallAfter = std::chrono::seconds(2);

// "2s", "300s", "1.5s": whole seconds when they are, else milliseconds as a fraction.
std::string compact(std::chrono::nanoseconds d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  return fmt::format("{}s", static_cast<double>(ms) / 1000.0);
}

}  // namespace

std::string_view reopen_reason_name(ReopenReason reason) noexcept {
  switch (reason) {
    case ReopenReason::Failed:
      return "Failed";
    case ReopenReason::DefaultChanged:
      return "DefaultChanged";
    case ReopenReason::Resumed:
      return "Resumed";
    case ReopenReason::Stalled:
      return "Stalled";
  }
  return "Failed";
}

bool StallWatch::observe(Position p, Clock::time_point now) {
  const std::optional<Clock::duration> gap = now >= last ? std::optional(now - last) : std::nullopt;
  last = now;
  if (p == position && (!gap || *gap < kStallAfter)) return now - since >= kStallAfter;
  position = p;
  since = now;
  return false;
}

Session::Session(Host& host, StreamRequest request, Direction direction, Opener opener,
                 std::shared_ptr<StreamClock> clock, std::shared_ptr<StreamState> state)
    : host_ref_(host),
      request_(std::move(request)),
      direction_(direction),
      opener_(std::move(opener)),
      clock_(std::move(clock)),
      state_(std::move(state)) {}

std::expected<std::unique_ptr<Session>, AudioError> Session::open_output(Host& host, StreamRequest request,
                                                                         std::shared_ptr<OutputShared> source) {
  auto clock = std::make_shared<StreamClock>();
  auto state = std::make_shared<StreamState>(false);
  Opener opener = [&host, source = std::move(source), clock, state](const StreamRequest& r, bool start_paused) {
    return stream::open_output(host, r, source, clock, state, start_paused);
  };
  return start(std::unique_ptr<Session>(
      new Session(host, std::move(request), Direction::Output, std::move(opener), clock, state)));
}

std::expected<std::unique_ptr<Session>, AudioError> Session::open_input(Host& host, StreamRequest request,
                                                                        std::shared_ptr<SampleProducer> sink) {
  auto clock = std::make_shared<StreamClock>();
  auto state = std::make_shared<StreamState>(true);
  Opener opener = [&host, sink = std::move(sink), clock, state](const StreamRequest& r, bool start_paused) {
    return stream::open_input(host, r, sink, clock, state, start_paused);
  };
  return start(std::unique_ptr<Session>(
      new Session(host, std::move(request), Direction::Input, std::move(opener), clock, state)));
}

std::expected<std::unique_ptr<Session>, AudioError> Session::start(std::unique_ptr<Session> session) {
  auto opened = session->opener_(session->request_, false);
  if (!opened) return std::unexpected(opened.error());
  session->adopt(std::move(*opened), Clock::now());
  if (session->request_.follow_default) {
    session->watch_ = DefaultWatch::spawn(session->host_ref_, session->followed_default_id_, session->direction_);
  }
  return session;
}

void Session::adopt(OpenStream opened, Clock::time_point now) {
  state_->clear_reopen();
  stall_.reset(clock_->position(), now);
  device_name_ = opened.device_name;
  device_id_ = opened.device_id;
  host_ = opened.host;
  followed_default_id_ = opened.followed_default_id;
  sample_rate_ = opened.sample_rate;
  channels_ = opened.channels;
  stream_ = std::move(opened);
}

std::expected<void, AudioError> Session::reopen(Clock::time_point now) {
  stream_.reset();
  auto opened = opener_(request_, paused_);
  if (!opened) {
    platform::log::warn(kSessionLog, "audio {}: {}", direction_name(direction_), opened.error().text());
    return std::unexpected(opened.error());
  }
  adopt(std::move(*opened), now);
  return {};
}

Upkeep Session::maintain(Clock::time_point now) {
  const std::string_view dir = direction_name(direction_);
  if (reopened_) {
    reopened_ = false;
    return Reopened{ReopenReason::Resumed, device_name_, sample_rate_, channels_};
  }
  if (request_.pause_after && !paused_ && stream_) {
    if (state_->is_idle()) {
      if (!idle_since_) idle_since_ = now;
      if (now - *idle_since_ >= *request_.pause_after) {
        platform::log::debug(kSessionLog, "audio {}: nothing to play for {}; pausing", dir,
                             compact(*request_.pause_after));
        paused_ = true;
        paused_at_ = now;
        idle_since_.reset();
        state_->pause_count.fetch_add(1, std::memory_order_acq_rel);
        if (auto r = stream_->stream->pause(); !r) {
          platform::log::warn(kSessionLog, "cannot pause the audio {}: {}", dir, message_of(r.error()));
          state_->on_error(r.error());
        }
      }
    } else {
      idle_since_.reset();
    }
  }
  if (paused_ && stream_ && request_.release_after && paused_at_ && now - *paused_at_ >= *request_.release_after) {
    platform::log::info(kSessionLog, "audio {}: letting {} go after a long pause", dir, device_name_);
    stream_.reset();
    return std::monostate{};
  }
  std::optional<ReopenReason> reason;
  if (state_->reopen_requested()) {
    reason = ReopenReason::Failed;
  } else if (watch_ && stream_ && [&] {
               const auto current = watch_->current();
               return current && followed_default_id_ && *current != *followed_default_id_;
             }()) {
    reason = ReopenReason::DefaultChanged;
  } else if (stream_ || paused_) {
    const Position p = clock_->position();
    if (paused_ || !stream_) {
      stall_.reset(p, now);
      return std::monostate{};
    }
    if (!stall_.observe(p, now)) return std::monostate{};
    platform::log::warn(kSessionLog, "audio {}: {} stopped running; reopening", dir, device_name_);
    reason = ReopenReason::Stalled;
  } else {
    reason = ReopenReason::Failed;
  }
  if (paused_) {
    stream_.reset();
    state_->clear_reopen();
    return std::monostate{};
  }
  if (auto r = reopen(now); !r) return ReopenFailed{r.error()};
  return Reopened{*reason, device_name_, sample_rate_, channels_};
}

void Session::resume(Clock::time_point now) {
  idle_since_.reset();
  state_->feed_count.fetch_add(1, std::memory_order_acq_rel);
  if (!paused_) return;
  paused_ = false;
  paused_at_.reset();
  state_->pause_count.fetch_add(1, std::memory_order_acq_rel);
  if (!stream_) {
    if (reopen(now)) reopened_ = true;
    return;
  }
  if (auto r = stream_->stream->play(); !r) {
    platform::log::warn(kSessionLog, "cannot restart the audio {}: {}", direction_name(direction_),
                        message_of(r.error()));
    state_->on_error(r.error());
  }
}

}  // namespace tandrel::audio
