#include "zadazi/messages/media_retry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_bytes.h"

namespace zadazi::messages {
namespace media_retry_tests {

using test_bytes::Bytes;
using test_bytes::counting;
using test_bytes::hex;
using namespace media_retry_outcome;

Bytes test_iv() {
  Bytes b(12);
  for (std::size_t i = 0; i < 12; ++i) b[i] = static_cast<std::uint8_t>(0xA0 + i);
  return b;
}

constexpr std::string_view kId = "3EB0ABC";

// Built with an independent AES-GCM and HKDF: media key 00..1F, IV A0..AB, associated data the id.
constexpr std::string_view kSuccessCt = "45218a6b77057d29f013a3fb4867bb92d8167debb6f5234860f3106c6bc17b388b6f2fbc4a";
constexpr std::string_view kRequestCt = "45218a6b77057d29f0babe5533f484e04dac5fb54b4bf507b7";

binary::Node bytes_node(std::string_view tag, Bytes bytes) {
  return binary::NodeBuilder(tag).bytes_content(std::move(bytes)).build();
}

binary::Node encrypt_node(std::string_view ciphertext_hex, Bytes iv = test_iv()) {
  std::vector<binary::Node> children;
  children.push_back(bytes_node("enc_p", hex(ciphertext_hex)));
  children.push_back(bytes_node("enc_iv", std::move(iv)));
  return binary::NodeBuilder("encrypt").children(std::move(children)).build();
}

binary::Node notification(std::vector<binary::Node> children, std::string_view id = kId) {
  binary::NodeBuilder b("notification");
  b.attr_str_core("type", "mediaretry");
  if (!id.empty()) b.attr_str_core("id", id);
  if (!children.empty()) b.children(std::move(children));
  return b.build();
}

binary::Node error_node(std::optional<std::string_view> code) {
  binary::NodeBuilder b("error");
  if (code) b.attr_str_core("code", *code);
  return b.build();
}

std::string error_text(const std::expected<MediaRetryOutcome, base::DynError>& r) {
  return r ? std::string("<ok>") : r.error().message();
}

TEST(MediaRetry, RequestEncryptsTheIdRecordUnderTheRetryKey) {
  const Bytes key = counting(32);
  auto encrypted = encrypt_media_retry_request(key, kId);
  ASSERT_TRUE(encrypted);
  EXPECT_EQ(encrypted->ciphertext.size(), 2 + kId.size() + 16);
  auto plain = decrypt_media_retry_payload(key, kId, encrypted->iv, encrypted->ciphertext);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, hex("0a0733454230414243"));

  // With the IV fixed, the bytes agree with the independent encryption.
  auto known = decrypt_media_retry_payload(key, kId, test_iv(), hex(kRequestCt));
  ASSERT_TRUE(known);
  EXPECT_EQ(*known, hex("0a0733454230414243"));

