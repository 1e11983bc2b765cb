// A fresh device links through a real client against the stand-in acting as the phone, by QR code and by
// pairing code, then restarts and logs in from its reopened store file; spoiled identities, a code past
// its lifetime and a wrongly typed code leave the device unpaired.
#include <orvalis/client/persistence_ops.h>
#include <zadazi/runtime/channel.h>

#include "link_rig.h"

namespace orvalis::client {
namespace {

namespace cs = velmora_test::chat_server;
using namespace std::chrono_literals;

TEST_F(LinkRig, QrLinkThenRestartLogsInFromTheReopenedStoreFile) {
  start_server();
  open_client();
  auto qr = events->wait_for(EventType::QrCode, 10s);
  ASSERT_TRUE(qr);
  const auto* shown = qr->get<QrCodeEvent>();
  ASSERT_NE(shown, nullptr);
  ASSERT_TRUE(shown->timeout.has_value());  // the first reference lasts 60 s, less the time since it began
  EXPECT_LE(*shown->timeout, 60s);
  EXPECT_GT(*shown->timeout, 50s);
  auto first = connection(0);
  const auto registering = first->info();
  ASSERT_TRUE(registering.payload);
  EXPECT_EQ(registering.payload->kind, cs::ClientPayloadReport::Kind::Registration);
  ASSERT_TRUE(service->scan(*first, shown->code).has_value());

  auto outcome = service->wait_outcome(0, 10s);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind, cs::LinkOutcome::Kind::Linked) << outcome->text;
  EXPECT_EQ(outcome->how, "qr");
  auto paired = events->wait_for(EventType::PairSuccess, 10s);
  ASSERT_TRUE(paired);
  EXPECT_EQ(paired->get<PairSuccessEvent>()->pn.to_string(), "15551230000:7@s.whatsapp.net");
  // The stand-in's 515 restarts the stream; the next connection logs in.
  ASSERT_TRUE(events->wait_for(EventType::Connected, 10s));
  expect_login(1);
  expect_linked_record();
  const auto identity = device()->row.identity_key.public_key;
  EXPECT_EQ(outcome->companion_identity, identity);

  close_client();
  open_client();
  ASSERT_TRUE(events->wait_for(EventType::Connected, 10s));
  expect_login(2);
  expect_linked_record();
  EXPECT_EQ(device()->row.identity_key.public_key, identity);
  EXPECT_EQ(service->registrations().size(), 1u);
  EXPECT_EQ(events->count(EventType::QrCode), 0u);
}

TEST_F(LinkRig, PairingCodeLinksThenTheDeviceLogsIn) {
  start_server();
  open_client();
  auto first = connection(0);
  ASSERT_TRUE(events->wait_for(EventType::QrCode, 10s));  // the QR codes run beside the code

  auto issued = run(pair_with_code(*client, code_for("+1 (555) 123-0000")));
  ASSERT_TRUE(issued && *issued) << (issued && !*issued ? message_of(issued->error()) : "");
  const std::string code = (*issued)->code;
  EXPECT_EQ(code.size(), 8u);
  EXPECT_GT((*issued)->valid_for, 170s);
  auto announced = events->wait_for(EventType::PairCode, 5s);
  ASSERT_TRUE(announced);
  EXPECT_EQ(announced->get<PairCodeEvent>()->code, code);
  auto request = service->code_request(first->id());
  ASSERT_TRUE(request);
  EXPECT_EQ(request->phone_digits, "15551230000");
  EXPECT_EQ(request->companion_noise, device()->row.noise_key.public_key);

  // A second request while the code waits is refused with the time left.
  auto again = run(pair_with_code(*client, code_for("15551230000")));
  ASSERT_TRUE(again && !*again);
  const auto* refused = std::get_if<zadazi::pairing::PairCodeError>(&again->error());
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->kind(), zadazi::pairing::PairCodeError::Kind::CodeAlreadyOutstanding);
  EXPECT_EQ(pair_code_state(*client).kind, PairCodeState::Kind::Waiting);

  // Someone waits for the outcome: the link wakes it once.
  auto [waker, waiter] = zadazi::runtime::make_channel<std::monostate>(1);
  set_pair_waiter(*client, std::move(waker));
  ASSERT_TRUE(service->enter_code(*first, code).has_value());
  auto outcome = service->wait_outcome(0, 20s);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind, cs::LinkOutcome::Kind::Linked) << outcome->text;
  EXPECT_EQ(outcome->how, "code");
  ASSERT_TRUE(events->wait_for(EventType::PairSuccess, 10s));
  auto woken = run(waiter.receive());
  ASSERT_TRUE(woken);
  EXPECT_TRUE(woken->has_value()) << "the waiter was told of the outcome";
  set_pair_waiter(*client, std::nullopt);
  ASSERT_TRUE(events->wait_for(EventType::Connected, 10s));
  expect_login(1);
  expect_linked_record();
  EXPECT_EQ(pair_code_state(*client).kind, PairCodeState::Kind::None);
}

struct SpoiledCase {
  const char* name;
  cs::IdentityFaults faults;
  std::uint16_t code;
  const char* text;
};

