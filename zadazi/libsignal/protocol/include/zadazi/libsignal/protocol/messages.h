// The four Signal wire messages (pairwise, pre-key, sender-key and sender-key distribution): a strict
// field reader, borrowed views, owned messages over shared buffers, and exact-size writers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <variant>

#include "message_schema/wire.h"
#include "zadazi/libsignal/protocol/bytes.h"
#include "zadazi/libsignal/protocol/error.h"

namespace zadazi::libsignal::protocol {

inline constexpr std::size_t kMaxBody = 16 * 1024 * 1024;

// The wire runtime's writers: shortest-form varints appended to a byte vector.
using message_schema::put_varint;
using message_schema::varint_len;

struct FieldValue {
  enum class Kind : std::uint8_t { Varint, Bytes, Fixed64, Fixed32 };
  Kind kind = Kind::Varint;
  std::uint64_t value = 0;  // varint or fixed64
  ByteView bytes;           // length-delimited content
  std::size_t offset = 0;   // start of the content inside the reader's input
};

struct Field {
  std::uint32_t number = 0;
  FieldValue value;
};

// Cursor over a protobuf body, on the wire runtime's readers, with the engine's own strict rules: field
// numbers 1 to 2^29-1, wire types 0, 1, 2 and 5 only (no groups), and the engine's error texts.
class FieldReader {
 public:
  explicit FieldReader(ByteView body) noexcept : body_(body), rest_(body) {}
  // Nothing at the end of the body.
  [[nodiscard]] std::expected<std::optional<Field>, EngineError> read_field();
  [[nodiscard]] std::expected<std::uint64_t, EngineError> read_varint();
  [[nodiscard]] std::size_t position() const noexcept { return body_.size() - rest_.size(); }

 private:
  ByteView body_;
  ByteView rest_;  // the bytes not read yet
};

// Reads a public-key field: 33 bytes starting with 0x05, or exactly 32 bytes.
[[nodiscard]] std::expected<Key32, EngineError> read_public_key(ByteView b);
void put_public_key(std::vector<std::uint8_t>& out, const Key32& key);  // 0x05 and the 32 bytes

class SignalMessage {
 public:
  struct View {
    ByteView serialized;
    Key32 ratchet_key{};
    ByteView ciphertext;
    std::uint32_t counter = 0;
    std::uint32_t previous_counter = 0;
    [[nodiscard]] std::uint8_t version() const noexcept { return serialized[0] >> 4; }
    [[nodiscard]] ByteView mac() const noexcept { return serialized.last(8); }
    [[nodiscard]] ByteView authenticated() const noexcept { return serialized.first(serialized.size() - 8); }
  };
  [[nodiscard]] static std::expected<View, EngineError> parse_view(ByteView bytes);
  [[nodiscard]] static std::expected<SignalMessage, SignalProtocolError> from_bytes(base::Bytes buf);
  [[nodiscard]] static std::expected<SignalMessage, SignalProtocolError> from_slice(ByteView bytes);
  // A message over a part of a shared buffer.
  [[nodiscard]] static std::expected<SignalMessage, SignalProtocolError> from_part(base::Bytes buf, std::size_t offset,
                                                                                   std::size_t length);

  // Everything up to the ciphertext; the caller appends the ciphertext, then the 8-byte MAC.
  static void write_header(std::vector<std::uint8_t>& out, std::uint32_t session_version, const Key32& ratchet_key,
                           std::uint32_t counter, std::uint32_t previous_counter, std::size_t ciphertext_len);
  [[nodiscard]] static std::size_t encoded_len(std::uint32_t counter, std::uint32_t previous_counter,
                                               std::size_t ciphertext_len) noexcept {
    return ciphertext_len + varint_len(counter) + varint_len(previous_counter) + varint_len(ciphertext_len) + 47;
  }

  [[nodiscard]] const View& view() const noexcept { return view_; }
  [[nodiscard]] ByteView serialized() const noexcept { return view_.serialized; }
  [[nodiscard]] std::uint32_t counter() const noexcept { return view_.counter; }
  [[nodiscard]] std::uint8_t version() const noexcept { return view_.version(); }

 private:
  base::Bytes buf_;
  View view_;
};

struct PreKeyHeaderFields {
  std::optional<std::uint32_t> pre_key_id;
  Key32 base_key{};
  Key32 identity_key{};
  std::uint32_t registration_id = 0;
  std::uint32_t signed_pre_key_id = 0;
};

class PreKeySignalMessage {
 public:
  struct View {
    ByteView serialized;
    std::optional<std::uint32_t> pre_key_id;
    std::uint32_t signed_pre_key_id = 0;
    std::uint32_t registration_id = 0;
    Key32 base_key{};
    Key32 identity_key{};
    SignalMessage::View message;
    std::size_t message_offset = 0;  // of the inner message inside serialized
    [[nodiscard]] std::uint8_t version() const noexcept { return serialized[0] >> 4; }
  };
  [[nodiscard]] static std::expected<View, EngineError> parse_view(ByteView bytes);

