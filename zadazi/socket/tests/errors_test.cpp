#include <gtest/gtest.h>

#include <cerrno>

#include "zadazi/socket/noise_socket.h"

namespace zadazi::socket {
namespace {

using base::IoError;
using base::IoErrorKind;
using noise::CryptoError;

TEST(EncryptSendErrorTest, EveryKindOverALogSafeCause) {
  struct Case {
    EncryptSendErrorKind kind;
    std::string text;
    std::string name;
  };
  const Case cases[] = {
      {EncryptSendErrorKind::Crypto, "cryptography error", "Crypto"},
      {EncryptSendErrorKind::Framing, "framing error", "Framing"},
      {EncryptSendErrorKind::Transport, "transport error", "Transport"},
      {EncryptSendErrorKind::Join, "task join error", "Join"},
      {EncryptSendErrorKind::ChannelClosed, "sender channel closed", "ChannelClosed"},
      {EncryptSendErrorKind::Poisoned, "sender poisoned by an earlier transport failure", "Poisoned"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message(c.kind), c.text);
    EncryptSendError e{c.kind, IoError(IoErrorKind::TimedOut, "peer 15551234567 timed out")};
    EXPECT_EQ(e.message(), c.text + ": I/O TimedOut (os=None)");
    EXPECT_EQ(e.debug_string(), "EncryptSendError { kind: " + c.name + ", source: I/O TimedOut (os=None) }");
    ASSERT_TRUE(e.source().is<IoError>());
  }
  // An OS error shows its number, never its text.
  EncryptSendError os{EncryptSendErrorKind::ChannelClosed, IoError::from_os(ECONNRESET)};
  EXPECT_EQ(os.message(), "sender channel closed: I/O ConnectionReset (os=Some(" + std::to_string(ECONNRESET) + "))");
}

TEST(EncryptSendErrorTest, SharedFailureSkipsTheSendErrorInTheChain) {
  SharedSendFailure shared{std::make_shared<const EncryptSendError>(
      EncryptSendError{EncryptSendErrorKind::Crypto, NoiseError::counter_exhausted()})};
  EXPECT_EQ(shared.message(), "cryptography error: counter exhausted: nonce would be reused after 2^32 messages");
  EXPECT_EQ(shared.debug_string(),
            "SharedSendFailure(EncryptSendError { kind: Crypto, source: counter exhausted: nonce would be reused "
            "after 2^32 messages })");
  ASSERT_TRUE(shared.source().is<NoiseError>());
  base::DynError dyn = SharedSendFailure(shared);
  EXPECT_EQ(base::find_in_chain<EncryptSendError>(dyn), nullptr);
  EXPECT_NE(base::find_in_chain<NoiseError>(dyn), nullptr);
}

TEST(SocketErrorTest, EveryKindWithLogSafeSources) {
  struct Case {
    SocketError error;
    std::string message;
    std::string debug_prefix;
  };
  const Case cases[] = {
      {SocketError::socket_closed(), "socket is closed", "SocketClosed"},
      {SocketError::io(IoError(IoErrorKind::TimedOut)), "I/O error: I/O TimedOut (os=None)", "Io("},
      {SocketError::io(IoError(IoErrorKind::Other, "secret text")), "I/O error: I/O Other (os=None)", "Io("},
      {SocketError::marshal(binary::BinaryError::zlib("inflate failed at 15551234567")),
       "binary protocol marshalling failed: invalid compressed data", "Marshal(Zlib("},
      {SocketError::marshal(binary::BinaryError::missing_attr("id")),
       "binary protocol marshalling failed: missing attribute id", "Marshal(MissingAttr("},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_TRUE(c.error.debug_string().starts_with(c.debug_prefix)) << c.error.debug_string();
    EXPECT_EQ(static_cast<bool>(c.error.source()), c.error.kind() != SocketError::Kind::SocketClosed);
  }
  // Every cipher failure is shown by its own message.
  const NoiseError noise_errors[] = {
      {NoiseError::Kind::InvalidPatternLength, CryptoError::BackendFailed, {}, 3, 2},
      NoiseError::encrypt(CryptoError::BadInput),
      NoiseError::decrypt(CryptoError::AuthFailed),
      {NoiseError::Kind::CiphertextTooShort, CryptoError::BackendFailed, {}, 0, 0},
      {NoiseError::Kind::HkdfExpandFailed, CryptoError::BackendFailed, {}, 0, 0},
      {NoiseError::Kind::InvalidKeyLength, CryptoError::BackendFailed, "k", 32, 1},
      NoiseError::counter_exhausted(),
  };
  for (const auto& n : noise_errors) {
    SocketError e = SocketError::cipher(n);
    EXPECT_EQ(e.message(), "noise cipher operation failed: " + n.message());
    EXPECT_EQ(e.debug_string(), "Cipher(" + n.debug_string() + ")");
    EXPECT_TRUE(e.source().is<NoiseError>());
  }
}

}  // namespace
}  // namespace zadazi::socket
