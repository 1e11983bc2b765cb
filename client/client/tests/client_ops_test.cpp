// The client's small operations: the default configuration and media context, the outgoing stanza
// builders, the sends of presence and marshalled stanzas without a connection, the media request step and
// the poll-vote addressing order.
#include <gtest/gtest.h>

#include "internal/client_config.h"
#include "internal/media_request.h"
#include "internal/poll_vote_addressing.h"
#include "internal/stanza_ops.h"
#include "ops_fixture.h"
#include "zadazi/base/service_values.h"
#include "zadazi/binary/encoder.h"
#include "zadazi/binary/error.h"

namespace orvalis::client {
namespace {

using namespace std::chrono_literals;
using zadazi::binary::Jid;
using zadazi::binary::JidServer;
using zadazi::binary::Node;

TEST(MediaContext, CompanionUsesTheClientsHttpClientMobilePrimaryRefuses) {
  {
    testing::OpsRig rig;
    auto context = mobile_media_context(*rig.client);
    ASSERT_TRUE(context.has_value());
    EXPECT_EQ(context->get(), rig.http.get());
    EXPECT_TRUE(require_mobile_session(*rig.client).has_value());
  }
  auto row = persistence::new_device(1'700'000'000'000);
  row.mobile_session_binding = std::make_shared<store::MobileSessionBinding>();
  testing::OpsRig rig(std::move(row));
  auto context = mobile_media_context(*rig.client);
  ASSERT_FALSE(context.has_value());
  EXPECT_EQ(context.error().message(), "mobile media requires a configured mobile session");
  EXPECT_FALSE(require_mobile_session(*rig.client).has_value());
}

TEST(StanzaBuilders, PresenceSubscribeAndChatState) {
  const Jid to("15550001", JidServer::Pn);
  const Node plain = build_presence_subscribe(to, std::nullopt);
  EXPECT_EQ(plain.tag.view(), "presence");
  EXPECT_EQ(plain.attr("type")->text_view(), "subscribe");
  EXPECT_EQ(*plain.attr("to")->to_jid(), to);
  EXPECT_EQ(plain.children(), nullptr);

  const std::vector<std::uint8_t> none;
  const Node empty_token = build_presence_subscribe(to, std::span<const std::uint8_t>(none));
  ASSERT_NE(empty_token.children(), nullptr);
  ASSERT_EQ(empty_token.children()->size(), 1u);
  EXPECT_EQ((*empty_token.children())[0].tag.view(), "tctoken");
  ASSERT_NE((*empty_token.children())[0].bytes(), nullptr);
  EXPECT_TRUE((*empty_token.children())[0].bytes()->empty());

  const std::vector<std::uint8_t> token{1, 2, 3};
  const Node with_token = build_presence_subscribe(to, std::span<const std::uint8_t>(token));
  EXPECT_EQ(*(*with_token.children())[0].bytes(), token);

  struct Case {
    ChatState state;
    const char* child;
    std::optional<std::string> media;
  };
  const Case cases[] = {{ChatState::Composing, "composing", std::nullopt},
                        {ChatState::ComposingAudio, "composing", "audio"},
                        {ChatState::Paused, "paused", std::nullopt}};
  for (const auto& c : cases) {
    const Node n = build_chatstate(to, c.state);
    EXPECT_EQ(n.tag.view(), "chatstate");
    EXPECT_EQ(n.attrs.size(), 1u);
    EXPECT_EQ(*n.attr("to")->to_jid(), to);
    ASSERT_NE(n.children(), nullptr);
    ASSERT_EQ(n.children()->size(), 1u);
    const Node& child = (*n.children())[0];
    EXPECT_EQ(child.tag.view(), c.child) << chat_state_name(c.state);
    EXPECT_EQ(child.attrs.size(), c.media ? 1u : 0u) << chat_state_name(c.state);
    if (c.media) {
      EXPECT_EQ(child.attr("media")->text_view(), *c.media);
    }
  }
}

TEST(UnifiedSession, IdIsServerTimeThreeDaysAheadModuloAWeek) {
  constexpr std::int64_t day = 86'400'000;
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t wall, offset;
    std::string id;
  };
  const Case cases[] = {
      {4 * day, 0, "0"},
      {4 * day - 1, 0, "604799999"},
      {4 * day, 1, "1"},
      {4 * day, -1, "604799999"},
      {0, 0, "259200000"},
      {-3 * day - 5, 0, "-5"},  // the remainder keeps the sign of the dividend
      // The sum leaves 64 bits: computed wider, no wrap.
      {max, max,
       std::to_string(static_cast<std::int64_t>((static_cast<__int128>(max) * 2 + 259'200'000) % 604'800'000))},
  };
  for (const auto& c : cases) EXPECT_EQ(unified_session_id(c.wall, c.offset), c.id) << c.wall << " + " << c.offset;
}

std::string socket_failure(zadazi::binary::BinaryError e) {
  return ClientError::socket(zadazi::socket::SocketError::marshal(std::move(e))).debug_string();
}

TEST(SendEncodedNode, FormatChecksComeBeforeTheConnection) {
  testing::OpsRig rig;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string error;
  };
  const Case cases[] = {
      {"empty", {}, socket_failure(zadazi::binary::BinaryError::empty_data())},
      {"format byte alone", {0}, socket_failure(zadazi::binary::BinaryError::empty_data())},
      {"compressed format", {2, 1, 2}, socket_failure(zadazi::binary::BinaryError::unexpected_format_byte(2))},
      {"well formed, no connection", {0, 1}, ClientError::not_connected().debug_string()},
  };
  for (const auto& c : cases) {
    auto bytes = c.bytes;
    auto sent = rig.run(send_encoded_node(*rig.client, zadazi::base::Bytes::from_vector(std::move(bytes))));
    ASSERT_FALSE(sent.has_value()) << c.name;
    EXPECT_EQ(sent.error().debug_string(), c.error) << c.name;
  }
}

