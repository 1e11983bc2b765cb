// Deeply nested and oversized inputs end with the budget errors of the decoder, at the documented depth, and
// never exhaust the stack or memory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <velmora_test/expected_matchers.h>

#include "message_schema/context_info.schema.h"
#include "message_schema/interactive.schema.h"
#include "message_schema/message.schema.h"
#include "message_schema/text_message.schema.h"

namespace message_schema {
namespace {

using velmora_test::ErrorIs;
using velmora_test::IsOk;

Output record(std::uint32_t field, const Output& body) {
  Output out;
  put_length_delimited(out, field, Input(body));
  return out;
}

// `levels` wrappers (Message field 37) around a message that holds only the text "hi".
Output wrapped(int levels) {
  Output m = {0x0A, 0x02, 'h', 'i'};
  for (int i = 0; i < levels; ++i) m = record(37, record(1, m));
  return m;
}

const DecodeError kTooDeep = DecodeError::of(DecodeErrorKind::RecursionLimit);

TEST(SchemaLimits, FiftyWrappersDecodeAndFiftyOneAreTooDeep) {
  auto ok = Message::decode(wrapped(50));
  ASSERT_THAT(ok, IsOk());
  const Message* m = &*ok;
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(m->view_once_wrapper_37 && m->view_once_wrapper_37->message);
    m = m->view_once_wrapper_37->message.get();
  }
  EXPECT_EQ(m->text, "hi");
  EXPECT_EQ(ok->encode_to_vec(), wrapped(50));
  EXPECT_THAT(Message::decode(wrapped(51)), ErrorIs(kTooDeep));
}

TEST(SchemaLimits, QuotedMessagesNestUntilTheDepthRunsOut) {
  // Message field 6 -> text message field 17 -> context info field 3 -> message: three levels per quote.
  auto quoted = [](int quotes) {
    Output m = {0x0A, 0x00};
    for (int i = 0; i < quotes; ++i) m = record(6, record(17, record(3, m)));
    return m;
  };
  EXPECT_THAT(Message::decode(quoted(33)), IsOk());
  EXPECT_THAT(Message::decode(quoted(34)), ErrorIs(kTooDeep));
}

TEST(SchemaLimits, MutuallyNestedTypesStopAtTheDepth) {
  // Message field 14 holds a type whose field 9 holds one whose member 1 holds one whose member 2 is the first:
  // nothing but the depth bounds the chain.
  auto chain = [](int rounds) {
    Output inner;
    for (int i = 0; i < rounds; ++i) inner = record(9, record(1, record(2, inner)));
    return record(14, inner);
  };
  EXPECT_THAT(Message::decode(chain(33)), IsOk());
  EXPECT_THAT(Message::decode(chain(34)), ErrorIs(kTooDeep));
}

TEST(SchemaLimits, GroupsInUnknownFieldsCountAgainstTheDepth) {
  // Field 200 is not a field of Message: its group of groups is skipped level by level.
  auto groups = [](int n) {
    Output out;
    for (int i = 0; i < n; ++i) put_key(out, 200, WireType::kStartGroup);
    for (int i = 0; i < n; ++i) put_key(out, 200, WireType::kEndGroup);
    return out;
  };
  EXPECT_THAT(Message::decode(groups(100)), IsOk());
  EXPECT_THAT(Message::decode(groups(101)), ErrorIs(kTooDeep));
}

TEST(SchemaLimits, ElementBudgetStopsManyEmptyStrings) {
  // Two bytes of input per empty mention, each charged the size of one held string: the 32 MiB budget ends the
  // decode long before the input does.
  Output context;
  const std::size_t n = kDefaultElementBudget / sizeof(std::string) + 1;
  context.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    context.push_back(0x7A);
    context.push_back(0x00);
  }
  EXPECT_THAT(ContextInfo::decode(context), ErrorIs(DecodeError::of(DecodeErrorKind::ElementMemoryLimit)));
  context.resize(2 * (n - 1));
  auto fits = ContextInfo::decode(context);
  ASSERT_THAT(fits, IsOk());
  EXPECT_EQ(fits->mentioned_jids.size(), n - 1);
}

TEST(SchemaLimits, ElementBudgetIsSharedAcrossNestedLists) {
  // Carousel cards are elements too: many empty cards exhaust the budget of the whole decode.
  const std::size_t per_card = sizeof(InteractiveMessage);
  const std::size_t n = kDefaultElementBudget / per_card + 1;
  Output cards;
  for (std::size_t i = 0; i < n; ++i) {
    cards.push_back(0x0A);
    cards.push_back(0x00);
  }
  const Output message = record(45, record(7, cards));
  EXPECT_THAT(Message::decode(message), ErrorIs(DecodeError::of(DecodeErrorKind::ElementMemoryLimit)));
}

TEST(SchemaLimits, LengthsBeyondTheInputOrTheLimitAreRefused) {
  EXPECT_THAT(Message::decode(Output{0x32, 0xFF, 0xFF, 0xFF, 0xFF, 0x07}),
              ErrorIs(DecodeError::of(DecodeErrorKind::UnexpectedEnd)));
  EXPECT_THAT(Message::decode(Output{0x32, 0x80, 0x80, 0x80, 0x80, 0x08}),
              ErrorIs(DecodeError::of(DecodeErrorKind::LengthOverLimit)));
  // A string that ends inside its message's length but runs past the message is caught at the message's end.
  EXPECT_THAT(Message::decode(Output{0x32, 0x02, 0x0A, 0x03, 'a', 'b', 'c'}),
              ErrorIs(DecodeError::of(DecodeErrorKind::UnexpectedEnd)));
}

}  // namespace
}  // namespace message_schema
