#include "tandrel/audio/stream_state.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/log/testing.h"

namespace tandrel::audio {
namespace {

using platform::log::Level;
using platform::log::testing::CapturingLogger;
using platform::log::testing::ScopedLogger;

struct KindCase {
  StreamErrorKind kind;
  std::string_view text;
  bool transient;
  bool reopen;  // logged as a warning and a new stream asked for; else a debug line only
};

const KindCase kKinds[] = {
    {StreamErrorKind::Busy, "The requested device is temporarily busy. Another application or stream may be using it.",
     true, true},
    {StreamErrorKind::RouteChanged,
     "The audio route changed. The stream was automatically rerouted to a different device.", true, false},
    {StreamErrorKind::DeviceGone, "The requested audio device is not available. It may have been disconnected.", true,
     true},
    {StreamErrorKind::HostMissing,
     "The requested audio host is not available. The subsystem or daemon may not be installed or running.", false,
     true},
    {StreamErrorKind::InvalidArgument, "Invalid input or argument.", false, true},
    {StreamErrorKind::AccessDenied, "Permission denied. Grant the required access and retry.", false, true},
    {StreamErrorKind::NoRealtime,
     "Real-time scheduling was refused for the audio thread. Audio may be subject to increased latency or glitches "
     "under load.",
     true, false},
    {StreamErrorKind::OutOfResources, "An OS resource limit was reached. Freeing resources and retrying may succeed.",
     false, true},
    {StreamErrorKind::ConfigInvalidated, "The stream configuration is no longer valid and must be rebuilt.", true,
     true},
    {StreamErrorKind::ConfigUnsupported, "The requested stream configuration is not supported by the device.", false,
     true},
    {StreamErrorKind::OperationUnsupported, "The requested operation is not supported.", false, true},
    {StreamErrorKind::UnderOrOverrun, "A buffer underrun or overrun occurred.", true, false},
    {StreamErrorKind::Unclassified, "The audio backend returned an unclassified error.", true, true},
    {StreamErrorKind::Other, "An error occurred.", true, true},
};

// Each kind, without a message of its own: its text is recorded with its transient flag, the level of its
// line follows the kind, and only the kinds that need a new stream ask for one.
TEST(StreamStateTest, EachKindIsLoggedRecordedAndAsksForANewStreamOnlyWhenItNeedsOne) {
  for (const auto& c : kKinds) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(kind_text(c.kind), c.text);
    EXPECT_EQ(is_transient(c.kind), c.transient);
    CapturingLogger logger;
    ScopedLogger scope(&logger, Level::Debug);
    auto state = std::make_shared<StreamState>(false);
    auto callback = audio_stream_error_callback(state);
    callback(StreamError{c.kind, std::nullopt});
    EXPECT_EQ(state->reopen_requested(), c.reopen);
    const auto errors = state->take_errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, c.text);
    EXPECT_EQ(errors[0].transient, c.transient);
    const auto records = logger.take();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].target, "tandrel_audio::stream");
    if (c.reopen) {
      EXPECT_EQ(records[0].level, Level::Warn);
      EXPECT_EQ(records[0].message, "audio output error, reopening: " + std::string(c.text));
    } else {
      EXPECT_EQ(records[0].level, Level::Debug);
      EXPECT_EQ(records[0].message, "audio output: " + std::string(c.text));
    }
  }
}

// The layer's own message wins over the kind's text, in the line and in the record; an input stream is named
// as such; a later harmless error does not take back an earlier request for a new stream.
TEST(StreamStateTest, OwnMessageAndDirectionAndAHarmlessErrorKeepsTheRequest) {
  CapturingLogger logger;
  ScopedLogger scope(&logger, Level::Debug);
  auto state = std::make_shared<StreamState>(true);
  auto callback = audio_stream_error_callback(state);
  callback(StreamError{StreamErrorKind::DeviceGone, std::string("endpoint removed")});
  callback(StreamError{StreamErrorKind::UnderOrOverrun, std::string("glitch")});
  EXPECT_TRUE(state->reopen_requested());
  const auto errors = state->take_errors();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].message, "endpoint removed");
  EXPECT_TRUE(errors[0].transient);
  EXPECT_EQ(errors[1].message, "glitch");
  EXPECT_TRUE(state->take_errors().empty());
  const auto records = logger.take();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "audio input error, reopening: endpoint removed");
  EXPECT_EQ(records[1].message, "audio input: glitch");
}

// The callback holds the state: errors that arrive after the owner let its reference go still land, and
// the callback may be called from several stream threads at once without losing one.
TEST(StreamStateTest, CallbackKeepsTheStateAndTakesErrorsFromSeveralThreads) {
  std::weak_ptr<StreamState> watch;
  std::function<void(const StreamError&)> callback;
  {
    auto state = std::make_shared<StreamState>(false);
    watch = state;
    callback = audio_stream_error_callback(state);
  }
  ASSERT_FALSE(watch.expired());
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&callback] {
      for (int i = 0; i < kEach; ++i) callback(StreamError{StreamErrorKind::UnderOrOverrun, std::nullopt});
    });
  }
  for (auto& t : threads) t.join();
  auto state = watch.lock();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->take_errors().size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_FALSE(state->reopen_requested());
  state.reset();
  callback = nullptr;
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace tandrel::audio
