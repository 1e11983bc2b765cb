// The client object without a network: the builder's checks in their order, the assembled state, request
// ids, the server clock offset, presence subscriptions, the processing gate, sends without a connection,
// the client payload and the version step against a real store file.
#include <message_schema/client_payload.schema.h>
#include <orvalis/client/client_caches.h>
#include <orvalis/client/client_payload.h>
#include <orvalis/client/connect_steps.h>
#include <orvalis/client/run_loop.h>
#include <orvalis/client/voip_backend.h>
#include <orvalis/core/client_event.h>
#include <orvalis/core/lifecycle.h>
#include <platform/log/testing.h>
#include <velmora_test/transport_dial.h>
#include <zadazi/binary/node.h>
#include <zadazi/crypto/md5.h>
#include <zadazi/runtime/asio_runtime.h>
#include <zadazi/runtime/semaphore.h>
#include <zadazi/store/ab_props.h>

#include <thread>

#include "client_fixture.h"

namespace orvalis::client {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttp;
using testing::StoreOnDisk;
namespace cmd = persistence::cmd;

constexpr std::int64_t kNowMs = 1'699'999'990'500;

struct BuildTest : ::testing::Test {
  std::shared_ptr<zadazi::runtime::AsioRuntime> rt = *zadazi::runtime::AsioRuntime::start();
  std::int64_t now_ms = kNowMs;
  StoreOnDisk disk{rt, [this](auto task) { return rt->block_on(std::move(task)); }, [this] { return now_ms; }};
  std::shared_ptr<FakeHttp> http = std::make_shared<FakeHttp>();
  std::shared_ptr<transport::TransportFactory> factory = velmora_test::transport_factory("ws://127.0.0.1:9/ws/chat");

  ~BuildTest() override { rt->shutdown(); }

  ClientBuilder full() {
    ClientBuilder b;
    b.runtime(rt).persistence_manager(disk.pm).transport_factory(factory).http_client(http);
    b.options().wall_clock_ms = [this] { return now_ms; };
    return b;
  }
  std::shared_ptr<Client> client() {
    auto c = full().build();
    EXPECT_TRUE(c.has_value());
    return c ? *c : nullptr;
  }
  template <typename T>
  T run(zadazi::runtime::Task<T> task) {
    auto out = rt->block_on(std::move(task));
    EXPECT_TRUE(out.has_value());
    return std::move(*out);
  }
  void command(persistence::DeviceCommand c) {
    EXPECT_TRUE(rt->block_on(disk.pm->process_device_command(std::move(c))));
  }
};

TEST_F(BuildTest, BuilderReportsTheFirstMissingPartInOrder) {
  using K = ClientBuildError::Kind;
  struct Case {
    const char* name;
    std::function<void(ClientBuilder&)> setup;
    K expected;
  };
  const Case cases[] = {
      {"nothing", [](ClientBuilder&) {}, K::MissingRuntime},
      {"runtime only", [&](ClientBuilder& b) { b.runtime(rt); }, K::MissingPersistenceManager},
      {"no factory", [&](ClientBuilder& b) { b.runtime(rt).persistence_manager(disk.pm).http_client(http); },
       K::MissingTransportFactory},
      {"zero saver interval",
       [&](ClientBuilder& b) {
         b.runtime(rt).persistence_manager(disk.pm).transport_factory(factory).http_client(http);
         b.background_saver_interval(0ns);
       },
       K::ZeroSaverInterval},
  };
  for (const auto& c : cases) {
    ClientBuilder b;
    c.setup(b);
    auto built = b.build();
    ASSERT_FALSE(built.has_value()) << c.name;
    EXPECT_EQ(built.error().kind(), c.expected) << c.name;
  }
}

// Without an HTTP client the builder still builds; every request is refused in words.
TEST_F(BuildTest, AClientWithoutAnHttpClientRefusesRequests) {
  ClientBuilder b;
  b.runtime(rt).persistence_manager(disk.pm).transport_factory(factory);
  auto built = b.build();
  ASSERT_TRUE(built.has_value());
  auto answer = rt->block_on((*built)->http_client().execute(http::HttpRequest{}));
  ASSERT_TRUE(answer);
  ASSERT_FALSE(answer->has_value());
  EXPECT_EQ(answer->error().text, "no HTTP client configured");
}

TEST_F(BuildTest, StoredPrimarySessionRecordIsRefused) {
  store::MobileSessionBinding binding;
  binding.environment_hash.fill(1);
  binding.identity_hash.fill(2);
  rt->block_on(disk.pm->modify([&](persistence::DeviceRecord& r) {
    r.row.mobile_session_binding = std::make_shared<const store::MobileSessionBinding>(binding);
  }));
  auto built = full().build();
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().message(), "invalid mobile session configuration: persisted role mismatch");
}

