// Opening audio streams: a request names a device (or the default), the opener resolves it, builds the
// stream plan from the device's configuration and tries each attempt until the stream layer accepts one.
// Also the device list for pickers, and the watcher that notices when the system default device changes.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tandrel/audio/devices.h"
#include "tandrel/audio/host.h"
#include "tandrel/audio/plan.h"
#include "tandrel/audio/sample_path.h"
#include "tandrel/audio/stream_clock.h"
#include "tandrel/audio/stream_state.h"

namespace tandrel::audio {

struct StreamRequest {
  DeviceChoice device = DefaultDevice{};
  std::optional<BufferRequest> buffer;
  std::optional<std::string> label;
  std::optional<std::uint32_t> preferred_rate;
  std::optional<std::uint32_t> delivery_frames;
  std::optional<std::chrono::nanoseconds> release_after;
  std::optional<std::chrono::nanoseconds> pause_after;
  std::uint16_t channels = 0;
  bool follow_default = true;
  std::optional<std::uint8_t> role;
};

struct OpenStream {
  std::unique_ptr<LiveStream> stream;
  std::string device_name;
  std::string device_id;
  std::string host;
  std::optional<std::string> followed_default_id;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};

struct ResolvedDevice {
  HostDevice device;
  std::optional<std::string> followed_default_id;
};

// The devices of one direction in enumeration order, the default marked.
[[nodiscard]] std::expected<std::vector<DeviceEntry>, AudioError> list_devices(Direction direction);
[[nodiscard]] std::expected<std::vector<DeviceEntry>, AudioError> list_devices(Host& host, Direction direction);

// The application's name and identifier, which sound servers show beside its streams; the first call wins.
void set_app_identity(std::string display_name, std::string id);
struct AppIdentity {
  std::string display_name;
  std::string id;
};
[[nodiscard]] std::optional<AppIdentity> app_identity();

namespace stream {

[[nodiscard]] std::expected<ResolvedDevice, AudioError> resolve_device(Host& host, const DeviceChoice& choice,
                                                                       Direction direction);

[[nodiscard]] std::expected<OpenStream, AudioError> open_input(Host& host, const StreamRequest& request,
                                                               std::shared_ptr<SampleProducer> sink,
                                                               std::shared_ptr<StreamClock> clock,
                                                               std::shared_ptr<StreamState> state, bool start_paused);
[[nodiscard]] std::expected<OpenStream, AudioError> open_output(Host& host, const StreamRequest& request,
                                                                std::shared_ptr<OutputShared> source,
                                                                std::shared_ptr<StreamClock> clock,
                                                                std::shared_ptr<StreamState> state, bool start_paused);

}  // namespace stream

// The last known default device id of one direction, kept current by a thread "audio-default-watch" that
// polls the stream layer every `interval`. The thread holds only a weak reference: dropping the last handle
// ends it within one interval.
class DefaultWatch {
 public:
  static constexpr std::chrono::seconds kInterval{2};
  [[nodiscard]] static DefaultWatch spawn(Host& host, std::optional<std::string> start, Direction direction,
                                          std::chrono::milliseconds interval = kInterval);
  [[nodiscard]] std::optional<std::string> current() const;

 private:
  struct Record {
    mutable std::mutex mutex;
    std::optional<std::string> id;
  };
  std::shared_ptr<Record> record_;
};

}  // namespace tandrel::audio