TEST_F(LinkRig, SpoiledIdentitiesAreRefusedAndNothingIsStored) {
  const SpoiledCase cases[] = {
      {"flipped HMAC", {.wrong_hmac = true}, 401, "hmac-mismatch"},
      {"HMAC under another secret", {.foreign_adv_secret = true}, 401, "hmac-mismatch"},
      {"flipped account signature", {.wrong_account_signature = true}, 401, "signature-mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    close_client();
    if (server) server->stop();
    disk = std::make_unique<Disk>();
    cs::LinkService::Settings settings;
    settings.faults = c.faults;
    start_server(settings);
    open_client();
    auto qr = events->wait_for(EventType::QrCode, 10s);
    ASSERT_TRUE(qr);
    ASSERT_TRUE(service->scan(*connection(0), qr->get<QrCodeEvent>()->code).has_value());
    auto outcome = service->wait_outcome(0, 10s);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, cs::LinkOutcome::Kind::Refused);
    EXPECT_EQ(outcome->code, c.code);
    EXPECT_EQ(outcome->text, c.text);
    auto failed = events->wait_for(EventType::PairError, 10s);
    ASSERT_TRUE(failed);
    EXPECT_FALSE(failed->get<PairErrorEvent>()->error.empty());
    EXPECT_EQ(events->count(EventType::PairSuccess), 0u);
    expect_unpaired();
  }
}

// Waits (bounded) until the log shows the line.
bool logged(LogCapture& log, std::string_view text) {
  for (int i = 0; i < 200; ++i) {
    if (log.contains(text)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST_F(LinkRig, ACodePastItsLifetimeIsIgnoredAndANewOneCanBeRequested) {
  LogCapture log;
  start_server();
  open_client();
  auto first = connection(0);
  auto issued = run(pair_with_code(*client, code_for("15551230000", "abcd1234")));
  ASSERT_TRUE(issued && *issued);
  EXPECT_EQ((*issued)->code, "ABCD1234");

  rt->skip(181s);
  ASSERT_TRUE(service->enter_code(*first, "ABCD1234").has_value());
  EXPECT_TRUE(logged(log, "s after the code expired; ignoring"));
  EXPECT_FALSE(service->wait_outcome(0, 500ms));
  expect_unpaired();
  EXPECT_EQ(events->count(EventType::PairSuccess), 0u);

  // The expired code no longer blocks a new request.
  auto fresh = run(pair_with_code(*client, code_for("15551230000")));
  ASSERT_TRUE(fresh && *fresh) << (fresh && !*fresh ? message_of(fresh->error()) : "");
  EXPECT_NE((*fresh)->code, "ABCD1234");
}

cs::Node refresh_code(const std::vector<std::uint8_t>& ref, bool force) {
  cs::Node reg("link_code_companion_reg", {{"stage", std::string("refresh_code")}},
               cs::Node::Children{cs::Node("link_code_pairing_ref", {}, ref)});
  if (force) reg.attrs.emplace_back("force_manual_refresh", std::string("true"));
  return cs::Node("notification",
                  {{"from", std::string("s.whatsapp.net")},
                   {"id", std::string("refresh-1")},
                   {"type", std::string("link_code_companion_reg")}},
                  cs::Node::Children{std::move(reg)});
}

// refresh_code for another reference changes nothing; for the waiting one it ends the code and tells the
// application, after which the phone's confirmation of that code is ignored.
TEST_F(LinkRig, RefreshCodeEndsTheWaitingCodeOnlyForItsReference) {
  LogCapture log;
  start_server();
  open_client();
  auto first = connection(0);
  auto issued = run(pair_with_code(*client, code_for("15551230000", "ABCD1234")));
  ASSERT_TRUE(issued && *issued);
  auto request = service->code_request(first->id());
  ASSERT_TRUE(request);

  auto other = request->ref;
  other.push_back(0);
  ASSERT_TRUE(first->send(refresh_code(other, false)).ok);
  EXPECT_TRUE(logged(log, "refresh_code for a reference that is not outstanding"));
  EXPECT_EQ(pair_code_state(*client).kind, PairCodeState::Kind::Waiting);

  ASSERT_TRUE(first->send(refresh_code(request->ref, true)).ok);
  auto refreshed = events->wait_for(EventType::PairCodeRefresh, 10s);
  ASSERT_TRUE(refreshed);
  EXPECT_TRUE(refreshed->get<PairCodeRefreshEvent>()->force_manual_refresh);
  EXPECT_EQ(pair_code_state(*client).kind, PairCodeState::Kind::None);

  ASSERT_TRUE(service->enter_code(*first, "ABCD1234").has_value());
  EXPECT_TRUE(logged(log, "Received primary_hello but not in waiting state"));
  expect_unpaired();
}

TEST_F(LinkRig, ACodeTypedWrongLinksNothing) {
  start_server();
  open_client();
  auto first = connection(0);
  auto issued = run(pair_with_code(*client, code_for("15551230000", "ABCD1234")));
  ASSERT_TRUE(issued && *issued);
  ASSERT_TRUE(service->enter_code(*first, "ABCD1235").has_value());
  auto outcome = service->wait_outcome(0, 20s);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind, cs::LinkOutcome::Kind::CodeMismatch);
  EXPECT_EQ(events->count(EventType::PairSuccess), 0u);
  expect_unpaired();
}

}  // namespace
}  // namespace orvalis::client
