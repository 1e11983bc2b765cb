// The stream layer over the PulseAudio protocol. Every stream owns a threaded main loop and a context of
// its own, so its callbacks run on a thread of its own, as the sample path expects; device queries connect,
// ask and disconnect, so a server that appears or goes away later is seen as it is.
#include <fmt/core.h>
#include <pulse/pulseaudio.h>
#include <time.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tandrel/audio/host.h"
#include "tandrel/audio/stream.h"

namespace tandrel::audio {

namespace {

StreamError pulse_error(int code) {
  StreamErrorKind kind = StreamErrorKind::Other;
  switch (code) {
    case PA_ERR_NOENTITY:
    case PA_ERR_KILLED:
      kind = StreamErrorKind::DeviceGone;
      break;
    case PA_ERR_CONNECTIONREFUSED:
    case PA_ERR_CONNECTIONTERMINATED:
      kind = StreamErrorKind::HostMissing;
      break;
    case PA_ERR_ACCESS:
    case PA_ERR_AUTHKEY:
      kind = StreamErrorKind::AccessDenied;
      break;
    case PA_ERR_INVALID:
      kind = StreamErrorKind::InvalidArgument;
      break;
    case PA_ERR_NOTSUPPORTED:
      kind = StreamErrorKind::ConfigUnsupported;
      break;
    case PA_ERR_BUSY:
      kind = StreamErrorKind::Busy;
      break;
    case PA_ERR_TOOLARGE:
      kind = StreamErrorKind::OutOfResources;
      break;
    default:
      break;
  }
  return StreamError{kind, std::string(pa_strerror(code))};
}

std::optional<pa_sample_format_t> pulse_format(SampleFormat f) {
  switch (f) {
    case SampleFormat::U8:
      return PA_SAMPLE_U8;
    case SampleFormat::I16:
      return PA_SAMPLE_S16NE;
    case SampleFormat::I24:
      return PA_SAMPLE_S24_32NE;
    case SampleFormat::I32:
      return PA_SAMPLE_S32NE;
    case SampleFormat::F32:
      return PA_SAMPLE_FLOAT32NE;
    default:
      return std::nullopt;
  }
}

SampleFormat our_format(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_U8:
      return SampleFormat::U8;
    case PA_SAMPLE_S16NE:
      return SampleFormat::I16;
    case PA_SAMPLE_S24_32NE:
      return SampleFormat::I24;
    case PA_SAMPLE_S32NE:
      return SampleFormat::I32;
    default:
      return SampleFormat::F32;  // the server converts anything else from float
  }
}

pa_proplist* identity_props() {
  pa_proplist* props = pa_proplist_new();
  const auto identity = app_identity();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, identity ? identity->display_name.c_str() : "tandrel");
  if (identity) pa_proplist_sets(props, PA_PROP_APPLICATION_ID, identity->id.c_str());
  return props;
}

