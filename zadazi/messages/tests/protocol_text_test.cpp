#include "zadazi/messages/protocol_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zadazi::messages {
namespace {

TEST(NotificationHash, DecodesExactlyThreeBytes) {
  using Bytes3 = std::array<std::uint8_t, 3>;
  struct Case {
    const char* text;
    std::optional<Bytes3> expected;
  };
  const Case cases[] = {
      {"AAAA", Bytes3{0, 0, 0}},  {"AAA=", std::nullopt}, {"/+8A", Bytes3{0xFF, 0xEF, 0x00}},
      {"AQID", Bytes3{1, 2, 3}},  {"", std::nullopt},     {"AQIDBA==", std::nullopt},
      {"AQIDBAUG", std::nullopt}, {"AQ-D", std::nullopt}, {"AQ D", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decode_notification_hash(c.text), c.expected);
  }
}

TEST(ClientRevision, RevisionThenManifestRule) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<ClientRevision> expected;
  };
  const std::vector<Case> cases = {
      {"ten digits", R"({"client_revision":4294967295,)", ClientRevision{2, 3000, 4294967295u}},
      {"eleven digits fall through", R"("client_revision":42949672950 assets-manifest-12x)",
       ClientRevision{2, 3000, 0}},
      {"eleven digits, no manifest", R"("client_revision":42949672950)", std::nullopt},
      {"no digit after the marker", "client_revision: none", std::nullopt},
      {"first occurrence decides", "client_revision=7 client_revision=9", ClientRevision{2, 3000, 7}},
      {"canary", "assets-manifest-123.js ... wa123.canary", std::nullopt},
      {"manifest", "assets-manifest-123.js", ClientRevision{2, 3000, 0}},
      {"digits reach the end", "x assets-manifest-123", std::nullopt},
      {"empty digit run", "assets-manifest-.js", ClientRevision{2, 3000, 0}},
      {"empty digit run, canary of nothing", "assets-manifest-.js wa.canary", std::nullopt},
      {"nothing", "<html></html>", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_client_revision(c.text), c.expected);
  }
}

TEST(SameHost, CaseAndIpv6Forms) {
  struct Case {
    const char* a;
    const char* b;
    bool expected;
  };
  const Case cases[] = {
      {"mmg.whatsapp.net", "MMG.WhatsApp.NET", true},
      {"mmg.whatsapp.net", "mmg.whatsapp.ne", false},
      {"[::1]", "[0:0:0:0:0:0:0:1]", true},
      {"[::1]", "::1", false},
      {"[::1]", "[::2]", false},
      {"[]", "[]", true},  // equal texts
      {"[", "[x]", false},
      {"[not-an-address]", "[NOT-AN-ADDRESS]", true},
      {"[not-an-address]", "[other]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(same_host(c.a, c.b), c.expected);
    EXPECT_EQ(same_host(c.b, c.a), c.expected);
  }
}

TEST(CompanionPlatformName, BrowserAndOperatingSystem) {
  struct Case {
    std::uint32_t browser;
    const char* os;
    const char* expected;
  };
  const Case cases[] = {
      {1, "Windows 11", "Edge (Windows)"}, {0, "Mac OS X", "Chrome (Mac OS)"},  {5, "iOS 17", "Safari (iOS)"},
      {7, "Android", "Chrome (Android)"},  {2, "", "Firefox (Linux)"},          {3, "Plan 9", "IE (Linux)"},
      {12, "", "Android (Linux)"},         {9, "windows", "Android (Windows)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(companion_platform_name(c.browser, c.os), c.expected);
  }
}

TEST(TextLines, SplitOrEscape) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(text_lines("a\r\nb\n", true), (Lines{"a", "b"}));
  EXPECT_EQ(text_lines("a\r\nb\n", false), (Lines{"a\r\\nb\\n"}));
  EXPECT_EQ(text_lines("a\n\nb\r", true), (Lines{"a", "", "b\r"}));
  EXPECT_EQ(text_lines("", true), Lines{});
  EXPECT_EQ(text_lines("", false), (Lines{""}));
  EXPECT_EQ(text_lines("\n", true), (Lines{""}));
}

}  // namespace
}  // namespace zadazi::messages
