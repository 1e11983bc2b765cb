// A stream layer held by the test: its devices, default, configurations and refusals are plain fields,
// and each built stream's callbacks are kept so the test can run buffers through them on its own thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tandrel/audio/host.h"

namespace tandrel::audio::testing {

struct FakeStreamRecord {
  BuildConfig config;
  std::string device_key;
  std::unique_ptr<InputCallback> input;
  std::unique_ptr<OutputCallback> output;
  ErrorCallback error;
  bool playing = false;
  bool alive = true;
  std::optional<StreamError> fail_play;
  std::optional<StreamError> fail_pause;
};

class FakeHost final : public Host {
 public:
  std::string_view name() const override { return "Fake"; }
  std::expected<std::vector<HostDevice>, StreamError> devices() override {
    std::lock_guard lock(mutex);
    if (enumerate_error) return std::unexpected(*enumerate_error);
    return list;
  }
  std::optional<HostDevice> default_device(Direction d) override {
    std::lock_guard lock(mutex);
    return d == Direction::Input ? default_input : default_output;
  }
  std::expected<DeviceConfig, StreamError> default_config(const HostDevice&, Direction) override { return config; }
  std::expected<std::vector<SupportedRange>, StreamError> supported_ranges(const HostDevice&, Direction) override {
    return ranges;
  }
  std::expected<std::unique_ptr<LiveStream>, StreamError> build_input(const HostDevice& device, const BuildConfig& c,
                                                                      std::unique_ptr<InputCallback> data,
                                                                      ErrorCallback error) override {
    return build(device, c, std::move(data), nullptr, std::move(error));
  }
  std::expected<std::unique_ptr<LiveStream>, StreamError> build_output(const HostDevice& device, const BuildConfig& c,
                                                                       std::unique_ptr<OutputCallback> data,
                                                                       ErrorCallback error) override {
    return build(device, c, nullptr, std::move(data), std::move(error));
  }

  void set_default(Direction d, std::optional<HostDevice> device) {
    std::lock_guard lock(mutex);
    (d == Direction::Input ? default_input : default_output) = std::move(device);
  }

  std::mutex mutex;
  std::vector<HostDevice> list;
  std::optional<StreamError> enumerate_error;
  std::optional<HostDevice> default_input;
  std::optional<HostDevice> default_output;
  DeviceConfig config{44100, 2, SampleFormat::F32, std::nullopt};
  std::vector<SupportedRange> ranges;
  // Gives the refusal for a configuration, or nothing to accept it.
  std::function<std::optional<StreamError>(const BuildConfig&)> refuse;
  std::optional<StreamError> fail_build;
  std::vector<std::shared_ptr<FakeStreamRecord>> built;

 private:
  class Stream final : public LiveStream {
   public:
    explicit Stream(std::shared_ptr<FakeStreamRecord> r) : r_(std::move(r)) {}
    ~Stream() override { r_->alive = false; }
    std::expected<void, StreamError> play() override {
      if (r_->fail_play) return std::unexpected(*r_->fail_play);
      r_->playing = true;
      return {};
    }
    std::expected<void, StreamError> pause() override {
      if (r_->fail_pause) return std::unexpected(*r_->fail_pause);
      r_->playing = false;
      return {};
    }

   private:
    std::shared_ptr<FakeStreamRecord> r_;
  };

  std::expected<std::unique_ptr<LiveStream>, StreamError> build(const HostDevice& device, const BuildConfig& c,
                                                                std::unique_ptr<InputCallback> in,
                                                                std::unique_ptr<OutputCallback> out,
                                                                ErrorCallback error) {
    if (fail_build) return std::unexpected(*fail_build);
    if (refuse) {
      if (auto e = refuse(c)) return std::unexpected(*e);
    }
    auto r = std::make_shared<FakeStreamRecord>();
    r->config = c;
    r->device_key = device.key;
    r->input = std::move(in);
    r->output = std::move(out);
    r->error = std::move(error);
    built.push_back(r);
    return std::make_unique<Stream>(r);
  }
};

inline HostDevice output_device(std::string id, std::optional<std::string> name) {
  return HostDevice{id, AudioDeviceInfo{id, std::move(name), false, true}};
}
inline HostDevice input_device(std::string id, std::optional<std::string> name) {
  return HostDevice{id, AudioDeviceInfo{id, std::move(name), true, false}};
}

}  // namespace tandrel::audio::testing
