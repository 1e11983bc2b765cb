#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <velmora_test/expected_matchers.h>

#include <functional>
#include <random>
#include <thread>

#include "message_schema/engine_test.schema.h"
#include "test_bytes.h"

namespace message_schema {
namespace {

using test::hex;
using test::unhex;
using velmora_test::ErrorIs;
using velmora_test::IsOk;

DecodeError err(DecodeErrorKind k) { return DecodeError::of(k); }

struct EncodeRow {
  const char* name;
  std::function<Output()> encode;
  const char* expected;
};

TEST(EngineEncode, ByteExamples) {
  const EncodeRow rows[] = {
      {"bool false", [] { return TestBool{.flag = false}.encode_to_vec(); }, "08 00"},
      {"bool absent", [] { return TestBool{}.encode_to_vec(); }, ""},
      {"empty string", [] { return TestString{.text = "", .data = {}}.encode_to_vec(); }, "0A 00"},
      {"empty sub-message",
       [] {
         TestNode n;
         n.child.emplace();
         return n.encode_to_vec();
       },
       "0A 00"},
      {"int32 -1",
       [] {
         TestInts v;
         v.i32 = -1;
         return v.encode_to_vec();
       },
       "08 FF FF FF FF FF FF FF FF FF 01"},
      {"uint32 max",
       [] {
         TestInts v;
         v.u32 = 4294967295u;
         return v.encode_to_vec();
       },
       "10 FF FF FF FF 0F"},
      {"field 16 and 2047",
       [] {
         TestInts v;
         v.far16 = "";
         v.far2047 = 0;
         return v.encode_to_vec();
       },
       "82 01 00 F8 7F 00"},
      {"fixed widths",
       [] {
         TestInts v;
         v.f32 = 0x01020304;
         v.f64 = 0x0102030405060708ULL;
         v.fl = 1.0f;
         return v.encode_to_vec();
       },
       "2D 04 03 02 01 31 08 07 06 05 04 03 02 01 4D 00 00 80 3F"},
      {"packed uint32",
       [] {
         TestLists v;
         v.packed_u32 = {1, 2, 3, 4};
         return v.encode_to_vec();
       },
       "1A 04 01 02 03 04"},
      {"packed one element 300",
       [] {
         TestLists v;
         v.packed_u32 = {300};
         return v.encode_to_vec();
       },
       "1A 02 AC 02"},
      {"unpacked int32",
       [] {
         TestLists v;
         v.plain_i32 = {1, -1};
         return v.encode_to_vec();
       },
       "28 01 28 FF FF FF FF FF FF FF FF FF 01"},
      {"empty lists write nothing", [] { return TestLists{}.encode_to_vec(); }, ""},
      {"map entry with empty value",
       [] {
         TestLists v;
         v.tags["k"] = "";
         return v.encode_to_vec();
       },
       "5A 05 0A 01 6B 12 00"},
      {"oneof member 7 before field 5",
       [] {
         TestOneof v;
         v.plain5 = 1;
         v.m7.emplace().value = 2;
         v.after = 3;
         return v.encode_to_vec();
       },
       "3A 02 10 02 28 01 50 03"},
      {"required fields always written", [] { return TestPlain{}.encode_to_vec(); }, "0A 00 10 00"},
      {"implicit zero not written", [] { return TestInts{}.encode_to_vec(); }, ""},
      {"implicit written when set",
       [] {
         TestInts v;
         v.implicit_enum = TEST_CLOSED_FIVE;
         return v.encode_to_vec();
       },
       "68 05"},
      {"open enum keeps raw number",
       [] {
         TestInts v;
         v.open = 77;
         return v.encode_to_vec();
       },
       "60 4D"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(hex(row.encode()), hex(unhex(row.expected)));
  }
}

template <typename T>
std::expected<void, DecodeError> decode_as(Input in) {
  auto r = decode<T>(in);
  if (!r) return std::unexpected(r.error());
  return {};
}

struct ErrorRow {
  const char* name;
  std::expected<void, DecodeError> (*decode)(Input);
  const char* input;
  DecodeError expected;
};

TEST(EngineDecode, ErrorRows) {
  const ErrorRow rows[] = {
      {"field number 0", decode_as<TestBool>, "00", err(DecodeErrorKind::InvalidFieldNumber)},
      {"wire type 6", decode_as<TestBool>, "06", DecodeError::invalid_wire_type(6)},
      {"wire type 7", decode_as<TestBool>, "07", DecodeError::invalid_wire_type(7)},
      {"end group on known field", decode_as<TestBool>, "0C", DecodeError::wire_type_mismatch(1, 0, 4)},
      {"end group on unknown field", decode_as<TestString>, "1C", DecodeError::invalid_wire_type(4)},
      {"key of 2^32", decode_as<TestBool>, "80 80 80 80 10", err(DecodeErrorKind::InvalidFieldNumber)},
      {"lone key", decode_as<TestBool>, "08", err(DecodeErrorKind::UnexpectedEnd)},
      {"tenth varint byte 02", decode_as<TestInts>, "18 FF FF FF FF FF FF FF FF FF 02",
       err(DecodeErrorKind::VarintTooLong)},
      {"eleven varint bytes", decode_as<TestInts>, "18 FF FF FF FF FF FF FF FF FF 81 00",
       err(DecodeErrorKind::VarintTooLong)},
      {"tenth varint byte 80", decode_as<TestInts>, "18 FF FF FF FF FF FF FF FF FF 80 00",
       err(DecodeErrorKind::VarintTooLong)},
      {"tenth varint byte 80 at the end", decode_as<TestInts>, "18 FF FF FF FF FF FF FF FF FF 80",
       err(DecodeErrorKind::VarintTooLong)},
      {"truncated varint", decode_as<TestInts>, "18 FF FF", err(DecodeErrorKind::UnexpectedEnd)},
      {"key of ten bytes", decode_as<TestBool>, "FF FF FF FF FF FF FF FF FF 01",
       err(DecodeErrorKind::InvalidFieldNumber)},
      {"key with tenth byte 02", decode_as<TestBool>, "FF FF FF FF FF FF FF FF FF 02",
       err(DecodeErrorKind::VarintTooLong)},
      {"truncated key", decode_as<TestBool>, "80 80", err(DecodeErrorKind::UnexpectedEnd)},
      {"short fixed32", decode_as<TestInts>, "2D 01 02", err(DecodeErrorKind::UnexpectedEnd)},
      {"short fixed64", decode_as<TestInts>, "31 01 02 03 04 05 06 07", err(DecodeErrorKind::UnexpectedEnd)},
      {"string past the end", decode_as<TestString>, "0A 03 61 62", err(DecodeErrorKind::UnexpectedEnd)},
      {"invalid UTF-8", decode_as<TestString>, "0A 02 C3 28", err(DecodeErrorKind::InvalidUtf8)},
      {"string as varint", decode_as<TestString>, "08 01", DecodeError::wire_type_mismatch(1, 2, 0)},
      {"bool as length", decode_as<TestBool>, "0A 00", DecodeError::wire_type_mismatch(1, 0, 2)},
      {"fixed32 as varint", decode_as<TestInts>, "28 01", DecodeError::wire_type_mismatch(5, 5, 0)},
      {"packed list as fixed32", decode_as<TestLists>, "1D 00 00 00 00", DecodeError::wire_type_mismatch(3, 2, 5)},
      {"packed run cut", decode_as<TestLists>, "1A 02 01 80", err(DecodeErrorKind::UnexpectedEnd)},
      {"packed fixed run cut", decode_as<TestLists>, "32 03 01 02 03", err(DecodeErrorKind::UnexpectedEnd)},
      {"packed run past input", decode_as<TestLists>, "1A 05 01", err(DecodeErrorKind::UnexpectedEnd)},
      {"message length 2^31", decode_as<TestNode>, "0A 80 80 80 80 08", err(DecodeErrorKind::LengthOverLimit)},
      {"message length 2^31-1", decode_as<TestNode>, "0A FF FF FF FF 07", err(DecodeErrorKind::UnexpectedEnd)},
      {"list element length 2^31", decode_as<TestLists>, "62 80 80 80 80 08", err(DecodeErrorKind::LengthOverLimit)},
      {"map entry length 2^31", decode_as<TestLists>, "5A 80 80 80 80 08", err(DecodeErrorKind::LengthOverLimit)},
      {"string length 2^31 past the end", decode_as<TestString>, "0A 80 80 80 80 08 61",
       err(DecodeErrorKind::UnexpectedEnd)},
      {"length of ten bytes", decode_as<TestNode>, "0A FF FF FF FF FF FF FF FF FF 01",
       err(DecodeErrorKind::LengthOverLimit)},
      {"field overruns its message", decode_as<TestNode>, "0A 02 22 05 61 62 63 64 65",
       err(DecodeErrorKind::UnexpectedEnd)},
      {"group with wrong end", decode_as<TestBool>, "13 08 01 2C", DecodeError::end_group_mismatch(5)},
      {"unterminated group", decode_as<TestBool>, "13 08 01", err(DecodeErrorKind::UnexpectedEnd)},
      {"map key as varint", decode_as<TestLists>, "5A 02 08 01", DecodeError::wire_type_mismatch(1, 2, 0)},
      {"map entry past the end", decode_as<TestLists>, "5A 04 0A 01", err(DecodeErrorKind::UnexpectedEnd)},
      {"oneof member with bad UTF-8", decode_as<TestOneof>, "32 01 FF", err(DecodeErrorKind::InvalidUtf8)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.name) + ": " + row.input);
    const auto bytes = unhex(row.input);
    EXPECT_THAT(row.decode(bytes), ErrorIs(row.expected));
  }
}

struct RoundTripRow {
  const char* name;
  std::expected<Output, DecodeError> (*reencode)(Input);
  const char* input;
  const char* reencoded;
};

template <typename T>
std::expected<Output, DecodeError> reencode(Input in) {
  auto r = decode<T>(in);
  if (!r) return std::unexpected(r.error());
  return r->encode_to_vec();
}

TEST(EngineDecode, ReencodeRows) {
  const RoundTripRow rows[] = {
      {"bool false keeps presence", reencode<TestBool>, "08 00", "08 00"},
      {"non-zero bool is true", reencode<TestBool>, "08 05", "08 01"},
      {"unknown fields dropped", reencode<TestBool>,
       "08 01 10 05 1A 01 78 21 01 02 03 04 05 06 07 08 25 01 02 03 04 33 08 01 3B 10 01 3C 34", "08 01"},
      {"max varint", reencode<TestInts>, "20 FF FF FF FF FF FF FF FF FF 01", "20 FF FF FF FF FF FF FF FF FF 01"},
      {"int32 keeps low 32 bits", reencode<TestInts>, "08 FF FF FF FF 0F", "08 FF FF FF FF FF FF FF FF FF 01"},
      {"later scalar wins", reencode<TestInts>, "10 01 10 02", "10 02"},
      {"second string wins", reencode<TestString>, "0A 01 61 0A 01 62", "0A 01 62"},
      {"bytes not checked", reencode<TestString>, "12 02 C3 28", "12 02 C3 28"},
      {"closed enum ignores undeclared", reencode<TestInts>, "58 03", ""},
      {"closed enum keeps earlier value", reencode<TestInts>, "58 02 58 03", "58 02"},
      {"closed enum later declared", reencode<TestInts>, "58 03 58 05", "58 05"},
      {"closed enum has no 0", reencode<TestInts>, "58 00", ""},
      {"open enum keeps undeclared", reencode<TestInts>, "60 03", "60 03"},
      {"open enum keeps negative", reencode<TestInts>, "60 FF FF FF FF FF FF FF FF FF 01",
       "60 FF FF FF FF FF FF FF FF FF 01"},
      {"implicit zero stays unwritten", reencode<TestInts>, "68 00", ""},
      {"packed then unpacked", reencode<TestLists>, "1A 03 01 02 03 18 04", "1A 04 01 02 03 04"},
      {"unpacked list from packed run", reencode<TestLists>, "2A 02 01 02", "28 01 28 02"},
      {"closed enum list drops undeclared", reencode<TestLists>, "38 01 38 03 3A 02 02 04", "38 01 38 02"},
      {"open enum list keeps all", reencode<TestLists>, "40 07 42 01 09", "40 07 40 09"},
      {"sub-message occurrences merge", reencode<TestNode>, "0A 02 10 01 0A 03 22 01 78", "0A 05 10 01 22 01 78"},
      {"sub-message later scalar wins", reencode<TestNode>, "0A 02 10 01 0A 02 10 02", "0A 02 10 02"},
      {"sub-message lists append across occurrences", reencode<TestNode>, "0A 04 1A 02 10 01 0A 04 10 03 1A 00",
       "0A 08 10 03 1A 02 10 01 1A 00"},
      {"closed enum ignores negative", reencode<TestInts>, "58 02 58 FF FF FF FF FF FF FF FF FF 01", "58 02"},
      {"empty sub-message present", reencode<TestNode>, "0A 00", "0A 00"},
      {"map missing key and value", reencode<TestLists>, "5A 00", "5A 04 0A 00 12 00"},
      {"map later entry replaces", reencode<TestLists>, "5A 06 0A 01 6B 12 01 61 5A 06 0A 01 6B 12 01 62",
       "5A 06 0A 01 6B 12 01 62"},
      {"map skips unknown entry field", reencode<TestLists>, "5A 05 0A 01 6B 18 01", "5A 05 0A 01 6B 12 00"},
      {"oneof member switch", reencode<TestOneof>, "20 05 32 01 78", "32 01 78"},
      {"oneof message member merges", reencode<TestOneof>, "3A 02 10 01 3A 02 22 00", "3A 04 10 01 22 00"},
      {"required fields decode", reencode<TestPlain>, "10 01", "0A 00 10 01"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.name) + ": " + row.input);
    const auto bytes = unhex(row.input);
    auto r = row.reencode(bytes);
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(hex(*r), hex(unhex(row.reencoded)));
  }
}

TEST(EngineDecode, FailingOneofMemberKeepsTheGroup) {
  TestOneof v;
  v.i4 = 9;
  const auto bad = unhex("3A 03 22 01 FF");  // member 7 whose string is not UTF-8
  EXPECT_THAT(merge_from(v, bad), ErrorIs(err(DecodeErrorKind::InvalidUtf8)));
  EXPECT_EQ(v.i4, 9);
  EXPECT_FALSE(v.m7.has_value());
}

// `levels` TestNode child fields around `innermost`.
std::vector<std::uint8_t> nested_nodes_around(int levels, std::vector<std::uint8_t> innermost) {
  std::vector<std::uint8_t> inner = std::move(innermost);
  for (int i = 0; i < levels; ++i) {
    std::vector<std::uint8_t> outer = {0x0A};
    put_varint(outer, inner.size());
    outer.insert(outer.end(), inner.begin(), inner.end());
    inner = std::move(outer);
  }
  return inner;
}

std::vector<std::uint8_t> nested_nodes(int levels) {
  std::vector<std::uint8_t> inner;
  for (int i = 0; i < levels; ++i) {
    std::vector<std::uint8_t> outer = {0x0A};
    put_varint(outer, inner.size());
    outer.insert(outer.end(), inner.begin(), inner.end());
    inner = std::move(outer);
  }
  return inner;
}

std::vector<std::uint8_t> nested_groups(int levels) {
  std::vector<std::uint8_t> out;
  for (int i = 0; i < levels; ++i) out.push_back(0x1B);  // field 3, start group: unknown to TestBool
  for (int i = 0; i < levels; ++i) out.push_back(0x1C);
  return out;
}

TEST(EngineDecode, NestedMergeForHandWrittenRecords) {
  // A record of our own holding a TestNode as its field 3, read with the engine's framing.
  const auto bytes = unhex("1A 02 10 07 1A 02 22 00");
  Input in(bytes);
  std::uint64_t budget = kDefaultElementBudget;
  DecodeContext ctx{&budget};
  TestNode node;
  for (int i = 0; i < 2; ++i) {
    auto key = protobuf_decode_key_slice(in);
    ASSERT_THAT(key, IsOk());
    ASSERT_THAT(merge_nested(node, in, ctx, kDefaultDepth), IsOk());
  }
  EXPECT_TRUE(in.empty());
  EXPECT_EQ(node.value, 7);
  EXPECT_EQ(node.text, "");
  Input deep(bytes);
  ASSERT_THAT(protobuf_decode_key_slice(deep), IsOk());
  EXPECT_THAT(merge_nested(node, deep, ctx, 0), ErrorIs(err(DecodeErrorKind::RecursionLimit)));
}

TEST(EngineDecode, DepthLimit) {
  EXPECT_THAT(TestNode::decode(nested_nodes(100)), IsOk());
  EXPECT_THAT(TestNode::decode(nested_nodes(101)), ErrorIs(err(DecodeErrorKind::RecursionLimit)));
  EXPECT_THAT(TestBool::decode(nested_groups(100)), IsOk());
  EXPECT_THAT(TestBool::decode(nested_groups(101)), ErrorIs(err(DecodeErrorKind::RecursionLimit)));
  // A group inside nested messages counts against the same depth.
  auto mixed = nested_nodes(99);
  mixed.insert(mixed.begin(), {0x2B, 0x2C});  // group at the top level is fine
  EXPECT_THAT(TestNode::decode(mixed), IsOk());
  EXPECT_THAT(TestNode::decode(nested_nodes_around(99, {0x2B, 0x2C})), IsOk());
  EXPECT_THAT(TestNode::decode(nested_nodes_around(100, {0x2B, 0x2C})), ErrorIs(err(DecodeErrorKind::RecursionLimit)));
  // So does every level of a group nested in a group.
  EXPECT_THAT(TestNode::decode(nested_nodes_around(98, {0x2B, 0x33, 0x34, 0x2C})), IsOk());
  EXPECT_THAT(TestNode::decode(nested_nodes_around(99, {0x2B, 0x33, 0x34, 0x2C})),
              ErrorIs(err(DecodeErrorKind::RecursionLimit)));
}

TEST(EngineDecode, ElementBudget) {
  const std::size_t fits = kDefaultElementBudget / sizeof(std::string);
  std::vector<std::uint8_t> in;
  for (std::size_t i = 0; i < fits; ++i) in.insert(in.end(), {0x4A, 0x00});
  auto ok = TestLists::decode(in);
  ASSERT_THAT(ok, IsOk());
  EXPECT_EQ(ok->names.size(), fits);
  in.insert(in.end(), {0x4A, 0x00});
  EXPECT_THAT(TestLists::decode(in), ErrorIs(err(DecodeErrorKind::ElementMemoryLimit)));

  // The same count of packed integers is not charged.
  std::vector<std::uint8_t> packed = {0x1A};
  put_varint(packed, fits + 1);
  packed.resize(packed.size() + fits + 1, 0x01);
  auto ints = TestLists::decode(packed);
  ASSERT_THAT(ints, IsOk());
  EXPECT_EQ(ints->packed_u32.size(), fits + 1);
}

TEST(EngineSizeCache, PreorderAndSpill) {
  TestLists v;
  for (int i = 0; i < 17; ++i) v.nodes.emplace_back().value = i;
  SizeCache cache;
  const std::uint32_t n = encoded_len_with_cache(v, cache);
  EXPECT_EQ(cache.reserved(), 17u);
  Output out;
  encode_raw(v, cache, out);
  EXPECT_EQ(out.size(), n);
  EXPECT_EQ(cache.cursor(), cache.reserved());

  // A parent's slot precedes its children's; siblings follow in field order.
  TestNode tree;
  tree.child.emplace().child.emplace().text = "abc";
  tree.children.emplace_back();
  SizeCache c2;
  EXPECT_EQ(encoded_len_with_cache(tree, c2), 11u);
  EXPECT_EQ(c2.reserved(), 3u);
  EXPECT_EQ(c2.consume(), 7u);  // child
  EXPECT_EQ(c2.consume(), 5u);  // child.child
  EXPECT_EQ(c2.consume(), 0u);  // children[0]

  // List elements take their slots in list order, each followed by its own nested messages' slots.
  TestNode list;
  list.children.emplace_back().child.emplace().value = 1;
  list.children.emplace_back().text = "ab";
  SizeCache c3;
  EXPECT_EQ(encoded_len_with_cache(list, c3), 12u);
  EXPECT_EQ(c3.reserved(), 3u);
  EXPECT_EQ(c3.consume(), 4u);  // children[0]
  EXPECT_EQ(c3.consume(), 2u);  // children[0].child
  EXPECT_EQ(c3.consume(), 4u);  // children[1]

  // A default value has no length and reserves nothing.
  SizeCache c4;
  EXPECT_EQ(encoded_len_with_cache(TestNode{}, c4), 0u);
  EXPECT_EQ(c4.reserved(), 0u);
}

TEST(EngineEncode, ExactCapacity) {
  TestLists v;
  v.names = {"a", "bc"};
  v.packed_u32 = {1, 300, 70000};
  auto out = v.encode_to_vec();
  EXPECT_EQ(out.capacity(), out.size());
  EXPECT_EQ(out.size(), encoded_len(v));
  EXPECT_EQ(TestLists{}.encode_to_vec().capacity(), 0u);
  Output buf = {0xEE};
  encode_append(v, buf);
  EXPECT_EQ(buf.size(), 1 + out.size());
  EXPECT_EQ(Output(buf.begin() + 1, buf.end()), out);
}

TEST(EngineEquality, AbsentEqualsEmptyAndDefaultInstance) {
  TestNode a, b;
  EXPECT_EQ(a, b);
  b.child.emplace();
  EXPECT_EQ(a, b);
  EXPECT_NE(a.encode_to_vec(), b.encode_to_vec());
  b.child->value = 0;
  EXPECT_NE(a, b);
  TestString s1, s2;
  s2.text = "";
  EXPECT_NE(s1, s2);
  TestInts f1, f2;
  f1.fl = 0.0f / 0.0f;
  f2.fl = f1.fl;
  EXPECT_EQ(f1, f2);

  // No earlier comparison in this process has needed this type's default instance.
  const TestLists* seen[8] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&seen, i] { seen[i] = &default_instance<TestLists>(); });
  for (auto& t : threads) t.join();
  for (int i = 1; i < 8; ++i) EXPECT_EQ(seen[i], seen[0]);
  EXPECT_EQ(*seen[0], TestLists{});
}

