#include "zadazi/binary/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "tag_match.h"
#include "zadazi/base/dyn_error.h"

namespace zadazi::binary {
namespace {

TEST(BinaryError, DisplayTexts) {
  struct Case {
    BinaryError error;
    std::string text;
    std::string debug;
  };
  const Case cases[] = {
      {BinaryError::io(base::IoError(base::IoErrorKind::Other, "broken pipe")), "I/O error: broken pipe",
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
  BinaryError io = BinaryError::io(base::IoError(base::IoErrorKind::InvalidData, "bad"));
  BinaryError io_copy = io.clone();
  EXPECT_EQ(io_copy.io_error().kind(), base::IoErrorKind::InvalidData);
  EXPECT_EQ(io_copy.message(), "I/O error: bad");
  // An OS error keeps its message and kind but loses its number.
  BinaryError os = BinaryError::io(base::IoError::from_os(ENOENT));
  ASSERT_TRUE(os.io_error().os_code().has_value());
  BinaryError os_copy = os.clone();
  EXPECT_EQ(os_copy.message(), os.message());
  EXPECT_EQ(os_copy.io_error().kind(), base::IoErrorKind::NotFound);
  EXPECT_FALSE(os_copy.io_error().os_code().has_value());
  BinaryError jid = BinaryError::jid(JidError::parse(IntErrorKind::Empty));
  EXPECT_EQ(jid.clone().message(),
            "JID parsing error: Invalid JID format: Failed to parse component: cannot parse integer from empty string");
  BinaryError list = BinaryError::attr_list({jid, BinaryError::invalid_node()});
  BinaryError list_copy = list.clone();
  ASSERT_EQ(list_copy.errors().size(), 2u);
  EXPECT_EQ(list_copy.errors()[0].jid_error()->kind(), JidError::Kind::InvalidFormat);
  EXPECT_EQ(list_copy.errors()[1], BinaryError::invalid_node());
}

TEST(BinaryError, SourcesNameTheWrappedError) {
  BinaryError io = BinaryError::io(base::IoError(base::IoErrorKind::Other, "broken pipe"));
  ASSERT_TRUE(io.source().is<base::IoError>());
  EXPECT_EQ(io.source().message(), "broken pipe");
  BinaryError utf8 = BinaryError::invalid_utf8({3, 1});
  EXPECT_EQ(utf8.source().debug_string(), "Utf8Error { valid_up_to: 3, error_len: Some(1) }");
  BinaryError jid = BinaryError::jid(JidError::parse(IntErrorKind::PosOverflow));
  ASSERT_TRUE(jid.source().is<JidError>());
  // The chain reaches the integer-parse error under the JID error.
  base::ErrorRef parse = jid.source().source();
  ASSERT_TRUE(parse);
  EXPECT_EQ(parse.message(), "number too large to fit in target type");
  EXPECT_EQ(parse.debug_string(), "ParseIntError { kind: PosOverflow }");
  EXPECT_FALSE(JidError::invalid_format("x").source());
  EXPECT_FALSE(BinaryError::missing_attr("id").source());
  EXPECT_FALSE(BinaryError::attr_list({BinaryError::invalid_node()}).source());

  // Into the dynamic error: the display and the chain stay.
  base::DynError dyn = BinaryError::jid(JidError::parse(IntErrorKind::InvalidDigit));
  EXPECT_EQ(dyn.alternate(),
            "JID parsing error: Failed to parse component: invalid digit found in string: Failed to parse component: "
            "invalid digit found in string: invalid digit found in string");
  ASSERT_NE(dyn.downcast_ref<BinaryError>(), nullptr);
  EXPECT_NE(base::find_in_chain<JidError>(dyn), nullptr);
}

TEST(BinaryError, RedactedFormWritesNoContent) {
  std::vector<BinaryError> ten(10, BinaryError::missing_attr("id"));
  BinaryError deep = BinaryError::attr_list(
      {BinaryError::attr_list({BinaryError::attr_list({BinaryError::attr_list({BinaryError::missing_attr("id")})})})});
  struct Case {
    BinaryError error;
    std::string redacted;
  };
  const Case cases[] = {
      {BinaryError::io(base::IoError(base::IoErrorKind::Other, "secret path")), "binary I/O Other (os=None)"},
      {BinaryError::io(base::IoError::from_os(ENOENT)), "binary I/O NotFound (os=Some(2))"},
      {BinaryError::attr_parse("Failed to parse bool from 'yes'"), "invalid bool attribute"},
      {BinaryError::attr_parse("Failed to parse u64 from '15551234567'"), "invalid u64 attribute"},
      {BinaryError::attr_parse("Failed to parse i64 from 'x'"), "invalid i64 attribute"},
      {BinaryError::attr_parse("Invalid JID: 15551234567@s"), "invalid JID attribute"},
      {BinaryError::attr_parse("JID_PAIR lacks a server"), "invalid JID attribute"},
      {BinaryError::attr_parse("value 15551234567 refused"), "invalid protocol attribute"},
      {BinaryError::missing_attr("id"), "missing attribute id"},
      {BinaryError::missing_attr("phone_number1"), "missing attribute other(len=13)"},
      {BinaryError::missing_attr("500"), "missing attribute 500"},
      {BinaryError::missing_attr(""), "missing attribute empty"},
      {BinaryError::zlib("bad data at 15551234567"), "invalid compressed data"},
      {BinaryError::jid(JidError::invalid_format("15551234567@nowhere")), "invalid JID format"},
      {BinaryError::jid(JidError::parse(IntErrorKind::InvalidDigit)),
       "invalid JID component: invalid digit found in string"},
      {BinaryError::attr_list({}), "0 attribute errors[]"},
      {BinaryError::attr_list({BinaryError::zlib("x"), BinaryError::invalid_node()}),
       "2 attribute errors[invalid compressed data, Invalid node format]"},
      {BinaryError::attr_list(ten),
       "10 attribute errors[missing attribute id, missing attribute id, missing attribute id, missing attribute id, "
       "missing attribute id, missing attribute id, missing attribute id, missing attribute id...]"},
      {deep, "1 attribute errors[1 attribute errors[1 attribute errors[1 attribute errors[...]]]]"},
      {BinaryError::invalid_token(240), "Invalid token read from stream: 240"},
      {BinaryError::leftover_data(3), "Leftover data after decoding: 3 bytes"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redacted_binary_error_text(c.error), c.redacted) << c.error.debug_string();
    // The chain's redacted text uses the same form, also below a context.
    EXPECT_EQ(base::redacted_error_text(base::ErrorRef::of(c.error)), c.redacted);
    base::DynError wrapped = base::add_context("reading the reply", c.error.clone());
    EXPECT_EQ(base::redacted_error_text(wrapped), "external error: " + redacted_binary_error_text(c.error.clone()));
  }
}

TEST(BinaryError, DisplayOfEmptyAttrList) {
  EXPECT_EQ(BinaryError::attr_list({}).message(), "Multiple attribute parsing errors: []");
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
      {"+", "other(len=1)"},
      {"-", "-"},  // no number, but a dictionary token
      {"-5", "other(len=2)"},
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

TEST(MessageRef, EveryRefErrorHasItsTextAndName) {
  struct Row {
    MessageRefError error;
    std::string_view name;
    std::string_view text;
  };
  const Row rows[] = {
      {MessageRefError::EmptyMessageId, "EmptyMessageId", "message id cannot be empty"},
      {MessageRefError::EmptyStanzaId, "EmptyStanzaId", "stanza id cannot be empty"},
      {MessageRefError::ExpectedNewsletter, "ExpectedNewsletter", "newsletter references require a newsletter JID"},
      {MessageRefError::ExpectedChat, "ExpectedChat",
       "chat references cannot address newsletters; use NewsletterMessageRef"},
      {MessageRefError::MissingSender, "MissingSender", "the original sender is required for this message"},
      {MessageRefError::NotFromMe, "NotFromMe", "this operation requires a message sent by us"},
      {MessageRefError::ExpectedIncoming, "ExpectedIncoming", "receipts require an incoming message"},
      {MessageRefError::UnsupportedOrigin, "UnsupportedOrigin",
       "this operation is not supported for this message origin"},
      {MessageRefError::MissingMessageId, "MissingMessageId", "the newsletter message has no client message id"},
      {MessageRefError::MissingServerMessageId, "MissingServerMessageId",
       "the newsletter message has no server message id"},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    EXPECT_EQ(static_cast<std::size_t>(row.error), i) << row.name << ": declaration order";
    EXPECT_EQ(message(row.error), row.text) << row.name;
    EXPECT_EQ(debug_string(row.error), row.name);
    const base::DynError dyn = row.error;
    EXPECT_EQ(dyn.message(), row.text);
    EXPECT_FALSE(dyn.view().source()) << row.name;
  }
}

}  // namespace
}  // namespace zadazi::binary
