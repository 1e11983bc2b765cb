#include "zadazi/pairing/device_identity.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "message_schema/identity_entries.h"
#include "zadazi/crypto/digest.h"
#include "zadazi/crypto/random.h"

namespace zadazi::pairing {
namespace {

using binary::Node;
using binary::NodeBuilder;
using libsignal::curve::KeyPair;

std::string str(std::span<const std::uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// What the phone sends: the account signs our identity key, the container is keyed with the ADV secret.
struct Phone {
  KeyPair account = KeyPair::generate();
  std::array<std::uint8_t, 32> adv_secret{};
  message_schema::ADVDeviceIdentity inner;
  std::optional<std::int32_t> container_kind;
  // Changes applied before the container is sealed.
  std::function<void(message_schema::ADVSignedDeviceIdentity&)> tamper_signed;
  std::function<void(message_schema::ADVHmacContainer&)> tamper_container;

  Phone() {
    adv_secret.fill(0x42);
    inner.key_index = 7;
    inner.field2 = 1700000000;
  }

  std::vector<std::uint8_t> identity_for(const KeyPair& companion) const {
    message_schema::ADVSignedDeviceIdentity signed_identity;
    const auto details = inner.encode_to_vec();
    signed_identity.details = str(details);
    const auto message = adv_account_signature_message(details, companion.public_key.bytes(), inner.kind);
    crypto::ThreadRandom random;
    const auto sig = account.private_key.sign(message, random);
    signed_identity.account_signature = str(*sig);
    signed_identity.account_signature_key = str(account.public_key.bytes());
    if (tamper_signed) tamper_signed(signed_identity);

    message_schema::ADVHmacContainer container;
    const auto signed_bytes = signed_identity.encode_to_vec();
    container.details = str(signed_bytes);
    container.kind = container_kind;
    crypto::Hmac mac = crypto::Hmac::sha256(adv_secret);
    if (container_kind == 1) {
      const std::uint8_t prefix[2] = {0x06, 0x05};
      mac.update(prefix);
    }
    mac.update(signed_bytes);
    container.hmac = str(mac.finalize());
    if (tamper_container) tamper_container(container);
    return container.encode_to_vec();
  }
};

TEST(AdvMessagesTest, PrefixesAndLayout) {
  const std::vector<std::uint8_t> details{1, 2, 3};
  std::array<std::uint8_t, 32> key{};
  key.fill(0xaa);
  std::array<std::uint8_t, 32> account{};
  account.fill(0xbb);
  const auto normal = adv_account_signature_message(details, key, std::nullopt);
  ASSERT_EQ(normal.size(), 2u + 3u + 32u);
  EXPECT_EQ(normal[0], 0x06);
  EXPECT_EQ(normal[1], 0x00);
  EXPECT_EQ(normal[2], 1);
  EXPECT_EQ(normal[5], 0xaa);
  EXPECT_EQ(adv_account_signature_message(details, key, 0)[1], 0x00);
  EXPECT_EQ(adv_account_signature_message(details, key, 2)[1], 0x00);
  const auto hosted = adv_account_signature_message(details, key, 1);
  EXPECT_EQ(hosted[1], 0x05);

  const auto device = adv_device_signature_message(hosted, account, false);
  ASSERT_EQ(device.size(), hosted.size() + 32);
  EXPECT_EQ(device[1], 0x01);
  EXPECT_TRUE(std::equal(hosted.begin() + 2, hosted.end(), device.begin() + 2));
  EXPECT_EQ(device.back(), 0xbb);
  EXPECT_EQ(adv_device_signature_message(normal, account, true)[1], 0x06);
  EXPECT_EQ(normal.capacity(), 256u);  // still the inline storage
}

TEST(VerifyDeviceIdentityTest, GoodIdentityIsCountersigned) {
  for (std::optional<std::int32_t> kind : {std::optional<std::int32_t>(), std::optional<std::int32_t>(1)}) {
    SCOPED_TRACE(kind.value_or(-1));
    const KeyPair companion = KeyPair::generate();
    Phone phone;
    phone.inner.kind = kind;
    phone.container_kind = kind;
    const auto wire = phone.identity_for(companion);

    auto signed_identity = verify_and_sign_device_identity(companion, phone.adv_secret, wire);
    ASSERT_TRUE(signed_identity.has_value()) << signed_identity.error().message();
    EXPECT_EQ(signed_identity->key_index, 7u);

    auto reencoded = message_schema::decode_adv_signed_device_identity(signed_identity->identity_bytes);
    ASSERT_TRUE(reencoded.has_value());
    EXPECT_EQ(reencoded->account_signature_key, str(phone.account.public_key.bytes()));
    ASSERT_TRUE(reencoded->device_signature.has_value());
    ASSERT_EQ(reencoded->device_signature->size(), 64u);
    // Our signature covers 0x06 0x01, the details, our key and the account key, even for hosted accounts.
    std::vector<std::uint8_t> device_message{0x06, 0x01};
    device_message.insert(device_message.end(), reencoded->details->begin(), reencoded->details->end());
    device_message.insert(device_message.end(), companion.public_key.begin(), companion.public_key.end());
    device_message.insert(device_message.end(), phone.account.public_key.begin(), phone.account.public_key.end());
    EXPECT_TRUE(companion.public_key.verify_signature(device_message, bytes(*reencoded->device_signature).first<64>()));
  }
}

TEST(VerifyDeviceIdentityTest, RefusalsCarryTheirCodes) {
  using Signed = message_schema::ADVSignedDeviceIdentity;
  using Container = message_schema::ADVHmacContainer;
  struct Case {
    const char* name;
    std::function<void(Phone&)> setup;
    std::uint16_t code;
    std::string_view text;
    std::string source;  // empty: not checked
  } cases[] = {
      {"missing details", [](Phone& p) { p.tamper_container = [](Container& c) { c.details.reset(); }; }, 500,
       "internal-error", "HMAC container missing details"},
      {"missing hmac", [](Phone& p) { p.tamper_container = [](Container& c) { c.hmac.reset(); }; }, 500,
       "internal-error", "HMAC container missing hmac"},
      {"hmac of 31 bytes", [](Phone& p) { p.tamper_container = [](Container& c) { c.hmac->pop_back(); }; }, 401,
       "hmac-mismatch", "ADV signed-device-identity HMAC verification failed"},
      {"hmac of 33 bytes", [](Phone& p) { p.tamper_container = [](Container& c) { c.hmac->push_back('x'); }; }, 401,
       "hmac-mismatch", ""},
      {"hmac flipped", [](Phone& p) { p.tamper_container = [](Container& c) { (*c.hmac)[31] ^= 1; }; }, 401,
       "hmac-mismatch", ""},
      // The same bytes, sealed with the hosted prefix but declared normal.
      {"hosted prefix, normal container",
       [](Phone& p) {
         p.container_kind = 1;
         p.tamper_container = [](Container& c) { c.kind = 0; };
       },
       401, "hmac-mismatch", ""},
      {"signed identity missing details", [](Phone& p) { p.tamper_signed = [](Signed& s) { s.details.reset(); }; }, 500,
       "internal-error", "ADVSignedDeviceIdentity missing details"},
      {"account key with a type byte",
       [](Phone& p) { p.tamper_signed = [](Signed& s) { s.account_signature_key->insert(0, 1, '\x05'); }; }, 401,
       "invalid-key", ""},
      {"account key missing", [](Phone& p) { p.tamper_signed = [](Signed& s) { s.account_signature_key.reset(); }; },
       401, "invalid-key", ""},
      {"signature flipped", [](Phone& p) { p.tamper_signed = [](Signed& s) { (*s.account_signature)[5] ^= 1; }; }, 401,
       "signature-mismatch", "libsignal signature verification failed"},
      {"signature of 63 bytes", [](Phone& p) { p.tamper_signed = [](Signed& s) { s.account_signature->pop_back(); }; },
       401, "signature-mismatch", ""},
      {"signature missing", [](Phone& p) { p.tamper_signed = [](Signed& s) { s.account_signature.reset(); }; }, 401,
       "signature-mismatch", ""},
      // Signed as hosted, declared normal: the account message differs.
      {"account type changed after signing",
       [](Phone& p) {
         p.tamper_signed = [](Signed& s) {
           auto inner = message_schema::decode_adv_device_identity(bytes(*s.details));
           inner->kind = 1;
           s.details = str(inner->encode_to_vec());
         };
       },
       401, "signature-mismatch", ""},
      {"no key index", [](Phone& p) { p.inner.key_index.reset(); }, 500, "internal-error",
       "ADVDeviceIdentity missing key_index"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const KeyPair companion = KeyPair::generate();
    Phone phone;
    c.setup(phone);
    auto r = verify_and_sign_device_identity(companion, phone.adv_secret, phone.identity_for(companion));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().text, c.text);
    if (!c.source.empty()) {
      EXPECT_EQ(r.error().source, c.source);
    }
  }

  // Wrong secret, and bytes that are no container at all.
  const KeyPair companion = KeyPair::generate();
  Phone phone;
  std::array<std::uint8_t, 32> other{};
  EXPECT_EQ(verify_and_sign_device_identity(companion, other, phone.identity_for(companion)).error().text,
            "hmac-mismatch");
  const std::vector<std::uint8_t> garbage{0x0a, 0xff, 0x01};
  auto bad = verify_and_sign_device_identity(companion, phone.adv_secret, garbage);
  EXPECT_EQ(bad.error().code, 500);
  EXPECT_FALSE(bad.error().source.empty());
  // An identity made for another companion fails the account signature.
  const KeyPair someone_else = KeyPair::generate();
  EXPECT_EQ(verify_and_sign_device_identity(companion, phone.adv_secret, phone.identity_for(someone_else)).error().text,
            "signature-mismatch");
}

std::vector<std::pair<std::string, std::string>> attrs_of(const Node& n) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& a : n.attrs) out.emplace_back(a.key.view(), a.value.as_str().view());
  return out;
}

TEST(PairStanzasTest, AckRepliesAndAccessors) {
  const Node request = NodeBuilder("iq").attrs({{"from", "s.whatsapp.net"}, {"id", "abc"}, {"type", "set"}}).build();
  auto ack = pair_device_ack(request);
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(attrs_of(*ack), (std::vector<std::pair<std::string, std::string>>{
                                {"to", "s.whatsapp.net"}, {"id", "abc"}, {"type", "result"}}));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(ack->content));
  EXPECT_FALSE(pair_device_ack(NodeBuilder("iq").attrs({{"id", "abc"}}).build()).has_value());
  EXPECT_FALSE(pair_device_ack(NodeBuilder("iq").attrs({{"from", "x"}}).build()).has_value());