// A main loop thread with a connected context. All pulse calls are made with the loop locked.
class Connection {
 public:
  static std::expected<std::unique_ptr<Connection>, StreamError> open() {
    auto c = std::unique_ptr<Connection>(new Connection());
    c->loop_ = pa_threaded_mainloop_new();
    if (c->loop_ == nullptr) return std::unexpected(StreamError{StreamErrorKind::OutOfResources, std::nullopt});
    pa_threaded_mainloop_set_name(c->loop_, "tandrel-audio");
    pa_proplist* props = identity_props();
    c->context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(c->loop_), nullptr, props);
    pa_proplist_free(props);
    if (c->context_ == nullptr) return std::unexpected(StreamError{StreamErrorKind::OutOfResources, std::nullopt});
    pa_context_set_state_callback(
        c->context_, [](pa_context*, void* self) { static_cast<Connection*>(self)->on_context_state(); }, c.get());
    if (pa_threaded_mainloop_start(c->loop_) < 0) {
      return std::unexpected(
          StreamError{StreamErrorKind::OutOfResources, std::string("cannot start the sound thread")});
    }
    Lock lock(*c);
    if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return std::unexpected(
          StreamError{StreamErrorKind::HostMissing, std::string(pa_strerror(pa_context_errno(c->context_)))});
    }
    for (;;) {
      const pa_context_state_t s = pa_context_get_state(c->context_);
      if (s == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(s)) {
        StreamError e = pulse_error(pa_context_errno(c->context_));
        e.kind = StreamErrorKind::HostMissing;
        return std::unexpected(e);
      }
      pa_threaded_mainloop_wait(c->loop_);
    }
    return c;
  }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (loop_ == nullptr) return;
    if (context_ != nullptr) {
      pa_threaded_mainloop_lock(loop_);
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      pa_threaded_mainloop_unlock(loop_);
    }
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }

  class Lock {
   public:
    explicit Lock(Connection& c) : loop_(c.loop_) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  // Waits (lock held) until the operation is done; false when the context failed meanwhile.
  bool finish(pa_operation* op) {
    if (op == nullptr) return false;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
      pa_threaded_mainloop_wait(loop_);
    }
    const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    return done;
  }
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }
  [[nodiscard]] pa_context* context() const { return context_; }
  [[nodiscard]] pa_threaded_mainloop* loop() const { return loop_; }
  [[nodiscard]] StreamError last_error() const { return pulse_error(pa_context_errno(context_)); }

  std::function<void()> on_failure;

 private:
  Connection() = default;
  void on_context_state() {
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) && on_failure) on_failure();
    signal();
  }
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

struct DeviceQuery {
  Connection* connection;
  std::vector<HostDevice> devices;
  std::optional<DeviceConfig> config;
  std::string default_sink;
  std::string default_source;
  bool include_monitors = false;
};

void add_sink(pa_context*, const pa_sink_info* info, int eol, void* data) {
  auto* q = static_cast<DeviceQuery*>(data);
  if (eol != 0 || info == nullptr) return q->connection->signal();
  AudioDeviceInfo d;
  if (info->name != nullptr) d.id = info->name;
  if (info->description != nullptr) d.name = info->description;
  d.supports_output = true;
  q->devices.push_back(HostDevice{info->name != nullptr ? info->name : "", std::move(d)});
  q->config = DeviceConfig{info->sample_spec.rate, info->sample_spec.channels, our_format(info->sample_spec.format),
                           std::nullopt};
}

void add_source(pa_context*, const pa_source_info* info, int eol, void* data) {
  auto* q = static_cast<DeviceQuery*>(data);
  if (eol != 0 || info == nullptr) return q->connection->signal();
  AudioDeviceInfo d;
  if (info->name != nullptr) d.id = info->name;
  if (info->description != nullptr) d.name = info->description;
  d.supports_input = true;
  q->config = DeviceConfig{info->sample_spec.rate, info->sample_spec.channels, our_format(info->sample_spec.format),
                           std::nullopt};
  // A sink's monitor is no microphone; it is still found when asked for by name or as the default.
  if (info->monitor_of_sink != PA_INVALID_INDEX && !q->include_monitors) return q->connection->signal();
  q->devices.push_back(HostDevice{info->name != nullptr ? info->name : "", std::move(d)});
}

void take_server(pa_context*, const pa_server_info* info, void* data) {
  auto* q = static_cast<DeviceQuery*>(data);
  if (info != nullptr) {
    q->default_sink = info->default_sink_name != nullptr ? info->default_sink_name : "";
    q->default_source = info->default_source_name != nullptr ? info->default_source_name : "";
  }
  q->connection->signal();
}

// One device by its pulse name, with its configuration; nothing when it is not there.
std::optional<std::pair<HostDevice, DeviceConfig>> device_by_key(Connection& c, const std::string& key,
                                                                 Direction direction) {
  DeviceQuery q{&c, {}, {}, {}, {}, true};
  const bool done = direction == Direction::Output
                        ? c.finish(pa_context_get_sink_info_by_name(c.context(), key.c_str(), add_sink, &q))
                        : c.finish(pa_context_get_source_info_by_name(c.context(), key.c_str(), add_source, &q));
  if (!done || !q.config) return std::nullopt;
  HostDevice device{key,
                    AudioDeviceInfo{key, std::nullopt, direction == Direction::Input, direction == Direction::Output}};
  if (!q.devices.empty()) device = q.devices.front();
  return std::pair{std::move(device), *q.config};
}

