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
  // The link armed the app-state bootstrap for a connection after this one.
  const auto gate = client->app_state_bootstrap_gate()->load();
  EXPECT_EQ(gate & 1, 1u);
  EXPECT_GE(gate >> 1, 1u);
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

  auto issued = run(pair_with_code(*client, "+1 (555) 123-0000"));
  ASSERT_TRUE(issued && *issued) << (issued && !*issued ? issued->error().message() : "");
  const std::string code = **issued;
  EXPECT_EQ(code.size(), 8u);
  auto announced = events->wait_for(EventType::PairCode, 5s);
  ASSERT_TRUE(announced);
  EXPECT_EQ(announced->get<PairCodeEvent>()->code, code);
  EXPECT_GT(announced->get<PairCodeEvent>()->timeout, 170s);
  auto request = service->code_request(first->id());
  ASSERT_TRUE(request);
  EXPECT_EQ(request->phone_digits, "15551230000");
  EXPECT_EQ(request->companion_noise, device()->row.noise_key.public_key);

  // A second request while the code waits is refused with the time left.
  auto again = run(pair_with_code(*client, "15551230000"));
  ASSERT_TRUE(again);
  EXPECT_EQ(code_error_of(*again), zadazi::pairing::PairCodeError::Kind::CodeAlreadyOutstanding);
  EXPECT_EQ(pair_code_state(*client).kind, PairCodeState::Kind::Waiting);
  EXPECT_EQ(events->count(EventType::PairCodeFailed), 0u);  // an outstanding code is no failure to report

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
  EXPECT_EQ(pair_code_state(*client).kind, PairCodeState::Kind::Finished);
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
    cs::LinkService::Settings settings;
    settings.faults = c.faults;
    start_afresh(settings);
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
  auto issued = run(pair_with_code(*client, "15551230000", with_code("abcd1234")));
  ASSERT_TRUE(issued && *issued);
  EXPECT_EQ(**issued, "ABCD1234");

  rt->skip(181s);
  ASSERT_TRUE(service->enter_code(*first, "ABCD1234").has_value());
  EXPECT_TRUE(logged(log, "s after the code expired; ignoring"));
  EXPECT_FALSE(service->wait_outcome(0, 500ms));
  expect_unpaired();
  EXPECT_EQ(events->count(EventType::PairSuccess), 0u);

  // The expired code no longer blocks a new request.
  auto fresh = run(pair_with_code(*client, "15551230000"));
  ASSERT_TRUE(fresh && *fresh) << (fresh && !*fresh ? fresh->error().message() : "");
  EXPECT_NE(**fresh, "ABCD1234");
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
  auto issued = run(pair_with_code(*client, "15551230000", with_code("ABCD1234")));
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
  auto issued = run(pair_with_code(*client, "15551230000", with_code("ABCD1234")));
  ASSERT_TRUE(issued && *issued);
  ASSERT_TRUE(service->enter_code(*first, "ABCD1235").has_value());
  auto outcome = service->wait_outcome(0, 20s);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind, cs::LinkOutcome::Kind::CodeMismatch);
  EXPECT_EQ(events->count(EventType::PairSuccess), 0u);
  expect_unpaired();
}

using Kind = zadazi::pairing::PairCodeError::Kind;

// Input errors are returned before the state changes and published as failures with no server class.
TEST_F(LinkRig, InputErrorsArePublishedAsFailures) {
  struct Case {
    const char* phone;
    std::optional<std::string> custom;
    Kind kind;
    const char* text;
  };
  const Case cases[] = {
      {"no digits", std::nullopt, Kind::PhoneNumberRequired, "phone number is required"},
      {"+1 (555) 12", std::nullopt, Kind::PhoneNumberTooShort, "phone number is too short (must be at least 7 digits)"},
      {"0555 1234", std::nullopt, Kind::PhoneNumberNotInternational,
       "phone number must not start with 0 (use international format)"},
      {"15551230000", "ABCD123", Kind::InvalidCustomCode,
       "invalid custom code: must be 8 characters from Crockford Base32 alphabet"},
      {"15551230000", "ABCD123O", Kind::InvalidCustomCode,
       "invalid custom code: must be 8 characters from Crockford Base32 alphabet"},
  };
  start_server();
  open_client();
  auto first = connection(0);
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phone);
    auto failed = run(pair_with_code(*client, c.phone, with_code(c.custom)));
    ASSERT_TRUE(failed);
    EXPECT_EQ(code_error_of(*failed), c.kind);
    EXPECT_EQ(failed->error().message(), c.text);
    auto event = events->wait_for(EventType::PairCodeFailed, 5s, n++);
    ASSERT_TRUE(event);
    const auto* report = event->get<PairCodeFailedEvent>();
    EXPECT_EQ(report->text, c.text);
    EXPECT_FALSE(report->rejection.has_value());
    EXPECT_FALSE(report->backoff.has_value());
    EXPECT_EQ(pair_code_state(*client).kind, PairCodeState::Kind::None);
  }
  EXPECT_FALSE(service->code_request(first->id()));  // nothing reached the service
}

