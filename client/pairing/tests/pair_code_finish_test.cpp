// The pairing code's second stage against the stand-in's phone: the companion_finish it sends opens on
// the phone to the ADV secret stored in the device record; every way it stops leaves the record and the
// session alone, and only a refused finish writes the code off.
#include "orvalis/pair/pair_code_finish.h"

#include <gtest/gtest.h>
#include <zadazi/runtime/test_runtime.h>

#include "velmora_test/chat_server/phone.h"

namespace orvalis::pair {
namespace {

namespace phone_side = velmora_test::chat_server;
using zadazi::runtime::TestRuntime;

class FakeClient : public PairCodeFinishHost {
 public:
  explicit FakeClient(TestRuntime& rt) : rt_(rt) {
    auto d = std::make_shared<persistence::DeviceRecord>();
    d->row = persistence::new_device(0);
    device = d;
    original_secret = d->row.adv_secret_key.array();
  }
  zadazi::runtime::Runtime& runtime() override { return rt_; }
  std::optional<std::string> waiting_code(std::span<const std::uint8_t> ref) override {
    if (!waiting || !std::equal(ref.begin(), ref.end(), waiting_ref.begin(), waiting_ref.end())) return std::nullopt;
    return code;
  }
  bool shutting_down() const override { return shutdown; }
  std::shared_ptr<const persistence::DeviceRecord> device_snapshot() const override { return device; }
  Task<void> apply_device_command(persistence::DeviceCommand command) override {
    auto next = std::make_shared<persistence::DeviceRecord>(*device);
    persistence::apply_command(*next, std::move(command), 0);
    device = next;
    ++commands;
    co_return;
  }
  std::string generate_request_id() override { return "finish-" + std::to_string(++ids); }
  Task<std::expected<zadazi::binary::Node, client::IqError>> send_iq(zadazi::binary::Node iq,
                                                                     Duration timeout) override {
    sent.push_back(std::move(iq));
    timeouts.push_back(timeout);
    if (answer) co_return zadazi::binary::Node("iq");
    co_return std::unexpected(make_error());
  }
  Task<bool> write_off_pair_code(std::span<const std::uint8_t> ref, std::uint32_t attempts) override {
    write_offs.emplace_back(std::vector<std::uint8_t>(ref.begin(), ref.end()), attempts);
    co_return write_off_succeeds;
  }
  void publish(PairingEvent e) override { events.push_back(std::move(e)); }

  bool waiting = true;
  std::vector<std::uint8_t> waiting_ref{'r', 'e', 'f'};
  std::string code = "ABCD2345";
  bool shutdown = false;
  bool answer = true;
  std::function<client::IqError()> make_error = [] { return client::IqError::timeout(); };
  bool write_off_succeeds = true;
  std::shared_ptr<const persistence::DeviceRecord> device;
  std::array<std::uint8_t, 32> original_secret{};
  int commands = 0, ids = 0;
  std::vector<zadazi::binary::Node> sent;
  std::vector<Duration> timeouts;
  std::vector<std::pair<std::vector<std::uint8_t>, std::uint32_t>> write_offs;
  std::vector<PairingEvent> events;

 private:
  TestRuntime& rt_;
};

struct Stage2 {
  TestRuntime rt;
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>(rt);
  phone_side::Phone phone;
  phone_side::KeyPair primary_ephemeral = phone_side::KeyPair::generate();
  WaitingCode waiting{{'r', 'e', 'f'}, "15551230000", "ABCD2345", zadazi::libsignal::curve::KeyPair::generate(), 1};

