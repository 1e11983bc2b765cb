#include "tandrel/audio/stream.h"

#include <fmt/core.h>
#include <platform/log/log.h>
#include <pthread.h>

#include <thread>
#include <utility>

namespace tandrel::audio {

namespace {

constexpr std::string_view kStreamLog = "tandrel_audio::stream";

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the code point at s[i] (well-formed or not: a bad byte counts as itself); gives its length.
std::size_t next_code_point(std::string_view s, std::size_t i, char32_t& out) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (i + len > s.size()) len = 1;
  if (len == 1) {
    out = b;
    return 1;
  }
  char32_t c = b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  out = c;
  return len;
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    char32_t c = 0;
    const std::size_t n = next_code_point(s, begin, c);
    if (!is_unicode_space(c)) break;
    begin += n;
  }
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    char32_t c = 0;
    const std::size_t n = next_code_point(s, i, c);
    i += n;
    if (!is_unicode_space(c)) end = i;
  }
  return s.substr(begin, end - begin);
}

std::optional<std::string> read_default_id(Host& host, Direction direction) {
  auto device = host.default_device(direction);
  if (!device) return std::nullopt;
  return device->info.id.value_or(std::string());
}

ResolvedDevice take_default(Host& host, HostDevice device, Direction direction) {
  auto listed = host.devices();
  if (!listed) {
    platform::log::debug(kStreamLog, "audio {}: cannot list the devices to open the default's: {}",
                         direction_name(direction), message_of(listed.error()));
  } else if (device.info.id) {
    for (auto& d : *listed) {
      if (d.supports(direction) && d.info.id == device.info.id) {
        device = std::move(d);
        break;
      }
    }
  }
  std::string id = device.info.id.value_or(std::string());
  return ResolvedDevice{std::move(device), std::move(id)};
}

std::mutex g_identity_mutex;
std::optional<AppIdentity> g_identity;

}  // namespace

void set_app_identity(std::string display_name, std::string id) {
  std::lock_guard lock(g_identity_mutex);
  if (!g_identity) g_identity = AppIdentity{std::move(display_name), std::move(id)};
}

std::optional<AppIdentity> app_identity() {
  std::lock_guard lock(g_identity_mutex);
  return g_identity;
}

std::expected<std::vector<DeviceEntry>, AudioError> list_devices(Direction direction) {
  return list_devices(default_host(), direction);
}

std::expected<std::vector<DeviceEntry>, AudioError> list_devices(Host& host, Direction direction) {
  auto devices = host.devices();
  if (!devices) return std::unexpected(AudioError::from(devices.error()));
  const std::optional<std::string> default_id = read_default_id(host, direction);
  std::vector<DeviceEntry> out;
  for (const auto& d : *devices) {
    if (!d.supports(direction) || !d.info.id || !d.info.name) continue;
    out.push_back(DeviceEntry{*d.info.id, *d.info.name, default_id && *default_id == *d.info.id});
  }
  return out;
}

