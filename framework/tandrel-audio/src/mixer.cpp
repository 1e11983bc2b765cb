#include "tandrel/audio/mixer.h"

namespace tandrel::audio {

namespace {
// Sounds that can play at once; more wait in the controller until one ends.
constexpr std::size_t kMaxPlaying = 32;
}  // namespace

void MixerController::play(std::vector<float> interleaved) {
  if (interleaved.empty()) return;
  std::lock_guard lock(mutex_);
  pending_.push_back(std::move(interleaved));
  has_pending_.store(true, std::memory_order_release);
}

Mixer::Mixer(std::shared_ptr<MixerController> controller) : controller_(std::move(controller)) {
  playing_.reserve(kMaxPlaying);
}

void Mixer::join_pending() noexcept {
  if (!controller_->has_pending_.load(std::memory_order_acquire)) return;
  std::unique_lock lock(controller_->mutex_, std::try_to_lock);
  if (!lock) return;
  auto& pending = controller_->pending_;
  std::size_t taken = 0;
  while (taken < pending.size() && playing_.size() < kMaxPlaying) {
    playing_.push_back(Playing{std::move(pending[taken]), 0});
    ++taken;
  }
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(taken));
  controller_->has_pending_.store(!pending.empty(), std::memory_order_release);
}

std::optional<float> Mixer::next() noexcept {
  join_pending();
  if (playing_.empty()) return std::nullopt;
  float sum = 0.0f;
  for (auto& p : playing_) sum += p.samples[p.at++];
  std::erase_if(playing_, [](const Playing& p) { return p.at >= p.samples.size(); });
  return sum;
}

BuiltMixer make_mixer(std::uint32_t, std::uint16_t) {
  auto controller = std::make_shared<MixerController>();
  return {std::make_unique<Mixer>(controller), controller};
}

}  // namespace tandrel::audio
