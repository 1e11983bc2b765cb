// The typed requests through a real Client logged in to the stand-in on loopback: the server sees the
// query under the request's id, the reply is read into the request's own result, and an error reply or an
// unreadable result becomes the IqError the caller can act on.

#include "internal/typed_queries.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "logged_in_fixture.h"
#include "velmora_test/chat_server/crypto.h"
#include "velmora_test/chat_server/usync_directory.h"

namespace orvalis::client {
namespace {

using namespace std::chrono_literals;
namespace cs = velmora_test::chat_server;
using testing::LoggedIn;
using zadazi::binary::Jid;
using zadazi::binary::JidServer;

template <TypedQuery Q>
std::expected<typename Q::Result, IqError> run(LoggedIn& l, Q query) {
  return l.rig->run(execute_typed(l.rig->client->routing().iq_link(), std::move(query)));
}

// The requests the service answered, as it saw them.
struct Asked {
  std::mutex mutex;
  std::vector<cs::Node> nodes;
  void add(const cs::Node& n) {
    std::lock_guard lock(mutex);
    nodes.push_back(n);
  }
  cs::Node last() {
    std::lock_guard lock(mutex);
    return nodes.empty() ? cs::Node() : nodes.back();
  }
};

cs::Node bytes_node(std::string tag, cs::Bytes b) { return cs::Node(std::move(tag), {}, std::move(b)); }

// One device's bundle, its signed pre-key signed by its identity as the phone would.
cs::Node bundle_user(const std::string& user) {
  const auto identity = cs::KeyPair::generate();
  const auto signed_key = cs::KeyPair::generate();
  const auto one_time = cs::KeyPair::generate();
  cs::Bytes message{0x05};
  message.insert(message.end(), signed_key.public_key.begin(), signed_key.public_key.end());
  const auto signature = cs::xeddsa_sign(identity.private_key, message);
  auto key_of = [](const cs::KeyPair& k) { return cs::Bytes(k.public_key.begin(), k.public_key.end()); };
  return cs::Node(
      "user", {{"jid", cs::Address{user, "s.whatsapp.net"}}},
      cs::Node::Children{
          bytes_node("registration", {0x00, 0x00, 0x30, 0x39}),
          bytes_node("type", {0x05}),
          bytes_node("identity", key_of(identity)),
          cs::Node("skey", {},
                   cs::Node::Children{bytes_node("id", {0x00, 0x00, 0x07}), bytes_node("value", key_of(signed_key)),
                                      bytes_node("signature", cs::Bytes(signature.begin(), signature.end()))}),
          cs::Node("key", {},
                   cs::Node::Children{bytes_node("id", {0x00, 0x01, 0x02}), bytes_node("value", key_of(one_time))}),
      });
}

// The service's answers: pre-keys for known users and a 406 for the rest, the group "120363000000000001"
// only, tokens issued for every contact asked about, and (for the contact "broken") a reply without tokens.
void install_service(cs::ChatServer& server, const std::shared_ptr<Asked>& asked) {
  server.add_handler(cs::match_iq("get", "encrypt"), [asked](cs::Exchange& x, const cs::Node& request) {
    asked->add(request);
    cs::Node::Children users;
    const cs::Node* key = request.child("key");
    for (const cs::Node& u : key && key->children() ? *key->children() : cs::Node::Children{}) {
      const auto* address = std::get_if<cs::Address>(u.attr("jid"));
      if (address == nullptr) continue;
      if (address->user == "15550002222")
        users.push_back(cs::Node("user", {{"jid", *address}},
                                 cs::Node::Children{cs::Node("error", {{"code", "406"}, {"text", "not-acceptable"}})}));
      else
        users.push_back(bundle_user(address->user));
    }
    x.send(cs::iq_result(request, cs::Node::Children{cs::Node("list", {}, std::move(users))}));
    return cs::Handled::Consumed;
  });
  server.add_handler(cs::match_iq("get", "w:g2"), [asked](cs::Exchange& x, const cs::Node& request) {
    asked->add(request);
    const auto* to = std::get_if<cs::Address>(request.attr("to"));
    if (to == nullptr || to->user != "120363000000000001") {
      x.send(cs::iq_error(request, 404, "item-not-found"));
      return cs::Handled::Consumed;
    }
    x.send(cs::iq_result(
        request,
        cs::Node::Children{cs::Node("group",
                                    {{"id", "120363000000000001"},
                                     {"subject", "Weekend"},
                                     {"creator", cs::Address{"15551230000", "s.whatsapp.net"}},
                                     {"creation", "1700000000"}},
                                    cs::Node::Children{
                                        cs::Node("participant", {{"jid", cs::Address{"15551230000", "s.whatsapp.net"}},
                                                                 {"type", "superadmin"}}),
                                        cs::Node("participant", {{"jid", cs::Address{"99887766", "lid"}}}),
                                    })}));
    return cs::Handled::Consumed;
  });
  server.add_handler(cs::match_iq("set", "privacy"), [asked](cs::Exchange& x, const cs::Node& request) {
    asked->add(request);
    cs::Node::Children issued;
    const cs::Node* tokens = request.child("tokens");
    for (const cs::Node& t : tokens && tokens->children() ? *tokens->children() : cs::Node::Children{}) {
      const auto* address = std::get_if<cs::Address>(t.attr("jid"));
      if (address == nullptr) continue;
      if (address->user == "broken") {
        x.send(cs::iq_result(request, cs::Node::Children{cs::Node("list")}));
        return cs::Handled::Consumed;
      }
      issued.push_back(cs::Node("token", {{"jid", *address}, {"t", *t.attr_text("t")}, {"type", "trusted_contact"}},
                                cs::to_bytes("token-for-" + address->user)));
    }
    x.send(cs::iq_result(request, cs::Node::Children{cs::Node("tokens", {}, std::move(issued))}));
    return cs::Handled::Consumed;
  });
}

struct TypedQueriesOnTheWire : ::testing::Test {
  LoggedIn l;
  std::shared_ptr<Asked> asked = std::make_shared<Asked>();
  std::shared_ptr<cs::UsyncDirectory> directory = std::make_shared<cs::UsyncDirectory>();
  void SetUp() override {
    install_service(*l.server, asked);
    cs::UsyncAccount account;
    account.devices.push_back(cs::UsyncDevice{});  // the primary only
    account.lid = "99887766";
    directory->set("15559990000", std::move(account));
    directory->install(*l.server);
    ASSERT_TRUE(l.start());
  }
};

TEST_F(TypedQueriesOnTheWire, DeviceListsAreReadFromTheUserSyncReply) {
  const Jid user("15559990000", JidServer::Pn);
  auto devices = run(l, DeviceListQuery{.users = {user}, .sid = "sid-1"});
  ASSERT_TRUE(devices.has_value()) << devices.error().debug_string();
  ASSERT_EQ(devices->users.size(), 1u);
  EXPECT_EQ(devices->users[0].user, user);
  ASSERT_EQ(devices->users[0].devices.size(), 1u);
  ASSERT_EQ(devices->lid_pairs.size(), 1u);
  EXPECT_EQ(devices->lid_pairs[0].lid, "99887766");
  EXPECT_EQ(directory->queries(), 1);
}

TEST_F(TypedQueriesOnTheWire, GroupInformationAndItsRefusal) {
  auto info = run(l, GroupInfoQuery{Jid("120363000000000001", JidServer::Group)});
  ASSERT_TRUE(info.has_value()) << info.error().debug_string();
  ASSERT_TRUE(info->has_value());
  EXPECT_EQ((*info)->subject, "Weekend");
  EXPECT_EQ((*info)->creation, 1700000000u);
  ASSERT_EQ((*info)->participants.size(), 2u);
  EXPECT_EQ((*info)->participants[0].participant_type, zadazi::iq::ParticipantType::Superadmin);
  EXPECT_EQ((*info)->participants[1].jid, Jid("99887766", JidServer::Lid));
  const cs::Node seen = asked->last();
  ASSERT_NE(seen.child("query"), nullptr);
  EXPECT_EQ(seen.child("query")->attr_text("request"), "interactive");

  auto refused = run(l, GroupInfoQuery{Jid("120363000000000009", JidServer::Group)});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), IqError::Kind::ServerError);
  ASSERT_NE(refused.error().server_error(), nullptr);
  EXPECT_EQ(refused.error().server_error()->code, 404);
  EXPECT_NE(refused.error().response(), nullptr);
}