TEST_F(BuildTest, FreshClientState) {
  auto c = client();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->lifecycle().snapshot(), 1);
  EXPECT_GE(c->worker_count(), 1u);
  EXPECT_LE(c->worker_count(), 8u);
  EXPECT_EQ(c->processing_gate().gate_id, 0u);
  EXPECT_EQ(c->processing_gate().semaphore->available(), c->worker_count());
  c->install_processing_gate(std::make_shared<zadazi::runtime::AsyncSemaphore>(3));
  EXPECT_EQ(c->processing_gate().gate_id, 1u);
  EXPECT_EQ(c->processing_gate().semaphore->available(), 3u);

  auto socket = c->noise_socket();
  ASSERT_FALSE(socket.has_value());
  EXPECT_EQ(socket.error().message(), "client is not connected");
  auto sent = run(c->send_node(zadazi::binary::Node("presence")));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().kind(), ClientError::Kind::NotConnected);
  EXPECT_EQ(c->lifecycle().readiness(), Readiness::Idle);
}

// The message loop's exits without a connection: it ends with the loop's own error, and gives its reader
// claim back each time; a stopped session cannot be claimed and nothing is read.
TEST_F(BuildTest, MessageLoopWithoutAConnectionEndsWithItsStartFailure) {
  auto c = client();
  ASSERT_TRUE(c);
  for (int round = 0; round < 2; ++round) {
    auto exit = rt->block_on(c->read_until_disconnected());
    ASSERT_TRUE(exit);
    ASSERT_FALSE(exit->has_value()) << round;
    EXPECT_EQ(exit->error().kind(), MessageLoopError::Kind::StartFailed);
    EXPECT_EQ(exit->error().message(), "cannot start message loop: not connected");
    EXPECT_EQ(c->lifecycle().snapshot() & snapshot_bit::Driven, 0u) << round;
  }
  c->lifecycle().begin_intentional_disconnect();  // stops the session
  auto exit = rt->block_on(c->read_until_disconnected());
  ASSERT_TRUE(exit);
  ASSERT_TRUE(exit->has_value());
  EXPECT_EQ((*exit)->kind, LoopExit::Kind::NotClaimed);
  EXPECT_EQ((*exit)->claim_error, SessionPhaseError::Shutdown);
}

TEST_F(BuildTest, RequestIdsArePrefixHyphenCounter) {
  auto c = client();
  const std::string prefix = c->request_id_prefix();
  const auto dot = prefix.find('.');
  ASSERT_NE(dot, std::string::npos);
  for (const auto& part : {prefix.substr(0, dot), prefix.substr(dot + 1)}) {
    ASSERT_FALSE(part.empty());
    EXPECT_LE(std::stoi(part), 255);
    EXPECT_TRUE(part == "0" || part[0] != '0') << prefix;
  }
  EXPECT_EQ(c->generate_request_id(), prefix + "-0");
  EXPECT_EQ(c->generate_request_id(), prefix + "-1");
}

TEST_F(BuildTest, ServerTimeOffsetFromSuccess) {
  auto c = client();
  struct Case {
    std::optional<std::string> t;
    std::int64_t expected;
  };
  const Case cases[] = {{"0", 0},
                        {"-5", 0},
                        {"+", 0},
                        {std::nullopt, 0},
                        {"junk", 0},
                        {"1700000000", 10000},
                        {"+1700000030", 40000},
                        {"1699999960", -30000}};
  for (const auto& row : cases) {
    zadazi::binary::NodeBuilder b("success");
    if (row.t) b.attrs({{"t", *row.t}});
    c->update_server_time_offset(b.build());
    EXPECT_EQ(c->server_time_offset_ms(), row.expected) << row.t.value_or("(none)");
  }
}

TEST_F(BuildTest, PresenceSubscriptions) {
  auto c = client();
  const zadazi::binary::Jid a("111", zadazi::binary::JidServer::Pn);
  const zadazi::binary::Jid b("222", zadazi::binary::JidServer::Pn);
  EXPECT_FALSE(c->is_presence_subscribed(a));
  c->add_presence_subscription(a);
  c->add_presence_subscription(a);
  c->add_presence_subscription(b);
  EXPECT_TRUE(c->is_presence_subscribed(a));
  EXPECT_EQ(c->presence_subscriptions().size(), 2u);
}

