#include "velmora/content/records.h"

#include <gtest/gtest.h>

namespace velmora::content {
namespace {

json::Value parse(std::string_view text) { return json::parse_strict(text).value(); }

TEST(ContentRecords, MediaMotionAndPreviews) {
  auto media = read_media(parse(R"({"mime":"m","size":1})")).value();
  EXPECT_EQ(media, (Media{"m", 1, {}, {}, {}, {}}));
  EXPECT_EQ(compact(media_value(media).value()).value(),
            R"({"mime":"m","size":1,"width":null,"height":null,"path":null})");
  for (std::string_view bad : {R"({"mime":"m","size":-1})", R"({"mime":"m","size":1.5})",
                               R"({"mime":"m","size":1,"width":4294967296})", R"(["m",1])", R"({"size":1})"}) {
    EXPECT_FALSE(read_media(parse(bad))) << bad;
  }
  EXPECT_EQ(read_media(parse(R"(["m",1,null,null])")).value(), media);
  for (std::string_view ok : {R"({"path":null})", "{}", R"({"path":"/c.mp4","other":1})"}) {
    EXPECT_TRUE(read_motion(parse(ok))) << ok;
  }
  EXPECT_FALSE(read_motion(parse(R"(["/a","/b"])")));
  EXPECT_FALSE(read_link_preview(parse(R"({"title":"t"})")));
  EXPECT_EQ(read_link_preview(parse(R"({"url":"u"})")).value(), (LinkPreview{"u", {}, {}}));
  EXPECT_FALSE(read_link_preview(parse(R"(["u"])")));
}

TEST(ContentRecords, QuotesAndReactions) {
  auto q = deserialize_quoted(R"({"id":"i","sender":"s","summary":"sum"})").value();
  EXPECT_EQ(q, (Quoted{{}, "i", "s", {}, "sum", false, {}}));
  EXPECT_EQ(serialize_quoted(q).value(), R"({"id":"i","sender":"s","sender_name":null,"summary":"sum","mentions":[]})");
  const Quoted full{"c@g.us", "i", "s", "Ann", "sum", true, {{"u", "m1"}}};
  EXPECT_EQ(deserialize_quoted(serialize_quoted(full).value()).value(), full);
  EXPECT_FALSE(deserialize_quoted(R"({"id":"i","sender":"s","summary":"a","summary":"b"})"));
  EXPECT_TRUE(deserialize_quoted(R"({"id":"i","sender":"s","summary":"a","x":[{}]})"));

  EXPECT_EQ(parse_reactions_json(" [] ").value(), std::vector<Reaction>{});
  for (std::string_view bad : {"{}", R"([{"sender":"s","emoji":"e"}])", "[] x", "null"}) {
    EXPECT_FALSE(parse_reactions_json(bad)) << bad;
  }
  const std::vector<Reaction> reactions{{"s", true, "👍"}, {"t", false, "❤"}};
  EXPECT_EQ(serialize_reaction(reactions).value(),
            R"([{"sender":"s","from_me":true,"emoji":"👍"},{"sender":"t","from_me":false,"emoji":"❤"}])");
  EXPECT_EQ(parse_reactions_json(serialize_reaction(reactions).value()).value(), reactions);
}

TEST(ContentRecords, QuotedReferenceOfAnArchiveRow) {
  struct Case {
    std::string text;
    std::optional<std::string> id;  // none: no quote
  };
  const Case cases[] = {
      {R"({"id":"i","sender":"s","summary":"sum"})", "i"},
      {R"({"id":"i","sender":"s","summary":"a","summary":"b"})", std::nullopt},  // a repeated key
      {R"({"id":"i")", std::nullopt},                                            // cut short
      {"", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto quoted = parse_quoted_reference(c.text);
    EXPECT_EQ(quoted.has_value(), c.id.has_value()) << c.text;
    if (quoted && c.id) {
      EXPECT_EQ(quoted->id, *c.id) << c.text;
    }
  }
}

TEST(ContentRecords, MentionsAndButtons) {
  EXPECT_EQ(parse_mentions("[]").value(), std::vector<MentionRef>{});
  auto missing = parse_mentions(R"([{"id":"a"}])");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("user"), std::string::npos);
  EXPECT_EQ(parse_mentions(R"([["u","i"]])").value(), (std::vector<MentionRef>{{"u", "i"}}));
  auto short_form = parse_mentions(R"([["u"]])");
  ASSERT_FALSE(short_form);
  EXPECT_NE(short_form.error().message().find("struct MentionRef with 2 elements"), std::string::npos);
  EXPECT_EQ(serialize_mentions({{"u", "i"}}).value(), R"([{"user":"u","id":"i"}])");

  EXPECT_EQ(read_interactive_buttons(parse(R"([{"label":"Open"}])")).value(),
            (std::vector<InteractiveButton>{{"Open", {}, {}}}));
  EXPECT_FALSE(read_interactive_buttons(parse(R"([["Open"]])")));
  EXPECT_EQ(read_interactive_buttons(parse(R"([["Open",null]])")).value(),
            (std::vector<InteractiveButton>{{"Open", {}, {}}}));
  auto options = read_interactive_buttons(parse(R"([{"label":"x","action":{"Select":[["s","t","d"]]}}])")).value();
  EXPECT_EQ(std::get<ButtonAction::Select>(options[0].action.value).options,
            (std::vector<InteractiveOption>{{"s", "t", "d"}}));
  EXPECT_FALSE(read_interactive_buttons(parse(R"([{"label":"x","action":{"Select":[["s","t"]]}}])")));
  EXPECT_FALSE(read_interactive_buttons(parse(R"([{"label":"x","action":{"Reply":1}}])")));
  EXPECT_TRUE(read_interactive_buttons(parse(R"([{"label":"x","action":{"Reply":null}}])")));
}

TEST(ContentRecords, PollStates) {
  EXPECT_EQ(read_poll_state(parse("{}")).value(), PollState{});
  EXPECT_EQ(read_poll_state(parse("[]")).value(), PollState{});
  EXPECT_EQ(
      compact(poll_state_value({})).value(),
      R"({"selectable":0,"counts":[],"selected":[],"voters":0,"can_vote":false,"history_complete":false,"refresh_needed":false,"refreshing":false,"refresh_failed":false})");
  for (std::string_view bad : {R"({"voters":-1})", R"({"voters":1.0})", R"({"can_vote":null})", R"({"counts":null})",
                               "[0,[],[],0,false,false,false,false,false,1]", "null", "\"x\""}) {
    EXPECT_FALSE(read_poll_state(parse(bad))) << bad;
  }
  EXPECT_EQ(read_poll_state(parse(R"({"voters":2,"colour":"red"})")).value().voters, 2u);
}

TEST(ContentRecords, CardsWriteOnlyWhatTheyHold) {
  auto card = read_interactive_card(parse(R"({"body":"b","buttons":[],"needs_phone":false})")).value();
  EXPECT_EQ(compact(interactive_card_value(card).value()).value(),
            R"({"body":"b","buttons":[],"image":null,"needs_phone":false})");
  for (std::string_view bad : {R"({"buttons":[],"needs_phone":false})", R"({"body":"b","needs_phone":false})",
                               R"({"body":"b","buttons":[],"needs_phone":null})",
                               R"({"body":"b","buttons":[],"needs_phone":false,"thumbnail":"abc"})",
                               R"({"body":"b","buttons":[],"needs_phone":false,"thumbnail":[300]})",
                               R"({"body":"b","buttons":null,"needs_phone":false})"}) {
    EXPECT_FALSE(read_interactive_card(parse(bad))) << bad;
  }
}

}  // namespace
}  // namespace velmora::content