// The service's answers to the hello that end the request: each leaves the state idle and is published
// with the class of a refusal and its back-off.
TEST_F(LinkRig, ARefusedOrRefLessHelloIsReportedAndLeavesTheStateIdle) {
  using Code = IqErrorKind::Code;
  struct Case {
    const char* name;
    cs::LinkService::HelloAnswer answer;
    cs::LinkService::Refusal refusal;
    PairError::Kind error;
    std::optional<IqErrorKind> rejection;
    std::optional<std::uint32_t> backoff;
  };
  const Case cases[] = {
      {"rate limited",
       cs::LinkService::HelloAnswer::Refuse,
       {429, "rate-overlimit", 30},
       PairError::Kind::RequestFailed,
       IqErrorKind{Code::RateOverlimit},
       30},
      {"bad request",
       cs::LinkService::HelloAnswer::Refuse,
       {400, "bad-request", std::nullopt},
       PairError::Kind::RequestFailed,
       IqErrorKind{Code::BadRequest},
       std::nullopt},
      {"another code",
       cs::LinkService::HelloAnswer::Refuse,
       {418, "", 5},
       PairError::Kind::RequestFailed,
       IqErrorKind{Code::Unknown, 418},
       5},
      {"no reference", cs::LinkService::HelloAnswer::NoRef, {}, PairError::Kind::PairCode, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cs::LinkService::Settings settings;
    settings.hello = c.answer;
    settings.hello_refusal = c.refusal;
    start_afresh(settings);
    open_client();
    auto first = connection(0);
    auto failed = run(pair_with_code(*client, "15551230000"));
    ASSERT_TRUE(failed && !*failed);
    const auto* error = pair_error_of(*failed);
    ASSERT_NE(error, nullptr) << failed->error().message();
    EXPECT_EQ(error->kind(), c.error);
    if (c.answer == cs::LinkService::HelloAnswer::NoRef) {
      EXPECT_EQ(code_error_of(*failed), Kind::MissingPairingRef);
    }
    auto event = events->wait_for(EventType::PairCodeFailed, 5s);
    ASSERT_TRUE(event);
    const auto* report = event->get<PairCodeFailedEvent>();
    EXPECT_EQ(report->text, failed->error().message());
    EXPECT_EQ(report->rejection, c.rejection);
    EXPECT_EQ(report->backoff, c.backoff);
    EXPECT_EQ(pair_code_state(*client).kind, PairCodeState::Kind::None);
    // Idle: a new request goes out at once.
    auto again = run(pair_with_code(*client, "15551230000"));
    ASSERT_TRUE(again);
    EXPECT_NE(code_error_of(*again), Kind::CodeAlreadyOutstanding);
  }
}

// QR linking succeeds while the hello waits for its answer. The link makes the client leave that connection
// for a fresh login at once, so no answer can reach it any more: the request ends cancelled, publishes
// nothing and leaves the finished state alone.
TEST_F(LinkRig, AHelloOvertakenByAQrLinkEndsCancelled) {
  cs::LinkService::Settings settings;
  settings.hello = cs::LinkService::HelloAnswer::Hold;
  settings.restart_after_link = false;
  start_afresh(settings);
  open_client();
  auto qr = events->wait_for(EventType::QrCode, 10s);
  ASSERT_TRUE(qr);
  auto first = connection(0);
  auto pending = std::async(std::launch::async, [&] { return run(pair_with_code(*client, "15551230000")); });
  ASSERT_TRUE(service->wait_code_request(first->id(), 20s));
  ASSERT_TRUE(service->scan(*first, qr->get<QrCodeEvent>()->code).has_value());
  ASSERT_TRUE(events->wait_for(EventType::PairSuccess, 10s));
  // The client closes the linking connection itself; the stand-in asked for no restart.
  ASSERT_TRUE(first->wait_closed(10s));
  EXPECT_EQ(first->info().close_reason, "closed by the client, code 1000");
  EXPECT_FALSE(service->answer_held_hello(*first, std::nullopt).has_value());
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  auto outcome = pending.get();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(code_error_of(*outcome), Kind::Cancelled);
  EXPECT_EQ(outcome->error().message(), "the pair-code flow was cancelled while it was being requested");
  EXPECT_EQ(events->count(EventType::PairCodeFailed), 0u);
  EXPECT_EQ(events->count(EventType::PairCode), 0u);
  EXPECT_EQ(pair_code_state(*client).kind, PairCodeState::Kind::Finished);
}

TEST_F(LinkRig, ACodeThatCannotBeWrappedIsAnInternalFailure) {
  start_server();
  open_client();
  auto first = connection(0);
  rt->drop_blocking = true;
  auto failed = run(pair_with_code(*client, "15551230000"));
  rt->drop_blocking = false;
  ASSERT_TRUE(failed && !*failed);
  EXPECT_EQ(pair_error_of(*failed), nullptr);
  EXPECT_EQ(failed->error().message(), "blocking task failed to complete (closure panic or runtime shutdown)");
  auto event = events->wait_for(EventType::PairCodeFailed, 5s);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->get<PairCodeFailedEvent>()->text, failed->error().message());
  EXPECT_EQ(pair_code_state(*client).kind, PairCodeState::Kind::None);
  EXPECT_FALSE(service->code_request(first->id()));
}

