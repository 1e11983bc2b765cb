#include "zadazi/libsignal/protocol/messages.h"

#include <gtest/gtest.h>

#include "helpers.h"

namespace zadazi::libsignal::protocol {
namespace {

using test::bytes_of;
using test::cat;
using test::from_hex;
using test::key_of;
using test::to_hex;
using C = EngineError::Code;

std::vector<std::uint8_t> key_field(std::uint8_t tag, std::uint8_t fill) {
  return cat({{tag, 0x21, 0x05}, bytes_of(32, fill)});
}

// A SignalMessage with the given body between the version byte and an 8-byte MAC.
std::vector<std::uint8_t> signal_message(std::uint8_t version, const std::vector<std::uint8_t>& body) {
  return cat({{version}, body, bytes_of(8, 0xEE)});
}

std::vector<std::uint8_t> good_body() {
  return cat({key_field(0x0A, 1), {0x10, 0x05, 0x18, 0x02, 0x22, 0x10}, bytes_of(16, 0xCC)});
}

TEST(FieldReaderTest, VarintsAndWireTypes) {
  struct Row {
    const char* hex;
    std::optional<EngineError> error;
  };
  const Row rows[] = {
      {"08ffffffffffffffffff01", std::nullopt},  // bit 63 set
      {"08ffffffffffffffffff02", EngineError::encoding("varint overflow")},
      {"88", EngineError::encoding("truncated varint")},
      {"0d0102", EngineError::encoding("truncated field")},  // fixed32 short
      {"090102030405060708", std::nullopt},                  // fixed64
      {"0901020304050607", EngineError::encoding("truncated field")},
      {"0b", EngineError::encoding("unsupported wire type")},  // group start
      {"0c", EngineError::encoding("unsupported wire type")},
      {"0e", EngineError::encoding("unsupported wire type")},
      {"0f", EngineError::encoding("unsupported wire type")},
      {"0001", EngineError::encoding("invalid field number")},
      {"f8ffffff0f00", std::nullopt},  // the largest field number
      {"80808080800100", EngineError::encoding("field number overflow")},
      {"0a05010203", EngineError::encoding("truncated field")},
      // The engine's order where the wire runtime's own key reader would answer differently.
      {"06", EngineError::encoding("invalid field number")},  // field 0 before wire type 6
      {"07", EngineError::encoding("invalid field number")},
      {"808080801000", EngineError::encoding("invalid field number")},  // key 2^32
      {"ffffffffffffffffff01", EngineError::encoding("field number overflow")},
      {"ffffffffffffffffff02", EngineError::encoding("varint overflow")},
      // A short length varint is not a short content.
      {"0a", EngineError::encoding("truncated varint")},
      {"0a80", EngineError::encoding("truncated varint")},
      {"0affffffffffffffffff7f", EngineError::encoding("varint overflow")},
      {"0a8001", EngineError::encoding("truncated field")},
      {"0affffffffffffffffff01", EngineError::encoding("truncated field")},  // a length of 2^64-1
  };
  for (const auto& r : rows) {
    const std::vector<std::uint8_t> in = from_hex(r.hex);
    FieldReader reader(in);
    std::optional<EngineError> got;
    for (;;) {
      auto f = reader.read_field();
      if (!f) {
        got = f.error();
        break;
      }
      if (!*f) break;
    }
    EXPECT_EQ(got, r.error) << r.hex;
  }
  const std::vector<std::uint8_t> ten = from_hex("ffffffffffffffffff01");
  FieldReader v(ten);
  EXPECT_EQ(*v.read_varint(), 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(v.position(), 10u);
}

TEST(FieldReaderTest, ValuesAndOffsets) {
  const std::vector<std::uint8_t> in = from_hex(
      "08ac02"
      "29"
      "0807060504030201"
      "1203aabbcc"
      "f8ffffff0f2a"
      "2d01020304"
      "1a00");
  FieldReader r(in);
  struct Want {
    std::uint32_t number;
    FieldValue::Kind kind;
    std::uint64_t value;
    std::size_t offset, length, end;
  };
  const Want want[] = {
      {1, FieldValue::Kind::Varint, 300, 0, 0, 3}, {5, FieldValue::Kind::Fixed64, 0x0102030405060708ull, 0, 0, 12},
      {2, FieldValue::Kind::Bytes, 0, 14, 3, 17},  {536870911, FieldValue::Kind::Varint, 42, 0, 0, 23},
      {5, FieldValue::Kind::Fixed32, 0, 0, 0, 28}, {3, FieldValue::Kind::Bytes, 0, 30, 0, 30},
  };
  for (const auto& w : want) {
    auto f = r.read_field();
    ASSERT_TRUE(f.has_value() && f->has_value()) << "field " << w.number;
    const Field& got = **f;
    EXPECT_EQ(got.number, w.number);
    EXPECT_EQ(got.value.kind, w.kind) << w.number;
    EXPECT_EQ(got.value.value, w.value) << w.number;
    if (w.kind == FieldValue::Kind::Bytes) {
      EXPECT_EQ(got.value.offset, w.offset) << w.number;
      EXPECT_EQ(got.value.bytes.data(), in.data() + w.offset) << w.number;
      EXPECT_EQ(got.value.bytes.size(), w.length) << w.number;
    }
    EXPECT_EQ(r.position(), w.end) << w.number;
  }
  auto end = r.read_field();
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
}

TEST(SignalMessageTest, ParseRows) {
  struct Row {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::optional<EngineError> error;
  };
  const Row rows[] = {
      {"good", signal_message(0x33, good_body()), std::nullopt},
      {"raw 32-byte key", signal_message(0x33, cat({{0x0A, 0x20}, bytes_of(32, 1), {0x10, 0x01, 0x22, 0x00}})),
       std::nullopt},
      {"empty ciphertext", signal_message(0x43, cat({key_field(0x0A, 1), {0x10, 0x01, 0x22, 0x00}})), std::nullopt},
      {"0x4f accepted", signal_message(0x4F, good_body()), std::nullopt},
      {"empty", {}, EngineError::encoding("missing version")},
      {"version 2", signal_message(0x2F, good_body()), C::UnsupportedVersion},
      {"version 5", signal_message(0x53, good_body()), C::UnsupportedVersion},
      {"trailer", from_hex("3301020304050607"), EngineError::encoding("missing authentication trailer")},
      {"nine bytes", signal_message(0x33, {}), C::MissingSessionOrKey},
      {"key 0x06", signal_message(0x33, cat({{0x0A, 0x21, 0x06}, bytes_of(32, 1), {0x10, 0x01, 0x22, 0x00}})),
       EngineError::encoding("invalid public key")},
      {"empty key", signal_message(0x33, {0x0A, 0x00, 0x10, 0x01, 0x22, 0x00}),
       EngineError::encoding("invalid public key")},
      {"key not bytes", signal_message(0x33, {0x08, 0x01}), EngineError::encoding("expected bytes")},
      {"counter not varint", signal_message(0x33, cat({key_field(0x0A, 1), {0x12, 0x00}})),
       EngineError::encoding("expected varint")},
      {"counter overflow", signal_message(0x33, cat({key_field(0x0A, 1), from_hex("108080808010")})),
       EngineError::encoding("u32 overflow")},
      {"no counter", signal_message(0x33, cat({key_field(0x0A, 1), {0x22, 0x00}})),
       EngineError::encoding("missing counter")},
      {"no ciphertext", signal_message(0x33, cat({key_field(0x0A, 1), {0x10, 0x01}})),
       EngineError::encoding("missing ciphertext")},
      {"truncated", signal_message(0x33, cat({key_field(0x0A, 1), {0x10, 0x01, 0x22, 0x09, 0x01}})),
       EngineError::encoding("truncated field")},
  };
  for (const auto& r : rows) {
    auto v = SignalMessage::parse_view(r.bytes);
    if (r.error) {
      ASSERT_FALSE(v.has_value()) << r.name;
      EXPECT_EQ(v.error(), *r.error) << r.name << ": " << v.error().message();
    } else {
      EXPECT_TRUE(v.has_value()) << r.name << ": " << v.error().message();
    }
  }
  auto v = SignalMessage::parse_view(signal_message(0x33, cat({key_field(0x0A, 1), {0x10, 0x05, 0x22, 0x00}})));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->previous_counter, 0u);
  EXPECT_EQ(v->counter, 5u);
}

TEST(SignalMessageTest, ProtocolLevelVersionChecks) {
  struct Row {
    std::vector<std::uint8_t> bytes;
    const char* text;
  };
  const Row rows[] = {
      {{}, "ciphertext too short: 0"},
      {signal_message(0x2F, good_body()), "legacy ciphertext version 2"},
      {signal_message(0x53, good_body()), "unrecognized ciphertext version 5"},
      {from_hex("3301020304050607"), "ciphertext too short: 8"},
      {signal_message(0x33, {0x08, 0x01}), "invalid protobuf encoding"},
      {signal_message(0x33, {}), "required session or key is missing"},
  };
  for (const auto& r : rows) {
    auto m = SignalMessage::from_slice(r.bytes);
    ASSERT_FALSE(m.has_value()) << r.text;
    EXPECT_EQ(m.error().message(), r.text);
  }
}

TEST(SignalMessageTest, WriterLayout) {
  std::vector<std::uint8_t> out;
  SignalMessage::write_header(out, 3, key_of(7), 300, 2, 16);
  EXPECT_EQ(to_hex(out), "330a2105" + to_hex(key_of(7)) + "10ac02" + "1802" + "2210");
  out.insert(out.end(), 16, 0xAB);
  out.insert(out.end(), 8, 0x11);
  EXPECT_EQ(out.size(), SignalMessage::encoded_len(300, 2, 16));
  auto m = SignalMessage::from_slice(out);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->counter(), 300u);
  EXPECT_EQ(m->view().ratchet_key, key_of(7));
  EXPECT_EQ(m->view().ciphertext.size(), 16u);
}

std::vector<std::uint8_t> inner_message(std::uint8_t version) {
  std::vector<std::uint8_t> inner;
  SignalMessage::write_header(inner, version >> 4, key_of(3), 1, 0, 16);
  inner.insert(inner.end(), 16, 0x55);
  inner.insert(inner.end(), 8, 0x66);
  return inner;
}

std::vector<std::uint8_t> pre_key_message(std::uint8_t outer, std::uint8_t inner_version,
                                          std::optional<std::uint32_t> id,
                                          const std::vector<std::uint8_t>& extra = {}) {
  PreKeyHeaderFields f{id, key_of(1), key_of(2), 1234, 9};
  const std::vector<std::uint8_t> inner = inner_message(inner_version);
  std::vector<std::uint8_t> out = PreKeySignalMessage::write_header(f, 3, inner.size());
  out[0] = outer;
  out.insert(out.end(), inner.begin(), inner.end());
  PreKeySignalMessage::write_trailer(out, 1234, 9);
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

TEST(PreKeySignalMessageTest, RoundTripAndLayout) {
  const std::vector<std::uint8_t> with = pre_key_message(0x33, 0x33, 77);
  EXPECT_EQ(with[1], 0x08);
  EXPECT_EQ(pre_key_message(0x33, 0x33, std::nullopt)[1], 0x12);
  auto m = parse_ciphertext_message(zadazi::base::Bytes::copy_from(with));
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->view().pre_key_id, 77u);
  EXPECT_EQ(m->view().signed_pre_key_id, 9u);
  EXPECT_EQ(m->view().registration_id, 1234u);
  EXPECT_EQ(m->view().base_key, key_of(1));
  EXPECT_EQ(m->view().identity_key, key_of(2));
  EXPECT_EQ(m->message().counter(), 1u);
  EXPECT_EQ(m->message().serialized().data(), m->serialized().data() + m->view().message_offset);
  EXPECT_EQ(std::move(*m).into_bytes(), with);
}

TEST(PreKeySignalMessageTest, Refusals) {
  for (std::uint8_t wire : {0x38, 0x39, 0x3A, 0x3D, 0x40}) {
    std::vector<std::uint8_t> extra = {wire};
    if (wire == 0x38 || wire == 0x40) extra.push_back(0x01);
    if (wire == 0x39) extra.insert(extra.end(), 8, 0);
    if (wire == 0x3A) extra.push_back(0x00);
    if (wire == 0x3D) extra.insert(extra.end(), 4, 0);
    const std::vector<std::uint8_t> b = pre_key_message(0x33, 0x33, 1, extra);
    auto v = PreKeySignalMessage::parse_view(b);
    ASSERT_FALSE(v.has_value()) << int(wire);
    EXPECT_EQ(v.error(), EngineError(C::UnsupportedVersion));
    auto m = parse_ciphertext_message(zadazi::base::Bytes::copy_from(b));
    EXPECT_EQ(m.error().message(), "unrecognized message version 3");
  }
  const std::vector<std::uint8_t> mixed = pre_key_message(0x33, 0x43, 1);
  auto m = parse_ciphertext_message(zadazi::base::Bytes::copy_from(mixed));
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message(), "unrecognized ciphertext version 3");
  EXPECT_TRUE(validate_pairwise_ciphertext(mixed, true).has_value());
  auto missing = PreKeySignalMessage::parse_view(from_hex("33"));
  EXPECT_EQ(missing.error(), EngineError(C::MissingSessionOrKey));
  EXPECT_EQ(validate_pairwise_ciphertext({}, true).error().message(), "ciphertext too short: 0");
  EXPECT_EQ(validate_pairwise_ciphertext(from_hex("5312"), true).error().message(),
            "unrecognized ciphertext version 5");
}

