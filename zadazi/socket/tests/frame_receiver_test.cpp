#include "zadazi/socket/frame_receiver.h"

#include <gtest/gtest.h>
#include <zadazi/runtime/test_runtime.h>

#include <string>
#include <vector>

#include "velmora_test/noise/responder.h"
#include "zadazi/binary/encoder.h"
#include "zadazi/binary/node.h"

namespace zadazi::socket {
namespace {

namespace t = velmora_test::noise;
using Bytes = std::vector<uint8_t>;

class IdleTransport final : public SocketTransport {
 public:
  runtime::Task<std::expected<void, std::string>> send(base::Bytes) override {
    co_return std::expected<void, std::string>{};
  }
  runtime::Task<void> disconnect() override { co_return; }
};

t::Key key_of(uint8_t b) {
  t::Key k;
  k.fill(b);
  return k;
}
const t::Key kRead = key_of(0x5A);

struct Receiver {
  std::shared_ptr<runtime::TestRuntime> rt = std::make_shared<runtime::TestRuntime>();
  std::shared_ptr<NoiseSocket> socket =
      NoiseSocket::create(rt, std::make_shared<IdleTransport>(), GcmCipher(key_of(0x11)), GcmCipher(kRead));
  uint32_t counter = 0;
  ~Receiver() {
    socket.reset();
    rt->run_until_idle();
  }
  // Seals `plain` under the next counter, as the server would.
  std::expected<binary::DecodedNode, SocketError> receive(const Bytes& plain) {
    return receive_node(*socket, base::Bytes::from_vector(t::gcm_seal(kRead, counter, plain)));
  }
};

Bytes marshalled(const binary::Node& node) {
  auto bytes = binary::marshal_node(node);
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or(Bytes{});
}

TEST(ReceiveNode, AGoodFrameBecomesItsStanza) {
  Receiver r;
  auto node = r.receive(marshalled(binary::NodeBuilder("iq").attrs({{"id", "1"}, {"type", "result"}}).build()));
  ASSERT_TRUE(node.has_value()) << node.error().message();
  EXPECT_EQ(node->node.tag.view(), "iq");
}

TEST(ReceiveNode, EveryFailureIsASocketErrorOfItsKind) {
  struct Row {
    std::string_view name;
    Bytes sealed;  // what the transport delivers
    SocketError::Kind kind;
    std::string message;
  };
  Bytes tampered = t::gcm_seal(kRead, 0, marshalled(binary::NodeBuilder("ack").build()));
  tampered.back() ^= 1;
  const Row rows[] = {
      {"tampered", tampered, SocketError::Kind::Cipher, "noise cipher operation failed: AES-GCM decryption failed"},
      {"short", Bytes(15, 0), SocketError::Kind::Cipher, "noise cipher operation failed: AES-GCM decryption failed"},
      {"empty body", t::gcm_seal(kRead, 0, Bytes{}), SocketError::Kind::Marshal,
       "binary protocol marshalling failed: Received empty data where payload was expected"},
      {"truncated", t::gcm_seal(kRead, 0, Bytes{0x00, 0xF8, 0x01, 0xEE}), SocketError::Kind::Marshal,
       "binary protocol marshalling failed: Unexpected end of binary data"},
      // The decompressor's own text never reaches the message.
      {"bad zlib", t::gcm_seal(kRead, 0, Bytes{0x02, 0x78, 0x9C, 0xFF, 0xFF, 0xFF}), SocketError::Kind::Marshal,
       "binary protocol marshalling failed: invalid compressed data"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Receiver r;
    auto got = receive_node(*r.socket, base::Bytes::copy_from(row.sealed));
    ASSERT_FALSE(got.has_value());
    const SocketError& e = got.error();
    EXPECT_EQ(e.kind(), row.kind);
    EXPECT_EQ(e.message(), row.message);
    ASSERT_TRUE(e.source());
    EXPECT_EQ(e.source().is<noise::NoiseError>(), row.kind == SocketError::Kind::Cipher) << e.message();
    EXPECT_EQ(e.source().is<binary::BinaryError>(), row.kind == SocketError::Kind::Marshal) << e.message();
  }
}

TEST(ReceiveNode, AFrameThatFailsToOpenKeepsTheCounter) {
  Receiver r;
  Bytes bad = t::gcm_seal(kRead, 0, marshalled(binary::NodeBuilder("ack").build()));
  bad.front() ^= 0x80;
  EXPECT_FALSE(receive_node(*r.socket, base::Bytes::from_vector(std::move(bad))).has_value());
  // A frame that opens but does not decode still used its counter; the next frame is sealed under 1.
  EXPECT_FALSE(r.receive(Bytes{0x00, 0xF8}).has_value());
  r.counter = 1;
  auto ok = r.receive(marshalled(binary::NodeBuilder("success").build()));
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->node.tag.view(), "success");
}

}  // namespace
}  // namespace zadazi::socket
