// Which version a connect presents, at the edges of the one-day rule, and what a failed fetch falls back
// to so that an outage of the version host does not stop every connect.
#include "orvalis/core/client_version.h"

#include <gtest/gtest.h>
#include <platform/log/testing.h>

namespace orvalis::client {
namespace {

using namespace std::chrono_literals;
using Kind = VersionChoice::Kind;

constexpr ClientVersion kStored{2, 3000, 1000};
constexpr ClientVersion kOverride{2, 3000, 2000};
constexpr std::int64_t kStoredAtMs = 1'700'000'000'000;
constexpr std::chrono::nanoseconds kStoredAt = std::chrono::milliseconds(kStoredAtMs);

TEST(ClientVersionTest, OverrideThenFreshStoredThenFetch) {
  struct Row {
    const char* name;
    std::optional<ClientVersion> override_version;
    std::int64_t last_fetched_ms;
    std::chrono::nanoseconds now;
    Kind kind;
    ClientVersion version;
  };
  const Row rows[] = {
      {"override beats a fresh stored version", kOverride, kStoredAtMs, kStoredAt + 1s, Kind::Override, kOverride},
      {"stored exactly a day ago", {}, kStoredAtMs, kStoredAt + 86400s, Kind::Cached, kStored},
      {"stored a day and 1 ns ago", {}, kStoredAtMs, kStoredAt + 86400s + 1ns, Kind::Fetch, {}},
      {"stored in the future", {}, kStoredAtMs, kStoredAt - 3600s, Kind::Cached, kStored},
      {"never stored", {}, 0, kStoredAt, Kind::Fetch, {}},
      {"stored time out of range", {}, INT64_MAX, kStoredAt, Kind::Fetch, {}},
      {"stored long before the epoch",
       {},
       -9'000'000'000'000'000,
       std::chrono::nanoseconds(INT64_MAX),
       Kind::Fetch,
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto choice = choose_client_version(row.override_version, {kStored, row.last_fetched_ms}, row.now);
    EXPECT_EQ(choice.kind, row.kind);
    EXPECT_EQ(choice.version, row.version);
  }
}

TEST(ClientVersionTest, RecordsOfTheChoice) {
  platform::log::testing::CapturingLogger logger;
  platform::log::testing::ScopedLogger scope(&logger, platform::log::Level::Trace);
  (void)choose_client_version(kOverride, {}, kStoredAt);
  (void)choose_client_version({}, {kStored, kStoredAtMs}, kStoredAt);
  (void)choose_client_version({}, {}, kStoredAt);
  const auto records = logger.take();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].message, "Using user-provided override version: 2.3000.2000");
  EXPECT_EQ(records[1].message, "Using cached version: 2.3000.1000");
  EXPECT_EQ(records[2].message, "WhatsApp version is stale or missing, fetching latest...");
  for (const auto& r : records) EXPECT_EQ(r.target, "orvalis::version");
}

TEST(ClientVersionTest, FailedFetchFallsBackToStoredThenBuiltIn) {
  constexpr ClientVersion kBuiltIn{2, 2999, 1};
  struct Row {
    const char* name;
    StoredVersion stored;
    std::optional<ClientVersion> built_in;
    std::optional<ClientVersion> used;
  };
  const Row rows[] = {
      {"a stale stored version", {kStored, kStoredAtMs}, kBuiltIn, kStored},
      {"nothing stored", {{}, 0}, kBuiltIn, kBuiltIn},
      {"nothing stored, no built-in", {{}, 0}, std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    platform::log::testing::CapturingLogger logger;
    platform::log::testing::ScopedLogger scope(&logger, platform::log::Level::Trace);
    EXPECT_EQ(version_after_failed_fetch(row.stored, row.built_in, "status 503"), row.used);
    const auto records = logger.take();
    if (row.used) {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].level, platform::log::Level::Warn);
      EXPECT_NE(records[0].message.find("status 503"), std::string::npos);
      EXPECT_NE(records[0].message.find(row.used->text()), std::string::npos);
    } else {
      EXPECT_TRUE(records.empty());
    }
  }
}

}  // namespace
}  // namespace orvalis::client
