#include "platform/log/log.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/log/testing.h"

namespace {

using platform::log::Level;
using platform::log::testing::CapturingLogger;
using platform::log::testing::Counted;
using platform::log::testing::ScopedLogger;

TEST(Log, RecordsCarryLevelTargetMessageAndPosition) {
  CapturingLogger sink;
  const ScopedLogger scope(&sink, Level::Debug);
  const int line = __LINE__ + 1;
  platform::log::warn("zadazi::store::signal_cache", "discarding {} for {}", "row", 7);
  platform::log::debug("velmora::x", "plain");
  const auto records = sink.take();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, Level::Warn);
  EXPECT_EQ(records[0].target, "zadazi::store::signal_cache");
  EXPECT_EQ(records[0].message, "discarding row for 7");
  EXPECT_EQ(records[0].line, static_cast<std::uint32_t>(line));
  EXPECT_NE(records[0].file.find("log_test.cpp"), std::string::npos);
  EXPECT_EQ(records[1].message, "plain");
}

TEST(Log, RecordsAboveTheMaximumLevelAreNotRendered) {
  struct Case {
    Level max;
    Level record;
    bool written;
  };
  const Case cases[] = {
      {Level::Off, Level::Error, false}, {Level::Error, Level::Error, true}, {Level::Error, Level::Warn, false},
      {Level::Warn, Level::Warn, true},  {Level::Warn, Level::Info, false},  {Level::Trace, Level::Trace, true},
      {Level::Trace, Level::Off, false},
  };
  for (const auto& c : cases) {
    CapturingLogger sink;
    const ScopedLogger scope(&sink, c.max);
    Counted::renders() = 0;
    platform::log::log(c.record, "t", "{}", Counted{});
    EXPECT_EQ(sink.take().size(), c.written ? 1u : 0u) << int(c.max) << " " << int(c.record);
    EXPECT_EQ(Counted::renders(), c.written ? 1 : 0) << int(c.max) << " " << int(c.record);
  }
}

TEST(Log, TheLoggersFilterIsAskedBeforeRendering) {
  struct OnlyErrors final : platform::log::Logger {
    bool enabled(Level level, std::string_view target) const override {
      return level == Level::Error && target == "keep";
    }
    void write(const platform::log::Record& r) override { messages.emplace_back(r.message); }
    std::vector<std::string> messages;
  } sink;
  const ScopedLogger scope(&sink, Level::Trace);
  Counted::renders() = 0;
  platform::log::error("drop", "{}", Counted{});
  platform::log::warn("keep", "{}", Counted{});
  platform::log::error("keep", "{}", Counted{});
  EXPECT_EQ(Counted::renders(), 1);
  EXPECT_EQ(sink.messages, std::vector<std::string>{"counted"});
}

TEST(Log, NothingIsWrittenWithoutALogger) {
  const ScopedLogger scope(nullptr, Level::Trace);
  Counted::renders() = 0;
  platform::log::error("t", "{}", Counted{});
  EXPECT_EQ(Counted::renders(), 0);
}

TEST(Log, LevelNames) {
  EXPECT_EQ(platform::log::level_name(Level::Error), "ERROR");
  EXPECT_EQ(platform::log::level_name(Level::Warn), "WARN");
  EXPECT_EQ(platform::log::level_name(Level::Info), "INFO");
  EXPECT_EQ(platform::log::level_name(Level::Debug), "DEBUG");
  EXPECT_EQ(platform::log::level_name(Level::Trace), "TRACE");
}

TEST(Log, TheProcessLoggerIsRegisteredOnce) {
  const ScopedLogger scope(nullptr, Level::Off);
  CapturingLogger first;
  CapturingLogger second;
  EXPECT_TRUE(platform::log::set_logger(&first));
  EXPECT_FALSE(platform::log::set_logger(&second));
  EXPECT_EQ(platform::log::logger(), &first);
}

}  // namespace