TEST(EngineDefaults, AbsentSubMessagesReadAsTheSharedInstance) {
  // Threads racing on the first use of a type's default all see one published instance; the losers'
  // values are freed, which the leak checker verifies.
  const TestEmpty* seen[8] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&seen, i] { seen[i] = &default_instance<TestEmpty>(); });
  for (auto& t : threads) t.join();
  for (const TestEmpty* p : seen) EXPECT_EQ(p, seen[0]);

  TestHoldsEmpty h;
  const TestNode& absent = h.node.value_or_default();
  EXPECT_EQ(&absent, &default_instance<TestNode>());
  EXPECT_FALSE(absent.value.has_value());
  EXPECT_EQ(&h.empty.value_or_default(), seen[0]);
  h.node.emplace().value = 5;
  EXPECT_EQ(&h.node.value_or_default(), h.node.get());
  EXPECT_EQ(*h.node.value_or_default().value, 5);

  // A field of a type without fields compares equal whether present or absent.
  TestHoldsEmpty a, b;
  b.empty.emplace();
  EXPECT_EQ(a, b);
  EXPECT_EQ(TestEmpty{}.encode_to_vec().size(), 0u);
}

TEST(EngineCopy, DeepAndIndependent) {
  TestNode src;
  src.child.emplace().child.emplace().text = "inner";
  src.children.emplace_back().text = "";
  TestNode copy = src;
  EXPECT_EQ(copy, src);
  EXPECT_NE(copy.child->child.get(), src.child->child.get());
  copy.child->child->text = "changed";
  EXPECT_EQ(*src.child->child->text, "inner");
  EXPECT_TRUE(copy.children[0].text.has_value());

  TestOneof o;
  o.m3.emplace().value = 4;
  TestOneof o2 = o;
  EXPECT_TRUE(o2.m3.has_value());
  EXPECT_FALSE(o2.m7.has_value());
}

