#include "zadazi/group/set_subject_error.h"

#include <gtest/gtest.h>

namespace zadazi::group {
namespace {

using binary::Node;
using binary::NodeBuilder;
using K = SetSubjectClientErrors::Kind;

Node response_with(std::vector<std::pair<std::string, std::string>> attrs, std::vector<Node> kids = {}) {
  NodeBuilder error("error");
  error.attrs(std::move(attrs));
  if (!kids.empty()) error.children(std::move(kids));
  return NodeBuilder("iq").children({error.build()}).build();
}

TEST(SetSubjectErrorTest, Table) {
  struct Case {
    const char* name;
    Node response;
    std::optional<K> kind;
    int64_t code;
    std::string text_or_error;
  } cases[] = {
      {"rate-overlimit", response_with({{"code", "429"}, {"text", "rate-overlimit"}}), K::RateOverlimit, 429,
       "rate-overlimit"},
      {"other text on a pinned code", response_with({{"code", "429"}, {"text", "slow down"}}), K::OtherClientError, 429,
       "slow down"},
      {"leading space", response_with({{"code", " 400"}, {"text", "bad-request"}}), K::BadRequest, 400, "bad-request"},
      {"each pinned code", response_with({{"code", "404"}, {"text", "item-not-found"}}), K::ItemNotFound, 404,
       "item-not-found"},
      {"locked", response_with({{"code", "423"}, {"text", "locked"}}), K::Locked, 423, "locked"},
      {"not acceptable with a field",
       response_with({{"code", "406"}, {"text", "not-acceptable"}}, {NodeBuilder("field").build()}), K::NotAcceptable,
       406, "not-acceptable"},
      {"not acceptable with two fields",
       response_with({{"code", "406"}, {"text", "not-acceptable"}},
                     {NodeBuilder("field").build(), NodeBuilder("field").build()}),
       K::OtherClientError, 406, "not-acceptable"},
      {"server error", response_with({{"code", "503"}, {"text", "x"}}), std::nullopt, 0, "no error payload matched"},
      {"no text", response_with({{"code", "400"}}), std::nullopt, 0, "no error payload matched"},
      {"no code", response_with({{"text", "x"}}), std::nullopt, 0, "invalid error code"},
      {"no error element", NodeBuilder("iq").build(), std::nullopt, 0, "missing error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_set_subject_client_errors(c.response);
    if (c.kind) {
      ASSERT_TRUE(r.has_value()) << r.error().text;
      EXPECT_EQ(r->kind, *c.kind);
      EXPECT_EQ(r->code, c.code);
      EXPECT_EQ(r->text, c.text_or_error);
      EXPECT_EQ(r->element, "error");
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text, c.text_or_error);
      auto wrapped = parse_set_subject_response_client_error(c.response);
      ASSERT_FALSE(wrapped.has_value());
      EXPECT_EQ(wrapped.error().text,
                "SetSubjectResponseClientError: required payload errorSetSubjectClientErrors did not match");
    }
  }
}

TEST(SetSubjectErrorTest, ClientErrorCheck) {
  EXPECT_TRUE(is_set_subject_client_error(NodeBuilder("error").attrs({{"code", "429"}, {"text", "x"}}).build()));
  EXPECT_FALSE(is_set_subject_client_error(NodeBuilder("error").attrs({{"code", "500"}, {"text", "x"}}).build()));
  EXPECT_FALSE(is_set_subject_client_error(NodeBuilder("error").attrs({{"code", "429"}}).build()));
}

TEST(GroupEnumTest, TextForms) {
  for (auto s :
       {GroupAppealStatus::Approved, GroupAppealStatus::InReview, GroupAppealStatus::None, GroupAppealStatus::Rejected})
    EXPECT_EQ(parse_group_appeal_status(to_string(s)), s);
  for (auto t : {ParticipantType::Member, ParticipantType::Admin, ParticipantType::Superadmin})
    EXPECT_EQ(parse_participant_type(to_string(t)), t);
  EXPECT_EQ(parse_participant_type("Admin").error().text, "unknown ParticipantType: Admin");
  EXPECT_EQ(parse_group_appeal_status("pending").error().text, "unknown GroupAppealStatus: pending");
}

}  // namespace
}  // namespace zadazi::group
