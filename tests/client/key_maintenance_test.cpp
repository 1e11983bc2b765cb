// Key maintenance over a real store file: the signed pre-key rotation with the server's answer scripted,
// the trusted-contact token policy and pruning, the key-maintenance task's generation rule, and the
// clean-up settings (sent-message retention, message-secret expiry, the start-up run).
#include <message_schema/prekey_record.schema.h>
#include <orvalis/client/keepalive_background.h>
#include <orvalis/client/push_name.h>
#include <orvalis/client/signed_prekey_rotation.h>
#include <orvalis/client/tc_token_prune.h>
#include <orvalis/core/app_state_events.h>
#include <orvalis/core/event_bus.h>
#include <orvalis/persistence/device_accessors.h>
#include <zadazi/libsignal/curve/keys.h>
#include <zadazi/libsignal/protocol/codec.h>
#include <zadazi/prekeys/prekey_fetch.h>
#include <zadazi/store/ab_props.h>

#include <chrono>
#include <deque>

#include "durability_fixture.h"

namespace orvalis::client {
namespace {

namespace zc = zadazi::libsignal::curve;
namespace le = zadazi::libsignal::engine;
using zadazi::binary::Node;
using zadazi::runtime::Task;

constexpr std::int64_t kDay = 86400000;
constexpr std::int64_t kStart = 1'700'000'000'000;

std::string attr(const Node& n, std::string_view key) {
  auto v = n.attr_string_owned(key);
  return v ? std::string(v->view()) : std::string();
}

IqError server_refusal(std::uint16_t code) {
  zadazi::iq::ServerErrorCode server;
  server.code = code;
  server.text = "refused";
  return IqError::from_wait(zadazi::iq::IqWaitError::server_error(std::move(server)));
}

// The rotation's host over a real store and persistence manager, with a settable clock and the server's
// answers scripted in order (an empty script answers every request with an empty result).
class Rig final : public SignedPreKeyRotationHost {
 public:
  std::shared_ptr<zadazi::runtime::TestRuntime> rt = std::make_shared<zadazi::runtime::TestRuntime>();
  testing::LogCapture logs;
  testing::StoreOnDisk disk{rt, [this](auto task) { return rt->run(std::move(task)); }};
  std::int64_t now = kStart;
  std::deque<std::function<std::expected<Node, IqError>()>> answers;
  std::vector<Node> sent;

  std::shared_ptr<const persistence::DeviceRecord> device_snapshot() const override {
    return disk.pm->device_snapshot();
  }
  const store::SignalBackend& signal_store() const override { return *disk.store; }
  std::int64_t now_ms() const override { return now; }
  Task<void> apply_device_command(persistence::DeviceCommand command) override {
    co_await disk.pm->process_device_command(std::move(command));
  }
  Task<store::StoreResult<void>> flush_device() override { co_return co_await disk.pm->flush(); }
  Task<std::expected<Node, IqError>> execute_iq(zadazi::iq::InfoQuery query) override {
    static const zadazi::iq::RequestIdGenerator ids("1.2");
    sent.push_back(zadazi::iq::build_iq_node(ids, std::move(query)));
    if (answers.empty()) co_return Node("iq");
    auto answer = std::move(answers.front());
    answers.pop_front();
    co_return answer();
  }

