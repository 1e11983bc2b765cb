#include "zadazi/history_sync/mapping_scan.h"

#include <gtest/gtest.h>

#include "platform/log/testing.h"
#include "test_bytes.h"

namespace zadazi::history_sync {
namespace {

using namespace test_bytes;

HistoryLidPnMapping entry(const char* pn, const char* lid, bool conversation) {
  return {base::SmallString(pn), base::SmallString(lid), conversation};
}

TEST(LidPnRecords, ScanAndBuild) {
  struct Case {
    const char* name;
    Bytes record;
    std::optional<HistoryLidPnMapping> expected;
  };
  const std::vector<Case> cases = {
      {"both", cat({field(1, text("491:2@s.whatsapp.net")), field(2, text("777@lid"))}), entry("491", "777", false)},
      {"hosted forms", cat({field(1, text("491@hosted")), field(2, text("777@hosted.lid"))}),
       entry("491", "777", false)},
      {"empty", {}, std::nullopt},
      {"only field 1", field(1, text("491@s.whatsapp.net")), std::nullopt},
      {"field 1 not UTF-8", cat({field(1, Bytes{0xFF}), field(2, text("777@lid"))}), std::nullopt},
      {"field 1 as a varint is skipped",
       cat({varint_field(1, 5), field(1, text("491@s.whatsapp.net")), field(2, text("777@lid"))}),
       entry("491", "777", false)},
      {"swapped", cat({field(1, text("777@lid")), field(2, text("491@s.whatsapp.net"))}), std::nullopt},
      {"empty user", cat({field(1, text("@s.whatsapp.net")), field(2, text("777@lid"))}), std::nullopt},
      {"not an address", cat({field(1, text("hello")), field(2, text("777@lid"))}), std::nullopt},
      {"truncated", Bytes{0x0A, 0x09, 'x'}, std::nullopt},
      {"a later field replaces",
       cat({field(1, text("1@s.whatsapp.net")), field(1, text("2@s.whatsapp.net")), field(2, text("3@lid"))}),
       entry("2", "3", false)},
      {"unknown field number 0 is skipped",
       cat({Bytes{0x02, 0x00}, field(1, text("1@s.whatsapp.net")), field(2, text("3@lid"))}), entry("1", "3", false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scan_lid_pn_record(c.record), c.expected);
  }
  EXPECT_EQ(build_lid_pn_mapping("491@s.whatsapp.net", "777:3@lid", true), entry("491", "777", true));
}

TEST(LidPnRecords, LenientText) {
  const Bytes p = cat({Bytes{0x03, 'a', 'b', 'c'}, Bytes{0x01, 0xFF}, Bytes{0x05, 'x'}});
  std::size_t pos = 0;
  auto a = read_text_field_lenient(p, pos);
  EXPECT_EQ(a.kind, LenientText::Kind::Text);
  EXPECT_EQ(a.text, "abc");
  EXPECT_EQ(pos, 4u);
  auto b = read_text_field_lenient(p, pos);
  EXPECT_EQ(b.kind, LenientText::Kind::InvalidText);
  EXPECT_EQ(pos, 6u);
  auto c = read_text_field_lenient(p, pos);
  EXPECT_EQ(c.kind, LenientText::Kind::Malformed);
  EXPECT_EQ(pos, 6u);
  std::size_t strict = 4;
  EXPECT_EQ(read_text_field(p, strict), std::nullopt);
}

TEST(OwnPushName, MatchesTheOwnUser) {
  struct Case {
    const char* name;
    Bytes record;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"own user", cat({field(1, text("491@s.whatsapp.net")), field(2, text("Me"))}), "Me"},
      {"name first", cat({field(2, text("Me")), field(1, text("491:3@s.whatsapp.net"))}), "Me"},
      {"dash", cat({field(1, text("491@s.whatsapp.net")), field(2, text("-"))}), std::nullopt},
      {"empty name", cat({field(1, text("491@s.whatsapp.net")), field(2, text(""))}), ""},
      {"own user on a LID server", cat({field(1, text("491@lid")), field(2, text("Me"))}), std::nullopt},
      {"bare user", cat({field(1, text("491")), field(2, text("Me"))}), "Me"},
      {"someone else", cat({field(1, text("492@s.whatsapp.net")), field(2, text("Other"))}), std::nullopt},
      {"no field 1", field(2, text("Me")), std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_own_push_name(c.record, "491"), c.expected);
  }
  platform::log::testing::CapturingLogger logger;
  platform::log::testing::ScopedLogger scope(&logger, platform::log::Level::Trace);
  EXPECT_EQ(find_own_push_name(cat({field(1, text("491")), Bytes{0x1B}, field(2, text("Me"))}), "491"), std::nullopt);
  const auto records = logger.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "Unknown wire type 3 in history sync, cannot skip");
}

TEST(DedupLidPnMappings, OnePerUserRecordsFirst) {
  using List = std::vector<HistoryLidPnMapping>;
  struct Case {
    const char* name;
    List in;
    List out;
  };
  const std::vector<Case> cases = {
      {"same LID, two records", {entry("1", "L", false), entry("2", "L", false)}, {entry("1", "L", false)}},
      {"conversation then record", {entry("1", "L", true), entry("2", "L", false)}, {entry("2", "L", false)}},
      {"record then conversation", {entry("1", "L", false), entry("1", "M", true)}, {entry("1", "L", false)}},
      {"identical conversations", {entry("1", "L", true), entry("1", "L", true)}, {entry("1", "L", true)}},
      {"a record replaces two conversations",
       {entry("1", "L", true), entry("2", "M", true), entry("3", "X", false), entry("1", "M", false)},
       {entry("3", "X", false), entry("1", "M", false)}},
      {"no conflicts",
       {entry("1", "L", true), entry("2", "M", false)},
       {entry("1", "L", true), entry("2", "M", false)}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    List list = c.in;
    dedup_lid_pn_mappings(list);
    EXPECT_EQ(list, c.out);
  }
}

}  // namespace
}  // namespace zadazi::history_sync