Instant offset(Instant t, std::int64_t us) {
  std::int64_t ns = t.secs * 1'000'000'000LL + t.nanos + us * 1000;
  if (ns < 0) ns = 0;
  return Instant{ns / 1'000'000'000LL, static_cast<std::uint32_t>(ns % 1'000'000'000LL)};
}

std::int64_t latency_us(pa_stream* s) {
  pa_usec_t usec = 0;
  int negative = 0;
  if (pa_stream_get_latency(s, &usec, &negative) < 0) return 0;
  return negative != 0 ? -static_cast<std::int64_t>(usec) : static_cast<std::int64_t>(usec);
}

class PulseStream final : public LiveStream {
 public:
  PulseStream(std::unique_ptr<Connection> connection, Direction direction, SampleFormat format, std::size_t sample_size,
              std::size_t frame_bytes, std::unique_ptr<InputCallback> input, std::unique_ptr<OutputCallback> output,
              ErrorCallback error)
      : connection_(std::move(connection)),
        direction_(direction),
        format_(format),
        sample_bytes_(sample_size),
        frame_bytes_(frame_bytes),
        input_(std::move(input)),
        output_(std::move(output)),
        error_(std::move(error)) {}

  ~PulseStream() override {
    if (stream_ != nullptr) {
      Connection::Lock lock(*connection_);
      connection_->on_failure = nullptr;
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_write_callback(stream_, nullptr, nullptr);
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
      pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
  }

  std::expected<void, StreamError> connect(const HostDevice& device, const BuildConfig& config) {
    const auto fmt = pulse_format(config.format);
    if (!fmt) {
      return std::unexpected(
          StreamError{StreamErrorKind::ConfigUnsupported,
                      fmt::format("the sound server takes no {} samples", format_name(config.format))});
    }
    const pa_sample_spec sample_format{*fmt, config.sample_rate, static_cast<std::uint8_t>(config.channels)};
    if (pa_sample_spec_valid(&sample_format) == 0) {
      return std::unexpected(StreamError{StreamErrorKind::ConfigUnsupported, std::nullopt});
    }
    pa_channel_map map;
    pa_channel_map_init_extend(&map, config.channels, PA_CHANNEL_MAP_WAVEEX);
    Connection::Lock lock(*connection_);
    stream_ = pa_stream_new(connection_->context(), direction_ == Direction::Input ? "Capture" : "Playback",
                            &sample_format, &map);
    if (stream_ == nullptr) return std::unexpected(connection_->last_error());
    pa_stream_set_state_callback(
        stream_, [](pa_stream*, void* self) { static_cast<PulseStream*>(self)->on_state(); }, this);
    connection_->on_failure = [this] { report(connection_->last_error()); };
    pa_buffer_attr attr{};
    attr.maxlength = attr.tlength = attr.prebuf = attr.minreq = attr.fragsize = static_cast<std::uint32_t>(-1);
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY |
                                       PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
    int r = 0;
    if (direction_ == Direction::Output) {
      if (config.fixed_frames) attr.tlength = static_cast<std::uint32_t>(*config.fixed_frames * frame_bytes_);
      pa_stream_set_write_callback(
          stream_, [](pa_stream*, std::size_t n, void* self) { static_cast<PulseStream*>(self)->on_write(n); }, this);
      pa_stream_set_underflow_callback(
          stream_, [](pa_stream*, void* self) { static_cast<PulseStream*>(self)->on_xrun(); }, this);
      r = pa_stream_connect_playback(stream_, device.key.c_str(), config.fixed_frames ? &attr : nullptr, flags, nullptr,
                                     nullptr);
    } else {
      if (config.fixed_frames) attr.fragsize = static_cast<std::uint32_t>(*config.fixed_frames * frame_bytes_);
      pa_stream_set_read_callback(
          stream_, [](pa_stream*, std::size_t, void* self) { static_cast<PulseStream*>(self)->on_read(); }, this);
      pa_stream_set_overflow_callback(
          stream_, [](pa_stream*, void* self) { static_cast<PulseStream*>(self)->on_xrun(); }, this);
      r = pa_stream_connect_record(stream_, device.key.c_str(), config.fixed_frames ? &attr : nullptr, flags);
    }
    if (r < 0) return std::unexpected(connection_->last_error());
    for (;;) {
      const pa_stream_state_t s = pa_stream_get_state(stream_);
      if (s == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(s)) return std::unexpected(connection_->last_error());
      pa_threaded_mainloop_wait(connection_->loop());
    }
    ready_ = true;
    return {};
  }

  std::expected<void, StreamError> play() override { return cork(false); }
  std::expected<void, StreamError> pause() override { return cork(true); }

 private:
  std::expected<void, StreamError> cork(bool paused) {
    Connection::Lock lock(*connection_);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) return std::unexpected(connection_->last_error());
    if (!connection_->finish(pa_stream_cork(
            stream_, paused ? 1 : 0, [](pa_stream*, int, void* self) { static_cast<Connection*>(self)->signal(); },
            connection_.get()))) {
      return std::unexpected(connection_->last_error());
    }
    return {};
  }

