// A small mixer for one stream format: sounds queued through its controller (interleaved float at the
// mixer's rate and channel count) play from the next call on, summed sample by sample. The stream thread
// pulls one sample per call and never waits for the threads that queue.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tandrel::audio {

class MixerController {
 public:
  // Queues a sound; it joins the mix between two calls of the mixer.
  void play(std::vector<float> interleaved);

 private:
  friend class Mixer;
  std::mutex mutex_;
  std::vector<std::vector<float>> pending_;
  std::atomic<bool> has_pending_{false};
};

class Mixer {
 public:
  explicit Mixer(std::shared_ptr<MixerController> controller);
  // The sum of the sounds playing now, or nothing when none plays.
  [[nodiscard]] std::optional<float> next() noexcept;

 private:
  struct Playing {
    std::vector<float> samples;
    std::size_t at = 0;
  };
  void join_pending() noexcept;
  std::shared_ptr<MixerController> controller_;
  std::vector<Playing> playing_;
};

struct BuiltMixer {
  std::unique_ptr<Mixer> mixer;
  std::shared_ptr<MixerController> controller;
};
[[nodiscard]] BuiltMixer make_mixer(std::uint32_t sample_rate, std::uint16_t channels);

}  // namespace tandrel::audio
