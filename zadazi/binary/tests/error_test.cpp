#include "zadazi/binary/error.h"

#include <gtest/gtest.h>

#include "tag_match.h"

namespace zadazi::binary {
namespace {

TEST(BinaryError, DisplayTexts) {
  struct Case {
    BinaryError error;
    std::string text;
    std::string debug;
  };
  const Case cases[] = {
      {BinaryError::io(IoErrorKind::Other, "broken pipe"), "I/O error: broken pipe",
       "Io(Custom { kind: Other, error: \"broken pipe\" })"},
      {BinaryError::invalid_token(240), "Invalid token read from stream: 240", "InvalidToken(240)"},
      {BinaryError::invalid_node(), "Invalid node format", "InvalidNode"},
      {BinaryError::non_string_key(), "Attribute key was not a string", "NonStringKey"},
      {BinaryError::attr_parse("x"), "Attribute parsing failed: x", "AttrParse(\"x\")"},
      {BinaryError::missing_attr("id"), "Missing required attribute: id", "MissingAttr(\"id\")"},
      {BinaryError::invalid_utf8({3, 1}), "Data is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 3",
       "InvalidUtf8(Utf8Error { valid_up_to: 3, error_len: Some(1) })"},
      {BinaryError::invalid_utf8({2, std::nullopt}),
       "Data is not valid UTF-8: incomplete utf-8 byte sequence from index 2",
       "InvalidUtf8(Utf8Error { valid_up_to: 2, error_len: None })"},
      {BinaryError::zlib("data error"), "Zlib decompression error: data error", "Zlib(\"data error\")"},
      {BinaryError::jid(JidError::parse(IntErrorKind::InvalidDigit)),
       "JID parsing error: Failed to parse component: invalid digit found in string",
       "Jid(Parse(ParseIntError { kind: InvalidDigit }))"},
      {BinaryError::unexpected_eof(), "Unexpected end of binary data", "UnexpectedEof"},
      {BinaryError::empty_data(), "Received empty data where payload was expected", "EmptyData"},
      {BinaryError::leftover_data(3), "Leftover data after decoding: 3 bytes", "LeftoverData(3)"},
      {BinaryError::attr_list({BinaryError::missing_attr("id")}),
       "Multiple attribute parsing errors: [MissingAttr(\"id\")]", "AttrList([MissingAttr(\"id\")])"},
      {BinaryError::max_depth_exceeded(), "Node nesting exceeded the maximum depth", "MaxDepthExceeded"},
      {BinaryError::plan_mismatch(), "Exact-marshal encode diverged from its size plan", "PlanMismatch"},
      {BinaryError::unexpected_format_byte(2),
       "Packed payload starts with format byte 0x02, expected an uncompressed 0x00", "UnexpectedFormatByte(2)"},
      {BinaryError::unexpected_format_byte(255),
       "Packed payload starts with format byte 0xff, expected an uncompressed 0x00", "UnexpectedFormatByte(255)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

TEST(BinaryError, CloneRebuildsIoAndJidErrors) {
  BinaryError io = BinaryError::io(IoErrorKind::InvalidData, "bad");
  BinaryError io_copy = io.clone();
  EXPECT_EQ(io_copy.io_kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(io_copy.message(), "I/O error: bad");
  BinaryError jid = BinaryError::jid(JidError::parse(IntErrorKind::Empty));
  EXPECT_EQ(jid.clone().message(),
            "JID parsing error: Invalid JID format: Failed to parse component: cannot parse integer from empty string");
  BinaryError list = BinaryError::attr_list({jid, BinaryError::invalid_node()});
  BinaryError list_copy = list.clone();
  ASSERT_EQ(list_copy.errors().size(), 2u);
  EXPECT_EQ(list_copy.errors()[0].jid_error()->kind(), JidError::Kind::InvalidFormat);
  EXPECT_EQ(list_copy.errors()[1], BinaryError::invalid_node());
}

TEST(Utf8, ValidationMatchesTheStandardRules) {
  struct Case {
    std::string bytes;
    std::optional<Utf8Error> error;
  };
  const Case cases[] = {
      {"plain", std::nullopt},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", std::nullopt},
      {"a\x80", Utf8Error{1, 1}},
      {"\xC0\x80", Utf8Error{0, 1}},
      {"\xE0\x80\x80", Utf8Error{0, 1}},
      {"\xED\xA0\x80", Utf8Error{0, 1}},
      {"\xE2\x82", Utf8Error{0, std::nullopt}},
      {"\xE2\x82x", Utf8Error{0, 2}},
      {"\xF0\x9F\x98x", Utf8Error{0, 3}},
      {"\xF4\x90\x80\x80", Utf8Error{0, 1}},
      {"\xF5", Utf8Error{0, 1}},
      // Long ASCII runs are checked a word at a time: faults right before, inside and after a word.
      {"abcdefg\x80", Utf8Error{7, 1}},
      {"abcdefgh\x80", Utf8Error{8, 1}},
      {"abcdefghijklmno\xE2\x82", Utf8Error{15, std::nullopt}},
      {"abcdefghijklmnop\xC3\xA9"
       "abcdefgh\xFF",
       Utf8Error{26, 1}},
      {"abcdefghijklmnopqrstuvwxyz\xF0\x9F\x98\x80", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_utf8(c.bytes), c.error) << c.bytes;
}

TEST(Redacted, ValuesAndIds) {
  struct Case {
    std::string value, expected;
  };
  const Case cases[] = {
      {"00042", "42"},
      {"+7", "7"},
      {"65535", "65535"},
      {"65536", "other(len=5)"},
      {"", "empty"},
      {"iq", "iq"},
      {"not-acceptable", "not-acceptable"},
      {"15551234567", "other(len=11)"},
      {"123456", "other(len=6)"},
  };
  for (const auto& c : cases) EXPECT_EQ(redacted_value(c.value), c.expected) << c.value;
  std::string a = redacted_id("3EB0ABC");
  EXPECT_EQ(a, redacted_id("3EB0ABC"));
  EXPECT_TRUE(is_tagged(a, "id#", "")) << a;
  EXPECT_NE(a, redacted_id("3EB0ABD"));
}

}  // namespace
}  // namespace zadazi::binary

#include "zadazi/binary/message_ref.h"

namespace zadazi::binary {
namespace {

TEST(MessageRef, IdMustNotBeEmpty) {
  EXPECT_EQ(MessageRef::new_id("").error(), MessageRefError::EmptyMessageId);
  EXPECT_EQ(to_string(MessageRefError::EmptyMessageId), "message id cannot be empty");
  EXPECT_EQ(MessageRef::new_id("x")->view(), "x");
  std::string long_id(30, 'A');
  long_id[3] = ' ';
  EXPECT_EQ(MessageRef::new_id(long_id)->view(), long_id) << "copied unchanged";
}

}  // namespace
}  // namespace zadazi::binary