TEST_F(BuildTest, OptionsReachTheClient) {
  auto b = full();
  b.skip_history_sync(true).ab_props_fetch(false).manual_presence(true);
  auto c = *b.build();
  EXPECT_TRUE(c->skip_history_sync().load());
  EXPECT_FALSE(c->ab_props_fetch_enabled().load());
  EXPECT_FALSE(c->auto_available_presence().load());
  auto d = client();
  EXPECT_FALSE(d->skip_history_sync().load());
  EXPECT_TRUE(d->ab_props_fetch_enabled().load());
  EXPECT_TRUE(d->auto_available_presence().load());
}

TEST(SwJsVersion, Table) {
  struct Case {
    std::string text;
    std::optional<ClientVersion> expected;
  };
  const Case cases[] = {
      {R"({"client_revision":1019876543})", ClientVersion{2, 3000, 1019876543}},
      {"client_revision = 7;", ClientVersion{2, 3000, 7}},
      {"client_revision:99999999999 assets-manifest-123.js", ClientVersion{2, 3000, 0}},
      {"assets-manifest-42.json", ClientVersion{2, 3000, 0}},
      {"assets-manifest-42.json wa42.canary", std::nullopt},
      {"assets-manifest-42", std::nullopt},
      {"assets-manifest-.json", std::nullopt},
      {"nothing here", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_sw_js_version(c.text), c.expected) << c.text;
}

TEST_F(BuildTest, LoginAndRegistrationPayloads) {
  command(cmd::SetAppVersion{2, 3000, 77});
  auto snapshot = disk.pm->device_snapshot();
  auto reg = message_schema::ClientPayload::decode(build_client_payload(*snapshot));
  ASSERT_TRUE(reg.has_value());
  ASSERT_TRUE(reg->registration);
  EXPECT_FALSE(reg->username);
  EXPECT_EQ(reg->registration->key_type, std::string(1, '\x05'));
  EXPECT_EQ(reg->registration->registration_id->size(), 4u);
  EXPECT_EQ(reg->registration->signed_pre_key_id->size(), 3u);
  const std::uint32_t v[] = {2, 3000, 77};
  const auto hash = zadazi::crypto::build_hash(v);
  EXPECT_EQ(*reg->registration->build_hash, std::string(hash.begin(), hash.end()));
  EXPECT_EQ(reg->user_agent->app_version->tertiary, 77u);

  command(cmd::SetPn{zadazi::binary::Jid("15551230000", zadazi::binary::JidServer::Pn, 0, 7)});
  command(cmd::IncrementLoginCounter{});
  auto login = message_schema::ClientPayload::decode(build_client_payload(*disk.pm->device_snapshot()));
  ASSERT_TRUE(login.has_value());
  EXPECT_FALSE(login->registration);
  EXPECT_EQ(login->username, 15551230000u);
  EXPECT_EQ(login->device, 7u);
  EXPECT_EQ(login->counter, 1u);
}

TEST_F(BuildTest, CertificateChainStoredFormKeepsValidity) {
  zadazi::noise::VerifiedServerCert v;
  v.intermediate_key.fill(1);
  v.leaf_key.fill(2);
  v.intermediate_not_before = 10;
  v.intermediate_not_after = 20;
  v.leaf_not_before = 11;
  v.leaf_not_after = 19;
  const auto stored = stored_from_verified(v);
  EXPECT_EQ(stored.intermediate.first, 10u);
  EXPECT_EQ(stored.leaf.second, 19u);
  EXPECT_EQ(verified_from_stored(stored), v);
}

struct VersionStep : BuildTest {
  std::shared_ptr<Client> c;
  void SetUp() override { c = client(); }
  store::Device row() const { return disk.pm->device_snapshot()->row; }
  std::expected<void, zadazi::base::DynError> resolve() { return run(resolve_client_version(*c)); }
  void stored(std::uint32_t tertiary, std::int64_t at_ms) {
    rt->block_on(disk.pm->modify([&](persistence::DeviceRecord& r) {
      r.row.app_version_primary = 2;
      r.row.app_version_secondary = 3000;
      r.row.app_version_tertiary = tertiary;
      r.row.app_version_last_fetched_ms = at_ms;
    }));
  }
};

TEST_F(VersionStep, FreshStoredVersionIsUsedWithoutAFetch) {
  stored(5, kNowMs - 86'400'000);
  ASSERT_TRUE(resolve().has_value());
  EXPECT_TRUE(http->requests().empty());
  EXPECT_EQ(row().app_version_tertiary, 5u);
}

TEST_F(VersionStep, StaleVersionIsFetchedWithTheFixedRequest) {
  stored(5, kNowMs - 86'400'001);
  ASSERT_TRUE(resolve().has_value());
  const auto requests = http->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].url, "https://web.whatsapp.com/sw.js");
  ASSERT_EQ(requests[0].headers.size(), 3u);
  EXPECT_EQ(requests[0].headers[0], (std::pair<std::string, std::string>{"sec-fetch-site", "none"}));
  EXPECT_EQ(requests[0].headers[1], (std::pair<std::string, std::string>{"connection", "close"}));
  EXPECT_EQ(requests[0].headers[2].first, "user-agent");
  EXPECT_EQ(row().app_version_tertiary, 1019876543u);
  EXPECT_EQ(row().app_version_last_fetched_ms, kNowMs);
}

