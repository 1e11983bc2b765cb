// The media-connection cache on the virtual runtime: one query for concurrent callers, the lifetime rule,
// invalidation racing a refresh, a shared failure, and a reconnect that ends what began before it.
#include "orvalis/media/media_conn_cache.h"

#include <gtest/gtest.h>

#include "zadazi/runtime/event.h"
#include "zadazi/runtime/test_runtime.h"

namespace orvalis::media {
namespace {

using zadazi::binary::Node;
using zadazi::binary::NodeBuilder;
using zadazi::runtime::Task;
using Result = std::expected<zadazi::iq::MediaConn, client::IqError>;

Node reply(std::string auth, std::string ttl, std::optional<std::string> auth_ttl = {}) {
  std::vector<std::pair<std::string, std::string>> attrs{{"auth", std::move(auth)}, {"ttl", std::move(ttl)}};
  if (auth_ttl) attrs.emplace_back("auth_ttl", *auth_ttl);
  auto conn = NodeBuilder("media_conn")
                  .attrs(std::move(attrs))
                  .children({NodeBuilder("host").attrs({{"hostname", "a.example"}}).build(),
                             NodeBuilder("host").attrs({{"type", "fallback"}}).build(),
                             NodeBuilder("host").attrs({{"hostname", "b.example"}, {"type", "fallback"}}).build()})
                  .build();
  return NodeBuilder("iq").children({std::move(conn)}).build();
}

// A server whose answers the test releases one at a time.
struct Server {
  int queries = 0;
  zadazi::runtime::Event released;
  bool open = false;
  std::function<std::expected<Node, client::IqError>()> answer = [] { return reply("tok", "300"); };
};

class MediaConnCacheTest : public testing::Test {
 protected:
  MediaConnCacheTest()
      : cache_(
            [this](zadazi::iq::InfoQuery q) -> Task<std::expected<Node, client::IqError>> {
              EXPECT_EQ(q.namespace_, "w:m");
              ++server_.queries;
              while (!server_.open) {
                auto l = server_.released.listen();
                if (server_.open) break;
                co_await l.wait();
              }
              co_return server_.answer();
            },
            [this] { return now_; }, [this] { return generation_; }) {}

  // Starts a get; its result lands in the returned slot.
  std::shared_ptr<std::optional<Result>> start(bool force = false) {
    auto out = std::make_shared<std::optional<Result>>();
    rt_.spawn_detached([](MediaConnCache& c, bool f, std::shared_ptr<std::optional<Result>> o) -> Task<void> {
      o->emplace(co_await c.get(f));
    }(cache_, force, out));
    rt_.run_until_idle();
    return out;
  }
  void release() {
    server_.open = true;
    server_.released.notify_all();
    rt_.run_until_idle();
  }

  zadazi::runtime::TestRuntime rt_;
  Server server_;
  std::uint64_t now_ = 1'000'000'000;
  std::uint64_t generation_ = 1;
  MediaConnCache cache_;
};

TEST_F(MediaConnCacheTest, ConcurrentCallersShareOneQuery) {
  auto a = start();
  auto b = start();
  auto c = start();
  EXPECT_EQ(server_.queries, 1);
  release();
  for (const auto& r : {a, b, c}) {
    ASSERT_TRUE(r->has_value() && (*r)->has_value());
    EXPECT_EQ((**r)->auth, "tok");
    ASSERT_EQ((**r)->hosts.size(), 2u);  // the host without a name is left out
    EXPECT_EQ((**r)->hosts[1].hostname, "b.example");
  }
  auto cached = start();
  EXPECT_EQ(server_.queries, 1);
  ASSERT_TRUE(cached->has_value() && (*cached)->has_value());
  auto forced = start(true);
  EXPECT_EQ(server_.queries, 2);
}

TEST_F(MediaConnCacheTest, TheShorterLifetimeRules) {
  server_.answer = [] { return reply("tok", "300", "10"); };
  release();
  ASSERT_TRUE((*start())->has_value());
  now_ += 10'000'000'000;  // exactly ten seconds: still valid
  EXPECT_TRUE(cache_.cached().has_value());
  now_ += 1;
  EXPECT_FALSE(cache_.cached().has_value());
  ASSERT_TRUE((*start())->has_value());
  EXPECT_EQ(server_.queries, 2);
}

TEST_F(MediaConnCacheTest, AnInvalidationDuringARefreshKeepsItsAnswerOutOfTheCache) {
  release();
  ASSERT_TRUE((*start())->has_value());
  server_.open = false;
  auto refresh = start(true);
  cache_.invalidate();
  release();
  ASSERT_TRUE(refresh->has_value() && (*refresh)->has_value());
  EXPECT_FALSE(cache_.cached().has_value());
}

TEST_F(MediaConnCacheTest, WaitersGetTheLeadersFailureAsASummary) {
  server_.answer = [] { return std::expected<Node, client::IqError>(NodeBuilder("iq").build()); };
  auto leader = start();
  auto waiter = start();
  release();
  ASSERT_TRUE(leader->has_value() && !(*leader)->has_value());
  EXPECT_EQ((*leader)->error().kind(), client::IqError::Kind::ParseError);
  ASSERT_TRUE(waiter->has_value() && !(*waiter)->has_value());
  EXPECT_EQ((*waiter)->error().kind(), client::IqError::Kind::ParseError);
  ASSERT_TRUE((*waiter)->error().source());
  EXPECT_EQ((*waiter)->error().source().message().rfind("media_conn refresh failed on a shared attempt: ", 0), 0u)
      << (*waiter)->error().source().message();
  server_.answer = [] { return std::expected<Node, client::IqError>(std::unexpected(client::IqError::timeout())); };
  auto timed_leader = start();
  auto timed_waiter = start();
  release();
  EXPECT_EQ((*timed_waiter)->error().kind(), client::IqError::Kind::Timeout);
}

TEST_F(MediaConnCacheTest, AReconnectEndsCallsOfTheOldConnection) {
  auto early = start();
  generation_ = 2;
  release();
  ASSERT_TRUE(early->has_value() && !(*early)->has_value());
  EXPECT_EQ((*early)->error().kind(), client::IqError::Kind::NotConnected);
  EXPECT_FALSE(cache_.cached().has_value());
  ASSERT_TRUE((*start())->has_value());
}

}  // namespace
}  // namespace orvalis::media