namespace stream {

std::expected<ResolvedDevice, AudioError> resolve_device(Host& host, const DeviceChoice& choice, Direction direction) {
  if (!std::holds_alternative<DefaultDevice>(choice)) {
    const bool by_id = std::holds_alternative<DeviceId>(choice);
    const std::string& wanted_raw = by_id ? std::get<DeviceId>(choice).text : std::get<DeviceName>(choice).text;
    auto devices = host.devices();
    if (!devices) return std::unexpected(AudioError::from(devices.error()));
    const std::string_view wanted = trim_white_space(wanted_raw);
    if (!wanted.empty()) {
      for (auto& d : *devices) {
        if (!d.supports(direction)) continue;
        if (direction == Direction::Input && (!d.info.id || !d.info.name)) continue;
        const auto& field = by_id ? d.info.id : d.info.name;
        if (field && *field == wanted) return ResolvedDevice{std::move(d), std::nullopt};
      }
      platform::log::warn(kStreamLog, "audio device with {} {} is not available; using the default {}",
                          by_id ? "id" : "name", wanted, direction_name(direction));
    }
  }
  auto device = host.default_device(direction);
  if (!device) return std::unexpected(AudioError(NoDevice{}));
  return take_default(host, std::move(*device), direction);
}

namespace {

struct Opened {
  std::unique_ptr<LiveStream> stream;
  StreamAttempt attempt;
  std::uint16_t application_channels;
};

template <typename Build>
std::expected<OpenStream, AudioError> open(Host& host, Direction direction, const StreamRequest& request,
                                           StreamClock& clock, StreamState& state, bool start_paused, Build&& build) {
  auto resolved = resolve_device(host, request.device, direction);
  if (!resolved) return std::unexpected(resolved.error());
  const HostDevice& device = resolved->device;
  if (!device.info.name) return std::unexpected(AudioError(Refused{"cannot read the device's name", true}));
  const std::string name = *device.info.name;
  const std::string id = device.info.id.value_or(std::string());
  const std::string_view dir = direction_name(direction);
  if (!device.supports(direction)) {
    return std::unexpected(AudioError(Refused{
        direction == Direction::Input ? "Device does not support input" : "Device does not support output", false}));
  }
  auto defaults = host.default_config(device, direction);
  if (!defaults) return std::unexpected(AudioError::from(defaults.error()));
  auto ranges = host.supported_ranges(device, direction).value_or(std::vector<SupportedRange>{});
  plan::PlanRequest plan_request;
  plan_request.preferred_rate = request.preferred_rate;
  if (request.buffer && !std::holds_alternative<DriverDefault>(*request.buffer)) plan_request.buffer = request.buffer;
  plan_request.channels = direction == Direction::Output ? request.channels : 0;
  const auto plan = plan::attempts(plan_request, *defaults, defaults->buffer_range, ranges);

  std::optional<Opened> opened;
  StreamError last{StreamErrorKind::Other, std::nullopt};
  for (const auto& attempt : plan) {
    const std::uint16_t w =
        direction == Direction::Input && request.channels != 0 ? request.channels : attempt.channels;
    const BuildConfig config{attempt.channels, attempt.sample_rate, attempt.fixed_frames, attempt.format};
    auto built = build(device, config, w);
    if (built) {
      opened = Opened{std::move(*built), attempt, w};
      break;
    }
    platform::log::debug(kStreamLog, "audio {}: {} refused {} as {}: {}", dir, name, describe(config),
                         format_name(attempt.format), message_of(built.error()));
    last = std::move(built.error());
  }
  if (!opened) return std::unexpected(AudioError::from(last));
  clock.restart(opened->attempt.sample_rate);
  state.clear_reopen();
  if (!start_paused) {
    if (auto played = opened->stream->play(); !played) return std::unexpected(AudioError::from(played.error()));
  }
  const auto& a = opened->attempt;
  platform::log::info(
      kStreamLog, "audio {}: {} at {} Hz, {} channels{}, {}, through {}", dir, name, a.sample_rate, a.channels,
      opened->application_channels != a.channels ? fmt::format(" as {}", opened->application_channels) : std::string(),
      a.fixed_frames ? fmt::format("{} frames", *a.fixed_frames) : std::string("the driver's buffer"), host.name());
  return OpenStream{std::move(opened->stream),
                    name,
                    id,
                    std::string(host.name()),
                    std::move(resolved->followed_default_id),
                    a.sample_rate,
                    opened->application_channels};
}

}  // namespace

std::expected<OpenStream, AudioError> open_input(Host& host, const StreamRequest& request,
                                                 std::shared_ptr<SampleProducer> sink,
                                                 std::shared_ptr<StreamClock> clock, std::shared_ptr<StreamState> state,
                                                 bool start_paused) {
  return open(host, Direction::Input, request, *clock, *state, start_paused,
              [&](const HostDevice& device, const BuildConfig& config,
                  std::uint16_t w) -> std::expected<std::unique_ptr<LiveStream>, StreamError> {
                {
                  std::lock_guard lock(sink->mutex);
                  sink->sample_rate = config.sample_rate;
                  sink->channels = w;
                }
                InputCallbackState cb;
                cb.producer = sink;
                cb.state = state;
                cb.clock = clock;
                cb.application_channels = w;
                cb.device_channels = config.channels;
                cb.sample_rate = config.sample_rate;
                if (config.fixed_frames) {
                  cb.scratch.reserve(std::size_t{config.channels} * *config.fixed_frames);
                  if (w != config.channels) cb.remix.reserve(std::size_t{w} * *config.fixed_frames);
                }
                auto callback = make_input_callback(config.format, std::move(cb), audio_stream_error_callback(state));
                if (!callback) return std::unexpected(callback.error());
                return host.build_input(device, config, std::move(*callback), audio_stream_error_callback(state));
              });
}

std::expected<OpenStream, AudioError> open_output(Host& host, const StreamRequest& request,
                                                  std::shared_ptr<OutputShared> source,
                                                  std::shared_ptr<StreamClock> clock,
                                                  std::shared_ptr<StreamState> state, bool start_paused) {
  return open(host, Direction::Output, request, *clock, *state, start_paused,
              [&](const HostDevice& device, const BuildConfig& config,
                  std::uint16_t) -> std::expected<std::unique_ptr<LiveStream>, StreamError> {
                {
                  std::lock_guard lock(source->mutex);
                  source->reconfigure(config.sample_rate, config.channels);
                }
                OutputCallbackState cb;
                cb.chunk.assign(
                    std::size_t{std::max<std::uint16_t>(config.channels, 1)} * chunk_frames(config.fixed_frames), 0.0f);
                cb.delivery_frames = request.delivery_frames;
                cb.state = state;
                cb.shared = source;
                cb.clock = clock;
                cb.channels = config.channels;
                cb.sample_rate = config.sample_rate;
                cb.report_idle = request.pause_after.has_value();
                auto callback = make_output_callback(config.format, std::move(cb), audio_stream_error_callback(state));
                if (!callback) return std::unexpected(callback.error());
                return host.build_output(device, config, std::move(*callback), audio_stream_error_callback(state));
              });
}

}  // namespace stream

DefaultWatch DefaultWatch::spawn(Host& host, std::optional<std::string> start, Direction direction,
                                 std::chrono::milliseconds interval) {
  DefaultWatch watch;
  watch.record_ = std::make_shared<Record>();
  watch.record_->id = std::move(start);
  std::weak_ptr<Record> weak = watch.record_;
  try {
    std::thread([&host, weak = std::move(weak), direction, interval] {
      pthread_setname_np(pthread_self(), "audio-default-watch");
      for (;;) {
        std::this_thread::sleep_for(interval);
        auto record = weak.lock();
        if (!record) return;
        auto id = read_default_id(host, direction);
        std::lock_guard lock(record->mutex);
        record->id = std::move(id);
      }
    }).detach();
  } catch (const std::system_error& e) {
    platform::log::warn(kStreamLog, "cannot watch the default audio {}: {}", direction_name(direction), e.what());
  }
  return watch;
}

std::optional<std::string> DefaultWatch::current() const {
  if (!record_) return std::nullopt;
  std::lock_guard lock(record_->mutex);
  return record_->id;
}

}  // namespace tandrel::audio