std::vector<std::uint8_t> sender_key_message(std::uint8_t version, std::size_t ct) {
  std::vector<std::uint8_t> out = SenderKeyMessage::write_header(5, 9, ct);
  out[0] = version;
  out.insert(out.end(), ct, 0x42);
  out.insert(out.end(), 64, 0x99);
  return out;
}

TEST(SenderKeyMessageTest, ParseAndVersions) {
  auto ok = SenderKeyMessage::from_bytes(zadazi::base::Bytes::copy_from(sender_key_message(0x33, 16)));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->view().chain_id, 5u);
  EXPECT_EQ(ok->view().iteration, 9u);
  EXPECT_EQ(ok->view().ciphertext.size(), 16u);
  struct Row {
    std::vector<std::uint8_t> b;
    const char* text;
  };
  const Row rows[] = {
      {{}, "ciphertext too short: 0"},
      {sender_key_message(0x23, 16), "legacy ciphertext version 2"},
      {sender_key_message(0x40, 16), "unrecognized message version 4"},
      {bytes_of(64, 0x33), "ciphertext too short: 64"},
      {cat({{0x33, 0x08, 0x01}, bytes_of(64, 0)}), "required session or key is missing"},
  };
  for (const auto& r : rows) {
    auto m = SenderKeyMessage::from_bytes(zadazi::base::Bytes::copy_from(r.b));
    ASSERT_FALSE(m.has_value()) << r.text;
    EXPECT_EQ(m.error().message(), r.text);
  }
  EXPECT_EQ(SenderKeyMessage::parse_view(bytes_of(64, 0x33)).error(),
            EngineError::encoding("missing authentication trailer"));
  EXPECT_EQ(validate_sender_key_ciphertext(sender_key_message(0x33, 16))->kind, MessageKind::SenderKey);
}