  zadazi::pairing::PrimaryHello hello(std::string_view code_typed = "ABCD2345") const {
    zadazi::pairing::PrimaryHello h;
    h.wrapped_primary_ephemeral = phone_side::Phone::wrap_ephemeral(primary_ephemeral.public_key, code_typed);
    h.primary_identity = phone.identity_public();
    h.pairing_ref = {'r', 'e', 'f'};
    return h;
  }
  void run(zadazi::pairing::PrimaryHello h) {
    rt.spawn_detached(finish_pair_code(client, std::move(h), waiting));
    rt.run_until_idle();
  }
  std::vector<std::uint8_t> child_bytes(std::string_view tag) const {
    const auto* reg = client->sent.at(0).child_by_tag("link_code_companion_reg");
    const auto* c = reg ? reg->child_by_tag(tag) : nullptr;
    return c && c->bytes() ? *c->bytes() : std::vector<std::uint8_t>{};
  }
};

TEST(PairCodeFinishTest, FinishOpensOnThePhoneToTheStoredSecret) {
  Stage2 s;
  s.run(s.hello());
  ASSERT_EQ(s.client->sent.size(), 1u);
  EXPECT_EQ(s.client->timeouts[0], kCompanionFinishTimeout);
  const auto& iq = s.client->sent[0];
  EXPECT_EQ(iq.attr_string_owned("id")->view(), "finish-1");
  const auto* reg = iq.child_by_tag("link_code_companion_reg");
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(reg->attr_string_owned("stage")->view(), "companion_finish");
  EXPECT_EQ(reg->attr_string_owned("jid")->view(), "15551230000@s.whatsapp.net");
  const auto identity = s.child_bytes("companion_identity_public");
  const auto& own = s.client->device->row.identity_key.public_key;
  EXPECT_TRUE(std::equal(identity.begin(), identity.end(), own.begin(), own.end()));
  EXPECT_EQ(s.child_bytes("link_code_pairing_ref"), (std::vector<std::uint8_t>{'r', 'e', 'f'}));

  phone_side::Key32 companion_ephemeral = s.waiting.ephemeral.public_key.bytes();
  phone_side::Key32 companion_identity;
  std::copy(own.begin(), own.end(), companion_identity.begin());
  auto secret = s.phone.open_key_bundle(s.child_bytes("link_code_pairing_wrapped_key_bundle"), s.primary_ephemeral,
                                        companion_ephemeral, companion_identity);
  ASSERT_TRUE(secret.has_value()) << secret.error();
  EXPECT_EQ(*secret, s.client->device->row.adv_secret_key.array());
  EXPECT_NE(*secret, s.client->original_secret);
  EXPECT_TRUE(s.client->write_offs.empty());
  EXPECT_TRUE(s.client->events.empty());
}

TEST(PairCodeFinishTest, StopsBeforeAnythingIsStoredOrSent) {
  enum class Why { OtherReference, NotWaiting, ShuttingDown, SmallOrderPrimaryIdentity };
  for (Why why : {Why::OtherReference, Why::NotWaiting, Why::ShuttingDown, Why::SmallOrderPrimaryIdentity}) {
    SCOPED_TRACE(static_cast<int>(why));
    Stage2 s;
    auto h = s.hello();
    if (why == Why::OtherReference) h.pairing_ref = {'o', 't', 'h', 'e', 'r'};
    if (why == Why::NotWaiting) s.client->waiting = false;
    if (why == Why::ShuttingDown) s.client->shutdown = true;
    if (why == Why::SmallOrderPrimaryIdentity) h.primary_identity.fill(0);  // X25519 gives zero
    s.run(std::move(h));
    EXPECT_TRUE(s.client->sent.empty());
    EXPECT_EQ(s.client->commands, 0);
    EXPECT_EQ(s.client->device->row.adv_secret_key.array(), s.client->original_secret);
    EXPECT_TRUE(s.client->write_offs.empty());
    EXPECT_TRUE(s.client->events.empty());
  }
}

TEST(PairCodeFinishTest, KeyWrappedUnderAnotherCodeStillFinishesButThePhoneCannotOpenIt) {
  Stage2 s;
  s.run(s.hello("ZZZZZZZZ"));
  ASSERT_EQ(s.client->sent.size(), 1u);
  const auto& own = s.client->device->row.identity_key.public_key;
  phone_side::Key32 companion_identity;
  std::copy(own.begin(), own.end(), companion_identity.begin());
  EXPECT_FALSE(s.phone
                   .open_key_bundle(s.child_bytes("link_code_pairing_wrapped_key_bundle"), s.primary_ephemeral,
                                    s.waiting.ephemeral.public_key.bytes(), companion_identity)
                   .has_value());
}

TEST(PairCodeFinishTest, RefusedFinishWritesTheCodeOffAndUnansweredOneDoesNot) {
  struct Case {
    const char* name;
    std::function<client::IqError()> error;
    bool write_off_succeeds;
    bool written_off;
    std::optional<client::IqErrorKind> rejection;
    std::optional<std::uint32_t> backoff;
    bool event;
  };
  auto server = [](std::uint16_t code, std::string text, std::optional<std::uint32_t> backoff = std::nullopt) {
    return [=] {
      return client::IqError::from_wait(
          zadazi::iq::IqWaitError::server_error(zadazi::iq::ServerErrorCode{code, text, std::nullopt, backoff}));
    };
  };
  using Code = client::IqErrorKind::Code;
  const Case cases[] = {
      {"timed out", [] { return client::IqError::timeout(); }, true, false, std::nullopt, std::nullopt, false},
      {"wait timed out, unclassified",
       [] { return client::IqError::unclassified(zadazi::iq::IqWaitError::Kind::Timeout); }, true, false, std::nullopt,
       std::nullopt, false},
      {"bad request", server(400, "bad-request"), true, true, client::IqErrorKind{Code::BadRequest}, std::nullopt,
       true},
      {"rate limited with a back-off", server(429, "rate-overlimit", 30), true, true,
       client::IqErrorKind{Code::RateOverlimit}, 30, true},
      {"an unnamed code", server(401, ""), true, true, client::IqErrorKind{Code::Unknown, 401}, std::nullopt, true},
      {"rate limited, a newer attempt runs", server(429, "rate-overlimit"), false, true, std::nullopt, std::nullopt,
       false},
      {"not connected", [] { return client::IqError::not_connected(); }, true, true, std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stage2 s;
    s.client->answer = false;
    s.client->make_error = c.error;
    s.client->write_off_succeeds = c.write_off_succeeds;
    s.run(s.hello());
    ASSERT_EQ(s.client->sent.size(), 1u);
    ASSERT_EQ(s.client->write_offs.size(), c.written_off ? 1u : 0u);
    if (c.written_off) {
      EXPECT_EQ(s.client->write_offs[0].first, s.waiting.pairing_ref);
      EXPECT_EQ(s.client->write_offs[0].second, 1u);
    }
    ASSERT_EQ(s.client->events.size(), c.event ? 1u : 0u);
    if (c.event) {
      const auto& failed = std::get<PairCodeFailedEvent>(s.client->events[0]);
      EXPECT_EQ(failed.rejection, c.rejection);
      EXPECT_EQ(failed.backoff, c.backoff);
      EXPECT_FALSE(failed.text.empty());
    }
  }
}

}  // namespace
}  // namespace orvalis::pair
