#include "zadazi/voip/group_audio_mixer.h"

#include <algorithm>
#include <limits>

namespace zadazi::voip {
namespace {

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

}  // namespace

void SampleQueue::grow(std::size_t at_least) {
  std::vector<std::int16_t> bigger(std::max(at_least, buf_.size() * 2));
  for (std::size_t i = 0; i < size_; ++i) bigger[i] = buf_[(head_ + i) % buf_.size()];
  buf_ = std::move(bigger);
  head_ = 0;
}

void SampleQueue::push(std::span<const std::int16_t> samples) {
  if (size_ + samples.size() > buf_.size()) grow(size_ + samples.size());
  for (const std::int16_t s : samples) {
    buf_[(head_ + size_) % buf_.size()] = s;
    ++size_;
  }
}

void SampleQueue::drop_oldest(std::size_t n) noexcept {
  n = std::min(n, size_);
  if (n == 0) return;
  head_ = (head_ + n) % buf_.size();
  size_ -= n;
}

std::int16_t SampleQueue::pop() noexcept {
  const std::int16_t s = buf_[head_];
  head_ = (head_ + 1) % buf_.size();
  --size_;
  return s;
}

std::vector<std::int16_t> SampleQueue::contents() const {
  std::vector<std::int16_t> out(size_);
  for (std::size_t i = 0; i < size_; ++i) out[i] = buf_[(head_ + i) % buf_.size()];
  return out;
}

void GroupAudioMixer::push(std::string_view name, std::span<const std::int16_t> samples) {
  if (samples.empty()) return;
  if (allowed_ && !allowed_->contains(std::string(name))) return;
  auto it = streams_.find(std::string(name));
  if (it == streams_.end()) it = streams_.emplace(std::string(name), MixerStream{}).first;
  MixerStream& s = it->second;
  s.largest_push = std::max<std::uint64_t>(s.largest_push, samples.size());
  s.samples.push(samples);
  const std::uint64_t limit = std::max(kMinLimit, saturating_mul(4, s.largest_push));
  if (s.samples.size() > limit) s.samples.drop_oldest(s.samples.size() - static_cast<std::size_t>(limit));
  const std::uint64_t threshold = std::max(kMinThreshold, saturating_mul(2, s.largest_push));
  if (s.samples.size() >= threshold) {
    s.primed = true;
    s.idle_frames = 0;
  }
}

void GroupAudioMixer::remove(std::string_view name) {
  const auto it = streams_.find(std::string(name));
  if (it != streams_.end()) streams_.erase(it);
}

const MixerStream* GroupAudioMixer::stream(std::string_view name) const {
  const auto it = streams_.find(std::string(name));
  return it == streams_.end() ? nullptr : &it->second;
}

std::optional<MixFrame> GroupAudioMixer::mix_frame() {
  bool any = false;
  for (auto& [name, s] : streams_) {
    if (!s.primed) {
      if (!s.samples.empty()) {
        if (s.idle_frames != std::numeric_limits<std::uint32_t>::max()) ++s.idle_frames;
        if (s.idle_frames > kIdlePrimeFrames - 1) {
          s.primed = true;
          s.idle_frames = 0;
        }
      } else {
        s.idle_frames = 0;
      }
    }
    any = any || (s.primed && !s.samples.empty());
  }
  if (!any) return std::nullopt;

  std::array<std::int32_t, kMixFrame> sums{};
  for (auto& [name, s] : streams_) {
    if (!s.primed || s.samples.empty()) continue;
    for (std::size_t i = 0; i < kMixFrame && !s.samples.empty(); ++i) sums[i] += s.samples.pop();
    if (s.samples.empty()) {
      s.primed = false;
      s.idle_frames = 0;
    }
  }
  MixFrame frame;
  for (std::size_t i = 0; i < kMixFrame; ++i) {
    frame[i] = static_cast<std::int16_t>(std::clamp<std::int32_t>(sums[i], -32768, 32767));
  }
  return frame;
}

}  // namespace zadazi::voip
