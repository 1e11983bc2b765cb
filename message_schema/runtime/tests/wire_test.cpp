#include "message_schema/wire.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <velmora_test/expected_matchers.h>

#include <random>
#include <string>
#include <vector>

namespace message_schema {
namespace {

using velmora_test::ErrorIs;
using velmora_test::IsOk;
using velmora_test::IsOkAndHolds;
using Bytes = std::vector<std::uint8_t>;

std::string hex(const Bytes& b) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (auto c : b) {
    if (!s.empty()) s += ' ';
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

const DecodeError kEnd = DecodeError::of(DecodeErrorKind::UnexpectedEnd);
const DecodeError kTooLong = DecodeError::of(DecodeErrorKind::VarintTooLong);
const DecodeError kBadField = DecodeError::of(DecodeErrorKind::InvalidFieldNumber);

struct VarintRow {
  Bytes in;
  bool ok;
  std::uint64_t value;
  DecodeError error;
  std::size_t consumed;
};

TEST(WireVarint, DecodesAndRefuses) {
  const Bytes ten_ones = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
  const VarintRow rows[] = {
      {{0x00}, true, 0, {}, 1},
      {{0x7F, 0x55}, true, 127, {}, 1},
      {{0x80, 0x01}, true, 128, {}, 2},
      {{0xAC, 0x02}, true, 300, {}, 2},
      {ten_ones, true, ~0ULL, {}, 10},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}, false, 0, kTooLong, 0},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x00}, false, 0, kTooLong, 0},
      // The same cases with trailing bytes, so the reader takes its unchecked path.
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x80, 0x80}, true, ~0ULL, {}, 10},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x80, 0x80}, false, 0, kTooLong, 0},
      {{0xFF, 0xFF}, false, 0, kEnd, 0},
      {{}, false, 0, kEnd, 0},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, false, 0, kEnd, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(hex(row.in));
    Input in(row.in);
    auto r = protobuf_decode_varint(in);
    if (row.ok) {
      ASSERT_THAT(r, IsOkAndHolds(row.value));
      EXPECT_EQ(row.in.size() - in.size(), row.consumed);
    } else {
      EXPECT_THAT(r, ErrorIs(row.error));
    }
  }
}

TEST(WireVarint, LimitedReaderStopsAtTheLimit) {
  const Bytes run = {0x01, 0x96, 0x01, 0x05};
  Input in(run);
  std::size_t limit = 3;
  EXPECT_THAT(protobuf_decode_varint_limited(in, limit), IsOkAndHolds(1u));
  EXPECT_THAT(protobuf_decode_varint_limited(in, limit), IsOkAndHolds(150u));
  EXPECT_EQ(limit, 0u);
  const Bytes cut = {0x96, 0x01};
  Input in2(cut);
  std::size_t limit2 = 1;
  EXPECT_THAT(protobuf_decode_varint_limited(in2, limit2), ErrorIs(kEnd));
}

struct KeyRow {
  Bytes in;
  bool ok;
  std::uint32_t field;
  WireType wt;
  DecodeError error;
};

TEST(WireKey, DecodesAndRefuses) {
  const KeyRow rows[] = {
      {{0x08}, true, 1, WireType::kVarint, {}},
      {{0x82, 0x01}, true, 16, WireType::kLen, {}},
      {{0xF8, 0x7F}, true, 2047, WireType::kVarint, {}},
      {{0xF8, 0xFF, 0xFF, 0xFF, 0x0F}, true, 536870911, WireType::kVarint, {}},
      {{0x00}, false, 0, {}, kBadField},
      {{0x06}, false, 0, {}, DecodeError::invalid_wire_type(6)},
      {{0x07}, false, 0, {}, DecodeError::invalid_wire_type(7)},
      {{0x80, 0x80, 0x80, 0x80, 0x10}, false, 0, {}, kBadField},  // 2^32
      {{}, false, 0, {}, kEnd},
      {{0x80}, false, 0, {}, kEnd},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(hex(row.in));
    Input in(row.in);
    auto r = protobuf_decode_key_slice(in);
    if (row.ok) {
      ASSERT_THAT(r, IsOk());
      EXPECT_EQ(r->field_number, row.field);
      EXPECT_EQ(r->wire_type, row.wt);
      EXPECT_TRUE(in.empty());
    } else {
      EXPECT_THAT(r, ErrorIs(row.error));
    }
  }
}

