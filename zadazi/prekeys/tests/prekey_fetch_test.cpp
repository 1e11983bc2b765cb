#include "zadazi/prekeys/prekey_fetch.h"

#include <gtest/gtest.h>
#include <platform/log/testing.h>

#include <functional>

#include "message_schema/identity_entries.h"
#include "zadazi/crypto/random.h"
#include "zadazi/pairing/companion_check.h"
#include "zadazi/pairing/device_identity.h"

namespace zadazi::prekeys {
namespace {

using binary::ByteContent;
using binary::Jid;
using binary::JidServer;
using binary::Node;
using libsignal::curve::KeyPair;

ByteContent bytes(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }
ByteContent text_bytes(std::string_view t) { return {t.begin(), t.end()}; }
std::string str(std::span<const std::uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

Node leaf(std::string_view tag, ByteContent content) {
  Node n(tag);
  n.content = std::move(content);
  return n;
}
Node parent(std::string_view tag, std::vector<Node> children) {
  Node n(tag);
  n.content = std::move(children);
  return n;
}

// One device's keys, as the server hands them out, with knobs to break each part.
struct Device {
  Jid jid;
  KeyPair identity = KeyPair::generate();
  KeyPair signed_pre_key = KeyPair::generate();
  KeyPair one_time = KeyPair::generate();
  const KeyPair* account = nullptr;  // a companion's account (its primary's identity key)
  bool embed_account_key = true;
  bool use_container = true;
  std::function<void(Node& user)> tamper{};
  ByteContent one_time_id = {0, 0, 9};
  ByteContent signed_id = {0, 0, 1};

  Node user() const {
    std::vector<Node> keys;
    keys.push_back(leaf("identity", bytes(identity.public_key.bytes())));
    keys.push_back(parent("key", {leaf("id", one_time_id), leaf("value", bytes(one_time.public_key.bytes()))}));
    crypto::ThreadRandom random;
    const auto signature = *identity.private_key.sign(signed_pre_key.public_key.serialize(), random);
    keys.push_back(parent("skey", {leaf("id", signed_id), leaf("value", bytes(signed_pre_key.public_key.bytes())),
                                   leaf("signature", bytes(signature))}));
    std::vector<Node> children;
    const std::array<std::uint8_t, 4> registration{0, 0, 0x30, 0x39};
    children.push_back(leaf("registration", bytes(registration)));
    if (use_container) {
      children.push_back(parent("keys", std::move(keys)));
    } else {
      for (auto& k : keys) children.push_back(std::move(k));
    }
    if (account != nullptr) children.push_back(leaf("device-identity", device_identity()));
    Node u = parent("user", std::move(children));
    u.attrs.push_back({"jid", binary::NodeValue::jid(jid)});
    if (tamper) tamper(u);
    return u;
  }

  ByteContent device_identity() const {
    message_schema::ADVDeviceIdentity inner;
    inner.key_index = 1;
    const auto details = inner.encode_to_vec();
    crypto::ThreadRandom random;
    const auto account_message =
        pairing::adv_account_signature_message(details, identity.public_key.bytes(), std::nullopt);
    const auto device_message = pairing::adv_device_signature_message(account_message, account->public_key.bytes(),
                                                                      pairing::is_hosted_device(jid));
    message_schema::ADVSignedDeviceIdentity s;
    s.details = str(details);
    if (embed_account_key) s.account_signature_key = str(account->public_key.bytes());
    s.account_signature = str(*account->private_key.sign(account_message, random));
    s.device_signature = str(*identity.private_key.sign(device_message, random));
    return s.encode_to_vec();
  }
};

Node reply_of(std::vector<Node> users) { return parent("iq", {parent("list", std::move(users))}); }

const Jid kPrimary("15551234567", JidServer::Pn, 0, 0);
const Jid kCompanion("15551234567", JidServer::Pn, 0, 3);

TEST(PreKeyFetchTest, RequestNodeAndQuery) {
  const std::vector<Jid> jids{kPrimary, kCompanion};
  const Node key = build_prekey_fetch_node(jids, PreKeyFetchReason::retry());
  EXPECT_EQ(key.tag.view(), "key");
  ASSERT_EQ(key.children()->size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const Node& user = key.children()->at(i);
    EXPECT_EQ(user.tag.view(), "user");
    ASSERT_EQ(user.attrs.size(), 2u);
    EXPECT_EQ(*user.attr("jid")->to_jid(), jids[i]);
    EXPECT_EQ(user.attr_string_owned("reason")->view(), "retry");
  }
  EXPECT_EQ(build_prekey_fetch_node(jids, std::nullopt).children()->at(0).attrs.size(), 1u);

  const iq::RequestIdGenerator ids("1.1");
  const Node iq_node = iq::build_iq_node(ids, PreKeyFetchRequest(jids).into_query());
  EXPECT_EQ(iq_node.attr_string_owned("xmlns")->view(), "encrypt");
  EXPECT_EQ(iq_node.attr_string_owned("type")->view(), "get");
  EXPECT_EQ(iq_node.attr_string_owned("to")->view(), "s.whatsapp.net");
  EXPECT_EQ(iq_node.attr("target"), nullptr);
}

TEST(PreKeyFetchTest, ListRequired) {
  EXPECT_EQ(parse_prekey_response(Node("iq"), {}).error().message(), "<list> not found in pre-key response");
  auto empty = parse_prekey_response(reply_of({}), {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->bundles.empty());
  EXPECT_TRUE(empty->rejected.empty());
}

TEST(PreKeyFetchTest, BundlesRejectionsAndLogs) {
  platform::log::testing::CapturingLogger sink;
  platform::log::testing::ScopedLogger scope(&sink, platform::log::Level::Trace);

  Device primary{.jid = kPrimary};
  Device later{.jid = kPrimary};  // the same JID again: the later bundle stays
  Device no_container{.jid = Jid("15550000001", JidServer::Pn)};
  no_container.use_container = false;
  Node rejected = parent("user", {});
  rejected.attrs.push_back({"jid", binary::NodeValue::jid(Jid("15550000002", JidServer::Pn))});
  rejected.content = std::vector<Node>{Node("error")};
  std::get<std::vector<Node>>(rejected.content)[0].attrs.insert_str("code", "406");
  Node unreadable = rejected;
  std::get<std::vector<Node>>(unreadable.content)[0].attrs.insert_str("code", "70000");
  Node no_code = rejected;
  std::get<std::vector<Node>>(no_code.content)[0].attrs = {};
  Node no_jid = parent("user", {});
  Device bad_value{.jid = Jid("15550000003", JidServer::Pn)};
  bad_value.tamper = [](Node& u) {
    auto& keys = std::get<std::vector<Node>>(u.content)[1];
    auto& key = std::get<std::vector<Node>>(keys.content)[1];
    std::get<ByteContent>(std::get<std::vector<Node>>(key.content)[1].content).push_back(0);  // 33 bytes
  };

  auto r = parse_prekey_response(reply_of({primary.user(), later.user(), no_container.user(), rejected, unreadable,
                                           no_code, no_jid, bad_value.user()}),
                                 {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->bundles.size(), 2u);
  ASSERT_TRUE(r->bundles.contains(kPrimary));
  const auto& b = r->bundles.at(kPrimary);
  EXPECT_EQ(b.identity_key(), later.identity.public_key);
  EXPECT_EQ(b.registration_id(), 12345u);
  EXPECT_EQ(b.signed_pre_key_id(), 1u);
  EXPECT_EQ(b.pre_key()->id, 9u);
  EXPECT_FALSE(b.account_identity_key().has_value());
  EXPECT_TRUE(r->bundles.contains(no_container.jid));
  ASSERT_EQ(r->rejected.size(), 1u);
  EXPECT_EQ(r->rejected[0], (std::pair<Jid, std::uint16_t>(Jid("15550000002", JidServer::Pn), 406)));

  int unreadable_lines = 0;
  int skipped = 0;
  int failed = 0;
  for (const auto& rec : sink.take()) {
    EXPECT_EQ(rec.target, "zadazi::prekeys");
    EXPECT_EQ(rec.message.find("1555000000"), std::string::npos) << rec.message;  // no phone numbers in logs
    if (rec.message.find("unreadable code; ignoring") != std::string::npos) ++unreadable_lines;
    if (rec.message == "prekey response carried a <user> with no usable jid; skipping") ++skipped;
    if (rec.message.find("Invalid pre-key value length") != std::string::npos) ++failed;
  }
  EXPECT_EQ(unreadable_lines, 2);
  EXPECT_EQ(skipped, 1);
  EXPECT_EQ(failed, 1);
}

TEST(PreKeyFetchTest, DeviceSuffixInTheUserText) {
  const KeyPair account = KeyPair::generate();
  Device suffixed{.jid = Jid("123:2", JidServer::Pn)};
  suffixed.account = &account;
  suffixed.jid = Jid("123", JidServer::Pn, 0, 2);  // what the identity is issued for
  Node user = suffixed.user();
  user.attrs.insert("jid", binary::NodeValue::jid(Jid("123:2", JidServer::Pn)));
  Device odd{.jid = Jid("123:x", JidServer::Pn)};
  Device bare{.jid = Jid("124:", JidServer::Pn)};
  JidMap trusted;
  trusted[Jid("123", JidServer::Pn, 0, 2)] = account.public_key.bytes();
  auto r = parse_prekey_response(reply_of({user, odd.user(), bare.user()}), trusted);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->bundles.contains(Jid("123", JidServer::Pn, 0, 2)));
  EXPECT_TRUE(r->bundles.contains(Jid("123:x", JidServer::Pn)));
  EXPECT_TRUE(r->bundles.contains(Jid("124:", JidServer::Pn)));
}

TEST(PreKeyFetchTest, CompanionsAreVouchedForByTheirAccount) {
  const KeyPair stranger = KeyPair::generate();
  Device primary{.jid = kPrimary};
  Device companion{.jid = kCompanion};
  companion.account = &primary.identity;
  companion.embed_account_key = false;

  // The caller's trusted key: proof.
  JidMap trusted;
  trusted[kCompanion] = primary.identity.public_key.bytes();
  auto given = parse_prekey_response(reply_of({companion.user()}), trusted);
  ASSERT_TRUE(given->bundles.contains(kCompanion));
  EXPECT_EQ(given->bundles.at(kCompanion).account_identity_key(), primary.identity.public_key.bytes());
  EXPECT_FALSE(given->bundles.at(kCompanion).account_identity_first_use());

  // The primary's own bundle in the same reply: verified against it, but only first-use trust.
  auto learned = parse_prekey_response(reply_of({companion.user(), primary.user()}), {});
  ASSERT_TRUE(learned->bundles.contains(kCompanion));
  EXPECT_EQ(learned->bundles.at(kCompanion).account_identity_key(), primary.identity.public_key.bytes());
  EXPECT_TRUE(learned->bundles.at(kCompanion).account_identity_first_use());

  // Neither: unavailable.
  auto alone = parse_prekey_response(reply_of({companion.user()}), {});
  EXPECT_FALSE(alone->bundles.contains(kCompanion));
  EXPECT_EQ(parse_user_prekey_bundle(kCompanion, companion.user(), std::nullopt).error().message(),
            "companion ADV account identity unavailable");

  // A trusted key the identity was not issued under.
  JidMap wrong;
  wrong[kCompanion] = stranger.public_key.bytes();
  EXPECT_FALSE(parse_prekey_response(reply_of({companion.user()}), wrong)->bundles.contains(kCompanion));
  const auto invalid = parse_user_prekey_bundle(kCompanion, companion.user(), stranger.public_key.bytes());
  EXPECT_EQ(invalid.error().message().rfind("device-identity ADV validation failed for companion ", 0), 0u);
  EXPECT_EQ(invalid.error().message().find("15551234567"), std::string::npos);

  // A self-made identity (its own account key embedded) is never more than first-use trust, and fails
  // against the account's real key.
  Device forged{.jid = kCompanion};
  forged.account = &stranger;
  auto self_made = parse_user_prekey_bundle(kCompanion, forged.user(), std::nullopt);
  ASSERT_TRUE(self_made.has_value());
  EXPECT_TRUE(self_made->account_identity_first_use());
  EXPECT_FALSE(parse_user_prekey_bundle(kCompanion, forged.user(), primary.identity.public_key.bytes()).has_value());

  Device missing{.jid = kCompanion};
  EXPECT_EQ(parse_user_prekey_bundle(kCompanion, missing.user(), primary.identity.public_key.bytes()).error().message(),
            "companion prekey bundle omits device identity");
}

TEST(PreKeyFetchTest, UserElementFailures) {
  using Tamper = std::function<void(Node&)>;
  auto child = [](Node& u, std::size_t i) -> Node& { return std::get<std::vector<Node>>(u.content)[i]; };
  struct Case {
    const char* name;
    Tamper tamper;
    std::string message;
  } cases[] = {
      {"no registration", [&](Node& u) { child(u, 0).tag = base::SmallString("other"); }, "Expected bytes in node content"},
      {"short registration", [&](Node& u) { std::get<ByteContent>(child(u, 0).content).pop_back(); },
       "Invalid registration ID length"},
      {"short identity", [&](Node& u) { std::get<ByteContent>(child(child(u, 1), 0).content).pop_back(); },
       "Invalid identity key length: got 31, expected 32"},
      {"no signed pre-key", [&](Node& u) { child(child(u, 1), 2).tag = base::SmallString("other"); }, "Missing signed prekey"},
      {"no signature", [&](Node& u) { child(child(child(u, 1), 2), 2).tag = base::SmallString("other"); },
       "Missing signed pre-key signature"},
      {"long signature", [&](Node& u) { std::get<ByteContent>(child(child(child(u, 1), 2), 2).content).push_back(0); },
       "Invalid signature length"},
      {"error child", [&](Node& u) { std::get<std::vector<Node>>(u.content).push_back(Node("error")); },
       "Error getting prekeys: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device d{.jid = kPrimary};
    d.tamper = c.tamper;
    auto r = parse_user_prekey_bundle(kPrimary, d.user(), std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message().rfind(c.message, 0), 0u) << r.error().message();
  }
}

TEST(PreKeyFetchTest, LenientIdReadings) {
  struct Case {
    ByteContent id;
    std::optional<std::uint32_t> read;
  } cases[] = {
      {{0x00, 0x01, 0x02}, 258},
      {text_bytes(" 1f "), 31},
      {text_bytes("00ff"), 255},
      {text_bytes("+A"), 10},
      {text_bytes("xyz"), 0x78797a},  // three bytes are a number, not text
      {text_bytes("wxyz"), std::nullopt},
      {text_bytes("    "), std::nullopt},
      {text_bytes("   "), 0x202020},  // three spaces are three bytes of a number too
      {text_bytes("100000000"), std::nullopt},   // overflow
      {{0xff, 0xfe, 0x00, 0x41}, std::nullopt},  // not UTF-8
      {{}, std::nullopt},
  };
  const KeyPair key = KeyPair::generate();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id.begin(), c.id.end()));
    const Node element = parent("key", {leaf("id", c.id), leaf("value", bytes(key.public_key.bytes()))});
    auto r = parse_prekey_element(element);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->has_value(), c.read.has_value());
    if (c.read && *r) {
      EXPECT_EQ((*r)->id, *c.read);
    }
  }
  // An unreadable one-time id drops the pre-key; an unreadable signed id fails the bundle.
  Device one_time{.jid = kPrimary};
  one_time.one_time_id = text_bytes("wxyz");
  auto built = parse_user_prekey_bundle(kPrimary, one_time.user(), std::nullopt);
  ASSERT_TRUE(built.has_value());
  EXPECT_FALSE(built->pre_key().has_value());
  Device signed_id{.jid = kPrimary};
  signed_id.signed_id = text_bytes("wxyz");
  EXPECT_EQ(parse_user_prekey_bundle(kPrimary, signed_id.user(), std::nullopt).error().message(),
            "Signed pre-key is missing ID or value");
  EXPECT_EQ(parse_prekey_element(parent("key", {leaf("id", {0, 0, 1})})).error().message(), "Missing pre-key value");
}

TEST(PreKeyElementTest, StrictReadersAndBuilders) {
  const std::array<std::uint8_t, 32> value{7};
  const std::array<std::uint8_t, 64> signature{9};
  const Node skey = build_signed_prekey_node(0x01020304, value, signature);
  EXPECT_EQ(std::get<ByteContent>(skey.child_by_tag("id")->content), (ByteContent{2, 3, 4}));
  auto read = parse_signed_prekey_node(skey);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, (SignedPreKeyPublic{0x020304, value, signature}));
  const Node key = build_one_time_prekey_node(77, value);
  EXPECT_EQ(*parse_one_time_prekey_node(key), (PreKeyPublic{77, value}));

