// Captured call audio on its way out: order kept, full frames silenced while muted (other lengths pass as
// they are), and the forwarding ends with either side.
#include "internal/call_audio_forwarding.h"

#include <gtest/gtest.h>
#include <zadazi/runtime/test_runtime.h>

namespace orvalis::client {
namespace {

using zadazi::runtime::Task;

CallAudioFrame frame(std::size_t samples, std::int16_t value) { return CallAudioFrame(samples, value); }

Task<void> forward(zadazi::runtime::Receiver<CallAudioFrame> in, zadazi::runtime::Sender<CallAudioFrame> out,
                   std::shared_ptr<const std::atomic<bool>> muted, bool* ended) {
  co_await forward_call_audio_frames(std::move(in), std::move(out), std::move(muted));
  *ended = true;
}

TEST(CallAudioForwardingTest, MutedFullFramesBecomeSilenceAndOthersPass) {
  zadazi::runtime::TestRuntime rt;
  auto [in_tx, in_rx] = zadazi::runtime::make_channel<CallAudioFrame>(8);
  auto [out_tx, out_rx] = zadazi::runtime::make_channel<CallAudioFrame>(8);
  auto muted = std::make_shared<std::atomic<bool>>(false);
  bool ended = false;
  rt.spawn_detached(forward(std::move(in_rx), std::move(out_tx), muted, &ended));

  ASSERT_TRUE(in_tx.try_send(frame(kCallFrameSamples, 7)));
  rt.run_until_idle();
  muted->store(true);
  ASSERT_TRUE(in_tx.try_send(frame(kCallFrameSamples, 9)));
  ASSERT_TRUE(in_tx.try_send(frame(480, 5)));                    // another length: as captured
  ASSERT_TRUE(in_tx.try_send(frame(kCallFrameSamples + 1, 3)));  // likewise
  rt.run_until_idle();
  muted->store(false);
  ASSERT_TRUE(in_tx.try_send(frame(kCallFrameSamples, 4)));
  rt.run_until_idle();

  struct Want {
    std::size_t samples;
    std::int16_t value;
  } const want[] = {{kCallFrameSamples, 7}, {kCallFrameSamples, 0}, {480, 5}, {kCallFrameSamples + 1, 3},
                    {kCallFrameSamples, 4}};
  for (const auto& w : want) {
    auto got = out_rx.try_receive();
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), w.samples);
    EXPECT_TRUE(std::all_of(got->begin(), got->end(), [&](std::int16_t s) { return s == w.value; })) << w.samples;
  }
  EXPECT_FALSE(ended);
  { auto gone = std::move(in_tx); }  // the capture ends
  rt.run_until_idle();
  EXPECT_TRUE(ended);
}

TEST(CallAudioForwardingTest, AClosedOutputEndsTheForwarding) {
  zadazi::runtime::TestRuntime rt;
  auto [in_tx, in_rx] = zadazi::runtime::make_channel<CallAudioFrame>(4);
  auto [out_tx, out_rx] = zadazi::runtime::make_channel<CallAudioFrame>(1);
  bool ended = false;
  rt.spawn_detached(forward(std::move(in_rx), std::move(out_tx), nullptr, &ended));
  // The output is full: the second frame waits for room.
  ASSERT_TRUE(in_tx.try_send(frame(kCallFrameSamples, 1)));
  ASSERT_TRUE(in_tx.try_send(frame(kCallFrameSamples, 2)));
  rt.run_until_idle();
  EXPECT_FALSE(ended);
  { auto gone = std::move(out_rx); }  // the encoder went away
  rt.run_until_idle();
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace orvalis::client