  void set_last_rotation(std::int64_t ms) {
    ASSERT_TRUE(rt->run(disk.pm->process_device_command(persistence::cmd::SetSignedPreKeyRotationTime{ms})));
  }
  std::expected<void, SignalMaintenanceError> check() { return *rt->run(rotate_signed_pre_key_if_due(*this)); }
  const store::Device& row() const { return disk.pm->device_snapshot()->row; }
  bool stored(std::uint32_t id) { return rt->run(disk.store->load_signed_prekey(id)).value().value().has_value(); }
  std::vector<std::uint32_t> stored_ids() {
    std::vector<std::uint32_t> ids;
    auto loaded = rt->run(disk.store->load_signed_prekeys());
    for (const auto& e : loaded.value().value()) ids.push_back(e.id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  void put_record(std::uint32_t id, std::vector<std::uint8_t> bytes) {
    ASSERT_TRUE(rt->run(disk.store->store_signed_prekey(id, store::Bytes::from_vector(std::move(bytes))))->has_value());
  }
  std::vector<std::uint8_t> fresh_record(std::uint32_t id) {
    le::SignedPreKeyRecord r;
    r.id = id;
    r.key_pair = zc::KeyPair::generate();
    r.signature.fill(7);
    return le::serialize_signed_pre_key_record(r);
  }
  // The <skey> the last rotation request offered: id, public key, signature.
  zadazi::prekeys::SignedPreKeyPublic offered() const {
    const Node* rotate = sent.back().child_by_tag("rotate");
    EXPECT_NE(rotate, nullptr);
    auto parsed = zadazi::prekeys::parse_signed_prekey_node(*rotate->child_by_tag("skey"));
    EXPECT_TRUE(parsed);
    return *parsed;
  }
};

TEST(SignedPreKeyRotation, FirstCheckOnlySetsTheBaseline) {
  Rig r;
  r.set_last_rotation(0);
  const auto before = r.row().signed_pre_key_id;
  ASSERT_TRUE(r.check());
  EXPECT_EQ(r.row().last_signed_pre_key_rotation_ms, kStart);
  EXPECT_EQ(r.row().signed_pre_key_id, before);
  EXPECT_TRUE(r.sent.empty());
}

TEST(SignedPreKeyRotation, DueExactlyAfterTwentySevenDays) {
  Rig r;
  r.set_last_rotation(kStart);
  r.now = kStart + kSignedPreKeyRotationIntervalMs - 1;
  ASSERT_TRUE(r.check());
  EXPECT_TRUE(r.sent.empty());

  const auto old_id = r.row().signed_pre_key_id;
  const auto old_public = r.row().signed_pre_key.public_key;
  r.now = kStart + kSignedPreKeyRotationIntervalMs;
  ASSERT_TRUE(r.check());
  ASSERT_EQ(r.sent.size(), 1u);
  EXPECT_EQ(attr(r.sent[0], "xmlns"), "encrypt");
  EXPECT_EQ(attr(r.sent[0], "type"), "set");

  // The device holds the offered key, signed by its identity; the old one is retained, the staged row gone.
  const auto offered = r.offered();
  const auto& row = r.row();
  EXPECT_EQ(row.signed_pre_key_id, old_id + 1);
  EXPECT_EQ(offered.id, old_id + 1);
  EXPECT_EQ(row.signed_pre_key.public_key, offered.public_key);
  EXPECT_NE(row.signed_pre_key.public_key, old_public);
  EXPECT_EQ(row.last_signed_pre_key_rotation_ms, r.now);
  EXPECT_TRUE(
      zc::PublicKey(row.identity_key.public_key)
          .verify_signature(zc::PublicKey(row.signed_pre_key.public_key).serialize(), row.signed_pre_key_signature));
  EXPECT_EQ(zc::KeyPair::from_private(zc::PrivateKey(row.signed_pre_key.private_key.span())).public_key.bytes(),
            row.signed_pre_key.public_key);
  EXPECT_EQ(r.stored_ids(), std::vector<std::uint32_t>{old_id});
  auto retained =
      le::decode_signed_pre_key_record(r.rt->run(r.disk.store->load_signed_prekey(old_id)).value().value()->span());
  ASSERT_TRUE(retained);
  EXPECT_EQ(retained->key_pair.public_key.bytes(), old_public);

  // The next check waits a full interval again.
  r.now += kSignedPreKeyRotationIntervalMs - 1;
  ASSERT_TRUE(r.check());
  EXPECT_EQ(r.sent.size(), 1u);
}

TEST(SignedPreKeyRotation, RetainsTheTwoMostRecentlyReplacedKeys) {
  Rig r;
  ASSERT_TRUE(r.rt->run(r.disk.pm->modify([](persistence::DeviceRecord& d) { d.row.signed_pre_key_id = 15; })));
  ASSERT_TRUE(r.rt->run(r.disk.pm->flush())->has_value());
  for (std::uint32_t id : {7u, 9u, 12u}) r.put_record(id, r.fresh_record(id));
  r.set_last_rotation(1);
  r.now = 1 + kSignedPreKeyRotationIntervalMs;
  ASSERT_TRUE(r.check());
  EXPECT_EQ(r.row().signed_pre_key_id, 16u);
  EXPECT_EQ(r.stored_ids(), (std::vector<std::uint32_t>{12, 15}));
}

TEST(SignedPreKeyRotation, AfterTheIdWrapsTheKeyJustReplacedIsRetained) {
  EXPECT_EQ(rotations_before(2, 1), 1u);
  EXPECT_EQ(rotations_before(2, 16777215), 2u);
  EXPECT_EQ(rotations_before(1, 16777215), 1u);
  Rig r;
  // The id wrapped one rotation ago: the current key is 1, the two before it 16777215 and 16777214.
  ASSERT_TRUE(r.rt->run(r.disk.pm->modify([](persistence::DeviceRecord& d) { d.row.signed_pre_key_id = 1; })));
  ASSERT_TRUE(r.rt->run(r.disk.pm->flush())->has_value());
  for (std::uint32_t id : {16777214u, 16777215u}) r.put_record(id, r.fresh_record(id));
  r.set_last_rotation(1);
  r.now = 1 + kSignedPreKeyRotationIntervalMs;
  ASSERT_TRUE(r.check());
  EXPECT_EQ(r.row().signed_pre_key_id, 2u);
  // Ordering by id alone would keep 16777214 and 16777215 and drop 1, the key messages may still be built on.
  EXPECT_EQ(r.stored_ids(), (std::vector<std::uint32_t>{1, 16777215}));
}

TEST(SignedPreKeyRotation, IdWrapsToOne) {
  EXPECT_EQ(next_signed_prekey_id(16777215), 1u);
  EXPECT_EQ(next_signed_prekey_id(41), 42u);
  Rig r;
  ASSERT_TRUE(r.rt->run(r.disk.pm->modify([](persistence::DeviceRecord& d) { d.row.signed_pre_key_id = 16777215; })));
  r.set_last_rotation(1);
  r.now = 1 + kSignedPreKeyRotationIntervalMs;
  ASSERT_TRUE(r.check());
  EXPECT_EQ(r.offered().id, 1u);
  EXPECT_EQ(r.row().signed_pre_key_id, 1u);
}

TEST(SignedPreKeyRotation, InterruptedRotationOffersTheSameKeyAgain) {
  Rig r;
  r.set_last_rotation(1);
  r.now = 1 + kSignedPreKeyRotationIntervalMs;
  r.answers.push_back([] { return std::unexpected(IqError::timeout()); });
  const auto failed = r.check();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), SignalMaintenanceError::Kind::Iq);
  EXPECT_TRUE(r.logs.contains("keeping the staged key, will retry on a later connect"));
  EXPECT_EQ(r.row().last_signed_pre_key_rotation_ms, 1);  // the schedule stays: due again at once
  const auto first = r.offered();
  const auto staged = r.row().signed_pre_key_id + 1;
  EXPECT_TRUE(r.stored(staged));