  const Node error = pair_error_reply("r1", 401, "hmac-mismatch");
  EXPECT_EQ(attrs_of(error), (std::vector<std::pair<std::string, std::string>>{
                                 {"to", "s.whatsapp.net"}, {"type", "error"}, {"id", "r1"}}));
  ASSERT_NE(error.children(), nullptr);
  EXPECT_EQ(error.children()->at(0).tag.view(), "error");
  EXPECT_EQ(attrs_of(error.children()->at(0)),
            (std::vector<std::pair<std::string, std::string>>{{"code", "401"}, {"text", "hmac-mismatch"}}));

  const SignedDeviceIdentity signed_identity{{1, 2, 3}, 42};
  const Node sign = pair_device_sign_reply("r2", signed_identity);
  EXPECT_EQ(attrs_of(sign), (std::vector<std::pair<std::string, std::string>>{
                                {"to", "s.whatsapp.net"}, {"id", "r2"}, {"type", "result"}}));
  const Node& pds = sign.children()->at(0);
  EXPECT_EQ(pds.tag.view(), "pair-device-sign");
  EXPECT_TRUE(pds.attrs.empty());
  const Node& di = pds.children()->at(0);
  EXPECT_EQ(di.tag.view(), "device-identity");
  EXPECT_EQ(attrs_of(di), (std::vector<std::pair<std::string, std::string>>{{"key-index", "42"}}));
  EXPECT_EQ(std::get<binary::ByteContent>(di.content), (binary::ByteContent{1, 2, 3}));

  message_schema::ClientPropsPayload props;
  props.flag = true;
  const Node success = NodeBuilder("pair-success")
                           .children({NodeBuilder("client-props").text_content("not bytes").build(),
                                      NodeBuilder("client-props").bytes_content(props.encode_to_vec()).build(),
                                      NodeBuilder("device-identity").bytes_content({9, 8}).build()})
                           .build();
  auto read_props = pair_success_client_props(success);
  ASSERT_TRUE(read_props.has_value());
  EXPECT_EQ(read_props->flag, true);
  auto identity = pair_success_device_identity(success);
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(identity->size(), 2u);

  const Node odd = NodeBuilder("pair-success")
                       .children({NodeBuilder("device-identity").text_content("x").build(),
                                  NodeBuilder("client-props").bytes_content({0xff}).build()})
                       .build();
  EXPECT_FALSE(pair_success_device_identity(odd).has_value());
  EXPECT_FALSE(pair_success_client_props(odd).has_value());  // undecodable
  EXPECT_FALSE(pair_success_client_props(NodeBuilder("pair-success").build()).has_value());
}

}  // namespace
}  // namespace zadazi::pairing
