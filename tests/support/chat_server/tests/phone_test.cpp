// The stand-in's phone against the client's pairing functions: what one side makes, the other accepts,
// both derive the same secrets, and each spoiled identity gets the companion's refusal. Then both links
// on loopback, the companion's side played by the client's pure functions over the test client.
#include "velmora_test/chat_server/phone.h"

#include <gtest/gtest.h>

#include "tests/fixture.h"
#include "zadazi/binary/node.h"
#include "zadazi/pairing/device_identity.h"
#include "zadazi/pairing/pair_code.h"
#include "zadazi/pairing/pair_code_stanzas.h"
#include "zadazi/pairing/qr_code.h"

namespace velmora_test::chat_server::test {
namespace {

namespace curve = zadazi::libsignal::curve;
namespace pairing = zadazi::pairing;
namespace bin = zadazi::binary;

Key32 key_of(const curve::KeyPair& k) { return k.public_key.bytes(); }
Key32 random_key() {
  Key32 k;
  auto b = random_bytes(32);
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

TEST(PhoneAgreesWithCompanionTest, IssuedIdentityVerifiesAndTheCountersignatureChecks) {
  for (bool hosted : {false, true}) {
    SCOPED_TRACE(hosted ? "hosted account" : "normal account");
    Phone phone(3);
    const auto companion = curve::KeyPair::generate();
    const Key32 adv = random_key();
    const Bytes issued = phone.issue_device_identity(key_of(companion), adv, {.hosted = hosted});
    auto signed_identity = pairing::verify_and_sign_device_identity(companion, adv, issued);
    ASSERT_TRUE(signed_identity.has_value()) << signed_identity.error().message();
    EXPECT_EQ(signed_identity->key_index, 3u);
    auto checked = phone.check_countersigned_identity(signed_identity->identity_bytes, key_of(companion));
    ASSERT_TRUE(checked.has_value()) << checked.error();
    EXPECT_EQ(*checked, 3u);

    // A countersignature by another key, or over other bytes, is refused.
    const auto stranger = curve::KeyPair::generate();
    EXPECT_FALSE(phone.check_countersigned_identity(signed_identity->identity_bytes, key_of(stranger)).has_value());
    auto spoiled = signed_identity->identity_bytes;
    spoiled[spoiled.size() - 5] ^= 0x01;  // inside the device signature, the last field
    EXPECT_FALSE(phone.check_countersigned_identity(spoiled, key_of(companion)).has_value());
  }
}

TEST(PhoneAgreesWithCompanionTest, SpoiledIdentitiesGetTheCompanionsRefusals) {
  struct Case {
    const char* name;
    IdentityFaults faults;
    std::uint16_t code;
    std::string_view text;
  };
  const Case cases[] = {
      {"flipped HMAC", {.wrong_hmac = true}, 401, "hmac-mismatch"},
      {"31-byte HMAC", {.short_hmac = true}, 401, "hmac-mismatch"},
      {"HMAC under another secret", {.foreign_adv_secret = true}, 401, "hmac-mismatch"},
      {"hosted HMAC, flipped", {.hosted = true, .wrong_hmac = true}, 401, "hmac-mismatch"},
      {"flipped account signature", {.wrong_account_signature = true}, 401, "signature-mismatch"},
      {"account key with its type byte", {.typed_account_key = true}, 401, "invalid-key"},
      {"no key index", {.no_key_index = true}, 500, "internal-error"},
  };
  Phone phone;
  const auto companion = curve::KeyPair::generate();
  const Key32 adv = random_key();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = pairing::verify_and_sign_device_identity(companion, adv,
                                                      phone.issue_device_identity(key_of(companion), adv, c.faults));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().text, c.text);
  }
}

TEST(PhoneAgreesWithCompanionTest, WrappedKeysAndTheBundleAgreeBothWays) {
  const std::string code = "ABCD2345";
  const auto companion_ephemeral = curve::KeyPair::generate();
  // Companion wraps, phone unwraps.
  const auto wrapped = pairing::wrap_companion_ephemeral_key(companion_ephemeral.public_key.bytes(), code);
  auto seen = Phone::unwrap_ephemeral(wrapped, code);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(*seen, key_of(companion_ephemeral));
  EXPECT_NE(Phone::unwrap_ephemeral(wrapped, "ABCD2346"), seen);
  EXPECT_FALSE(Phone::unwrap_ephemeral(std::span(wrapped).first(79), code).has_value());

  // Phone wraps, companion unwraps.
  const KeyPair primary_ephemeral = KeyPair::generate();
  const Bytes primary_wrapped = Phone::wrap_ephemeral(primary_ephemeral.public_key, code);
  ASSERT_EQ(primary_wrapped.size(), pairing::kWrappedKeySize);
  auto unwrapped = pairing::unwrap_primary_ephemeral_key(primary_wrapped, code);
  ASSERT_TRUE(unwrapped.has_value()) << unwrapped.error().message();
  EXPECT_EQ(*unwrapped, primary_ephemeral.public_key);

  // The bundle opens on the phone and both sides hold the same ADV secret.
  Phone phone;
  const auto identity = curve::KeyPair::generate();
  auto bundle = pairing::build_pair_code_key_bundle(companion_ephemeral, *unwrapped, phone.identity_public(), identity);
  ASSERT_TRUE(bundle.has_value()) << bundle.error().message();
  auto secret =
      phone.open_key_bundle(bundle->wrapped, primary_ephemeral, key_of(companion_ephemeral), key_of(identity));
  ASSERT_TRUE(secret.has_value()) << secret.error();
  EXPECT_TRUE(std::equal(secret->begin(), secret->end(), bundle->adv_secret.array().begin()));

  // Under a wrong code the phone agrees on another ephemeral key and the bundle does not open.
  const auto misread = *Phone::unwrap_ephemeral(wrapped, "ZZZZZZZZ");
  EXPECT_FALSE(phone.open_key_bundle(bundle->wrapped, primary_ephemeral, misread, key_of(identity)).has_value());
  // Nor for another companion identity.
  EXPECT_FALSE(
      phone.open_key_bundle(bundle->wrapped, primary_ephemeral, key_of(companion_ephemeral), random_key()).has_value());
}

TEST(PhoneAgreesWithCompanionTest, ReadsTheCompanionsQrText) {
  const Key32 noise = random_key(), identity = random_key(), adv = random_key();
  const auto text = pairing::make_qr_code_text("2@abc/def+==", noise, identity, adv, '9');
  auto qr = parse_qr_text(text);
  ASSERT_TRUE(qr.has_value()) << text;
  EXPECT_EQ(qr->ref, "2@abc/def+==");
  EXPECT_EQ(qr->noise_public, noise);
  EXPECT_EQ(qr->identity_public, identity);
  EXPECT_EQ(qr->adv_secret, adv);
  EXPECT_EQ(qr->client_type, '9');
  for (std::string_view bad : {"", "ref,a,b,c,d", "ref,,,,9", "a,b,c,d,e,f"}) {
    EXPECT_FALSE(parse_qr_text(bad).has_value()) << bad;
  }
}

// ---------------------------------------------------------------------------------------------------------
// On loopback: the companion's side is the client's pure functions over the test client.

struct LinkWorld {
  std::shared_ptr<LinkService> service;
  std::unique_ptr<World> world;