TestNode random_node(std::mt19937_64& rng, int depth) {
  TestNode n;
  if (rng() % 2) n.value = static_cast<std::int32_t>(rng());
  if (rng() % 2) n.text = std::string(rng() % 5, 'x');
  if (depth > 0 && rng() % 2) n.child = random_node(rng, depth - 1);
  if (depth > 0) {
    const int k = static_cast<int>(rng() % 3);
    for (int i = 0; i < k; ++i) n.children.push_back(random_node(rng, depth - 1));
  }
  return n;
}

TEST(EngineRoundTrip, SeededRandomValues) {
  std::mt19937_64 rng(20261215);
  for (int iter = 0; iter < 300; ++iter) {
    TestInts v;
    if (rng() % 2) v.i32 = static_cast<std::int32_t>(rng());
    if (rng() % 2) v.u32 = static_cast<std::uint32_t>(rng());
    if (rng() % 2) v.i64 = static_cast<std::int64_t>(rng());
    if (rng() % 2) v.u64 = rng() >> (rng() % 64);
    if (rng() % 2) v.f32 = static_cast<std::uint32_t>(rng());
    if (rng() % 2) v.f64 = rng();
    if (rng() % 2) v.sf32 = static_cast<std::int32_t>(rng());
    if (rng() % 2) v.sf64 = static_cast<std::int64_t>(rng());
    if (rng() % 2) v.fl = static_cast<float>(rng() % 100000) / 7.0f;
    if (rng() % 2) v.db = static_cast<double>(rng()) / 3.0;
    if (rng() % 2) v.closed = TEST_CLOSED_TWO;
    if (rng() % 2) v.open = static_cast<std::int32_t>(rng());
    if (rng() % 2) v.far16 = std::string(rng() % 300, '\x80');
    auto bytes = v.encode_to_vec();
    ASSERT_EQ(bytes.size(), encoded_len(v));
    auto back = TestInts::decode(bytes);
    ASSERT_THAT(back, IsOk()) << hex(bytes);
    EXPECT_EQ(*back, v) << hex(bytes);

    TestLists l;
    for (int i = static_cast<int>(rng() % 4); i > 0; --i) l.packed_u32.push_back(static_cast<std::uint32_t>(rng()));
    for (int i = static_cast<int>(rng() % 4); i > 0; --i) l.plain_i32.push_back(static_cast<std::int32_t>(rng()));
    for (int i = static_cast<int>(rng() % 4); i > 0; --i) l.packed_f32.push_back(static_cast<std::uint32_t>(rng()));
    for (int i = static_cast<int>(rng() % 4); i > 0; --i) l.names.push_back(std::string(rng() % 4, 'n'));
    for (int i = static_cast<int>(rng() % 3); i > 0; --i) l.tags[std::to_string(rng() % 10)] = "v";
    for (int i = static_cast<int>(rng() % 3); i > 0; --i) l.nodes.push_back(random_node(rng, 4));
    auto lb = l.encode_to_vec();
    ASSERT_EQ(lb.size(), encoded_len(l));
    auto lback = TestLists::decode(lb);
    ASSERT_THAT(lback, IsOk()) << hex(lb);
    EXPECT_EQ(*lback, l) << hex(lb);
  }
}

}  // namespace
}  // namespace message_schema

namespace message_schema {
namespace {

TEST(EngineDeathTest, SizeCacheMisuseStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        SizeCache cache;
        (void)cache.consume();
      },
      "read more nested lengths than the size pass recorded");
  EXPECT_DEATH(
      {
        SizeCache cache;
        cache.set(0, 1);
      },
      "never reserved");
  EXPECT_DEATH(
      {
        const std::vector<std::uint8_t> two(2);
        Input in(two);
        slice_buf_advance(in, 3);
      },
      "past the end");
}

}  // namespace
}  // namespace message_schema
