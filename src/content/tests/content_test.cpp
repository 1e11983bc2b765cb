#include "velmora/content/content.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velmora::content {
namespace {

// Texts as the writer produces them: each reads back to a value that is written again byte for byte.
TEST(StoredContent, EveryKindRoundTripsExactly) {
  const std::string_view texts[] = {
      R"({"kind":"text","text":"Hi \"you\"\n\u0001","preview":null})",
      R"({"kind":"text","text":"see https://x.org","preview":{"url":"https://x.org","title":"X","description":null}})",
      R"({"kind":"interactive","text":"Pick","card":{"body":"b","buttons":[{"label":"Open","url":"https://o","action":"Reply"},{"label":"c","url":null,"action":{"Copy":"code"}},{"label":"s","url":null,"action":{"Select":[{"section":"A","title":"t","description":"d"}]}}],"image":{"mime":"image/jpeg","size":10,"width":null,"height":null,"path":null},"needs_phone":true,"carousel":[{"body":"inner","buttons":[],"image":null,"needs_phone":false}],"thumbnail":[0,255]}})",
      R"({"kind":"interactive","text":"t","card":null})",
      R"({"kind":"image","caption":null,"media":{"mime":"image/png","size":5,"width":10,"height":20,"album":"a1","path":"/p/i.png"},"motion":{"path":null}})",
      R"({"kind":"image","caption":"c","media":{"mime":"image/png","size":5,"width":null,"height":null,"path":null},"motion":null})",
      R"({"kind":"video","caption":null,"media":{"mime":"video/mp4","size":18446744073709551615,"width":1,"height":2,"path":null},"seconds":12,"gif":false,"note":true})",
      R"({"kind":"audio","media":{"mime":"audio/ogg","size":1,"width":null,"height":null,"path":null},"seconds":null,"voice_note":true,"waveform":[0,1,255]})",
      R"({"kind":"document","media":{"mime":"application/pdf","size":1,"width":null,"height":null,"path":null},"file_name":"a.pdf","caption":null,"pages":3})",
      R"({"kind":"sticker","media":{"mime":"image/webp","size":1,"width":512,"height":512,"path":null},"animated":true})",
      R"({"kind":"sticker_pack","name":"n","publisher":"p","count":4294967295,"caption":null})",
      R"({"kind":"location","latitude":52.52,"longitude":-13.405,"name":"Berlin","address":null})",
      R"({"kind":"livelocation","latitude":1.5,"longitude":2.0,"accuracy_m":5,"speed_mps":1.1,"heading_deg":null,"sequence":-9223372036854775808,"ended":true,"updated":1700000000,"newer_on_phone":false})",
      R"({"kind":"contact","display_name":"Ann","vcard":"BEGIN:VCARD"})",
      R"({"kind":"poll","question":"q","options":["a","b"],"state":{"selectable":1,"counts":[2,0,1],"selected":[0],"voters":3,"can_vote":true,"history_complete":true,"refresh_needed":false,"refreshing":false,"refresh_failed":false}})",
      R"({"kind":"revoked"})",
      R"({"kind":"disappearing_timer","seconds":604800})",
      R"({"kind":"unsupported","what":"message"})",
      R"({"kind":"phoneonly","view_once":true,"live_location":false,"once":"voice"})",
      R"({"kind":"phoneonly","view_once":false,"live_location":true})",
      R"({"kind":"call","video":false,"status":"connection_lost","duration":61,"group":true,"participants":4})",
      R"({"kind":"call","video":true,"status":"missed","duration":0,"group":false})",
      R"({"kind":"text","text":"Grüße 😀","preview":null})",
  };
  for (auto text : texts) {
    auto content = parse_content_json(text);
    ASSERT_TRUE(content.has_value()) << text << "\n" << content.error().message();
    auto written = serialize_content(*content);
    ASSERT_TRUE(written.has_value()) << text;
    EXPECT_EQ(*written, text);
  }
  EXPECT_EQ(content_tags().size(), 17u);
}

