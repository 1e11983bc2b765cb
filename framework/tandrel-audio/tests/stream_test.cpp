#include "tandrel/audio/stream.h"

#include <gtest/gtest.h>

#include "fake_host.h"
#include "platform/log/testing.h"

namespace tandrel::audio {
namespace {

using platform::log::Level;
using platform::log::testing::CapturingLogger;
using platform::log::testing::ScopedLogger;
using testing::FakeHost;
using testing::input_device;
using testing::output_device;

std::vector<std::string> stream_messages(CapturingLogger& logger, Level level) {
  std::vector<std::string> out;
  for (const auto& r : logger.take()) {
    if (r.level == level) out.push_back(r.message);
  }
  return out;
}

struct StreamFixture {
  FakeHost host;
  CapturingLogger logger;
  ScopedLogger scope{&logger, Level::Debug};
  StreamFixture() {
    host.list = {output_device("spk", "Speakers"), input_device("mic", "Microphone"),
                 output_device("hdmi", std::nullopt), output_device("usb", "USB Headset")};
    host.default_output = output_device("spk", "Speakers");
    host.default_input = input_device("mic", "Microphone");
  }
};

TEST(StreamResolveTest, Choices) {
  struct Case {
    const char* what;
    DeviceChoice choice;
    Direction direction;
    std::string key;
    std::optional<std::string> followed;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"id with blanks around it", DeviceId{" \t usb\u00a0"}, Direction::Output, "usb", std::nullopt, {}},
      {"all blank opens the default quietly", DeviceName{" \u3000 "}, Direction::Output, "spk", "spk", {}},
      {"name only equal without case",
       DeviceName{"usb headset"},
       Direction::Output,
       "spk",
       "spk",
       {"audio device with name usb headset is not available; using the default output"}},
      {"unreadable name still found by id", DeviceId{"hdmi"}, Direction::Output, "hdmi", std::nullopt, {}},
      {"input by name", DeviceName{"Microphone"}, Direction::Input, "mic", std::nullopt, {}},
      {"an output is no input",
       DeviceId{"usb"},
       Direction::Input,
       "mic",
       "mic",
       {"audio device with id usb is not available; using the default input"}},
      {"default", DefaultDevice{}, Direction::Output, "spk", "spk", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StreamFixture f;
    auto got = stream::resolve_device(f.host, c.choice, c.direction);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->device.key, c.key);
    EXPECT_EQ(got->followed_default_id, c.followed);
    EXPECT_EQ(stream_messages(f.logger, Level::Warn), c.warnings);
  }
}

TEST(StreamResolveTest, FailuresAndTheDefaultsEndpoint) {
  StreamFixture f;
  f.host.enumerate_error = StreamError{StreamErrorKind::HostMissing, std::nullopt};
  auto by_id = stream::resolve_device(f.host, DeviceId{"usb"}, Direction::Output);
  ASSERT_FALSE(by_id.has_value());
  EXPECT_EQ(by_id.error(), AudioError(Refused{std::string(kind_text(StreamErrorKind::HostMissing)), false}));
  // The default is still opened when the listing fails, as the layer gave it; a debug line says so.
  auto by_default = stream::resolve_device(f.host, DefaultDevice{}, Direction::Output);
  ASSERT_TRUE(by_default.has_value());
  EXPECT_EQ(by_default->device.info.name, "Speakers");
  EXPECT_EQ(stream_messages(f.logger, Level::Debug),
            (std::vector<std::string>{"audio output: cannot list the devices to open the default's: " +
                                      std::string(kind_text(StreamErrorKind::HostMissing))}));
  f.host.enumerate_error.reset();
  f.host.default_output.reset();
  auto none = stream::resolve_device(f.host, DefaultDevice{}, Direction::Output);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().is_no_device());
  EXPECT_EQ(none.error().text(), "There is no audio device.");
  // The enumerated endpoint with the default's id is taken, the first of two with equal ids.
  f.host.list = {output_device("dup", "First"), output_device("dup", "Second")};
  f.host.default_output = output_device("dup", std::nullopt);
  auto dup = stream::resolve_device(f.host, DefaultDevice{}, Direction::Output);
  ASSERT_TRUE(dup.has_value());
  EXPECT_EQ(dup->device.info.name, "First");
  auto listed = list_devices(f.host, Direction::Output);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(*listed, (std::vector<DeviceEntry>{{"dup", "First", true}, {"dup", "Second", true}}));
}