  ASSERT_TRUE(r.check());
  const auto second = r.offered();
  EXPECT_EQ(second.public_key, first.public_key);
  EXPECT_EQ(second.signature, first.signature);
  EXPECT_EQ(r.row().signed_pre_key_id, staged);
  EXPECT_FALSE(r.stored(staged));
}

TEST(SignedPreKeyRotation, ServerRefusalsReschedule) {
  struct Row {
    std::uint16_t code;
    bool staged_kept;
    std::int64_t schedule_offset;  // from now
  };
  for (const Row& c : {Row{406, false, 0}, Row{409, false, 0}, Row{400, true, 0},
                       Row{503, true, -kSignedPreKeyRotationIntervalMs + kDay}}) {
    SCOPED_TRACE(c.code);
    Rig r;
    r.set_last_rotation(1);
    r.now = kStart + kSignedPreKeyRotationIntervalMs;
    r.answers.push_back([code = c.code] { return std::unexpected(server_refusal(code)); });
    const auto id = r.row().signed_pre_key_id;
    ASSERT_FALSE(r.check());
    EXPECT_EQ(r.row().signed_pre_key_id, id);
    EXPECT_EQ(r.stored(id + 1), c.staged_kept);
    EXPECT_EQ(r.row().last_signed_pre_key_rotation_ms, r.now + c.schedule_offset);
  }
}

TEST(SignedPreKeyRotation, CorruptStagedRecordsEndTheCheck) {
  const auto with = [](auto change) {
    message_schema::SignedPreKeyRecordMessage m;
    m.id = 2;
    m.public_key = std::string(32, '\x01');
    m.private_key = std::string(32, '\x02');
    m.signature = std::string(64, '\x03');
    change(m);
    return message_schema::encode(m);
  };
  struct Row {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"undecodable", {0xff, 0xff}, "corrupt signed pre-key material: staged record decode: "},
      {"short public", with([](auto& m) { m.public_key.resize(31); }),
       "corrupt signed pre-key material: staged record public key: "},
      {"short private", with([](auto& m) { m.private_key.resize(31); }),
       "corrupt signed pre-key material: staged record private key: "},
      {"short signature", with([](auto& m) { m.signature.resize(63); }),
       "corrupt signed pre-key material: staged signature must be 64 bytes"},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.set_last_rotation(1);
    r.now = 1 + kSignedPreKeyRotationIntervalMs;
    r.put_record(r.row().signed_pre_key_id + 1, c.bytes);
    for (int attempt = 0; attempt < 2; ++attempt) {
      const auto result = r.check();
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), SignalMaintenanceError::Kind::CorruptKey);
      EXPECT_EQ(result.error().message().rfind(c.text, 0), 0u) << result.error().message();
    }
    EXPECT_TRUE(r.sent.empty());
  }
}