  auto other = encrypt_media_retry_request(key, kId);
  ASSERT_TRUE(other);
  EXPECT_NE(other->iv, encrypted->iv);
}

TEST(MediaRetry, ReceiptElements) {
  const binary::Jid to("111", binary::JidServer::Pn);
  const binary::Jid chat("120363", binary::JidServer::Group);
  const binary::Jid participant("222", binary::JidServer::Lid);
  const Bytes iv = test_iv();
  const auto node = build_media_retry_receipt(to, kId, chat, true, participant, hex("0102"), iv);
  EXPECT_EQ(node.tag.view(), "receipt");
  ASSERT_EQ(node.attrs.size(), 3u);
  EXPECT_EQ(node.attrs[0].key.view(), "type");
  EXPECT_EQ(node.attr_string_owned("type")->view(), "server-error");
  EXPECT_EQ(node.attrs[1].key.view(), "to");
  EXPECT_EQ(node.attr_string_owned("to")->view(), "111@s.whatsapp.net");
  EXPECT_EQ(node.attrs[2].key.view(), "id");
  EXPECT_EQ(node.attr_string_owned("id")->view(), kId);
  ASSERT_NE(node.children(), nullptr);
  ASSERT_EQ(node.children()->size(), 2u);
  const auto& encrypt = (*node.children())[0];
  EXPECT_EQ(encrypt.tag.view(), "encrypt");
  ASSERT_EQ(encrypt.children()->size(), 2u);
  EXPECT_EQ((*encrypt.children())[0].tag.view(), "enc_p");
  EXPECT_EQ(*(*encrypt.children())[0].bytes(), hex("0102"));
  EXPECT_EQ((*encrypt.children())[1].tag.view(), "enc_iv");
  EXPECT_EQ(*(*encrypt.children())[1].bytes(), iv);
  const auto& rmr = (*node.children())[1];
  EXPECT_EQ(rmr.tag.view(), "rmr");
  ASSERT_EQ(rmr.attrs.size(), 3u);
  EXPECT_EQ(rmr.attrs[0].key.view(), "jid");
  EXPECT_EQ(rmr.attr_string_owned("jid")->view(), "120363@g.us");
  EXPECT_EQ(rmr.attrs[1].key.view(), "from_me");
  EXPECT_EQ(rmr.attr_string_owned("from_me")->view(), "true");
  EXPECT_EQ(rmr.attrs[2].key.view(), "participant");
  EXPECT_EQ(rmr.attr_string_owned("participant")->view(), "222@lid");
  EXPECT_FALSE(rmr.has_content());

  const auto plain = build_media_retry_receipt(to, kId, chat, false, std::nullopt, {}, iv);
  const auto& plain_rmr = (*plain.children())[1];
  ASSERT_EQ(plain_rmr.attrs.size(), 2u);
  EXPECT_EQ(plain_rmr.attr_string_owned("from_me")->view(), "false");
}

TEST(MediaRetry, EncryptedAnswers) {
  struct Row {
    std::string_view ciphertext;
    MediaRetryOutcome outcome;
  };
  const Row rows[] = {
      {kSuccessCt, Success{"/v/t62/x"}},
      {"45218a6b77057d29f019a9b0366968eac150cac16cc0121054d748", FailedCode2{}},
      {"45218a6b77057d29f019a8ce313fa1e2817a25d01bdaae225d224f", FailedCode3{}},
      // No result field.
      {kRequestCt, Failed{}},
      // Result 5 is ignored, leaving none.
      {"45218a6b77057d29f019ae0822c917d3018447b72985268e691c5c", Failed{}},
  };
  const Bytes key = counting(32);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.ciphertext);
    std::vector<binary::Node> children;
    children.push_back(encrypt_node(row.ciphertext));
    auto r = parse_media_retry_notification(notification(std::move(children)), key);
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(*r, row.outcome);
  }
}

TEST(MediaRetry, AnswerFailures) {
  struct Row {
    std::string_view ciphertext;
    std::string_view text;
  };
  const Row rows[] = {
      // Result 1 then 4: the 4 is ignored and the success has no path.
      {"45218a6b77057d29f019aacc3ae4c7ba70b6716d55ee722777f13f9b14", "SUCCESS result but no directPath"},
      {"45218a6b77057d29f019aa323f9233f2012ffbf2f5efd6464ec841", "SUCCESS result but no directPath"},
      {"572708cd8e3d36f84b8fec403e5694c65d78", "encrypted media retry notification missing stanza ID"},
      {"45218a6b77056432e919a947bab7cb0cb6e9bbc1cd8565d8b2ff73", "stanza ID mismatch: expected 3EB0ABC, got 3EB0XYZ"},
      {"452fb8e2b864c4a9dd77eab32d376fd9faf9e9", "protobuf decode failed: unexpected end of buffer"},
  };
  const Bytes key = counting(32);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.ciphertext);
    std::vector<binary::Node> children;
    children.push_back(encrypt_node(row.ciphertext));
    EXPECT_EQ(error_text(parse_media_retry_notification(notification(std::move(children)), key)), row.text);
  }
}

