// The stream layer against a real sound server: a private PulseAudio with null sinks, what was played
// recorded with parec, devices unplugged and the default changed with pactl.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>

#include "platform/log/testing.h"
#include "pulse_server.h"
#include "tandrel/audio/mmcss.h"
#include "tandrel/audio/session.h"

namespace tandrel::audio {
namespace {

using namespace std::chrono_literals;
using platform::log::Level;
using platform::log::testing::CapturingLogger;
using platform::log::testing::ScopedLogger;
using testing::PulseServer;

const std::string kTestSink =
    "module-null-sink sink_name=test rate=48000 format=float32le channels=2 sink_properties=device.description=Test";
const std::string kUsbSink =
    "module-null-sink sink_name=usb rate=48000 format=float32le channels=2 sink_properties=device.description=USB";

std::vector<float> read_floats(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), {}};
  std::vector<float> out(bytes.size() / sizeof(float));
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

std::vector<float> tone(std::size_t frames, std::uint16_t channels) {
  std::vector<float> out;
  for (std::size_t i = 0; i < frames; ++i) {
    const float v =
        0.1f + 0.4f * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(i) / 48000.0));
    for (std::uint16_t c = 0; c < channels; ++c) out.push_back(c == 0 ? v : -v);
  }
  return out;
}

struct PulseFixture : ::testing::Test {
  CapturingLogger logger;
  ScopedLogger scope{&logger, Level::Debug};
};

TEST_F(PulseFixture, ListsTheServersDevices) {
  PulseServer server({kTestSink, kUsbSink});
  ASSERT_TRUE(server.ready()) << server.log();
  server.pactl("set-default-sink usb");
  auto out = list_devices(Direction::Output);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_EQ(*out, (std::vector<DeviceEntry>{{"test", "Test", false}, {"usb", "USB", true}}));
  // The sinks' monitors are no microphones.
  auto in = list_devices(Direction::Input);
  ASSERT_TRUE(in.has_value());
  EXPECT_TRUE(in->empty());
}

TEST_F(PulseFixture, WhatIsPlayedReachesTheDeviceSampleForSample) {
  PulseServer server({kTestSink});
  ASSERT_TRUE(server.ready()) << server.log();
  const auto recording = server.dir() / "played.raw";
  auto parec = velmora_test::servers::ChildProcess::start(
      {"/bin/sh", "-c",
       "exec parec -d test.monitor --raw --format=float32le --rate=48000 --channels=2 --latency-msec=10 > " +
           recording.string()},
      (server.dir() / "parec.log").string());
  ASSERT_TRUE(parec.has_value());
  ASSERT_TRUE(PulseServer::wait_until([&] { return !server.pactl("list short source-outputs").empty(); }));

  set_app_identity("Velmora", "velmora");
  auto source = std::make_shared<OutputShared>();
  StreamRequest request;
  request.preferred_rate = 48000;
  request.channels = 2;
  request.device = DeviceId{"test"};
  request.follow_default = false;
  auto session = Session::open_output(default_host(), request, source);
  ASSERT_TRUE(session.has_value()) << session.error().text();
  EXPECT_EQ((*session)->device_name(), "Test");
  EXPECT_EQ((*session)->sample_rate(), 48000u);
  EXPECT_EQ((*session)->host(), "PulseAudio");
  const auto played = tone(24000, 2);
  {
    std::lock_guard lock(source->mixer_slot->mutex);
    source->mixer_slot->controller->play(played);
  }
  (*session)->resume();
  // Wait until the whole sound and some silence after it were recorded.
  ASSERT_TRUE(PulseServer::wait_until([&] {
    const auto got = read_floats(recording);
    const auto first = std::find_if(got.begin(), got.end(), [](float x) { return x != 0.0f; });
    return got.end() - first > static_cast<std::ptrdiff_t>(played.size() + 4800);
  })) << server.log();
  parec->stop();
  const auto got = read_floats(recording);
  const auto first = std::find_if(got.begin(), got.end(), [](float x) { return x != 0.0f; });
  const std::size_t at = static_cast<std::size_t>(first - got.begin());
  ASSERT_EQ(at % 2, 0u);
  for (std::size_t i = 0; i < played.size(); ++i) {
    ASSERT_NEAR(got[at + i], played[i], 1e-6) << "sample " << i;
  }
  for (std::size_t i = played.size(); i < played.size() + 4800; ++i) ASSERT_EQ(got[at + i], 0.0f);
  EXPECT_GT((*session)->clock().position().count(), 0u);
  // The stream thread asked for real-time priority once and, with no broker on this bus, says so.
  EXPECT_GE(mmcss::join_attempts(), 1u);
  bool fallback_logged = false;
  for (const auto& r : logger.take()) {
    if (r.target == "tandrel_audio::mmcss" &&
        r.message.starts_with("audio output: the stream thread could not join real-time scheduling: ")) {
      fallback_logged = true;
    }
  }
  EXPECT_TRUE(fallback_logged);
}

