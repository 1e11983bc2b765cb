// The group query's reader over real node trees (a full answer, "not modified", malformed answers), the
// shared fetch with a leader the test holds back (what each follower receives for each way the leader
// ends), the client's fresh shared cells, and the whole path through a real Client logged in to the
// stand-in on loopback.

#include "internal/group_query.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "internal/shared_cells.h"
#include "logged_in_fixture.h"
#include "zadazi/iq/iq_errors.h"

namespace orvalis::client {
namespace {

using namespace std::chrono_literals;
namespace cs = velmora_test::chat_server;
using testing::LoggedIn;
using zadazi::binary::Jid;
using zadazi::binary::JidServer;
using zadazi::binary::Node;
using zadazi::binary::NodeBuilder;
using zadazi::runtime::Task;

Node reply_with(Node group) { return NodeBuilder("iq").attr_str_core("type", "result").children({group}).build(); }

Node full_group() {
  return NodeBuilder("group")
      .attr_str_core("id", "120363000000000001")
      .attr_str_core("subject", "Weekend")
      .attr_str_core("creation", "1700000000")
      .attr_str_core("size", "3")
      .attr_str_core("addressing_mode", "lid")
      .children({
          NodeBuilder("participant")
              .attr_jid_core("jid", Jid("30", JidServer::Lid))
              .attr_jid_core("phone_number", Jid("155530", JidServer::Pn))
              .attr_str_core("type", "superadmin")
              .build(),
          NodeBuilder("participant").attr_jid_core("jid", Jid("10", JidServer::Lid)).build(),
          NodeBuilder("participant")
              .attr_jid_core("jid", Jid("155520", JidServer::Pn))
              .attr_jid_core("lid", Jid("20", JidServer::Lid))
              .attr_str_core("type", "admin")
              .build(),
          NodeBuilder("description").children({NodeBuilder("body").text_content("Plans").build()}).build(),
          NodeBuilder("ephemeral").attr_str_core("expiration", "604800").build(),
          NodeBuilder("locked").build(),
          NodeBuilder("membership_approval_mode")
              .children({NodeBuilder("group_join").attr_str_core("state", "on").build()})
              .build(),
          NodeBuilder("member_add_mode").text_content("all_member_add").build(),
          NodeBuilder("member_link_mode").text_content("admin_link").build(),
          NodeBuilder("default_sub_group").build(),
          NodeBuilder("group_history").build(),
          NodeBuilder("member_share_group_history_mode").text_content("all_member_share").build(),
      })
      .build();
}

TEST(GroupMetadataReply, AFullAnswerIsReadFieldByField) {
  auto parsed = parse_group_metadata_reply(reply_with(full_group()));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  ASSERT_TRUE(parsed->has_value());
  const GroupInfo& g = **parsed;
  EXPECT_EQ(g.jid, Jid("120363000000000001", JidServer::Group));
  EXPECT_EQ(g.subject, "Weekend");
  EXPECT_EQ(g.description, "Plans");
  EXPECT_EQ(g.creation_time, 1700000000);
  EXPECT_EQ(g.size, 3u);
  EXPECT_EQ(g.addressing_mode, zadazi::group_routing::AddressingMode::Lid);
  ASSERT_EQ(g.participants.size(), 3u);  // in the answer's order
  EXPECT_EQ(g.participants[0].jid, Jid("30", JidServer::Lid));
  EXPECT_EQ(g.participants[0].phone_number, Jid("155530", JidServer::Pn));
  EXPECT_EQ(g.participants[0].role, GroupParticipantRole::SuperAdmin);
  EXPECT_EQ(g.participants[1].role, GroupParticipantRole::Member);
  EXPECT_FALSE(g.participants[1].phone_number);
  EXPECT_EQ(g.participants[2].alternate, Jid("20", JidServer::Lid));
  EXPECT_EQ(g.participants[2].role, GroupParticipantRole::Admin);
  ASSERT_TRUE(g.ephemeral_expiration.has_value());
  EXPECT_EQ(*g.ephemeral_expiration, 604800u);
  EXPECT_TRUE(g.locked);
  EXPECT_FALSE(g.announce);
  EXPECT_TRUE(g.membership_approval);
  EXPECT_TRUE(g.members_can_add);
  EXPECT_FALSE(g.members_can_share_link);
  EXPECT_TRUE(g.is_community_announce);
  EXPECT_FALSE(g.has_parent);
  EXPECT_TRUE(g.has_group_history);
  EXPECT_FALSE(g.has_capi);
  EXPECT_EQ(g.member_share_history, MemberShareHistoryMode::AllMembers);
}

TEST(GroupMetadataReply, ABareGroupLeavesEveryOptionalValueAbsent) {
  auto parsed = parse_group_metadata_reply(
      reply_with(NodeBuilder("community").attr_str_core("id", "120363000000000002").build()));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  ASSERT_TRUE(parsed->has_value());
  const GroupInfo& g = **parsed;
  EXPECT_FALSE(g.subject || g.description || g.size || g.creation_time || g.ephemeral_expiration);
  EXPECT_TRUE(g.participants.empty());
  EXPECT_EQ(g.addressing_mode, zadazi::group_routing::AddressingMode::Pn);
  EXPECT_EQ(g.member_share_history, MemberShareHistoryMode::Unspecified);

  // An ephemeral element without an expiration is a setting without a timer, not an absent setting.
  auto quiet = parse_group_metadata_reply(
      reply_with(NodeBuilder("group").attr_str_core("id", "1").children({NodeBuilder("ephemeral").build()}).build()));
  ASSERT_TRUE(quiet.has_value() && quiet->has_value());
  ASSERT_TRUE((*quiet)->ephemeral_expiration.has_value());
  EXPECT_FALSE((*quiet)->ephemeral_expiration->has_value());
}

TEST(GroupMetadataReply, AnAnswerWithoutAGroupIsNotModified) {
  auto parsed = parse_group_metadata_reply(NodeBuilder("iq").attr_str_core("type", "result").build());
  ASSERT_TRUE(parsed.has_value());
  EXPECT_FALSE(parsed->has_value());
}

TEST(GroupMetadataReply, MalformedAnswersFailWithTheirReason) {
  auto group = [](std::vector<std::pair<std::string, std::string>> attrs, std::vector<Node> children = {}) {
    NodeBuilder b("group");
    for (auto& [k, v] : attrs) b.attr_str_core(k, v);
    if (!children.empty()) b.children(std::move(children));
    return reply_with(b.build());
  };
  struct Case {
    const char* name;
    Node reply;
    std::string message;
  } cases[] = {
      {"no id", group({{"subject", "x"}}), "missing required attribute id"},
      {"id with an at sign that is no address", group({{"id", "a@b@c"}}),
       zadazi::binary::parse_jid("a@b@c").error().message()},
      {"unreadable participant",
       group({{"id", "1"}}, {NodeBuilder("participant").attr_str_core("jid", "not an address@").build()}),
       "participant missing required 'jid' attribute"},
      {"creation past the signed range", group({{"id", "1"}, {"creation", "18446744073709551615"}}),
       "group creation time 18446744073709551615 is out of range"},
      {"negative size", group({{"id", "1"}, {"size", "-1"}}),
       "invalid 'size' attribute '-1': invalid digit found in string"},
      {"size past 32 bits", group({{"id", "1"}, {"size", "4294967296"}}), "'size' attribute exceeds 19999: 4294967296"},
      {"empty expiration", group({{"id", "1"}}, {NodeBuilder("ephemeral").attr_str_core("expiration", "").build()}),
       "invalid 'expiration' attribute '': cannot parse integer from empty string"},
      {"expiration past 64 bits",
       group({{"id", "1"}}, {NodeBuilder("ephemeral").attr_str_core("expiration", "99999999999999999999").build()}),
       "invalid 'expiration' attribute '99999999999999999999': number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_group_metadata_reply(c.reply);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message(), c.message);
  }
}

// ---- the shared fetch, with a leader the test holds back ----

struct Rig {
  std::shared_ptr<zadazi::runtime::AsioRuntime> runtime =
      *zadazi::runtime::AsioRuntime::start({.worker_threads = 2, .blocking_threads = 1});
  GroupFetchTable table;
  std::atomic<int> fetches{0};
  zadazi::runtime::Event gate;
  std::promise<void> started;
  ~Rig() { runtime->shutdown(); }

  using Result = std::expected<GroupMetadata, GroupError>;
  // A fetch that counts itself, says it has started, then waits for the gate before it ends with `make`.
  GroupFetch held(std::function<Result()> make) {
    return [this, make = std::move(make)]() -> Task<Result> {
      auto listener = gate.listen();
      ++fetches;
      started.set_value();
      co_await listener.wait();
      co_return make();
    };
  }
  std::future<Result> call(const Jid& group, GroupFetch fetch, zadazi::runtime::TaskHandle* handle = nullptr) {
    auto done = std::make_shared<std::promise<Result>>();
    auto future = done->get_future();
    auto task = [](GroupFetchTable& t, Jid g, GroupFetch f, std::shared_ptr<std::promise<Result>> p) -> Task<void> {
      auto r = co_await fetch_group_metadata_shared(t, std::move(g), std::move(f));
      p->set_value(std::move(r));
    }(table, group, std::move(fetch), done);
    if (handle != nullptr)
      *handle = runtime->spawn(std::move(task));
    else
      runtime->spawn_detached(std::move(task));
    return future;
  }
  // Waits until `n` followers wait on the group's fetch.
  bool followers(const Jid& group, std::size_t n) {
    for (int i = 0; i < 500; ++i) {
      if (table.followers(group) == n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

GroupMetadata sample_metadata() {
  GroupInfo info;
  info.jid = Jid("120363000000000001", JidServer::Group);
  info.subject = "Weekend";
  GroupParticipant p;
  p.jid = Jid("10", JidServer::Lid);
  info.participants.push_back(p);
  return convert_group_info(std::move(info));
}

IqError server_refusal() {
  zadazi::iq::ServerErrorCode code;
  code.code = 404;
  code.text = "item-not-found";
  return IqError::from_wait(zadazi::iq::IqWaitError::server_error(std::move(code)));
}

TEST(SharedGroupFetch, FollowersReceiveTheirOwnFormOfTheLeadersOutcome) {
  const Jid group("120363000000000001", JidServer::Group);
  struct Case {
    const char* name;
    std::function<Rig::Result()> leader;
    std::function<void(const Rig::Result&)> check;
  } cases[] = {
      {"success", [] { return Rig::Result(sample_metadata()); },
       [](const Rig::Result& r) {
         ASSERT_TRUE(r.has_value());
         EXPECT_EQ(static_cast<const GroupFields&>(*r), static_cast<const GroupFields&>(sample_metadata()));
       }},
      {"server error", [] { return Rig::Result(std::unexpected(GroupError(server_refusal()))); },
       [](const Rig::Result& r) {
         ASSERT_FALSE(r.has_value());
         ASSERT_NE(r.error().iq_error(), nullptr);
         ASSERT_NE(r.error().iq_error()->server_error(), nullptr);
         EXPECT_EQ(r.error().iq_error()->server_error()->code, 404);
         EXPECT_EQ(r.error().iq_error()->server_error()->text, "item-not-found");
       }},
      {"timeout", [] { return Rig::Result(std::unexpected(GroupError(IqError::timeout()))); },
       [](const Rig::Result& r) {
         ASSERT_FALSE(r.has_value());
         EXPECT_EQ(r.error().kind(), GroupError::Kind::Iq);
         EXPECT_EQ(r.error().message(), "IQ request timed out");
       }},
      {"timeout inside a client-state failure",
       [] {
         return Rig::Result(std::unexpected(GroupError(IqError::client_state(ClientError::iq(IqError::timeout())))));
       },
       [](const Rig::Result& r) {
         ASSERT_FALSE(r.has_value());
         EXPECT_EQ(r.error().message(), "IQ request timed out");
       }},
      {"lost connection", [] { return Rig::Result(std::unexpected(GroupError(IqError::not_connected()))); },
       [](const Rig::Result& r) {
         ASSERT_FALSE(r.has_value());
         ASSERT_NE(r.error().iq_error(), nullptr);
         EXPECT_EQ(r.error().iq_error()->kind(), IqError::Kind::NotConnected);
         EXPECT_EQ(r.error().message(), "client is not connected");
       }},
      {"anything else",
       [] {
         return Rig::Result(
             std::unexpected(GroupError::invalid_request("group query returned not-modified without a phash")));
       },
       [](const Rig::Result& r) {
         ASSERT_FALSE(r.has_value());
         EXPECT_EQ(r.error().kind(), GroupError::Kind::Internal);
         EXPECT_EQ(r.error().message(),
                   "group query failed on a shared attempt: invalid group request: group query returned "
                   "not-modified without a phash");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto leader = rig.call(group, rig.held(c.leader));
    ASSERT_EQ(rig.started.get_future().wait_for(5s), std::future_status::ready);
    auto first = rig.call(group, rig.held(c.leader));
    auto second = rig.call(group, rig.held(c.leader));
    ASSERT_TRUE(rig.followers(group, 2));
    rig.gate.notify_all();
    ASSERT_EQ(leader.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(rig.fetches.load(), 1);
    const auto own = leader.get();
    EXPECT_EQ(own.has_value(), c.leader().has_value());
    if (!own) {
      EXPECT_EQ(own.error().message(), c.leader().error().message());  // the leader's own, unchanged
    }
    c.check(first.get());
    c.check(second.get());
    EXPECT_EQ(rig.table.in_flight(), 0u);
  }
}

TEST(SharedGroupFetch, OtherGroupsAndLaterCallersSendTheirOwnQuery) {
  Rig rig;
  const Jid a("1", JidServer::Group), b("2", JidServer::Group);
  auto count_only = [&rig]() -> GroupFetch {
    return [&rig]() -> Task<Rig::Result> {
      ++rig.fetches;
      co_return sample_metadata();
    };
  };
  auto leader = rig.call(a, rig.held([] { return Rig::Result(sample_metadata()); }));
  ASSERT_EQ(rig.started.get_future().wait_for(5s), std::future_status::ready);
  auto other = rig.call(b, count_only());  // another group: not joined to a's fetch
  ASSERT_EQ(other.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(other.get().has_value());
  EXPECT_EQ(rig.fetches.load(), 2);
  rig.gate.notify_all();
  ASSERT_EQ(leader.wait_for(5s), std::future_status::ready);
  auto later = rig.call(a, count_only());  // after the leader removed its entry
  ASSERT_EQ(later.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(rig.fetches.load(), 3);
}

TEST(SharedGroupFetch, ALeaderDroppedBeforeItsOutcomeLetsAFollowerLeadAgain) {
  Rig rig;
  const Jid group("1", JidServer::Group);
  zadazi::runtime::TaskHandle handle;
  auto leader = rig.call(group, rig.held([] { return Rig::Result(sample_metadata()); }), &handle);
  ASSERT_EQ(rig.started.get_future().wait_for(5s), std::future_status::ready);
  std::atomic<int> second_fetches{0};
  auto follower = rig.call(group, [&second_fetches]() -> Task<Rig::Result> {
    ++second_fetches;
    co_return sample_metadata();
  });
  ASSERT_TRUE(rig.followers(group, 1));
  handle.abort();
  ASSERT_EQ(follower.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(follower.get().has_value());
  EXPECT_EQ(second_fetches.load(), 1);  // the follower ran its own query as the new leader
  // The dropped leader never answered: its task was destroyed with its promise unkept.
  ASSERT_EQ(leader.wait_for(5s), std::future_status::ready);
  EXPECT_THROW(leader.get(), std::future_error);
}

TEST(SharedCells, AFreshClientStartsWithEmptyCellsAndItsDefaults) {
  const ClientSharedCells cells = Client::new_shared_cells();
  ASSERT_TRUE(cells.group_fetches && cells.history_sync && cells.primary_device_requests && cells.history_sync_queue);
  EXPECT_EQ(cells.group_fetches->in_flight(), 0u);
  EXPECT_TRUE(cells.primary_device_requests->value.empty());
  const auto& h = cells.history_sync->value;
  EXPECT_EQ(h.jobs + h.bytes + h.peak_jobs + h.peak_bytes, 0u);
  EXPECT_EQ(h.epoch, 1u);
  EXPECT_EQ(cells.history_sync_queue, cells.history_sync);  // the same cell, a second reference
  EXPECT_EQ(cells.history_sync.use_count(), 2);
  EXPECT_TRUE(cells.seed_msg_secrets_from_history);
  EXPECT_FALSE(cells.history_sync_paused);
  const ClientSharedCells other = Client::new_shared_cells();
  EXPECT_NE(other.group_fetches, cells.group_fetches);  // every client has its own
}

// ---- the whole path on the wire ----

struct GroupsOnTheWire : ::testing::Test {
  LoggedIn l;
  std::shared_ptr<std::atomic<int>> queries = std::make_shared<std::atomic<int>>(0);
  void SetUp() override {
    l.server->add_handler(cs::match_iq("get", "w:g2"), [queries = queries](cs::Exchange& x, const cs::Node& request) {
      ++*queries;
      const auto* to = std::get_if<cs::Address>(request.attr("to"));
      const std::string user = to ? to->user : "";
      if (user == "120363000000000001") {
        // Held back a little, so that a second caller joins this query.
        x.post(cs::step::Wait{200ms});
        x.post(cs::step::Send{cs::iq_result(
            request,
            cs::Node::Children{cs::Node(
                "group", {{"id", "120363000000000001"}, {"subject", "Weekend"}, {"size", "2"}},
                cs::Node::Children{cs::Node("participant", {{"jid", cs::Address{"30", "lid"}}, {"type", "admin"}}),
                                   cs::Node("participant", {{"jid", cs::Address{"10", "lid"}}}),
                                   cs::Node("group_history")})})});
      } else if (user == "120363000000000002") {
        x.send(cs::iq_result(request));  // not modified
      } else {
        x.send(cs::iq_error(request, 404, "item-not-found"));
      }
      return cs::Handled::Consumed;
    });
    ASSERT_TRUE(l.start());
  }
  std::future<std::expected<GroupMetadata, GroupError>> fetch(Jid group) {
    auto done = std::make_shared<std::promise<std::expected<GroupMetadata, GroupError>>>();
    auto future = done->get_future();
    l.rig->runtime->spawn_detached([](std::shared_ptr<Client> c, Jid g, auto p) -> Task<void> {
      auto r = co_await fetch_group_metadata_shared(*c, std::move(g));
      p->set_value(std::move(r));
    }(l.rig->client, std::move(group), done));
    return future;
  }
};

TEST_F(GroupsOnTheWire, TwoCallersShareOneQueryAndEachGetsTheMetadata) {
  const Jid group("120363000000000001", JidServer::Group);
  auto first = fetch(group);
  auto second = fetch(group);
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a.has_value()) << a.error().debug_string();
  ASSERT_TRUE(b.has_value()) << b.error().debug_string();
  EXPECT_EQ(queries->load(), 1);
  EXPECT_EQ(a->subject, "Weekend");
  EXPECT_EQ(a->size, 2u);
  EXPECT_TRUE(a->has_group_history);
  ASSERT_EQ(a->participants.size(), 2u);
  EXPECT_EQ(a->participants[0].role, GroupParticipantRole::Admin);
  EXPECT_EQ(static_cast<const GroupFields&>(*a), static_cast<const GroupFields&>(*b));
}

TEST_F(GroupsOnTheWire, NotModifiedAndARefusalReachTheCaller) {
  auto quiet = fetch(Jid("120363000000000002", JidServer::Group)).get();
  ASSERT_FALSE(quiet.has_value());
  EXPECT_EQ(quiet.error().kind(), GroupError::Kind::InvalidRequest);
  EXPECT_EQ(quiet.error().message(), "invalid group request: group query returned not-modified without a phash");
  auto refused = fetch(Jid("120363000000000009", JidServer::Group)).get();
  ASSERT_FALSE(refused.has_value());
  ASSERT_NE(refused.error().iq_error(), nullptr);
  ASSERT_NE(refused.error().iq_error()->server_error(), nullptr);
  EXPECT_EQ(refused.error().iq_error()->server_error()->code, 404);
}

}  // namespace
}  // namespace orvalis::client