TEST(StoredContent, ReadingFillsDefaultsAndIgnoresOtherKinds) {
  struct Case {
    std::string_view text;
    Content content;
  };
  const Case cases[] = {
      {R"({"kind":"revoked","text":"x","media":5})", kind::Revoked{}},
      {R"({"text":"t","kind":"text"})", kind::Text{"t", {}}},
      {R"( {"kind":"text","text":"t","media":{}} )", kind::Text{"t", {}}},
      {R"({"kind":"image","media":{"mime":"m","size":1},"motion":{}})",
       kind::Image{{}, Media{"m", 1, {}, {}, {}, {}}, Motion{}}},
      {R"({"kind":"call","video":true,"status":"busy"})", kind::Call{true, settings::CallStatus::Busy, 0, false, {}}},
      {R"({"kind":"call","video":true,"status":{"busy":{}}})",
       kind::Call{true, settings::CallStatus::Busy, 0, false, {}}},
      {R"({"kind":"poll","question":"q","options":[]})", kind::Poll{"q", {}, {}}},
      {R"({"kind":"poll","question":"q","options":[],"state":[2,[1,1]]})",
       kind::Poll{"q", {}, PollState{.selectable = 2, .counts = {1, 1}}}},
      {R"(["text","t"])", kind::Text{"t", {}}},
      {R"(["revoked"])", kind::Revoked{}},
      {R"(["call",false,"declined"])", kind::Call{false, settings::CallStatus::Declined, 0, false, {}}},
      {R"({"kind":"location","latitude":1,"longitude":2})", kind::Location{1.0, 2.0, {}, {}}},
      {R"({"kind":"livelocation","latitude":1,"longitude":2,"speed_mps":null})",
       kind::LiveLocation{.latitude = 1.0, .longitude = 2.0}},
  };
  for (const auto& c : cases) {
    auto r = parse_content_json(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << "\n" << r.error().message();
    EXPECT_TRUE(*r == c.content) << c.text;
  }
}

TEST(StoredContent, MalformedAndHostileTextsAreRefused) {
  struct Case {
    std::string text;
    std::string_view error;
  };
  const Case cases[] = {
      {"", ""},
      {"null", ""},
      {"\"text\"", ""},
      {"{}", "missing field `kind`"},
      {"[]", "missing field `kind`"},
      {R"({"kind":"Text","text":"t"})", "unknown variant `Text`"},
      {R"({"kind":"live_location"})", "`text`, `interactive`"},
      {R"({"kind":5})", "invalid type"},
      {R"({"kind":"text","kind":"text","text":"t"})", "duplicate field `kind`"},
      {R"({"kind":"text"})", "missing field `text`"},
      {R"({"kind":"text","text":"a","text":"a"})", "duplicate field `text`"},
      {R"({"kind":"video","media":{"mime":"m","size":1},"gif":false,"seconds":12.0})", "seconds"},
      {R"({"kind":"video","media":{"mime":"m","size":1},"gif":false,"seconds":-1})", "seconds"},
      {R"({"kind":"audio","media":{"mime":"m","size":1},"voice_note":true,"waveform":[256]})", "waveform"},
      {R"({"kind":"text","text":"t"} x)", "trailing characters"},
      {R"({"kind":"location","latitude":null,"longitude":1})", "latitude"},
      {R"(["revoked",1])", "invalid length"},
      {R"(["image",null])", "invalid length 1, expected struct Image with 3 elements"},
      {R"(["text","t",null,1])", "invalid length"},
      {R"({"kind":"interactive","text":"t","card":{"body":"b","buttons":[{"label":"x","action":"Copy"}],"needs_phone":false}})",
       "action"},
      {R"({"kind":"interactive","text":"t","card":{"body":"b","buttons":[{"label":"x","action":{}}],"needs_phone":false}})",
       "map with a single key"},
      {R"({"kind":"interactive","text":"t","card":{"body":"b","buttons":[{"label":"x","action":{"Reply":null,"Copy":"x"}}],"needs_phone":false}})",
       "map with a single key"},
      {R"({"kind":"interactive","text":"t","card":{"body":"b","buttons":[{"label":"x","action":5}],"needs_phone":false}})",
       "string or map"},
      {R"({"kind":"interactive","text":"t","card":{"body":"b","buttons":[{"label":"x","action":"reply"}],"needs_phone":false}})",
       "unknown variant `reply`"},
      {R"({"kind":"call","video":true,"status":"no answer"})", "unknown variant"},
      {"{\"kind\":\"text\",\"text\":\"\xff\"}", ""},
      {"{\"kind\":\"text\",\"text\":\"\\ud800\"}", ""},
  };
  for (const auto& c : cases) {
    auto r = parse_content_json(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << c.text << " -> " << r.error().message();
  }
}

TEST(StoredContent, NestingStopsAt127Levels) {
  auto nested = [](int depth) {
    std::string inner = "0";
    for (int i = 1; i < depth; ++i) inner = "[" + inner + "]";
    return R"({"kind":"text","text":"t","x":)" + inner + "}";
  };
  // The outer object is the first level; 126 arrays inside it make 127.
  EXPECT_TRUE(parse_content_json(nested(127)).has_value());
  auto deep = parse_content_json(nested(128));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().kind(), json::ReadErrc::TooDeep);
  EXPECT_FALSE(parse_content_json(std::string(100000, '[')).has_value());
}

TEST(StoredContent, WhatCannotBeReadBackIsRefusedWhenWritten) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(serialize_content(kind::Location{nan, 1.0, {}, {}}).error(), json::WriteErrc::NotFinite);
  EXPECT_EQ(serialize_content(kind::LiveLocation{.latitude = 1.0, .longitude = inf}).error(),
            json::WriteErrc::NotFinite);
  EXPECT_EQ(serialize_content(kind::Text{"\xc3(", {}}).error(), json::WriteErrc::TextNotUtf8);
  EXPECT_EQ(serialize_content(kind::Image{{}, Media{"m", 1, {}, {}, {}, std::string("/\xff")}, {}}).error(),
            json::WriteErrc::PathNotUtf8);
  EXPECT_EQ(serialize_content(kind::Image{{}, Media{"m", 1, {}, {}, {}, {}}, Motion{std::string("/\xff")}}).error(),
            json::WriteErrc::PathNotUtf8);
  // A speed that is not a number is stored as none.
  kind::LiveLocation live{.latitude = 1.0, .longitude = 2.0};
  live.speed_mps = std::numeric_limits<float>::quiet_NaN();
  auto text = serialize_content(live).value();
  EXPECT_NE(text.find(R"("speed_mps":null)"), std::string::npos);
  EXPECT_FALSE(std::get<kind::LiveLocation>(parse_content_json(text).value()).speed_mps.has_value());
}

}  // namespace
}  // namespace velmora::content