TEST(StreamListTest, CandidatesAndTheDefaultMark) {
  StreamFixture f;
  auto out = list_devices(f.host, Direction::Output);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, (std::vector<DeviceEntry>{{"spk", "Speakers", true}, {"usb", "USB Headset", false}}));
  f.host.default_input.reset();
  auto in = list_devices(f.host, Direction::Input);
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(*in, (std::vector<DeviceEntry>{{"mic", "Microphone", false}}));
}

TEST(StreamOpenTest, RefusedAttemptsAreLoggedAndTheDriverDefaultOpens) {
  StreamFixture f;
  f.host.config = {44100, 2, SampleFormat::I16, BufferRange{64, 1024}};
  f.host.refuse = [](const BuildConfig& c) -> std::optional<StreamError> {
    if (c.fixed_frames || c.sample_rate != 44100) return StreamError{StreamErrorKind::ConfigUnsupported, "no"};
    return std::nullopt;
  };
  auto source = std::make_shared<OutputShared>();
  auto clock = std::make_shared<StreamClock>();
  auto state = std::make_shared<StreamState>(false);
  state->on_error(StreamError{StreamErrorKind::DeviceGone, std::nullopt});
  StreamRequest request;
  request.preferred_rate = 48000;
  request.buffer = BufferFrames{480};
  request.channels = 2;
  auto opened = stream::open_output(f.host, request, source, clock, state, false);
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  EXPECT_EQ(opened->sample_rate, 44100u);
  EXPECT_EQ(opened->channels, 2);
  EXPECT_EQ(opened->device_name, "Speakers");
  EXPECT_EQ(opened->followed_default_id, "spk");
  EXPECT_EQ(opened->host, "Fake");
  EXPECT_FALSE(state->reopen_requested());
  EXPECT_TRUE(f.host.built.back()->playing);
  EXPECT_EQ(source->mixer_rate, 44100u);
  EXPECT_EQ(clock->sample_rate.load(), 44100u);
  const auto records = f.logger.take();
  std::vector<std::string> debug;
  std::vector<std::string> info;
  for (const auto& r : records) {
    if (r.target != "tandrel_audio::stream") continue;
    (r.level == Level::Debug ? debug : info).push_back(r.message);
  }
  ASSERT_EQ(debug.size(), 3u);
  EXPECT_EQ(debug[0],
            "audio output: Speakers refused {channels: 2, sample_rate: 48000, buffer_size: Fixed(480)} as i16: no");
  EXPECT_EQ(info.back(), "audio output: Speakers at 44100 Hz, 2 channels, the driver's buffer, through Fake");
}