TEST(SendPresence, RefusedWithoutAPushNameAndNothingGoesOut) {
  testing::OpsRig rig;  // a new device has no push name
  for (const bool available : {true, false}) {
    auto sent = rig.run(send_presence(*rig.client, available));
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().kind(), handlers::PresenceError::Kind::PushNameEmpty);
    EXPECT_EQ(sent.error().message(), "cannot send presence without a push name set");
  }
  EXPECT_FALSE(presence_available(*rig.client));
  EXPECT_EQ(unified_session_sequence(*rig.client), 0u);
}

TEST(SendPresence, OfflineAvailabilitySkipsTheUnifiedSessionAndReportsNoConnection) {
  auto row = persistence::new_device(1'700'000'000'000);
  row.push_name = "Ada";
  testing::OpsRig rig(std::move(row));
  auto sent = rig.run(mark_available(*rig.client));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().kind(), handlers::PresenceError::Kind::Client);
  EXPECT_EQ(sent.error().message(), ClientError::not_connected().message());
  EXPECT_TRUE(presence_available(*rig.client));  // set before the stanza goes out
  EXPECT_EQ(unified_session_sequence(*rig.client), 0u);
  (void)rig.run(send_presence(*rig.client, false));
  EXPECT_FALSE(presence_available(*rig.client));
}

class RecordingHttp final : public http::HttpClient {
 public:
  std::vector<http::HttpRequest> requests;
  zadazi::runtime::Task<std::expected<http::HttpResponse, http::HttpError>> execute(http::HttpRequest r) override {
    requests.push_back(std::move(r));
    if (requests.back().url == "fail") co_return std::unexpected(http::HttpError{"connection refused"});
    co_return http::HttpResponse{201, {7}};
  }
};