TEST_F(VersionStep, OverrideIsStoredWithTheTime) {
  auto b = full();
  b.options().override_version = ClientVersion{2, 3000, 42};
  c = *b.build();
  stored(5, kNowMs);
  ASSERT_TRUE(resolve().has_value());
  EXPECT_TRUE(http->requests().empty());
  EXPECT_EQ(row().app_version_tertiary, 42u);
  EXPECT_EQ(row().app_version_last_fetched_ms, kNowMs);
}

TEST_F(VersionStep, FailedFetchFallsBackToStoredThenBuiltIn) {
  testing::LogCapture logs;
  http->status = 300;
  stored(5, kNowMs - 10 * 86'400'000LL);
  ASSERT_TRUE(resolve().has_value());  // the outage of the version host does not stop connecting
  EXPECT_EQ(row().app_version_tertiary, 5u);
  EXPECT_EQ(row().app_version_last_fetched_ms, kNowMs - 10 * 86'400'000LL);
  EXPECT_TRUE(logs.contains("HTTP request to https://web.whatsapp.com/sw.js returned status 300"));

  stored(0, 0);
  http->failure = "connection refused";
  ASSERT_TRUE(resolve().has_value());
  EXPECT_EQ(row().app_version_tertiary, kBuiltInClientVersion.tertiary);
  EXPECT_EQ(row().app_version_last_fetched_ms, 0);  // not stamped: the next connect fetches again

  auto b = full();
  b.options().built_in_version.reset();
  c = *b.build();
  auto failed = resolve();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "Failed to fetch latest WhatsApp version: connection refused");
}

}  // namespace
}  // namespace orvalis::client

namespace orvalis::client {
namespace {

class RecordingVoip final : public VoipMediaBackend {
 public:
  std::expected<void, voip::VoipError> attach_call(std::string_view) override { return {}; }
  std::expected<void, voip::VoipError> detach_call(std::string_view) override { return {}; }
};

TEST_F(BuildTest, VoipBackendIsInstalledOnceWithThePlaceholderByDefault) {
  auto plain = client();
  ASSERT_TRUE(plain);
  auto placeholder = voip_backend(*plain);
  ASSERT_TRUE(placeholder);
  const auto refused = placeholder->attach_call("call-1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "no VoIP media backend is installed for this client");
  EXPECT_FALSE(placeholder->detach_call("call-1"));

  auto given = std::make_shared<RecordingVoip>();
  auto built = full().voip_backend(given).build();
  ASSERT_TRUE(built);
  EXPECT_EQ(voip_backend(**built), given);
  EXPECT_FALSE(install_voip_backend(**built, make_placeholder_voip_backend()));
  EXPECT_EQ(voip_backend(**built), given);
}

TEST_F(BuildTest, ExtraAbPropCodesAreTrackedBesidesTheBuiltInOnes) {
  auto built = full().extra_ab_prop_codes({50001, 865, 50002, 50001}).build();
  ASSERT_TRUE(built);
  auto props = (*built)->caches().ab_props();
  // Added by a task of the builder; 865 is built in and skipped, a repeated code is kept once.
  std::vector<std::int32_t> codes;
  for (int i = 0; i < 100 && codes.size() < 2; ++i) {
    codes = run(props->extra_codes());
    if (codes.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(codes, (std::vector<std::int32_t>{50001, 50002}));
  EXPECT_FALSE(run(props->tracks_extra(865)));
}

}  // namespace
}  // namespace orvalis::client