TEST(TcTokenPolicy, PropertiesDefaultedAndClamped) {
  struct Row {
    std::vector<std::pair<std::int32_t, std::string>> props;
    TcTokenPolicy expected;
  };
  const std::vector<Row> rows = {
      {{}, {604800, 4, 604800, 4}},
      {{{865, "3600"}, {909, "2"}, {996, "86400"}, {997, "7"}}, {3600, 2, 86400, 7}},
      {{{865, "0"}, {909, "-3"}, {996, "99999999"}, {997, "0"}}, {1, 1, kTcTokenMaxDuration, 1}},
      {{{865, "abc"}, {909, "4x"}, {996, ""}, {997, "+5"}}, {604800, 4, 604800, 5}},
  };
  zadazi::runtime::TestRuntime rt;
  for (const auto& c : rows) {
    zadazi::store::AbProps props;
    ASSERT_TRUE(rt.run(props.set_values(c.props)));
    EXPECT_EQ(*rt.run(tc_token_policy(props)), c.expected) << c.props.size();
  }
}

TEST(TcTokenPolicy, WindowStartsAtTheOldestBucketKept) {
  EXPECT_EQ(tc_window_start(604800, 4, 604800 * 10 + 5), 604800 * 7);
  EXPECT_EQ(tc_window_start(100, 1, 250), 200);
  EXPECT_EQ(tc_window_start(100, 0, 250), 200);  // a count below 1 counts as 1
  EXPECT_EQ(tc_window_start(kTcTokenMaxDuration, std::numeric_limits<std::int64_t>::max(), 1000),
            std::numeric_limits<std::int64_t>::min());
}

std::int64_t system_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(KeyMaintenance, PrunesTokensOutsideBothWindowsAndRotatesOnlyOnItsConnection) {
  testing::VirtualClient r;
  auto& store = *r.disk.store;
  const auto put = [&](std::string_view who, std::int64_t token_ts, std::optional<std::int64_t> sender_ts) {
    store::TcTokenEntry e;
    e.token = store::Bytes::copy_from(std::string_view("tok"));
    e.token_timestamp = token_ts;
    e.sender_timestamp = sender_ts;
    ASSERT_TRUE(r.rt->run(store.put_tc_token(who, e))->has_value());
  };
  const std::int64_t window = tc_window_start(604800, 4, system_seconds());
  put("fresh", window, std::nullopt);
  put("old", window - 1, std::nullopt);
  put("old but issued", window - 1, window);
  put("old, issued long ago", window - 1, window - 1);
  ASSERT_TRUE(r.rt->run(r.disk.pm->process_device_command(persistence::cmd::SetSignedPreKeyRotationTime{0})));

  // A generation that has moved on: only the pruning runs.
  ASSERT_TRUE(r.rt->run(key_maintenance(r.client, r.generation() + 1)));
  EXPECT_EQ(r.disk.pm->device_snapshot()->row.last_signed_pre_key_rotation_ms, 0);
  EXPECT_TRUE(r.logs.contains("Pruned 2 expired tc_tokens"));
  std::vector<std::string> names;
  auto listed = r.rt->run(store.list_tc_token_jids());
  for (const auto& n : listed.value().value()) names.emplace_back(*n);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"fresh", "old but issued"}));

  // Its own generation: the rotation check runs too (here: the first baseline).
  const auto before = system_seconds() * 1000;
  ASSERT_TRUE(r.rt->run(key_maintenance(r.client, r.generation())));
  EXPECT_GE(r.disk.pm->device_snapshot()->row.last_signed_pre_key_rotation_ms, before);
  EXPECT_FALSE(r.logs.contains("Failed to prune expired tc_tokens"));
}