TEST(MediaRequest, ExactlyTheConfiguredUserAgentAndOriginGoOut) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    Headers before;
    std::optional<std::string> origin;
    Headers after;
  };
  const Case cases[] = {
      {"other user agent replaced",
       {{"user-agent", "curl"}, {"Accept", "*/*"}},
       std::nullopt,
       {{"Accept", "*/*"}, {"User-Agent", "Velmora/1"}}},
      {"every letter case and duplicates",
       {{"USER-AGENT", "a"}, {"User-agent", "b"}, {"oRiGiN", "x"}},
       "https://o",
       {{"User-Agent", "Velmora/1"}, {"Origin", "https://o"}}},
      {"origin dropped when none configured",
       {{"Origin", "https://stale"}},
       std::nullopt,
       {{"User-Agent", "Velmora/1"}}},
      {"look-alike names kept",
       {{"user-agents", "k"}, {"x-origin", "k"}},
       std::nullopt,
       {{"user-agents", "k"}, {"x-origin", "k"}, {"User-Agent", "Velmora/1"}}},
  };
  for (const auto& c : cases) {
    RecordingHttp http;
    http::HttpRequest request{"POST", "https://media.example/upload", c.before, nullptr};
    testing::OpsRig rig;
    auto r = rig.run(execute_media_request(http, std::move(request), MediaHttpConfig{"Velmora/1", c.origin}));
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(r->status_code, 201) << c.name;
    ASSERT_EQ(http.requests.size(), 1u) << c.name;
    EXPECT_EQ(http.requests[0].headers, c.after) << c.name;
    EXPECT_EQ(http.requests[0].method, "POST") << c.name;
  }
  RecordingHttp http;
  testing::OpsRig rig;
  auto failed = rig.run(execute_media_request(http, http::HttpRequest{"POST", "fail", {}, nullptr}, {"Velmora/1", {}}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text, "connection refused");
}

TEST(PollVoteAddressing, TriesEachCombinationInOrderAndKeepsTheLastFailure) {
  using Tried = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    std::string f;
    std::optional<std::string> f2, s, s2;
    std::optional<std::pair<std::string, std::string>> opens;  // the pair the vote was sealed under
    Tried tried;
    bool found;
  };
  const Case cases[] = {
      {"first pair", "F", "F2", "S", "S2", std::pair{"F", "S"}, {{"F", "S"}}, true},
      {"second's alternate", "F", "F2", "S", "S2", std::pair{"F", "S2"}, {{"F", "S"}, {"F", "S2"}}, true},
      {"first's alternate", "F", "F2", "S", "S2", std::pair{"F2", "S"}, {{"F", "S"}, {"F", "S2"}, {"F2", "S"}}, true},
      {"none opens", "F", "F2", "S", "S2", std::nullopt, {{"F", "S"}, {"F", "S2"}, {"F2", "S"}, {"F2", "S2"}}, false},
      {"alternate equal to first is skipped", "F", "F", "S", std::nullopt, std::nullopt, {{"F", "S"}}, false},
      {"alternate equal to second is skipped", "F", std::nullopt, "S", "S", std::nullopt, {{"F", "S"}}, false},
      {"only the second's alternate", "F", std::nullopt, std::nullopt, "S2", std::pair{"F", "S2"}, {{"F", "S2"}}, true},
      {"no second party", "F", "F2", std::nullopt, std::nullopt, std::nullopt, {}, false},
  };
  for (const auto& c : cases) {
    Tried tried;
    const auto decrypt = [&](std::string_view f, std::string_view s) -> std::expected<std::string, std::string> {
      tried.emplace_back(std::string(f), std::string(s));
      if (c.opens && c.opens->first == f && c.opens->second == s)
        return "vote " + std::string(f) + "/" + std::string(s);
      return std::unexpected("bad tag " + std::string(f) + "/" + std::string(s));
    };
    const auto view = [](const std::optional<std::string>& o) -> std::optional<std::string_view> {
      return o ? std::optional<std::string_view>(*o) : std::nullopt;
    };
    auto r = decrypt_poll_vote_any_addressing(decrypt, c.f, view(c.f2), view(c.s), view(c.s2));
    EXPECT_EQ(tried, c.tried) << c.name;
    EXPECT_EQ(r.has_value(), c.found) << c.name;
    if (r) {
      EXPECT_EQ(*r, "vote " + c.opens->first + "/" + c.opens->second) << c.name;
    } else if (c.tried.empty()) {
      EXPECT_FALSE(r.error().last.has_value()) << c.name;
    } else {
      EXPECT_EQ(r.error().last, "bad tag " + c.tried.back().first + "/" + c.tried.back().second) << c.name;
    }
  }
}

}  // namespace
}  // namespace orvalis::client