TEST(StreamOpenTest, ChannelCountsOfInputAndOutput) {
  StreamFixture f;
  // A stereo microphone asked for one channel: the path delivers one.
  auto sink = std::make_shared<SampleProducer>();
  sink->queue = std::make_shared<SampleRing>(64);
  StreamRequest mic;
  mic.channels = 1;
  auto in = stream::open_input(f.host, mic, sink, std::make_shared<StreamClock>(), std::make_shared<StreamState>(true),
                               false);
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(in->channels, 1);
  EXPECT_EQ(sink->channels, 1);
  EXPECT_EQ(f.logger.take().back().message,
            "audio input: Microphone at 44100 Hz, 2 channels as 1, the driver's buffer, through Fake");
  std::vector<float> stereo{0.5f, 0.25f, 1.0f, 0.0f};
  f.host.built.back()->input->on_data(DeviceBuffer{SampleFormat::F32, stereo.data(), stereo.size()},
                                      InputTiming{{1, 0}, {1, 0}});
  std::vector<float> got(8);
  got.resize(sink->queue->pop(got));
  EXPECT_EQ(got, (std::vector<float>{0.375f, 0.5f}));

  // Output whose stereo attempts are refused opens on a mono range.
  f.host.ranges = {{8000, 48000, 1, SampleFormat::F32}};
  f.host.refuse = [](const BuildConfig& c) -> std::optional<StreamError> {
    if (c.channels == 2) return StreamError{StreamErrorKind::ConfigUnsupported, std::nullopt};
    return std::nullopt;
  };
  auto source = std::make_shared<OutputShared>();
  StreamRequest speaker;
  speaker.channels = 2;
  auto out = stream::open_output(f.host, speaker, source, std::make_shared<StreamClock>(),
                                 std::make_shared<StreamState>(false), true);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->channels, 1);
  EXPECT_EQ(source->mixer_channels, 1);
  EXPECT_FALSE(f.host.built.back()->playing);  // asked to start paused
  EXPECT_EQ(f.logger.take().back().message,
            "audio output: Speakers at 44100 Hz, 1 channels, the driver's buffer, through Fake");
}

TEST(StreamOpenTest, Failures) {
  StreamFixture f;
  f.host.list.push_back(output_device("mute", "Muted"));
  auto source = std::make_shared<OutputShared>();
  auto opener = [&](const StreamRequest& r) {
    return stream::open_output(f.host, r, source, std::make_shared<StreamClock>(), std::make_shared<StreamState>(false),
                               false);
  };
  f.host.refuse = [](const BuildConfig&) -> std::optional<StreamError> {
    return StreamError{StreamErrorKind::Busy, std::string("taken")};
  };
  auto refused = opener(StreamRequest{});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), AudioError(Refused{"taken", true}));
  EXPECT_EQ(refused.error().text(), "Cannot open the audio device: taken");
  f.host.refuse = nullptr;
  // The input direction's device asked for as an output: none matches, the default opens.
  auto sink = std::make_shared<SampleProducer>();
  f.host.default_input = output_device("spk", "Speakers");
  auto wrong = stream::open_input(f.host, StreamRequest{}, sink, std::make_shared<StreamClock>(),
                                  std::make_shared<StreamState>(true), false);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(), AudioError(Refused{"Device does not support input", false}));
}

TEST(StreamClockTest, PositionNeverGoesBackAcrossReopenings) {
  StreamClock clock;
  clock.restart(48000);
  clock.frames = 48000;
  clock.delay = 250'000'000;
  EXPECT_EQ(clock.position().count(), 750'000'000u);
  clock.ignore_delay = true;
  EXPECT_EQ(clock.position().count(), 1'000'000'000u);
  clock.ignore_delay = false;
  // A larger delay would move it back; the reported maximum holds.
  clock.delay = 900'000'000;
  EXPECT_EQ(clock.position().count(), 1'000'000'000u);
  clock.restart(44100);
  EXPECT_EQ(clock.position().count(), 1'000'000'000u);
  clock.delay = 900'000'000;
  clock.frames = 441;
  EXPECT_EQ(clock.position().count(), 1'000'000'000u);  // elapsed below the delay keeps the base
  clock.delay = 0;
  EXPECT_EQ(clock.position().count(), 1'010'000'000u);
}

TEST(DefaultWatchTest, FollowsTheDefaultAndEndsWithItsHandle) {
  static FakeHost host;  // outlives the watcher thread
  host.set_default(Direction::Output, output_device("a", "A"));
  auto watch = DefaultWatch::spawn(host, std::string("a"), Direction::Output, std::chrono::milliseconds(10));
  EXPECT_EQ(watch.current(), "a");
  host.set_default(Direction::Output, std::nullopt);
  while (watch.current().has_value()) std::this_thread::yield();
  host.set_default(Direction::Output, output_device("b", "B"));
  while (watch.current() != "b") std::this_thread::yield();
}

}  // namespace
}  // namespace tandrel::audio