  struct Case {
    Node node;
    bool is_signed;
    std::string message;
  } cases[] = {
      {key, true, "expected <skey>, got <key>"},
      {skey, false, "expected <key>, got <skey>"},
      {parent("skey", {leaf("id", {1, 2, 3, 4})}), true, "Expected 3 bytes for ID, got 4"},
      {parent("skey", {}), true, "<id> child not found"},
      {parent("key", {Node("id")}), false, "missing bytes in <id>"},
      {parent("skey", {leaf("id", {0, 0, 1}), leaf("value", {})}), true, "signed prekey public key must be 32 bytes"},
      {parent("key", {leaf("id", {0, 0, 1}), leaf("value", ByteContent(31))}), false,
       "one-time prekey public key must be 32 bytes"},
      {parent("skey", {leaf("id", {0, 0, 1}), leaf("value", ByteContent(32))}), true, "<signature> child not found"},
      {parent("skey", {leaf("id", {0, 0, 1}), leaf("value", ByteContent(32)), leaf("signature", ByteContent(63))}),
       true, "signed prekey signature must be 64 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string got = c.is_signed ? parse_signed_prekey_node(c.node).error().message()
                                        : parse_one_time_prekey_node(c.node).error().message();
    EXPECT_EQ(got, c.message);
  }
  auto missing = parse_signed_prekey_node(parent("skey", {}));
  ASSERT_NE(missing.error().node_parse_error(), nullptr);
  EXPECT_EQ(missing.error().node_parse_error()->kind, iq::NodeParseError::Kind::MissingChild);
}

}  // namespace
}  // namespace zadazi::prekeys