// A refused companion_finish writes the code off: a fresh ADV secret, and the running QR codes shown again
// with it, so a QR scan still links.
TEST_F(LinkRig, AWrittenOffCodeShowsTheQrCodesAgainWithTheFreshSecret) {
  cs::LinkService::Settings settings;
  settings.refuse_finish = cs::LinkService::Refusal{400, "bad-request", std::nullopt};
  start_server(settings);
  open_client();
  auto first = connection(0);
  ASSERT_TRUE(events->wait_for(EventType::QrCode, 10s));
  auto issued = run(pair_with_code(*client, "15551230000", with_code("ABCD1234")));
  ASSERT_TRUE(issued && *issued);
  const std::size_t shown = events->count(EventType::QrCode);
  ASSERT_TRUE(service->enter_code(*first, "ABCD1234").has_value());
  auto failed = events->wait_for(EventType::PairCodeFailed, 20s);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->get<PairCodeFailedEvent>()->rejection, IqErrorKind{IqErrorKind::Code::BadRequest});
  EXPECT_EQ(pair_code_state(*client).kind, PairCodeState::Kind::None);
  auto again = events->wait_for(EventType::QrCode, 10s, shown);
  ASSERT_TRUE(again);
  auto text = cs::parse_qr_text(again->get<QrCodeEvent>()->code);
  ASSERT_TRUE(text);
  const auto secret = device()->row.adv_secret_key.span();
  EXPECT_TRUE(std::equal(secret.begin(), secret.end(), text->adv_secret.begin(), text->adv_secret.end()));
  ASSERT_TRUE(service->scan(*first, again->get<QrCodeEvent>()->code).has_value());
  auto outcome = service->wait_outcome(0, 10s);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind, cs::LinkOutcome::Kind::Linked) << outcome->text;
}

// The companion's platform as the hello carries it: the options, else the device properties.
TEST_F(LinkRig, TheHelloCarriesTheCompanionPlatform) {
  struct Case {
    const char* name;
    std::optional<std::uint8_t> platform_id;
    std::optional<std::string> display;
    std::optional<std::string> os;
    std::string expected_display;
  };
  const Case cases[] = {
      {"options", 5, "Windows", std::nullopt, "Windows"},
      {"a display naming no system", std::nullopt, "Velmora", std::nullopt, "Linux"},
      {"blank display, the device's system", std::nullopt, "  ", "Mac OS X", "Mac OS"},
      {"no display, an unknown system", std::nullopt, std::nullopt, "Plan 9", "Linux"},
      {"no display, no system", std::nullopt, std::nullopt, "", "Linux"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_afresh();
    open_client();
    auto first = connection(0);
    if (c.os) {
      run(disk->pm->modify([os = *c.os](persistence::DeviceRecord& d) {
        auto props = d.props ? std::make_shared<persistence::DeviceProps>(*d.props)
                             : std::make_shared<persistence::DeviceProps>();
        props->os = os;
        d.props = std::move(props);
      }));
    }
    PairCodeOptions options;
    options.platform_id = c.platform_id;
    options.platform_display = c.display;
    auto issued = run(pair_with_code(*client, "15551230000", options));
    ASSERT_TRUE(issued && *issued) << (issued && !*issued ? issued->error().message() : "");
    auto request = service->code_request(first->id());
    ASSERT_TRUE(request);
    EXPECT_EQ(std::string(request->platform_display.begin(), request->platform_display.end()), c.expected_display);
    if (c.platform_id) {
      EXPECT_EQ(std::string(request->platform_id.begin(), request->platform_id.end()), std::to_string(*c.platform_id));
    }
  }
}

}  // namespace
}  // namespace orvalis::client
