// The info/query requests through a real Client logged in to the stand-in on loopback: the service sees
// each request stanza exactly (a table per request kind), its replies are read into records equal to
// what it sent, a large user-sync reply is consumed as a stream with the same records as the tree reader,
// and error replies give the requests' errors.
#include <gtest/gtest.h>

#include <mutex>

#include "logged_in_fixture.h"
#include "orvalis/errors/feature_errors.h"
#include "orvalis/requests/typed_request.h"
#include "zadazi/iq/blocklist.h"
#include "zadazi/iq/groups.h"
#include "zadazi/iq/media_conn.h"
#include "zadazi/iq/mex_error.h"
#include "zadazi/iq/profile.h"
#include "zadazi/iq/usync_query.h"

namespace orvalis::client {
namespace {

using namespace std::chrono_literals;
namespace cs = velmora_test::chat_server;
using testing::LoggedIn;
using zadazi::binary::Jid;
using zadazi::binary::JidServer;
using C = cs::Node::Children;

// The service's side: per namespace, the reply to send (built from the request) and every request seen.
class Service {
 public:
  using Answer = std::function<cs::Node(const cs::Node&)>;
  void answer(cs::ChatServer& server, std::string type, std::string xmlns, Answer answer) {
    server.add_handler(cs::match_iq(type, xmlns), [this, answer](cs::Exchange& x, const cs::Node& request) {
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(request);
      }
      x.send(answer(request));
      return cs::Handled::Consumed;
    });
  }
  // The last request, without its id (which the client draws).
  std::string last_without_id() {
    std::lock_guard lock(mutex_);
    if (seen_.empty()) return "nothing";
    cs::Node n = seen_.back();
    std::erase_if(n.attrs, [](const auto& a) { return a.first == "id"; });
    return cs::to_xml(n);
  }

