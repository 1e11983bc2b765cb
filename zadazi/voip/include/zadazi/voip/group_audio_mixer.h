// The group-call mixer: one bounded sample queue per remote participant, mixed into frames of 160 samples.
// A queue joins the mix once it holds two packets' worth (at least 1,920 samples), or after holding some
// samples for 20 frames, and leaves it when drained. Mixing saturates; it never wraps.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace zadazi::voip {

inline constexpr std::size_t kMixFrame = 160;
using MixFrame = std::array<std::int16_t, kMixFrame>;

// A ring buffer of samples that grows when full.
class SampleQueue {
 public:
  explicit SampleQueue(std::size_t capacity) : buf_(capacity) {}

  void push(std::span<const std::int16_t> samples);
  void drop_oldest(std::size_t n) noexcept;
  [[nodiscard]] std::int16_t pop() noexcept;
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] std::size_t capacity() const noexcept { return buf_.size(); }
  [[nodiscard]] std::vector<std::int16_t> contents() const;

 private:
  void grow(std::size_t at_least);

  std::vector<std::int16_t> buf_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

struct MixerStream {
  SampleQueue samples{3840};
  std::uint64_t largest_push = 0;
  std::uint32_t idle_frames = 0;
  bool primed = false;
};

class GroupAudioMixer {
 public:
  static constexpr std::uint64_t kMinLimit = 3840;
  static constexpr std::uint64_t kMinThreshold = 1920;
  static constexpr std::uint32_t kIdlePrimeFrames = 20;

  void push(std::string_view name, std::span<const std::int16_t> samples);
  void remove(std::string_view name);
  [[nodiscard]] std::optional<MixFrame> mix_frame();

  // With a set present, samples of names outside it are ignored.
  void set_allowed(std::optional<std::unordered_set<std::string>> allowed) { allowed_ = std::move(allowed); }

  [[nodiscard]] const MixerStream* stream(std::string_view name) const;

 private:
  std::unordered_map<std::string, MixerStream> streams_;
  std::optional<std::unordered_set<std::string>> allowed_;
};

}  // namespace zadazi::voip