  // A new vector with room for the whole message; the caller appends the inner message of length
  // inner_len, then calls write_trailer.
  [[nodiscard]] static std::vector<std::uint8_t> write_header(const PreKeyHeaderFields& f,
                                                              std::uint32_t session_version, std::size_t inner_len);
  static void write_trailer(std::vector<std::uint8_t>& out, std::uint32_t registration_id,
                            std::uint32_t signed_pre_key_id);

  [[nodiscard]] const View& view() const noexcept { return view_; }
  [[nodiscard]] const SignalMessage& message() const noexcept { return message_; }
  [[nodiscard]] ByteView serialized() const noexcept { return view_.serialized; }
  [[nodiscard]] std::uint8_t version() const noexcept { return view_.version(); }
  [[nodiscard]] std::vector<std::uint8_t> into_bytes() &&;

 private:
  friend std::expected<PreKeySignalMessage, SignalProtocolError> parse_ciphertext_message(base::Bytes buf);
  base::Bytes buf_;
  View view_;
  SignalMessage message_;
};

[[nodiscard]] std::expected<PreKeySignalMessage, SignalProtocolError> parse_ciphertext_message(base::Bytes buf);

class SenderKeyMessage {
 public:
  struct View {
    ByteView serialized;
    std::uint32_t chain_id = 0;
    std::uint32_t iteration = 0;
    ByteView ciphertext;
    [[nodiscard]] ByteView signature() const noexcept { return serialized.last(64); }
    [[nodiscard]] ByteView signed_part() const noexcept { return serialized.first(serialized.size() - 64); }
  };
  [[nodiscard]] static std::expected<View, EngineError> parse_view(ByteView bytes);
  [[nodiscard]] static std::expected<SenderKeyMessage, SignalProtocolError> from_bytes(base::Bytes buf);
  // A new vector with room for the ciphertext and the 64-byte signature; the caller appends both.
  [[nodiscard]] static std::vector<std::uint8_t> write_header(std::uint32_t chain_id, std::uint32_t iteration,
                                                              std::size_t ciphertext_len);

  [[nodiscard]] const View& view() const noexcept { return view_; }

 private:
  base::Bytes buf_;
  View view_;
};

class SenderKeyDistributionMessage {
 public:
  struct View {
    ByteView serialized;
    std::uint32_t chain_id = 0;
    std::uint32_t iteration = 0;
    ByteView chain_key;
    Key32 signing_key{};
  };
  [[nodiscard]] static std::expected<View, EngineError> parse_view(ByteView bytes);
  [[nodiscard]] static std::expected<SenderKeyDistributionMessage, SignalProtocolError> from_bytes(base::Bytes buf);
  [[nodiscard]] static std::expected<SenderKeyDistributionMessage, SignalProtocolError> create(
      std::uint8_t message_version, std::uint32_t chain_id, std::uint32_t iteration, const Secret32& chain_key,
      const Key32& signing_key);
  [[nodiscard]] static std::vector<std::uint8_t> encode(std::uint32_t chain_id, std::uint32_t iteration,
                                                        const Secret32& chain_key, const Key32& signing_key);

  [[nodiscard]] ByteView serialized() const noexcept { return buf_; }
  [[nodiscard]] std::uint32_t chain_id() const noexcept { return chain_id_; }
  [[nodiscard]] std::uint32_t iteration() const noexcept { return iteration_; }
  [[nodiscard]] const Secret32& chain_key() const noexcept { return chain_key_; }
  [[nodiscard]] const Key32& signing_key() const noexcept { return signing_key_; }

 private:
  base::Bytes buf_;
  std::uint32_t chain_id_ = 0;
  std::uint32_t iteration_ = 0;
  Secret32 chain_key_;
  Key32 signing_key_{};
};

struct PlaintextContent {
  std::vector<std::uint8_t> bytes;
};

class CiphertextMessage {
 public:
  using Variant = std::variant<SignalMessage, PreKeySignalMessage, SenderKeyMessage, PlaintextContent>;
  explicit CiphertextMessage(Variant v) : v_(std::move(v)) {}
  [[nodiscard]] MessageKind kind() const noexcept { return static_cast<MessageKind>(v_.index()); }
  [[nodiscard]] const Variant& get() const noexcept { return v_; }

 private:
  Variant v_;
};

[[nodiscard]] std::expected<CiphertextMessage, SignalProtocolError> parse_pairwise_ciphertext(base::Bytes bytes,
                                                                                              bool pre_key);

struct ValidatedCiphertext {
  std::vector<std::uint8_t> bytes;
  MessageKind kind;
};
[[nodiscard]] std::expected<ValidatedCiphertext, SignalProtocolError> validate_pairwise_ciphertext(
    std::vector<std::uint8_t> bytes, bool pre_key);
[[nodiscard]] std::expected<ValidatedCiphertext, SignalProtocolError> validate_sender_key_ciphertext(
    std::vector<std::uint8_t> bytes);

}  // namespace zadazi::libsignal::protocol