 private:
  std::mutex mutex_;
  std::vector<cs::Node> seen_;
};

cs::Node usync_reply(const cs::Node& request, int users, bool with_status_error) {
  C list;
  list.reserve(static_cast<std::size_t>(users));
  for (int i = 0; i < users; ++i) {
    const std::string user = std::to_string(15550000000LL + i);
    list.push_back(cs::Node(
        "user", {{"jid", cs::Address{user, "s.whatsapp.net"}}},
        C{cs::Node(
              "devices", {},
              C{cs::Node("device-list", {{"hash", "2:" + std::to_string(i)}},
                         C{cs::Node("device", {{"id", "0"}}), cs::Node("device", {{"id", "3"}, {"key-index", "1"}})}),
                cs::Node("key-index-list", {{"ts", "1700000000"}}, cs::Bytes(40, static_cast<std::uint8_t>(i)))}),
          cs::Node("lid", {{"val", cs::Address{std::to_string(90000 + i), "lid"}}})}));
  }
  C result;
  if (with_status_error)
    result.push_back(cs::Node("devices", {}, C{cs::Node("error", {{"code", "500"}, {"text", "internal"}})}));
  return cs::iq_result(
      request,
      C{cs::Node("usync", {}, C{cs::Node("result", {}, std::move(result)), cs::Node("list", {}, std::move(list))})});
}

// The same reply read from the decoded node tree, as a typed request.
struct TreeUsync {
  using Result = zadazi::iq::UsyncResponse;
  zadazi::iq::UsyncQuery query;
  [[nodiscard]] zadazi::iq::InfoQuery build(std::string id) const {
    auto q = zadazi::iq::usync_query_node(query, "tree-sid");
    q.id = std::move(id);
    return q;
  }
  [[nodiscard]] std::expected<Result, TypedParseFailure> parse(const zadazi::binary::Node& reply) const {
    auto r = zadazi::iq::usync_parse_list(reply);
    if (!r) return std::unexpected(TypedParseFailure{zadazi::base::make_error("{}", r.error().text)});
    return std::move(*r);
  }
};

zadazi::iq::UsyncQuery devices_of(int users) {
  std::vector<Jid> jids;
  for (int i = 0; i < users; ++i) jids.emplace_back(std::to_string(15550000000LL + i), JidServer::Pn);
  return zadazi::iq::device_list_query(jids, {});
}

template <class Q>
auto typed(LoggedIn& l, Q query) {
  return l.rig->run(execute_typed(l.rig->client->routing().iq_link(), std::move(query)));
}

// A typed request over any builder and reader, for the table.
struct Exchange {
  zadazi::iq::InfoQuery query;
  IqResult run(LoggedIn& l) const {
    auto copy = query;
    return l.rig->run(send_iq(l.rig->client->routing().iq_link(), std::move(copy), IqResponseMode::Typed));
  }
};

struct IqOnTheWire : ::testing::Test {
  LoggedIn l;
  Service service;
  void SetUp() override {
    service.answer(*l.server, "get", "usync", [](const cs::Node& q) {
      const auto* usync = q.child("usync");
      const bool refuse = usync != nullptr && usync->attr_text("sid").value_or("").starts_with("refuse");
      if (refuse) return cs::iq_error(q, 429, "rate-overlimit");
      const auto* list = usync == nullptr ? nullptr : usync->child("list");
      const int users = list != nullptr && list->children() ? static_cast<int>(list->children()->size()) : 0;
      return usync_reply(q, users, false);
    });
    service.answer(*l.server, "get", "w:g2", [](const cs::Node& q) {
      return cs::iq_result(
          q, C{cs::Node("group", {{"id", "120363001"}, {"subject", "Weekend"}, {"size", "2"}},
                        C{cs::Node("participant", {{"jid", cs::Address{"1", "s.whatsapp.net"}}, {"type", "admin"}}),
                          cs::Node("ephemeral", {{"expiration", "86400"}})})});
    });
    service.answer(*l.server, "set", "w:g2", [](const cs::Node& q) {
      return cs::iq_result(
          q, C{cs::Node("promote", {},
                        C{cs::Node("participant", {{"jid", cs::Address{"3", "s.whatsapp.net"}}, {"error", "403"}})})});
    });
    service.answer(*l.server, "get", "w:mex", [](const cs::Node& q) {
      const auto* query = q.child("query");
      const bool fail = query != nullptr && query->attr_text("query_id") == "2";
      const std::string json = fail ? R"({"errors":[{"message":"a"},{"message":"b","extensions":{"error_code":404}}]})"
                                    : R"({"data":{"xwa2_newsletter_leave_v2":{"id":"1"}}})";
      return cs::iq_result(q, C{cs::Node("result", {}, cs::to_bytes(json))});
    });
    service.answer(*l.server, "set", "w:m", [](const cs::Node& q) {
      return cs::iq_result(q, C{cs::Node("media_conn", {{"auth", "tok"}, {"ttl", "300"}},
                                         C{cs::Node("host", {{"hostname", "f.example"}, {"type", "fallback"}}),
                                           cs::Node("host", {{"hostname", "p.example"}})})});
    });
    service.answer(*l.server, "get", "blocklist", [](const cs::Node& q) {
      return cs::iq_result(
          q, C{cs::Node("list", {}, C{cs::Node("item", {{"jid", cs::Address{"5", "s.whatsapp.net"}}, {"t", "17"}})})});
    });
    service.answer(*l.server, "set", "blocklist", [](const cs::Node& q) { return cs::iq_result(q); });
    service.answer(*l.server, "get", "w:profile:picture", [](const cs::Node& q) {
      return cs::iq_result(
          q, C{cs::Node("picture", {{"id", "88"}, {"url", "https://pps.example/p"}, {"direct_path", "/p"}})});
    });
    ASSERT_TRUE(l.start());
  }
};

TEST_F(IqOnTheWire, TheServiceSeesEachRequestExactly) {
  const Jid group("120363001", JidServer::Group);
  const std::vector<Jid> members{Jid("3", JidServer::Pn)};
  struct Row {
    const char* name;
    zadazi::iq::InfoQuery query;
    std::string expected;
  };
  const Row rows[] = {
      {"device lists", zadazi::iq::build_usync_query(std::vector<Jid>{Jid("7", JidServer::Pn, 0, 2)}, {}, "s-1"),
       "<iq xmlns=\"usync\" type=\"get\" to=[s.whatsapp.net]><usync sid=\"s-1\" mode=\"query\" context=\"message\" "
       "index=\"0\" last=\"true\"><query><devices version=\"2\"/></query><list><user jid=[7@s.whatsapp.net]/></list>"
       "</usync></iq>"},
      {"group info", zadazi::iq::build_group_info_request(group),
       "<iq xmlns=\"w:g2\" type=\"get\" to=[120363001@g.us]><query request=\"interactive\"/></iq>"},
      {"promote", zadazi::iq::build_participant_change_iq(group, "promote", members, false),
       "<iq xmlns=\"w:g2\" type=\"set\" to=[120363001@g.us]><promote><participant jid=[3@s.whatsapp.net]/>"
       "</promote></iq>"},
      {"media connection", zadazi::iq::build_media_conn_request(),
       "<iq xmlns=\"w:m\" type=\"set\" to=[s.whatsapp.net]><media_conn/></iq>"},
      {"block list", zadazi::iq::build_blocklist_request(),
       "<iq xmlns=\"blocklist\" type=\"get\" to=[s.whatsapp.net]/>"},
      {"block",
       zadazi::iq::build_blocklist_change_request(
           {Jid("5", JidServer::Lid), Jid("5", JidServer::Pn), zadazi::iq::BlocklistAction::Block}),
       "<iq xmlns=\"blocklist\" type=\"set\" to=[s.whatsapp.net]><item jid=[5@lid] action=\"block\" "
       "pn_jid=[5@s.whatsapp.net]/></iq>"},
      {"picture", zadazi::iq::build_profile_picture_request({.jid = Jid("5", JidServer::Pn)}),
       "<iq xmlns=\"w:profile:picture\" type=\"get\" to=[s.whatsapp.net] target=[5@s.whatsapp.net]><picture "
       "type=\"preview\" query=\"url\"/></iq>"},
      {"mex", zadazi::iq::build_mex_request({{'{', '}'}, "Op", "1"}),
       "<iq xmlns=\"w:mex\" type=\"get\" to=[s.whatsapp.net]><query query_id=\"1\">0x7b7d</query></iq>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto reply = Exchange{row.query}.run(l);
    ASSERT_TRUE(reply.has_value()) << reply.error().message();
    EXPECT_EQ(service.last_without_id(), row.expected);
  }
}

TEST_F(IqOnTheWire, RepliesAreReadIntoTheRecordsTheServiceSent) {
  auto group = Exchange{zadazi::iq::build_group_info_request(Jid("120363001", JidServer::Group))}.run(l);
  ASSERT_TRUE(group.has_value());
  auto info = zadazi::iq::parse_group_info_response(**group);
  ASSERT_TRUE(info && *info);
  EXPECT_EQ((*info)->subject, "Weekend");
  EXPECT_EQ((*info)->size, 2u);
  ASSERT_EQ((*info)->participants.size(), 1u);
  EXPECT_EQ((*info)->participants[0].participant_type, zadazi::iq::ParticipantType::Admin);
  EXPECT_EQ((*info)->ephemeral, (zadazi::iq::EphemeralSetting{86400u, std::nullopt}));

  const std::vector<Jid> members{Jid("3", JidServer::Pn)};
  auto promoted =
      Exchange{zadazi::iq::build_participant_change_iq(Jid("120363001", JidServer::Group), "promote", members, false)}
          .run(l);
  ASSERT_TRUE(promoted.has_value());
  auto changes = zadazi::iq::parse_participant_change_response(**promoted, "promote");
  ASSERT_TRUE(changes.has_value());
  EXPECT_EQ(*changes, (std::vector<zadazi::iq::ParticipantChangeResult>{
                          {Jid("3", JidServer::Pn), std::nullopt, "403", std::nullopt, std::nullopt, std::nullopt}}));

  auto media = Exchange{zadazi::iq::build_media_conn_request()}.run(l);
  ASSERT_TRUE(media.has_value());
  auto conn = zadazi::iq::parse_media_conn_response(**media);
  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ(conn->auth, "tok");
  EXPECT_EQ(conn->ttl, 300u);
  ASSERT_EQ(conn->hosts.size(), 2u);
  EXPECT_EQ(conn->hosts[0].hostname, "p.example");

  auto blocked = Exchange{zadazi::iq::build_blocklist_request()}.run(l);
  ASSERT_TRUE(blocked.has_value());
  EXPECT_EQ(zadazi::iq::parse_blocklist_response(**blocked),
            (std::vector<zadazi::iq::BlocklistEntry>{{Jid("5", JidServer::Pn), 17u}}));

  const zadazi::iq::ProfilePictureRequest asked{.jid = Jid("5", JidServer::Pn)};
  auto picture = Exchange{zadazi::iq::build_profile_picture_request(asked)}.run(l);
  ASSERT_TRUE(picture.has_value());
  auto lookup = zadazi::iq::parse_profile_picture_response(**picture, asked);
  ASSERT_TRUE(lookup.has_value());
  EXPECT_EQ(lookup->picture, (zadazi::iq::ProfilePicture{"88", "https://pps.example/p", "/p", std::nullopt}));
}

TEST_F(IqOnTheWire, MexQueriesGiveTheirDataOrTheChosenGraphQlError) {
  auto ok = l.rig->run(l.rig->client->mex_query({{'{', '}'}, "WAWebMexLeaveNewsletterJobMutation", "1"}));
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->data, R"({"xwa2_newsletter_leave_v2":{"id":"1"}})");
  auto failed = l.rig->run(l.rig->client->mex_query({{'{', '}'}, "Op", "2"}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), MexError::Kind::GraphQl);
  EXPECT_EQ(failed.error().code(), 404);
  EXPECT_EQ(failed.error().message(), "MEX GraphQL error: code=404, message='b'");
}

TEST_F(IqOnTheWire, ALargeUserSyncReplyIsStreamedIntoTheTreeReadersRecords) {
  constexpr int kUsers = 1000;
  auto streamed = l.rig->run(l.rig->client->execute_streaming(devices_of(kUsers)));
  ASSERT_TRUE(streamed.has_value()) << streamed.error().message();
  auto tree = typed(l, TreeUsync{devices_of(kUsers)});
  ASSERT_TRUE(tree.has_value()) << tree.error().message();
  EXPECT_EQ(*streamed, *tree);
  ASSERT_EQ(streamed->users.size(), static_cast<std::size_t>(kUsers));
  EXPECT_EQ(streamed->users[999].jid, Jid("15550000999", JidServer::Pn));
  EXPECT_EQ(l.rig->client->routing().waiters->streaming_count(), 0u);
  auto lists = zadazi::iq::parse_usync_device_list(std::move(*streamed), true);
  ASSERT_TRUE(lists.has_value());
  EXPECT_EQ(lists->lid_pairs.size(), static_cast<std::size_t>(kUsers));
}

TEST_F(IqOnTheWire, StreamingRequestsReportErrorRepliesAndMalformedQueries) {
  auto query = devices_of(1);
  // The sid drawn by the client is not "refuse…": refused replies come from a typed request of our own.
  auto refused = l.rig->run(
      execute_streaming(l.rig->client->routing().iq_link(), zadazi::iq::usync_query_node(query, "refuse-1")));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), IqError::Kind::ServerError);
  ASSERT_NE(refused.error().server_error(), nullptr);
  EXPECT_EQ(refused.error().server_error()->code, 429);

  zadazi::iq::UsyncQuery empty;
  empty.protocols = {zadazi::iq::UsyncProtocol::of(zadazi::iq::UsyncProtocolResultTag::Devices)};
  auto malformed = l.rig->run(l.rig->client->execute_streaming(std::move(empty)));
  ASSERT_FALSE(malformed.has_value());
  EXPECT_EQ(malformed.error().kind(), IqError::Kind::EncodeError);
  EXPECT_EQ(l.rig->client->routing().waiters->streaming_count(), 0u);
}

}  // namespace
}  // namespace orvalis::client