struct SkipRow {
  const char* name;
  Bytes in;  // starts with the key of the skipped field
  std::uint32_t depth;
  bool ok;
  DecodeError error;
  std::size_t left;
};

TEST(WireSkip, SkipsEveryWireTypeAndChecksGroups) {
  const SkipRow rows[] = {
      {"varint", {0x08, 0x96, 0x01, 0xAA}, 100, true, {}, 1},
      {"fixed64", {0x09, 1, 2, 3, 4, 5, 6, 7, 8}, 100, true, {}, 0},
      {"fixed64 short", {0x09, 1, 2, 3}, 100, false, kEnd, 0},
      {"fixed32", {0x0D, 1, 2, 3, 4, 0xAA}, 100, true, {}, 1},
      {"fixed32 short", {0x0D, 1, 2}, 100, false, kEnd, 0},
      {"len", {0x0A, 0x02, 0xC3, 0x28}, 100, true, {}, 0},
      {"len short", {0x0A, 0x03, 0xC3, 0x28}, 100, false, kEnd, 0},
      // Group 1 holding a varint field and a nested group 2.
      {"nested groups", {0x0B, 0x10, 0x01, 0x13, 0x18, 0x05, 0x14, 0x0C, 0xAA}, 100, true, {}, 1},
      {"group wrong end", {0x0B, 0x10, 0x01, 0x2C}, 100, false, DecodeError::end_group_mismatch(5), 0},
      {"group at depth 0", {0x0B, 0x0C}, 0, false, DecodeError::of(DecodeErrorKind::RecursionLimit), 0},
      {"nested group at depth 1",
       {0x0B, 0x13, 0x14, 0x0C},
       1,
       false,
       DecodeError::of(DecodeErrorKind::RecursionLimit),
       0},
      {"group unterminated", {0x0B, 0x10, 0x01}, 100, false, kEnd, 0},
      {"lone end group", {0x0C}, 100, false, DecodeError::invalid_wire_type(4), 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Input in(row.in);
    auto key = protobuf_decode_key_slice(in);
    ASSERT_THAT(key, IsOk());
    auto r = protobuf_skip_field(key->field_number, key->wire_type, in, row.depth);
    if (row.ok) {
      ASSERT_THAT(r, IsOk());
      EXPECT_EQ(in.size(), row.left);
    } else {
      EXPECT_THAT(r, ErrorIs(row.error));
    }
  }
}

TEST(WireStrings, Utf8CheckedOnlyForStrings) {
  const Bytes bad = {0x02, 0xC3, 0x28};
  Input a(bad);
  std::string s;
  EXPECT_THAT(protobuf_merge_string(s, a), ErrorIs(DecodeError::of(DecodeErrorKind::InvalidUtf8)));
  Input b(bad);
  ASSERT_THAT(protobuf_merge_bytes(s, b), IsOk());
  EXPECT_EQ(s, std::string("\xC3\x28"));

  struct Row {
    Bytes text;
    bool valid;
  };
  const Row rows[] = {
      {{'a', 'b'}, true},
      {{0xC3, 0xA9}, true},
      {{0xE2, 0x82, 0xAC}, true},
      {{0xF0, 0x9F, 0x98, 0x80}, true},
      {{0xC0, 0x80}, false},              // overlong
      {{0xED, 0xA0, 0x80}, false},        // surrogate
      {{0xF4, 0x90, 0x80, 0x80}, false},  // above U+10FFFF
      {{0xE2, 0x82}, false},              // cut
      {{0x80}, false},
      {{0xFF}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(hex(row.text));
    EXPECT_EQ(is_valid_utf8(row.text), row.valid);
  }
}

TEST(WireRanges, MessageLengthLimit) {
  const Bytes over = {0x80, 0x80, 0x80, 0x80, 0x08};
  Input in(over);
  EXPECT_THAT(read_message_range(in), ErrorIs(DecodeError::of(DecodeErrorKind::LengthOverLimit)));
  Input in2(over);
  EXPECT_THAT(read_length_delimited(in2), ErrorIs(kEnd));
}

TEST(WirePacked, AppendsLow32Bits) {
  const Bytes run = {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x02};
  std::vector<std::uint32_t> out = {9};
  ASSERT_THAT(protobuf_merge_packed_int32(run, out), IsOk());
  EXPECT_EQ(out, (std::vector<std::uint32_t>{9, 1, 0xFFFFFFFF, 2}));
  const Bytes cut = {0x01, 0x80};
  EXPECT_THAT(protobuf_merge_packed_int32(cut, out), ErrorIs(kEnd));
}

TEST(WireMessages, FixedTexts) {
  struct Row {
    DecodeError e;
    const char* text;
  } rows[] = {
      {kEnd, "unexpected end of buffer"},
      {kTooLong, "varint exceeded maximum length of 10 bytes"},
      {DecodeError::invalid_wire_type(6), "invalid wire type: 6"},
      {kBadField, "invalid field number"},
      {DecodeError::wire_type_mismatch(3, 2, 0), "wire type mismatch on field 3: expected 2, got 0"},
      {DecodeError::of(DecodeErrorKind::InvalidUtf8), "invalid UTF-8 in string field"},
      {DecodeError::of(DecodeErrorKind::RecursionLimit), "recursion limit exceeded"},
      {DecodeError::end_group_mismatch(5), "invalid end-group tag: field number 5"},
      {DecodeError::of(DecodeErrorKind::ElementMemoryLimit), "element memory limit exceeded"},
      {DecodeError::of(DecodeErrorKind::LengthOverLimit),
       "message length exceeds the size limit (2 GiB protobuf maximum, or a configured DecodeOptions limit)"},
      {DecodeError::of(DecodeErrorKind::UnknownFieldLimitExceeded), "unknown field limit exceeded"},
      {DecodeError::invalid_message_set("missing type id"), "invalid MessageSet item: missing type id"},
      {DecodeError::custom_text("not a timestamp"), "custom representation rejected the field value: not a timestamp"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.e.message(), row.text);
  // The two kinds share one table of texts without mixing them up.
  EXPECT_EQ(DecodeError::custom_text("missing type id").message(),
            "custom representation rejected the field value: missing type id");
}

TEST(WireWriters, RoundTripSeeded) {
  std::mt19937_64 rng(1234);
  for (int i = 0; i < 2000; ++i) {
    const std::uint64_t v = rng() >> (rng() % 64);
    const std::uint32_t f32 = static_cast<std::uint32_t>(rng());
    const std::uint32_t field = 1 + static_cast<std::uint32_t>(rng() % 536870911);
    Output out;
    put_key(out, field, WireType::kVarint);
    put_varint(out, v);
    put_fixed32(out, f32);
    put_fixed64(out, v);
    put_length_delimited(out, 2, std::string_view("xyz"));
    EXPECT_EQ(out.size(), key_len(field) + varint_len(v) + 12 + 5);
    Input in(out);
    auto key = protobuf_decode_key_slice(in);
    ASSERT_THAT(key, IsOk());
    EXPECT_EQ(key->field_number, field);
    EXPECT_THAT(protobuf_decode_varint(in), IsOkAndHolds(v));
    EXPECT_THAT(read_fixed32(in), IsOkAndHolds(f32));
    EXPECT_THAT(read_fixed64(in), IsOkAndHolds(v));
    ASSERT_THAT(protobuf_decode_key_slice(in), IsOk());
    EXPECT_THAT(protobuf_read_bytes_vec(in), IsOkAndHolds(std::string("xyz")));
    EXPECT_TRUE(in.empty());
  }
}

TEST(WireWriters, KnownBytes) {
  Output out;
  put_key(out, 1, WireType::kVarint);
  put_varint(out, static_cast<std::uint64_t>(static_cast<std::int64_t>(-1)));
  EXPECT_EQ(hex(out), "08 FF FF FF FF FF FF FF FF FF 01");
  out.clear();
  put_key(out, 16, WireType::kLen);
  put_key(out, 2047, WireType::kVarint);
  put_varint(out, 4294967295u);
  EXPECT_EQ(hex(out), "82 01 F8 7F FF FF FF FF 0F");
}

}  // namespace
}  // namespace message_schema