TEST(CleanupSettings, RetentionSecretsAndTheStartUpRun) {
  auto rt = std::make_shared<zadazi::runtime::TestRuntime>();
  testing::LogCapture logs;
  testing::StoreOnDisk disk{rt, [&](auto task) { return rt->run(std::move(task)); }};
  const auto& store = *disk.store;
  const auto now = system_seconds();
  const std::array<std::uint8_t, 32> secret{9};
  const auto put_secret = [&] {
    store::MsgSecretEntry e{store::share_text("c@s.whatsapp.net"),
                            store::share_text("s@s.whatsapp.net"),
                            store::share_text("m1"),
                            store::MessageSecret(secret),
                            now - 10,
                            now - 20};
    ASSERT_TRUE(rt->run(store.put_msg_secrets(std::span(&e, 1)))->has_value());
  };
  const auto secret_kept = [&] {
    return rt->run(store.get_msg_secret("c@s.whatsapp.net", "s@s.whatsapp.net", "m1")).value().value().has_value();
  };
  put_secret();
  ASSERT_TRUE(rt->run(cleanup_expired_rows(store, now, 0, true, false)));
  EXPECT_TRUE(secret_kept());  // secrets kept without expiry are never pruned
  ASSERT_TRUE(rt->run(cleanup_expired_rows(store, now, 0, true, true)));
  EXPECT_FALSE(secret_kept());

  // The builder's start-up clean-up runs once, with the client's settings: base keys an hour old go, the
  // message secrets stay when the client keeps them without expiry.
  const std::array<std::uint8_t, 32> key{1, 2, 3};
  ASSERT_TRUE(rt->run(store.save_base_key("15550001111.0:0", "m1", key)).value().has_value());
  put_secret();
  ClientOptions o;
  o.wall_clock_ms = [now] { return (now + 7200) * 1000; };
  o.msg_secret_retention = MsgSecretRetention::NoExpiry;
  o.cache_config.sent_message_retention_seconds = 60;
  auto client = ClientBuilder()
                    .runtime(rt)
                    .persistence_manager(disk.pm)
                    .transport_factory(std::make_shared<testing::NoDial>())
                    .http_client(std::make_shared<testing::FakeHttp>())
                    .options(std::move(o))
                    .build();
  ASSERT_TRUE(client);
  rt->run_until_idle();
  EXPECT_FALSE(rt->run(store.get_base_key("15550001111.0:0", "m1")).value().value().has_value());
  EXPECT_TRUE(secret_kept());
  EXPECT_FALSE(logs.contains("cleanup error"));
  (*client)->shutdown();
  rt->run_until_idle();
}

class EventLog final : public EventHandler {
 public:
  void handle_event(const std::shared_ptr<const ClientEvent>& event) override { events.push_back(event); }
  std::vector<std::shared_ptr<const ClientEvent>> events;
};

TEST(PushName, AChangeIsStoredPublishedAndAnnouncedAndTheSameNameDoesNothing) {
  auto rt = std::make_shared<zadazi::runtime::TestRuntime>();
  testing::LogCapture logs;
  testing::StoreOnDisk disk{rt, [&](auto task) { return rt->run(std::move(task)); }};
  auto client = ClientBuilder()
                    .runtime(rt)
                    .persistence_manager(disk.pm)
                    .transport_factory(std::make_shared<testing::NoDial>())
                    .http_client(std::make_shared<testing::FakeHttp>())
                    .build();
  ASSERT_TRUE(client);
  rt->run_until_idle();
  auto seen = std::make_shared<EventLog>();
  auto subscription = (*client)->event_bus().subscribe(EventMask::of({EventType::SelfPushNameUpdated}), seen);
  (void)subscription;

  (void)rt->run(update_push_name(**client, "Ada"));
  rt->run_until_idle();
  EXPECT_EQ(persistence::push_name((*client)->persistence()), "Ada");
  ASSERT_EQ(seen->events.size(), 1u);
  const auto* changed = seen->events[0]->get<AppStateActionEvent>();
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->old_name, "");
  EXPECT_EQ(changed->new_name, "Ada");
  EXPECT_TRUE(changed->flag);
  // Disconnected: the presence attempt fails and is only logged.
  EXPECT_TRUE(logs.contains("Failed to send presence after push name update"));

  (void)rt->run(update_push_name(**client, "Ada"));
  rt->run_until_idle();
  EXPECT_EQ(seen->events.size(), 1u);
  (*client)->shutdown();
  rt->run_until_idle();
}

