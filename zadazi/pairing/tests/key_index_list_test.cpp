#include "zadazi/pairing/key_index_list.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "message_schema/identity_entries.h"
#include "zadazi/crypto/random.h"
#include "zadazi/libsignal/curve/keys.h"

namespace zadazi::pairing {
namespace {

using libsignal::curve::KeyPair;

std::string str(std::span<const std::uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// A key-index list as an account's primary would sign it.
struct SignedList {
  KeyPair account = KeyPair::generate();
  std::optional<std::uint32_t> raw_id = 77;
  std::optional<std::uint64_t> timestamp = 1700000000;
  std::optional<std::uint32_t> current_index = 4;
  std::vector<std::uint32_t> valid = {2, 4};
  bool carry_key = false;
  std::function<void(message_schema::SignedKeyIndexList&)> tamper;

  std::vector<std::uint8_t> bytes() const {
    message_schema::KeyIndexList details;
    details.field1 = raw_id;
    details.field2 = timestamp;
    details.field3 = current_index;
    details.valid_indexes.assign(valid.begin(), valid.end());
    const auto encoded = details.encode_to_vec();
    crypto::ThreadRandom random;
    message_schema::SignedKeyIndexList s;
    s.details = str(encoded);
    s.account_signature = str(*account.private_key.sign(key_index_list_signature_message(encoded), random));
    if (carry_key) s.field3 = str(account.public_key.bytes());
    if (tamper) tamper(s);
    return s.encode_to_vec();
  }
};

TEST(KeyIndexListTest, VerifiesUnderTheAccountKey) {
  SignedList list;
  auto verified = verify_key_index_list(list.bytes(), list.account.public_key.bytes());
  ASSERT_TRUE(verified.has_value()) << message(verified.error());
  EXPECT_EQ(verified->raw_id, 77u);
  EXPECT_EQ(verified->timestamp, 1700000000u);
  EXPECT_EQ(verified->current_index, 4u);
  EXPECT_EQ(verified->valid_indexes, (std::vector<std::uint32_t>{2, 4}));
  EXPECT_EQ(decode_key_index_list(list.bytes()), verified);
}

TEST(KeyIndexListTest, RefusedLists) {
  const KeyPair other = KeyPair::generate();
  struct Case {
    const char* name;
    std::function<void(SignedList&)> setup;
    bool wrong_key;
    KeyIndexListError expected;
  };
  const Case cases[] = {
      {"wrong key", [](SignedList&) {}, true, KeyIndexListError::BadSignature},
      {"details tampered", [](SignedList& l) { l.tamper = [](auto& s) { s.details->back() ^= 0x01; }; }, false,
       KeyIndexListError::BadSignature},
      {"signature tampered", [](SignedList& l) { l.tamper = [](auto& s) { (*s.account_signature)[10] ^= 0x80; }; },
       false, KeyIndexListError::BadSignature},
      {"63-byte signature", [](SignedList& l) { l.tamper = [](auto& s) { s.account_signature->pop_back(); }; }, false,
       KeyIndexListError::BadSignatureLength},
      {"no signature", [](SignedList& l) { l.tamper = [](auto& s) { s.account_signature.reset(); }; }, false,
       KeyIndexListError::BadSignatureLength},
      {"no details", [](SignedList& l) { l.tamper = [](auto& s) { s.details.reset(); }; }, false,
       KeyIndexListError::MissingDetails},
      {"signed details without raw id", [](SignedList& l) { l.raw_id.reset(); }, false, KeyIndexListError::BadDetails},
      {"signed details without timestamp", [](SignedList& l) { l.timestamp.reset(); }, false,
       KeyIndexListError::BadDetails},
  };
  for (const auto& c : cases) {
    SignedList list;
    c.setup(list);
    const auto key = c.wrong_key ? other.public_key.bytes() : list.account.public_key.bytes();
    auto verified = verify_key_index_list(list.bytes(), key);
    ASSERT_FALSE(verified.has_value()) << c.name;
    EXPECT_EQ(verified.error(), c.expected) << c.name;
  }
}

TEST(KeyIndexListTest, UndecodableInputIsAnError) {
  const std::array<std::uint8_t, 32> key{};
  for (const std::vector<std::uint8_t>& input :
       {std::vector<std::uint8_t>{0x0A, 0x05, 0x01},                                // length overrun
        std::vector<std::uint8_t>{0xFF}, std::vector<std::uint8_t>{0x08, 0x01}}) {  // varint as field 1
    auto verified = verify_key_index_list(input, key);
    ASSERT_FALSE(verified.has_value());
    EXPECT_EQ(verified.error(), KeyIndexListError::Undecodable);
  }
  EXPECT_EQ(verify_key_index_list({}, key).error(), KeyIndexListError::MissingDetails);
}

TEST(KeyIndexListTest, CarriedKeyIsReadBack) {
  SignedList list;
  list.carry_key = true;
  auto parts = decode_signed_key_index_list(list.bytes());
  ASSERT_TRUE(parts.has_value());
  ASSERT_TRUE(parts->account_signature_key.has_value());
  EXPECT_TRUE(std::equal(parts->account_signature_key->begin(), parts->account_signature_key->end(),
                         list.account.public_key.begin()));
  EXPECT_TRUE(verify_key_index_list(list.bytes(), list.account.public_key.bytes()).has_value());
}

TEST(KeyIndexListTest, Acceptance) {
  KeyIndexList list{.raw_id = 1, .timestamp = 1, .current_index = 5, .valid_indexes = {2, 5}};
  struct Case {
    std::optional<std::uint32_t> index;
    bool accepted;
  };
  const Case cases[] = {
      {std::nullopt, false},
      {2, true},
      {5, true},
      {6, true},
      {0xFFFFFFFF, true},
      {3, false},  // expired: neither listed nor newer than the current index
      {0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(list.accepts(c.index), c.accepted) << c.index.value_or(-1);
}

}  // namespace
}  // namespace zadazi::pairing