TEST(SenderKeyDistributionMessageTest, EncodeParseAndErrors) {
  const Secret32 ck(key_of(0x21));
  auto m = SenderKeyDistributionMessage::create(3, 11, 22, ck, key_of(0x44));
  ASSERT_TRUE(m.has_value());
  auto back = SenderKeyDistributionMessage::from_bytes(zadazi::base::Bytes::copy_from(m->serialized()));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->chain_id(), 11u);
  EXPECT_EQ(back->iteration(), 22u);
  EXPECT_TRUE(back->chain_key() == ck);
  EXPECT_EQ(back->signing_key(), key_of(0x44));
  EXPECT_EQ(SenderKeyDistributionMessage::create(4, 1, 1, ck, key_of(1)).error().message(),
            "unrecognized message version 4");
  const std::vector<std::uint8_t> short_key =
      cat({{0x33, 0x08, 0x01, 0x10, 0x01, 0x1A, 0x1F}, bytes_of(31, 1), key_field(0x22, 1)});
  EXPECT_EQ(SenderKeyDistributionMessage::parse_view(short_key).error(), EngineError::encoding("invalid byte length"));
  const std::vector<std::uint8_t> no_key = cat({{0x33, 0x08, 0x01, 0x10, 0x01, 0x1A, 0x20}, bytes_of(32, 1)});
  EXPECT_EQ(SenderKeyDistributionMessage::from_bytes(zadazi::base::Bytes::copy_from(no_key)).error().message(),
            "required session or key is missing");
}

}  // namespace
}  // namespace zadazi::libsignal::protocol
