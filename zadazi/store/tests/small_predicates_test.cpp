#include "zadazi/store/small_predicates.h"

#include <gtest/gtest.h>

#include <vector>

#include "zadazi/store/cache_record.h"

namespace zadazi::store {
namespace {

json::Result<Xwa2FetchAccountReachoutTimelock> timelock(std::string_view text) {
  Xwa2FetchAccountReachoutTimelock out;
  auto ok = read_whole(text, [&out](json::Reader& in) -> json::Result<void> {
    auto t = read_reachout_timelock(in);
    if (!t) return std::unexpected(t.error());
    out = *t;
    return {};
  });
  if (!ok) return std::unexpected(ok.error());
  return out;
}

TEST(ReachoutTimelock, ReadingTable) {
  struct Case {
    std::string_view text;
    std::optional<Xwa2FetchAccountReachoutTimelock> expected;
    std::string_view error_part;
  };
  const Case cases[] = {
      {R"({"is_active":true})", Xwa2FetchAccountReachoutTimelock{std::nullopt, true, std::nullopt}, ""},
      {R"({"is_active":"true"})", std::nullopt, "expected a boolean"},
      {R"({"enforcement_type":null,"other":[1],"time_enforcement_ends":"1700000000"})",
       Xwa2FetchAccountReachoutTimelock{std::nullopt, std::nullopt, "1700000000"}, ""},
      {R"(["BLOCK",false,"soon"])", Xwa2FetchAccountReachoutTimelock{"BLOCK", false, "soon"}, ""},
      {R"(["BLOCK"])", Xwa2FetchAccountReachoutTimelock{"BLOCK", std::nullopt, std::nullopt}, ""},
      {R"(["BLOCK",false,"soon",1])", std::nullopt, "trailing elements"},
      {R"(7)", std::nullopt, "struct Xwa2FetchAccountReachoutTimelock"},
      {R"({"enforcement_type":1})", std::nullopt, "expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = timelock(c.text);
    ASSERT_EQ(t.has_value(), c.expected.has_value()) << (t ? std::string() : t.error().message());
    if (c.expected) {
      EXPECT_EQ(*t, *c.expected);
    } else {
      EXPECT_NE(t.error().message().find(c.error_part), std::string::npos) << t.error().message();
    }
  }
}

binary::Node enc(std::optional<std::string_view> type, int content) {
  binary::NodeBuilder b("enc");
  if (type) b.attr_str_core("type", *type);
  if (content == 1) b.bytes_content({1, 2, 3});
  if (content == 2) b.text_content("abc");
  return b.build();
}

TEST(UnusableEncChild, TypeAndPayloadDecide) {
  struct Case {
    const char* name;
    std::vector<binary::Node> nodes;
    bool unusable;
  };
  const Case cases[] = {
      {"empty list", {}, false},
      {"msg with bytes", {enc("msg", 1)}, false},
      {"every known type", {enc("pkmsg", 1), enc("skmsg", 1), enc("msmsg", 1), enc("msg", 1)}, false},
      {"PKMSG", {enc("msg", 1), enc("PKMSG", 1)}, true},
      {"msg without content", {enc("msg", 0)}, true},
      {"msg with text", {enc("msg", 2)}, true},
      {"no type", {enc(std::nullopt, 1)}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(has_unusable_enc_child(c.nodes), c.unusable);
  }
}

TEST(OpusOffer, NameAnyCaseAtTheExactRate) {
  EXPECT_TRUE(offers_opus_at_rate(std::vector<CodecOffer>{{"pcm", 16000}, {"OPUS", 16000}}, 16000));
  EXPECT_FALSE(offers_opus_at_rate(std::vector<CodecOffer>{{"opus ", 16000}}, 16000));
  EXPECT_FALSE(offers_opus_at_rate(std::vector<CodecOffer>{{"opus", 8000}}, 16000));
  EXPECT_FALSE(offers_opus_at_rate({}, 16000));
}

struct CallParticipant {
  std::optional<std::string> state;
  binary::Jid jid;
};

TEST(CallParticipantConnected, DeviceLessAddressAndExactState) {
  using binary::Jid;
  using binary::JidServer;
  const Jid peer("99887766", JidServer::Lid);
  struct Case {
    const char* name;
    CallParticipant participant;
    bool connected;
  };
  const Case cases[] = {
      {"connected", {"connected", peer}, true},
      {"a device of the user", {"connected", Jid("99887766", JidServer::Lid, 0, 4)}, true},
      {"capital first letter", {"Connected", peer}, false},
      {"no state", {std::nullopt, peer}, false},
      {"someone else", {"connected", Jid("11223344", JidServer::Lid)}, false},
      {"same user, other server", {"connected", Jid("99887766", JidServer::Pn)}, false},
  };
  for (const Case& c : cases) {
    const CallParticipant list[] = {{"ringing", peer}, c.participant};
    EXPECT_EQ(call_participant_connected(std::span<const CallParticipant>(list), peer), c.connected) << c.name;
  }
  EXPECT_FALSE(call_participant_connected(std::span<const CallParticipant>(), peer));
}

TEST(TypedText, TextOtherThanWhiteSpaceIsTakenAndItsEventDropped) {
  struct Case {
    const char* name;
    std::optional<std::u32string> event;
    bool kept;
    std::u32string added;
  };
  const Case cases[] = {
      {"not a text event", std::nullopt, true, U""},
      {"empty text", U"", true, U""},
      {"three spaces", U"   ", true, U""},
      {"only other white space", U"\t\u00a0\u2028\u3000\u0085", true, U""},
      {"letters among spaces", U" a b ", false, U"ab"},
      {"a letter between wide spaces", U"\u3000\u00e9\u2009", false, U"\u00e9"},
      {"a character outside the basic plane", U"\U0001F600", false, U"\U0001F600"},
      {"zero width space is not white space", U"\u200b", false, U"\u200b"},
  };
  for (const Case& c : cases) {
    std::u32string typed = U"x";
    const auto event = c.event ? std::optional<std::u32string_view>(*c.event) : std::nullopt;
    EXPECT_EQ(take_typed_text(event, typed), c.kept) << c.name;
    EXPECT_EQ(typed, U"x" + c.added) << c.name;
  }
}

}  // namespace
}  // namespace zadazi::store