TEST(MediaRetry, ErrorChildIsAnOutcomeAndWins) {
  struct Row {
    std::optional<std::string_view> code;
    MediaRetryOutcome outcome;
  };
  const Row rows[] = {
      {"2", FailedCode2{}}, {"+3", FailedCode3{}}, {"3", FailedCode3{}},     {"-2", Failed{}},
      {"1", Failed{}},      {"abc", Failed{}},     {"2x", Failed{}},         {"", Failed{}},
      {"+", Failed{}},      {"+-2", Failed{}},     {"4294967298", Failed{}}, {std::nullopt, Failed{}},
  };
  const Bytes key = counting(32);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code.value_or("<none>"));
    std::vector<binary::Node> children;
    children.push_back(encrypt_node(kSuccessCt));
    children.push_back(error_node(row.code));
    auto r = parse_media_retry_notification(notification(std::move(children)), key);
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(*r, row.outcome);
  }
}

TEST(MediaRetry, NotificationShapeFailures) {
  const Bytes key = counting(32);
  EXPECT_EQ(error_text(parse_media_retry_notification(notification({}, ""), key)),
            "notification missing 'id' attribute");
  EXPECT_EQ(error_text(parse_media_retry_notification(notification({}), key)),
            "notification has neither <error> nor <encrypt> child");
  {
    std::vector<binary::Node> children;
    children.push_back(binary::NodeBuilder("other").build());
    EXPECT_EQ(error_text(parse_media_retry_notification(notification(std::move(children)), key)),
              "notification has neither <error> nor <encrypt> child");
  }
  {
    // Text content is not bytes.
    auto text_only = binary::NodeBuilder("notification").attr_str_core("id", kId).text_content("x").build();
    EXPECT_EQ(error_text(parse_media_retry_notification(text_only, key)),
              "notification has neither <error> nor <encrypt> child");
  }
  const auto with_encrypt = [](std::vector<binary::Node> inner) {
    std::vector<binary::Node> children;
    children.push_back(binary::NodeBuilder("encrypt").children(std::move(inner)).build());
    return notification(std::move(children));
  };
  const auto nodes = [](auto... n) {
    std::vector<binary::Node> out;
    (out.push_back(std::move(n)), ...);
    return out;
  };
  struct Row {
    binary::Node notification;
    std::string_view text;
  };
  const Row rows[] = {
      {with_encrypt(nodes(bytes_node("enc_iv", test_iv()))), "missing enc_p in encrypt node"},
      {with_encrypt(nodes(binary::NodeBuilder("enc_p").text_content("abc").build(), bytes_node("enc_iv", test_iv()))),
       "missing enc_p in encrypt node"},
      {with_encrypt(nodes(bytes_node("enc_p", hex(kSuccessCt)))), "missing enc_iv in encrypt node"},
      {notification(nodes(encrypt_node(kSuccessCt, Bytes(11, 0)))), "Invalid IV length"},
  };
  for (const auto& row : rows) EXPECT_EQ(error_text(parse_media_retry_notification(row.notification, key)), row.text);
  {
    // The id is the associated data: another id fails the tag.
    std::vector<binary::Node> children;
    children.push_back(encrypt_node(kSuccessCt));
    const auto r = parse_media_retry_notification(notification(std::move(children), "3EB0ABD"), key);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("AES-GCM decrypt failed: "));
  }
}

TEST(MediaRetry, DecryptFailures) {
  const Bytes key = counting(32);
  auto truncated = decrypt_media_retry_payload(key, kId, test_iv(), hex("0102"));
  ASSERT_FALSE(truncated);
  EXPECT_TRUE(truncated.error().message().starts_with("AES-GCM decrypt failed: "));
  Bytes flipped = hex(kSuccessCt);
  flipped.back() ^= 1;
  auto bad_tag = decrypt_media_retry_payload(key, kId, test_iv(), flipped);
  ASSERT_FALSE(bad_tag);
  EXPECT_TRUE(bad_tag.error().message().starts_with("AES-GCM decrypt failed: "));
  EXPECT_EQ(decrypt_media_retry_payload(key, kId, Bytes(13, 0), hex(kSuccessCt)).error().message(),
            "Invalid IV length");
  EXPECT_FALSE(decrypt_media_retry_payload(Bytes(31, 1), kId, test_iv(), hex(kSuccessCt)));
}

}  // namespace media_retry_tests
}  // namespace zadazi::messages
