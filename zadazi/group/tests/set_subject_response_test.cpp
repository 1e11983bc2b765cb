#include "zadazi/group/set_subject_response.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zadazi/iq/iq_errors.h"

namespace zadazi::group {
namespace {

using binary::Jid;
using binary::JidServer;
using binary::Node;
using binary::NodeBuilder;

const Jid kGroup("120363000000000001", JidServer::Group);

iq::InfoQuery request(std::optional<std::string> id = "r-7") {
  auto q = iq::InfoQuery::create("w:g2", kGroup, {});
  q.id = std::move(id);
  return q;
}

Node reply(std::vector<std::pair<std::string_view, std::string>> attrs, std::optional<Node> error = std::nullopt) {
  NodeBuilder b("iq");
  for (auto& [k, v] : attrs) b.attrs({{k, v}});
  if (error) b.children({std::move(*error)});
  return b.build();
}

Node error_child(std::string code, std::string text) {
  return NodeBuilder("error").attrs({{"code", std::move(code)}, {"text", std::move(text)}}).build();
}

TEST(SetSubjectResponseTest, ReplyAgainstItsRequest) {
  const std::string group = "120363000000000001@g.us";
  struct Case {
    const char* name;
    Node response;
    iq::InfoQuery request;
    std::optional<std::uint16_t> rejected_code;  // a rejection: the server code it reports
    const char* failure;                         // a contract failure: its text
  };
  const Case cases[] = {
      {"result", reply({{"id", "r-7"}, {"from", group}, {"type", "result"}}), request(), std::nullopt, nullptr},
      {"client error", reply({{"id", "r-7"}, {"from", group}, {"type", "error"}}, error_child("406", "not-acceptable")),
       request(), 406, nullptr},
      {"other client error", reply({{"id", "r-7"}, {"from", group}, {"type", "error"}}, error_child("409", "conflict")),
       request(), 409, nullptr},
      {"server error",
       reply({{"id", "r-7"}, {"from", group}, {"type", "error"}}, error_child("500", "internal-server-error")),
       request(), 500, nullptr},
      {"other id", reply({{"id", "r-8"}, {"from", group}, {"type", "result"}}), request(), std::nullopt,
       "WASmaxGroupsSetSubjectRPC: response.id does not match request_id"},
      {"request without id", reply({{"id", "r-7"}, {"from", group}, {"type", "result"}}), request(std::nullopt),
       std::nullopt, "WASmaxGroupsSetSubjectRPC: response.id does not match request_id"},
      {"other sender", reply({{"id", "r-7"}, {"from", "120363000000000002@g.us"}, {"type", "result"}}), request(),
       std::nullopt, "WASmaxGroupsSetSubjectRPC: response.from does not match the request's target"},
      {"no sender", reply({{"id", "r-7"}, {"type", "result"}}), request(), std::nullopt,
       "WASmaxGroupsSetSubjectRPC: response.from does not match the request's target"},
      {"unparsable sender", reply({{"id", "r-7"}, {"from", "@@"}, {"type", "result"}}), request(), std::nullopt,
       "WASmaxGroupsSetSubjectRPC: response.from does not match the request's target"},
      {"error without error child", reply({{"id", "r-7"}, {"from", group}, {"type", "error"}}), request(), std::nullopt,
       "SetSubjectResponse: no response variant matched"},
      {"redirect code", reply({{"id", "r-7"}, {"from", group}, {"type", "error"}}, error_child("302", "moved")),
       request(), std::nullopt, "SetSubjectResponse: no response variant matched"},
      {"client code without text",
       reply({{"id", "r-7"}, {"from", group}, {"type", "error"}},
             NodeBuilder("error").attrs({{"code", "406"}}).build()),
       request(), std::nullopt, "SetSubjectResponse: no response variant matched"},
      {"get", reply({{"id", "r-7"}, {"from", group}, {"type", "get"}}), request(), std::nullopt,
       "SetSubjectResponse: no response variant matched"},
      {"not an iq", NodeBuilder("message").attrs({{"id", "r-7"}, {"from", group}, {"type", "result"}}).build(),
       request(), std::nullopt, "WASmaxGroupsSetSubjectRPC: not an iq"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checked = check_set_subject_response(c.response, c.request);
    if (!c.rejected_code && !c.failure) {
      EXPECT_TRUE(checked.has_value()) << checked.error().message();
      continue;
    }
    ASSERT_FALSE(checked.has_value());
    const auto* server = base::find_in_chain<iq::IqWaitError>(checked.error());
    if (c.rejected_code) {
      ASSERT_NE(server, nullptr) << checked.error().message();
      EXPECT_EQ(server->server().code, *c.rejected_code);
    } else {
      EXPECT_EQ(server, nullptr);
      EXPECT_EQ(checked.error().message(), c.failure);
    }
  }
}

TEST(SetSubjectResponseTest, RejectionFormsAreToldApart) {
  const std::string group = "120363000000000001@g.us";
  const auto client = read_set_subject_response(
      reply({{"id", "r-7"}, {"from", group}, {"type", "error"}}, error_child("429", "rate-overlimit")), request());
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_EQ(client->kind, SetSubjectResponse::Kind::ClientError);
  ASSERT_TRUE(client->client_error);
  EXPECT_EQ(client->client_error->kind, SetSubjectClientErrors::Kind::RateOverlimit);

  const auto server = read_set_subject_response(
      reply({{"id", "r-7"}, {"from", group}, {"type", "error"}}, error_child("503", "service-unavailable")), request());
  ASSERT_TRUE(server) << server.error().message();
  EXPECT_EQ(server->kind, SetSubjectResponse::Kind::ServerError);
  EXPECT_FALSE(server->client_error);
}

}  // namespace
}  // namespace zadazi::group