TEST(BackgroundWork, SentMessagesAreKeptForTheRetryWindowByDefault) {
  EXPECT_EQ(ClientOptions{}.cache_config.sent_message_retention_seconds, 604800u);
  for (const auto& [days_later, kept] : {std::pair{1, true}, std::pair{8, false}}) {
    SCOPED_TRACE(days_later);
    auto rt = std::make_shared<zadazi::runtime::TestRuntime>();
    testing::StoreOnDisk disk{rt, [&](auto task) { return rt->run(std::move(task)); }};
    const auto& store = *disk.store;
    ASSERT_TRUE(
        rt->run(store.store_sent_message("c@s.whatsapp.net", "m1", store::Bytes::copy_from(std::string_view("x"))))
            ->has_value());
    const auto later_ms = (system_seconds() + days_later * 86400) * 1000;
    ClientOptions o;
    o.wall_clock_ms = [later_ms] { return later_ms; };
    auto client = ClientBuilder()
                      .runtime(rt)
                      .persistence_manager(disk.pm)
                      .transport_factory(std::make_shared<testing::NoDial>())
                      .http_client(std::make_shared<testing::FakeHttp>())
                      .options(std::move(o))
                      .build();
    ASSERT_TRUE(client);
    rt->run_until_idle();
    // The builder's clean-up run uses the default retention.
    EXPECT_EQ(rt->run(store.get_sent_message("c@s.whatsapp.net", "m1")).value().value().has_value(), kept);
    (*client)->shutdown();
    rt->run_until_idle();
  }
}

TEST(BackgroundWork, DueWorkRunsWithTheLoopsRetentionAndGeneration) {
  auto rt = std::make_shared<zadazi::runtime::TestRuntime>();
  testing::LogCapture logs;
  testing::StoreOnDisk disk{rt, [&](auto task) { return rt->run(std::move(task)); }};
  const auto& store = *disk.store;
  ASSERT_TRUE(
      rt->run(store.store_sent_message("c@s.whatsapp.net", "m1", store::Bytes::copy_from(std::string_view("x"))))
          ->has_value());
  ASSERT_TRUE(rt->run(disk.pm->process_device_command(persistence::cmd::SetSignedPreKeyRotationTime{0})));
  const auto later_ms = (system_seconds() + 7200) * 1000;
  ClientOptions o;
  o.wall_clock_ms = [later_ms] { return later_ms; };
  o.cache_config.sent_message_retention_seconds = 0;
  auto client = ClientBuilder()
                    .runtime(rt)
                    .persistence_manager(disk.pm)
                    .transport_factory(std::make_shared<testing::NoDial>())
                    .http_client(std::make_shared<testing::FakeHttp>())
                    .options(std::move(o))
                    .build();
  ASSERT_TRUE(client);
  rt->run_until_idle();
  const auto sent_kept = [&] {
    return rt->run(store.get_sent_message("c@s.whatsapp.net", "m1")).value().value().has_value();
  };
  EXPECT_TRUE(sent_kept());  // the builder's run: a retention of 0 keeps sent messages

  const auto generation = (*client)->lifecycle().generation_cell()->load();
  start_background_work(**client, BackgroundTicks::Due{true, false, false}, generation, 0);
  rt->run_until_idle();
  EXPECT_TRUE(sent_kept());
  EXPECT_EQ(disk.pm->device_snapshot()->row.last_signed_pre_key_rotation_ms, 0);

  start_background_work(**client, BackgroundTicks::Due{true, false, true}, generation, 3600);
  rt->run_until_idle();
  EXPECT_FALSE(sent_kept());
  EXPECT_EQ(disk.pm->device_snapshot()->row.last_signed_pre_key_rotation_ms, later_ms);
  EXPECT_FALSE(logs.contains("cleanup error"));
  (*client)->shutdown();
  rt->run_until_idle();
}

}  // namespace
}  // namespace orvalis::client