  explicit LinkWorld(LinkService::Settings settings = {}) : service(LinkService::create(std::move(settings))) {
    Options o;
    o.on_established = service->on_established();
    world = std::make_unique<World>(std::move(o));
    service->install(*world->server);
  }
  std::unique_ptr<TestClient> connect_unpaired() {
    auto s = world->setup();
    s.payload = registration_payload();
    auto c = world->connect(std::move(s));
    EXPECT_TRUE(c.has_value()) << (c ? "" : describe(c.error()));
    return c ? std::move(*c) : nullptr;
  }
  bin::Node receive(TestClient& c) {
    auto n = world->run(c.receive(10s));
    EXPECT_TRUE(n.has_value()) << (n ? "" : describe(n.error()));
    return n ? std::move(*n) : bin::Node("none");
  }
  void send(TestClient& c, const bin::Node& n) {
    auto r = world->run(c.send(n));
    EXPECT_TRUE(r.has_value()) << (r ? "" : describe(r.error()));
  }
};

std::string attr(const bin::Node& n, std::string_view key) {
  auto v = n.attr_string_owned(key);
  return v ? std::string(v->view()) : std::string();
}

// The companion answers a pair-success as the client's handler does; returns the phone's outcome.
LinkOutcome answer_pair_success(LinkWorld& w, TestClient& c, const curve::KeyPair& identity,
                                std::span<const std::uint8_t, 32> adv) {
  const bin::Node iq = w.receive(c);
  const bin::Node* success = iq.child_by_tag("pair-success");
  EXPECT_NE(success, nullptr);
  if (!success) return {};
  const bin::Node* device = success->child_by_tag("device");
  EXPECT_NE(device, nullptr);
  if (device) {
    EXPECT_EQ(attr(*device, "jid"), "15551230000:7@s.whatsapp.net");
  }
  auto identity_bytes = pairing::pair_success_device_identity(*success);
  EXPECT_TRUE(identity_bytes.has_value());
  if (!identity_bytes) return {};
  auto signed_identity = pairing::verify_and_sign_device_identity(identity, adv, *identity_bytes);
  const std::size_t seen = w.service->outcomes().size();
  w.send(c, signed_identity ? pairing::pair_device_sign_reply(attr(iq, "id"), *signed_identity)
                            : pairing::pair_error_reply(attr(iq, "id"), signed_identity.error().code,
                                                        signed_identity.error().text));
  auto outcome = w.service->wait_outcome(seen, 10s);
  EXPECT_TRUE(outcome.has_value());
  return outcome.value_or(LinkOutcome{});
}

TEST(PhoneLinkTest, QrScanLinksAndTheServiceRestartsTheStream) {
  LinkWorld w;
  auto c = w.connect_unpaired();
  ASSERT_NE(c, nullptr);
  const bin::Node offer = w.receive(*c);
  const bin::Node* list = offer.child_by_tag("pair-device");
  ASSERT_NE(list, nullptr);
  ASSERT_NE(list->children(), nullptr);
  std::vector<std::string> refs;
  for (const auto& r : *list->children()) refs.push_back(std::string(r.content_text().value_or("")));
  EXPECT_EQ(refs, (std::vector<std::string>{"ref-1", "ref-2", "ref-3"}));
  ASSERT_TRUE(pairing::pair_device_ack(offer).has_value());
  w.send(*c, *pairing::pair_device_ack(offer));

  const auto identity = curve::KeyPair::generate();
  const Key32 noise = random_key(), adv = random_key();
  auto conn = w.world->server->wait_connection(0, 2s);
  ASSERT_NE(conn, nullptr);
  EXPECT_FALSE(w.service->scan(*conn, pairing::make_qr_code_text("ref-9", noise, identity.public_key.bytes(), adv, '9'))
                   .has_value());
  ASSERT_TRUE(w.service->scan(*conn, pairing::make_qr_code_text(refs[1], noise, identity.public_key.bytes(), adv, '9'))
                  .has_value());
  const LinkOutcome outcome = answer_pair_success(w, *c, identity, adv);
  EXPECT_EQ(outcome.kind, LinkOutcome::Kind::Linked) << outcome.text;
  EXPECT_EQ(outcome.how, "qr");
  EXPECT_EQ(outcome.key_index, 1u);
  const bin::Node restart = w.receive(*c);
  EXPECT_EQ(restart.tag.view(), "stream:error");
  EXPECT_EQ(attr(restart, "code"), "515");
}

TEST(PhoneLinkTest, SpoiledIdentityIsRefusedAndNothingLinks) {
  LinkService::Settings settings;
  settings.faults.wrong_hmac = true;
  LinkWorld w(settings);
  auto c = w.connect_unpaired();
  ASSERT_NE(c, nullptr);
  (void)w.receive(*c);
  const auto identity = curve::KeyPair::generate();
  const Key32 adv = random_key();
  auto conn = w.world->server->wait_connection(0, 2s);
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(
      w.service->scan(*conn, pairing::make_qr_code_text("ref-1", random_key(), identity.public_key.bytes(), adv, '9'))
          .has_value());
  const LinkOutcome outcome = answer_pair_success(w, *c, identity, adv);
  EXPECT_EQ(outcome.kind, LinkOutcome::Kind::Refused);
  EXPECT_EQ(outcome.code, 401);
  EXPECT_EQ(outcome.text, "hmac-mismatch");
}

// Stage 1 and stage 2 of the code, as the client's stanza functions build and read them.
struct CodeRun {
  curve::KeyPair ephemeral = curve::KeyPair::generate();
  curve::KeyPair identity = curve::KeyPair::generate();
  std::vector<std::uint8_t> ref;
};

std::optional<LinkOutcome> link_by_code(LinkWorld& w, TestClient& c, const std::string& shown,
                                        const std::string& typed) {
  CodeRun run;
  const Key32 noise = random_key();
  const auto wrapped = pairing::wrap_companion_ephemeral_key(run.ephemeral.public_key.bytes(), shown);
  w.send(c, pairing::build_companion_hello_iq({.phone_digits = "15551230000",
                                               .noise_public = noise,
                                               .wrapped_ephemeral = wrapped,
                                               .platform_id = "1",
                                               .platform_display = "Linux"},
                                              "hello-1"));
  const bin::Node reply = w.receive(c);
  EXPECT_EQ(attr(reply, "id"), "hello-1");
  auto ref = pairing::read_pairing_ref(reply);
  EXPECT_TRUE(ref.has_value());
  if (!ref) return std::nullopt;
  auto conn = w.world->server->wait_connection(0, 2s);
  auto request = w.service->code_request(conn->id());
  EXPECT_TRUE(request.has_value());
  if (request) {
    EXPECT_EQ(request->phone_digits, "15551230000");
    EXPECT_EQ(request->companion_noise, noise);
    EXPECT_EQ(as_text(request->platform_display), "Linux");
  }

  EXPECT_TRUE(w.service->enter_code(*conn, typed).has_value());
  auto hello = pairing::read_primary_hello(w.receive(c));
  EXPECT_TRUE(hello.has_value());
  if (!hello) return std::nullopt;
  EXPECT_EQ(hello->pairing_ref, *ref);
  EXPECT_EQ(hello->primary_identity, w.service->phone().identity_public());
  auto primary_ephemeral = pairing::unwrap_primary_ephemeral_key(hello->wrapped_primary_ephemeral, shown);
  EXPECT_TRUE(primary_ephemeral.has_value());
  auto bundle =
      pairing::build_pair_code_key_bundle(run.ephemeral, *primary_ephemeral, hello->primary_identity, run.identity);
  EXPECT_TRUE(bundle.has_value());
  if (!bundle) return std::nullopt;
  w.send(c, pairing::build_companion_finish_iq("15551230000", bundle->wrapped, run.identity.public_key.bytes(), *ref,
                                               "finish-1"));
  const bin::Node finished = w.receive(c);
  EXPECT_EQ(attr(finished, "type"), "result");
  if (shown != typed) return w.service->wait_outcome(0, 10s);
  return answer_pair_success(w, c, run.identity, bundle->adv_secret.array());
}

// The code the phone's user types decides: the shown one links with the secret both sides derive, any
// other leaves the bundle closed and links nothing.
TEST(PhoneLinkTest, PairingCodeLinksOnlyWhenTypedAsShown) {
  struct Case {
    const char* typed;
    LinkOutcome::Kind kind;
  };
  for (const Case& c :
       {Case{"ABCD2345", LinkOutcome::Kind::Linked}, Case{"ABCD2346", LinkOutcome::Kind::CodeMismatch}}) {
    SCOPED_TRACE(c.typed);
    LinkService::Settings settings;
    settings.offer_refs = false;
    LinkWorld w(settings);
    auto client = w.connect_unpaired();
    ASSERT_NE(client, nullptr);
    auto outcome = link_by_code(w, *client, "ABCD2345", c.typed);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->kind, c.kind) << outcome->text;
    EXPECT_EQ(outcome->how, "code");
    EXPECT_EQ(w.service->outcomes().size(), 1u);
  }
}

}  // namespace
}  // namespace velmora_test::chat_server::test