TEST_F(TypedQueriesOnTheWire, PreKeyBundlesAndRejectedDevices) {
  zadazi::prekeys::PreKeyFetchRequest request({Jid("15559990000", JidServer::Pn), Jid("15550002222", JidServer::Pn)});
  request.reason = zadazi::prekeys::PreKeyFetchReason::retry();
  auto fetched = run(l, PreKeyQuery{std::move(request)});
  ASSERT_TRUE(fetched.has_value()) << fetched.error().debug_string();
  ASSERT_EQ(fetched->bundles.size(), 1u);
  const auto& bundle = fetched->bundles.begin()->second;
  EXPECT_EQ(bundle.registration_id(), 0x3039u);
  ASSERT_EQ(fetched->rejected.size(), 1u);
  EXPECT_EQ(fetched->rejected[0].first, Jid("15550002222", JidServer::Pn));
  EXPECT_EQ(fetched->rejected[0].second, 406);
  // The request went to the server with its reason on every user.
  const cs::Node seen = asked->last();
  ASSERT_NE(seen.child("key"), nullptr);
  for (const cs::Node& u : *seen.child("key")->children()) EXPECT_EQ(u.attr_text("reason"), "retry");
}

TEST_F(TypedQueriesOnTheWire, TrustedContactTokensAndAnUnreadableReply) {
  const std::vector<Jid> contacts{Jid("15559990000", JidServer::Pn), Jid("99887766", JidServer::Lid)};
  auto tokens = run(l, TcTokenQuery{contacts, 1'700'000'123});
  ASSERT_TRUE(tokens.has_value()) << tokens.error().debug_string();
  ASSERT_EQ(tokens->size(), 2u);
  EXPECT_EQ((*tokens)[0].jid, contacts[0]);
  EXPECT_EQ((*tokens)[1].jid, contacts[1]);
  EXPECT_EQ((*tokens)[1].timestamp, 1'700'000'123);
  const std::string want = "token-for-99887766";
  EXPECT_EQ((*tokens)[1].token, std::vector<std::uint8_t>(want.begin(), want.end()));

  auto unreadable = run(l, TcTokenQuery{{Jid("broken", JidServer::Pn)}, 1});
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().kind(), IqError::Kind::ParseError);
  // The reader's own error travels as the source (the message redacts texts).
  EXPECT_EQ(unreadable.error().source().message(), "<tokens> child not found");
  // Every request found its answer: nothing is left waiting. The client's own requests (a keepalive ping on a
  // slow machine) may be in flight a little longer, and are answered or given up in their own time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (pending_response_count(*l.rig->client) != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(pending_response_count(*l.rig->client), 0u);
}

}  // namespace
}  // namespace orvalis::client