  void report(const StreamError& e) {
    if (reported_ || !ready_) return;
    reported_ = true;
    if (error_) error_(e);
  }

  void on_state() {
    const pa_stream_state_t s = pa_stream_get_state(stream_);
    if (s == PA_STREAM_FAILED || s == PA_STREAM_TERMINATED) {
      StreamError e = connection_->last_error();
      // A stream whose device went away ends without an error of its own.
      if (e.kind == StreamErrorKind::Other && s == PA_STREAM_TERMINATED) e.kind = StreamErrorKind::DeviceGone;
      report(e);
    }
    connection_->signal();
  }

  void on_xrun() {
    if (error_) error_(StreamError{StreamErrorKind::UnderOrOverrun, std::nullopt});
  }

  void on_write(std::size_t requested) {
    std::size_t bytes = requested;
    void* data = nullptr;
    if (pa_stream_begin_write(stream_, &data, &bytes) < 0 || data == nullptr) return;
    bytes -= bytes % frame_bytes_;
    if (bytes == 0) {
      pa_stream_cancel_write(stream_);
      return;
    }
    const Instant now = now_instant();
    DeviceBuffer buffer{format_, data, bytes / sample_bytes_};
    output_->on_data(buffer, OutputTiming{now, offset(now, latency_us(stream_))});
    pa_stream_write(stream_, data, bytes, nullptr, 0, PA_SEEK_RELATIVE);
  }

  void on_read() {
    while (pa_stream_readable_size(stream_) > 0) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(stream_, &data, &bytes) < 0) return;
      if (bytes == 0) return;
      if (data != nullptr) {
        const Instant now = now_instant();
        const DeviceBuffer buffer{format_, const_cast<void*>(data), bytes / sample_bytes_};
        input_->on_data(buffer, InputTiming{now, offset(now, -latency_us(stream_))});
      }
      pa_stream_drop(stream_);
    }
  }

  std::unique_ptr<Connection> connection_;
  Direction direction_;
  SampleFormat format_;
  std::size_t sample_bytes_;
  std::size_t frame_bytes_;
  std::unique_ptr<InputCallback> input_;
  std::unique_ptr<OutputCallback> output_;
  ErrorCallback error_;
  pa_stream* stream_ = nullptr;
  bool ready_ = false;
  bool reported_ = false;
};

std::size_t sample_bytes(SampleFormat f) {
  switch (f) {
    case SampleFormat::U8:
      return 1;
    case SampleFormat::I16:
      return 2;
    default:
      return 4;
  }
}

class PulseHost final : public Host {
 public:
  std::string_view name() const override { return "PulseAudio"; }

