#include "internal/call_audio_forwarding.h"

#include <algorithm>

namespace orvalis::client {

zadazi::runtime::Task<void> forward_call_audio_frames(zadazi::runtime::Receiver<CallAudioFrame> input,
                                                      zadazi::runtime::Sender<CallAudioFrame> output,
                                                      std::shared_ptr<const std::atomic<bool>> muted) {
  while (auto frame = co_await input.receive()) {
    if (frame->size() == kCallFrameSamples && muted && muted->load(std::memory_order_acquire))
      std::fill(frame->begin(), frame->end(), std::int16_t{0});
    auto sent = co_await output.send(std::move(*frame));
    if (!sent) co_return;
  }
}

}  // namespace orvalis::client
