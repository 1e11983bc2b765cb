// The call's captured audio on its way to the encoder: frames pass in order, and while the call is muted a
// full 20 ms frame is replaced by silence of the same length, so the far end keeps its timing.
#pragma once

#include <zadazi/runtime/channel.h>
#include <zadazi/runtime/runtime.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace orvalis::client {

// 16-bit PCM samples.
using CallAudioFrame = std::vector<std::int16_t>;
inline constexpr std::size_t kCallFrameSamples = 960;

// Ends when the input ends or the output is closed.
[[nodiscard]] zadazi::runtime::Task<void> forward_call_audio_frames(zadazi::runtime::Receiver<CallAudioFrame> input,
                                                                     zadazi::runtime::Sender<CallAudioFrame> output,
                                                                     std::shared_ptr<const std::atomic<bool>> muted);

}  // namespace orvalis::client