  std::expected<std::vector<HostDevice>, StreamError> devices() override {
    auto c = Connection::open();
    if (!c) return std::unexpected(c.error());
    Connection::Lock lock(**c);
    DeviceQuery q{c->get(), {}, {}, {}, {}, false};
    if (!(*c)->finish(pa_context_get_sink_info_list((*c)->context(), add_sink, &q)) ||
        !(*c)->finish(pa_context_get_source_info_list((*c)->context(), add_source, &q))) {
      return std::unexpected((*c)->last_error());
    }
    return std::move(q.devices);
  }

  std::optional<HostDevice> default_device(Direction direction) override {
    auto c = Connection::open();
    if (!c) return std::nullopt;
    Connection::Lock lock(**c);
    DeviceQuery q{c->get(), {}, {}, {}, {}, false};
    if (!(*c)->finish(pa_context_get_server_info((*c)->context(), take_server, &q))) return std::nullopt;
    const std::string& key = direction == Direction::Output ? q.default_sink : q.default_source;
    if (key.empty()) return std::nullopt;
    auto found = device_by_key(**c, key, direction);
    if (!found) return std::nullopt;
    return std::move(found->first);
  }

  std::expected<DeviceConfig, StreamError> default_config(const HostDevice& device, Direction direction) override {
    auto c = Connection::open();
    if (!c) return std::unexpected(c.error());
    Connection::Lock lock(**c);
    auto found = device_by_key(**c, device.key, direction);
    if (!found) return std::unexpected(StreamError{StreamErrorKind::DeviceGone, std::nullopt});
    return found->second;
  }

  // The server converts rates and formats itself; what it takes best is float at the device's channels.
  std::expected<std::vector<SupportedRange>, StreamError> supported_ranges(const HostDevice& device,
                                                                           Direction direction) override {
    auto config = default_config(device, direction);
    if (!config) return std::unexpected(config.error());
    return std::vector<SupportedRange>{{8000, PA_RATE_MAX, config->channels, SampleFormat::F32}};
  }

  std::expected<std::unique_ptr<LiveStream>, StreamError> build_input(const HostDevice& device,
                                                                      const BuildConfig& config,
                                                                      std::unique_ptr<InputCallback> data,
                                                                      ErrorCallback error) override {
    return build(device, config, Direction::Input, std::move(data), nullptr, std::move(error));
  }

  std::expected<std::unique_ptr<LiveStream>, StreamError> build_output(const HostDevice& device,
                                                                       const BuildConfig& config,
                                                                       std::unique_ptr<OutputCallback> data,
                                                                       ErrorCallback error) override {
    return build(device, config, Direction::Output, nullptr, std::move(data), std::move(error));
  }

 private:
  static std::expected<std::unique_ptr<LiveStream>, StreamError> build(const HostDevice& device,
                                                                       const BuildConfig& config, Direction direction,
                                                                       std::unique_ptr<InputCallback> input,
                                                                       std::unique_ptr<OutputCallback> output,
                                                                       ErrorCallback error) {
    auto c = Connection::open();
    if (!c) return std::unexpected(c.error());
    const std::size_t frame_bytes = sample_bytes(config.format) * std::max<std::uint16_t>(config.channels, 1);
    auto stream = std::make_unique<PulseStream>(std::move(*c), direction, config.format, sample_bytes(config.format),
                                                frame_bytes, std::move(input), std::move(output), std::move(error));
    if (auto connected = stream->connect(device, config); !connected) return std::unexpected(connected.error());
    return stream;
  }
};

}  // namespace

Instant now_instant() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return Instant{ts.tv_sec, static_cast<std::uint32_t>(ts.tv_nsec)};
}

std::string describe(const BuildConfig& config) {
  return fmt::format("{{channels: {}, sample_rate: {}, buffer_size: {}}}", config.channels, config.sample_rate,
                     config.fixed_frames ? fmt::format("Fixed({})", *config.fixed_frames) : std::string("Default"));
}

Host& default_host() {
  static PulseHost host;
  return host;
}

}  // namespace tandrel::audio
