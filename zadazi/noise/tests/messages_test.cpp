// The handshake and certificate messages: exact bytes on the wire and the decoder's error texts.
#include "internal/messages.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/test_hex.h"

namespace zadazi::noise_internal {
namespace {

using noise::test::hex;
using noise::test::unhex;
using Bytes = std::vector<uint8_t>;
namespace ms = message_schema;

enum class Decoder { Handshake, CertChain, Details };

std::string error_of(Decoder d, const Bytes& in) {
  switch (d) {
    case Decoder::Handshake: {
      auto r = decode_handshake(in);
      return r ? std::string() : r.error();
    }
    case Decoder::CertChain: {
      auto r = decode_cert_chain(in);
      return r ? std::string() : r.error();
    }
    case Decoder::Details: {
      auto r = decode_details(in);
      return r ? std::string() : r.error();
    }
  }
  return "?";
}

TEST(HandshakeMessagesTest, DecodeErrorTexts) {
  struct Case {
    Decoder decoder;
    const char* input;
    std::string error;  // empty: decodes
  } cases[] = {
      {Decoder::Handshake, "1a050a", "truncated field"},
      {Decoder::Handshake, "12", "truncated varint"},
      {Decoder::Handshake, "1a030a8080", "truncated varint"},
      {Decoder::Handshake, "1801", "invalid wire type 0 for field 3"},
      {Decoder::Handshake, "12022200", "invalid wire type 2 for field 4"},
      {Decoder::Handshake, "00", "invalid field number"},
      {Decoder::Handshake, "0f", "unsupported wire type 7"},
      {Decoder::Handshake, "1b", "unsupported wire type 3"},
      {Decoder::Handshake, "0801f80100", ""},  // unknown fields are skipped
      {Decoder::CertChain, "0a09", "truncated field"},
      {Decoder::CertChain, "0a020800", "invalid wire type 0 for field 1"},
      {Decoder::Details, "088080808010", "u32 overflow in field 1"},
      {Decoder::Details, "10ffffffff0f", ""},
      {Decoder::Details, "0a00", "invalid wire type 2 for field 1"},
      {Decoder::Details, "08011a0101200128ffffffffffffffffff01", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(error_of(c.decoder, unhex(c.input)), c.error);
  }
}

TEST(HandshakeMessagesTest, EncodesPresentPartsInFieldOrder) {
  ms::HandshakeMessage m;
  m.client_finish.emplace();
  EXPECT_EQ(hex(m.encode_to_vec()), "2200");  // present but empty still travels
  m.client_hello.emplace();
  m.client_hello->ephemeral = field_of(Bytes{1, 2});
  m.client_hello->payload = std::string();
  m.client_finish->payload = field_of(Bytes{9});
  EXPECT_EQ(hex(m.encode_to_vec()),
            "12060a0201021a00"
            "22031201"
            "09");
}

TEST(HandshakeMessagesTest, DetailsKeepEveryField) {
  auto d = decode_details(unhex("0805100c1a03aabbcc20e80728d00f"));
  ASSERT_TRUE(d.has_value()) << d.error();
  EXPECT_EQ(d->serial, 5u);
  EXPECT_EQ(d->issuer_serial, 12u);
  EXPECT_EQ(hex(*d->key), "aabbcc");
  EXPECT_EQ(d->field4, 1000u);  // not before
  EXPECT_EQ(d->field5, 2000u);  // not after
}

}  // namespace
}  // namespace zadazi::noise_internal
