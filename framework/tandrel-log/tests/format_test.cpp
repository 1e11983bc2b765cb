#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../src/format_internal.h"
#include "../src/panic_internal.h"
#include "tandrel/log/logger.h"

namespace tandrel::log {
namespace {

using platform::log::Level;
using namespace std::chrono_literals;

TEST(Format, PreviousRunNames) {
  struct Case {
    const char* log;
    const char* previous;
  };
  const Case cases[] = {
      {"/state/velmora.log", "/state/velmora.previous.log"},
      {"/state/a.b.c", "/state/a.b.previous.c"},
      {"/state/.hidden", "/state/.hidden.previous"},
      {"/state/notes", "/state/notes.previous"},
      {"velmora.log", "velmora.previous.log"},
      {"/state/trailing.", "/state/trailing.previous."},
  };
  for (const auto& c : cases) EXPECT_EQ(previous_path(c.log), std::filesystem::path(c.previous)) << c.log;
}

TEST(Format, OneLineJoinsWordsAcrossEveryKindOfWhiteSpace) {
  struct Case {
    const char* text;
    const char* line;
  };
  const Case cases[] = {
      {"index out of range:\n   len is 3", "index out of range: len is 3"},
      {"  \t\r\n  ", ""},
      {"", ""},
      {"a\xC2\x85"
       "b\xC2\xA0"
       "c\xE2\x80\xA8"
       "d\xE3\x80\x80"
       "e",
       "a b c d e"},
      {"\xE2\x80\x8B"
       "zero-width space stays",
       "\xE2\x80\x8B"
       "zero-width space stays"},
      {"caf\xC3\xA9  \xE2\x80\x83 ok", "caf\xC3\xA9 ok"},
      {"bad \xFF byte", "bad \xFF byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(one_line(c.text), c.line) << c.text;
}

TEST(Format, ALineCarriesTheSecondLevelTargetAndMessage) {
  const platform::log::Record r{Level::Warn, "velmora::single_instance", "first\nsecond", "x.cpp", 3};
  std::string line;
  format_record(r, {}, line);
  EXPECT_THAT(line, ::testing::MatchesRegex(
                        "\\[[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z WARN velmora::single_instance\\] "
                        "first\nsecond\n"));
  line.clear();
  format_record(
      r,
      [](const platform::log::Record&, std::string_view m) -> std::optional<std::string> {
        return m.starts_with("first") ? std::optional<std::string>("[redacted]") : std::nullopt;
      },
      line);
  EXPECT_TRUE(line.ends_with("WARN velmora::single_instance] [redacted]\n")) << line;
}

TEST(Format, TimesAreUtcWithTheFractionAsTheRecordAsks) {
  // 2024-02-29T23:59:59Z
  const auto t = std::chrono::sys_days(std::chrono::year(2024) / 2 / 29) + 23h + 59min + 59s;
  struct Case {
    std::chrono::nanoseconds fraction;
    const char* seconds;
    const char* precise;
  };
  const Case cases[] = {
      {0ns, "2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
      {999'999'999ns, "2024-02-29T23:59:59Z", "2024-02-29T23:59:59.9999999Z"},
      {500'000'000ns, "2024-02-29T23:59:59Z", "2024-02-29T23:59:59.5Z"},
      {123'456'700ns, "2024-02-29T23:59:59Z", "2024-02-29T23:59:59.1234567Z"},
      {100ns, "2024-02-29T23:59:59Z", "2024-02-29T23:59:59.0000001Z"},
      {99ns, "2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
  };
  for (const auto& c : cases) {
    const auto when = std::chrono::time_point_cast<std::chrono::system_clock::duration>(t + c.fraction);
    std::string s, p;
    log_internal::append_utc_seconds(when, s);
    log_internal::append_utc_precise(when, p);
    EXPECT_EQ(s, c.seconds) << c.fraction.count();
    EXPECT_EQ(p, c.precise) << c.fraction.count();
  }
}

TEST(Format, CrashRecordsLeaveThePayloadOutUnlessDescribed) {
  const auto t = std::chrono::sys_days(std::chrono::year(2025) / 1 / 2) + 3h + 4min + 5s + 250ms;
  const platform::log::PanicInfo info{"index out of range:\n   len is 3", "src/app.cpp", 41, 7};
  log_internal::PanicSettings settings{"/state/panic.log", "velmora", "1.4.2", {}};
  EXPECT_EQ(log_internal::crash_record(settings, info, t, "velmora-backend"),
            "2025-01-02T03:04:05.25Z velmora 1.4.2 on thread velmora-backend, panic at src/app.cpp:41:7 "
            "(payload omitted)\n");
  settings.describe_panic = [](std::string_view payload) { return std::string(payload); };
  EXPECT_EQ(log_internal::crash_record(settings, info, t, "main"),
            "2025-01-02T03:04:05.25Z velmora 1.4.2 on thread main, panic at src/app.cpp:41:7: index out of range: "
            "len is 3\n");
  const platform::log::PanicInfo opaque{std::nullopt, "<uncaught exception>", 0, 0};
  EXPECT_EQ(log_internal::crash_record(settings, opaque, t, "unnamed"),
            "2025-01-02T03:04:05.25Z velmora 1.4.2 on thread unnamed, panic at <uncaught exception>:0:0: "
            "(non-text payload)\n");
}

}  // namespace
}  // namespace tandrel::log