TEST_F(PulseFixture, CaptureDeliversTheSourcesSamplesInTheAskedChannels) {
  PulseServer server({kTestSink});
  ASSERT_TRUE(server.ready()) << server.log();
  const auto pipe = server.dir() / "mic.pipe";  // the module makes the FIFO
  const std::string loaded = server.pactl(
      "load-module module-pipe-source source_name=mic format=float32le rate=48000 channels=1 file=" + pipe.string() +
      " source_properties=device.description=Mic");
  ASSERT_EQ(server.last_status(), 0) << loaded << server.log();
  const int fd = ::open(pipe.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  auto sink = std::make_shared<SampleProducer>();
  sink->queue = std::make_shared<SampleRing>(192000);
  StreamRequest request;
  request.device = DeviceName{"Mic"};
  request.channels = 2;
  request.follow_default = false;
  auto session = Session::open_input(default_host(), request, sink);
  ASSERT_TRUE(session.has_value()) << session.error().text();
  EXPECT_EQ((*session)->channels(), 2);
  EXPECT_EQ(sink->channels, 2);
  const auto spoken = tone(4800, 1);
  ASSERT_EQ(::write(fd, spoken.data(), spoken.size() * sizeof(float)),
            static_cast<ssize_t>(spoken.size() * sizeof(float)));
  std::vector<float> got;
  ASSERT_TRUE(PulseServer::wait_until([&] {
    std::vector<float> part(4096);
    part.resize(sink->queue->pop(part));
    got.insert(got.end(), part.begin(), part.end());
    const auto first = std::find_if(got.begin(), got.end(), [](float x) { return x != 0.0f; });
    return got.end() - first >= static_cast<std::ptrdiff_t>(spoken.size() * 2);
  }));
  ::close(fd);
  const auto first = std::find_if(got.begin(), got.end(), [](float x) { return x != 0.0f; });
  for (std::size_t i = 0; i < spoken.size(); ++i) {
    ASSERT_NEAR(first[2 * i], spoken[i], 1e-6) << i;
    ASSERT_NEAR(first[2 * i + 1], spoken[i], 1e-6) << i;
  }
}

// Keeps upkeeps coming until one reports a new stream.
std::optional<Reopened> upkeep_until_reopened(Session& s) {
  std::optional<Reopened> got;
  (void)PulseServer::wait_until([&] {
    const Upkeep u = s.maintain();
    if (const auto* r = std::get_if<Reopened>(&u)) got = *r;
    return got.has_value();
  });
  return got;
}

TEST_F(PulseFixture, AnUnpluggedDeviceIsLeftForTheDefault) {
  PulseServer server({kTestSink});
  ASSERT_TRUE(server.ready()) << server.log();
  const std::string module = server.pactl("load-module " + kUsbSink);
  ASSERT_EQ(server.last_status(), 0);
  server.pactl("set-default-sink test");
  StreamRequest request;
  request.device = DeviceId{"usb"};
  request.channels = 2;
  request.follow_default = false;
  auto session = Session::open_output(default_host(), request, std::make_shared<OutputShared>());
  ASSERT_TRUE(session.has_value()) << session.error().text();
  EXPECT_EQ((*session)->device_name(), "USB");
  server.pactl("unload-module " + module);
  const auto got = upkeep_until_reopened(**session);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->reason, ReopenReason::Failed);
  EXPECT_EQ(got->device_name, "Test");
  bool warned = false;
  for (const auto& r : logger.take()) {
    if (r.message == "audio device with id usb is not available; using the default output") warned = true;
  }
  EXPECT_TRUE(warned);
}

TEST_F(PulseFixture, AChangedDefaultIsFollowed) {
  PulseServer server({kTestSink, kUsbSink});
  ASSERT_TRUE(server.ready()) << server.log();
  server.pactl("set-default-sink test");
  StreamRequest request;
  request.channels = 2;
  auto session = Session::open_output(default_host(), request, std::make_shared<OutputShared>());
  ASSERT_TRUE(session.has_value()) << session.error().text();
  EXPECT_EQ((*session)->followed_default_id(), "test");
  server.pactl("set-default-sink usb");
  const auto got = upkeep_until_reopened(**session);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->reason, ReopenReason::DefaultChanged);
  EXPECT_EQ(got->device_name, "USB");
  EXPECT_EQ((*session)->followed_default_id(), "usb");
}

TEST_F(PulseFixture, NoSoundServerIsAnErrorNotAStop) {
  velmora_test::servers::TempDir dir;
  ::setenv("PULSE_SERVER", ("unix:" + (dir.path() / "none").string()).c_str(), 1);
  ::setenv("PULSE_CLIENTCONFIG", "/dev/null", 1);
  auto listed = list_devices(Direction::Output);
  ASSERT_FALSE(listed.has_value());
  ASSERT_NE(listed.error().refused(), nullptr);
  EXPECT_FALSE(listed.error().refused()->transient);
  auto session = Session::open_output(default_host(), StreamRequest{}, std::make_shared<OutputShared>());
  ASSERT_FALSE(session.has_value());
  EXPECT_TRUE(session.error().is_no_device());
}

}  // namespace
}  // namespace tandrel::audio
