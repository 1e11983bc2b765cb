#include "zadazi/libsignal/protocol/messages.h"

#include <cstring>

#include "internal/record_reader.h"
#include "zadazi/base/try.h"

namespace zadazi::libsignal::protocol {

namespace {

using C = EngineError::Code;

// What a message accepts around its body: the version bytes 0x30 to `last_version`, a trailer, a size limit.
struct Frame {
  std::uint8_t last_version;
  std::size_t trailer;
  std::size_t limit;
};
constexpr Frame kSignalFrame{0x4F, 8, kMaxBody + 9};
constexpr Frame kPreKeyFrame{0x4F, 0, kMaxBody + 1};
constexpr Frame kSenderKeyFrame{0x3F, 64, kMaxBody + 65};
constexpr Frame kDistributionFrame{0x3F, 0, kMaxBody + 1};

// The checks before any field is read, in this order; the body sits between the version byte and the trailer.
std::expected<ByteView, EngineError> body_of(ByteView bytes, const Frame& frame) {
  if (bytes.empty()) return std::unexpected(EngineError::encoding("missing version"));
  if (bytes[0] < 0x30 || bytes[0] > frame.last_version) return std::unexpected(C::UnsupportedVersion);
  if (frame.trailer && bytes.size() <= frame.trailer)
    return std::unexpected(EngineError::encoding("missing authentication trailer"));
  if (bytes.size() > frame.limit) return std::unexpected(EngineError::encoding("protobuf size limit"));
  return bytes.subspan(1, bytes.size() - 1 - frame.trailer);
}

std::uint8_t nibble(ByteView b) { return static_cast<std::uint8_t>(b[0] >> 4); }

// The version checks that come before parsing in the protocol-level constructors.
std::optional<SignalProtocolError> pairwise_version_gate(ByteView b) {
  if (b.empty()) return SignalProtocolError::ciphertext_too_short(0);
  if (b[0] < 0x30) return SignalProtocolError::legacy_ciphertext_version(nibble(b));
  if (b[0] >= 0x50) return SignalProtocolError::unrecognized_ciphertext_version(nibble(b));
  return std::nullopt;
}

std::optional<SignalProtocolError> sender_version_gate(ByteView b) {
  if (b.empty()) return SignalProtocolError::ciphertext_too_short(0);
  if (b[0] < 0x30) return SignalProtocolError::legacy_ciphertext_version(nibble(b));
  if (b[0] >= 0x40) return SignalProtocolError::unrecognized_message_version(nibble(b));
  return std::nullopt;
}

// Steps 1 to 4 of building a SignalMessage from bytes.
std::expected<SignalMessage::View, SignalProtocolError> check_signal_message(ByteView b) {
  if (auto e = pairwise_version_gate(b)) return std::unexpected(*e);
  if (b.size() < 9) return std::unexpected(SignalProtocolError::ciphertext_too_short(b.size()));
  auto v = SignalMessage::parse_view(b);
  if (!v) return std::unexpected(SignalProtocolError::from_engine(v.error(), MessageKind::Whisper, 0, 0));
  return *v;
}

namespace wire = message_schema;
using wire::DecodeErrorKind;

// The wire runtime's varint reader fails only on a short input or on a tenth byte above 01.
EngineError varint_error(const wire::DecodeError& e) {
  return EngineError::encoding(e.kind == DecodeErrorKind::VarintTooLong ? "varint overflow" : "truncated varint");
}

EngineError truncated_field() { return EngineError::encoding("truncated field"); }

// A short input is either inside the length varint or inside the content.
EngineError length_error(ByteView at, const wire::DecodeError& e) {
  if (e.kind != DecodeErrorKind::UnexpectedEnd) return varint_error(e);
  auto len = wire::protobuf_decode_varint(at);
  return len ? truncated_field() : varint_error(len.error());
}

}  // namespace

std::expected<std::uint64_t, EngineError> FieldReader::read_varint() {
  TRY_ASSIGN_WITH(v, wire::protobuf_decode_varint(rest_), varint_error);
  return v;
}

std::expected<std::optional<Field>, EngineError> FieldReader::read_field() {
  if (rest_.empty()) return std::optional<Field>();
  // A plain varint, not the runtime's key reader: the engine tells an overflowing field number from an
  // invalid one and checks the number before the wire type; the plain reader is also the faster one.
  TRY_ASSIGN_WITH(key, wire::protobuf_decode_varint(rest_), varint_error);
  if (key >= (1ull << 35)) return std::unexpected(EngineError::encoding("field number overflow"));
  if ((key >> 3) == 0 || key >= (1ull << 32)) return std::unexpected(EngineError::encoding("invalid field number"));
  Field f;
  f.number = static_cast<std::uint32_t>(key >> 3);
  switch (static_cast<wire::WireType>(key & 7)) {
    case wire::WireType::kVarint: {
      TRY_ASSIGN_WITH(v, wire::protobuf_decode_varint(rest_), varint_error);
      f.value.kind = FieldValue::Kind::Varint;
      f.value.value = v;
      break;
    }
    case wire::WireType::kFixed64: {
      auto v = wire::read_fixed64(rest_);
      if (!v) return std::unexpected(truncated_field());
      f.value.kind = FieldValue::Kind::Fixed64;
      f.value.value = *v;
      break;
    }
    case wire::WireType::kLen: {
      const ByteView len_at = rest_;
      auto content = wire::read_length_delimited(rest_);
      if (!content) return std::unexpected(length_error(len_at, content.error()));
      f.value.kind = FieldValue::Kind::Bytes;
      f.value.bytes = *content;
      f.value.offset = position() - content->size();
      break;
    }
    case wire::WireType::kFixed32: {
      auto v = wire::read_fixed32(rest_);
      if (!v) return std::unexpected(truncated_field());
      f.value.kind = FieldValue::Kind::Fixed32;
      break;
    }
    default:  // groups, 6 and 7
      return std::unexpected(EngineError::encoding("unsupported wire type"));
  }
  return std::optional<Field>(f);
}

std::expected<Key32, EngineError> read_public_key(ByteView b) {
  Key32 k{};
  if (b.size() == 33 && b[0] == 0x05) {
    std::memcpy(k.data(), b.data() + 1, 32);
    return k;
  }
  if (b.size() == 32) {
    std::memcpy(k.data(), b.data(), 32);
    return k;
  }
  return std::unexpected(EngineError::encoding("invalid public key"));
}

void put_public_key(std::vector<std::uint8_t>& out, const Key32& key) {
  out.push_back(0x05);
  out.insert(out.end(), key.begin(), key.end());
}

// ---- SignalMessage

namespace {

using reader_internal::as_bytes;
using reader_internal::as_bytes32;
using reader_internal::as_public_key;
using reader_internal::as_u32;
using reader_internal::assign;
using reader_internal::read_wire;
using reader_internal::Seen;
using reader_internal::Step;
using reader_internal::Take;
template <typename T>
using Rule = reader_internal::Rule<T>;

[[nodiscard]] constexpr bool has(Seen seen, int bit) noexcept { return (seen >> bit & 1) != 0; }

using SignalView = SignalMessage::View;
enum : std::int8_t { kRatchetKey, kCounter, kCiphertext };
constexpr Rule<SignalView> kSignalRules[] = {
    {1, Take::Each, &assign<SignalView, &SignalView::ratchet_key, &as_public_key>, kRatchetKey},
    {2, Take::Each, &assign<SignalView, &SignalView::counter, &as_u32>, kCounter},
    {3, Take::Each, &assign<SignalView, &SignalView::previous_counter, &as_u32>},
    {4, Take::Each, &assign<SignalView, &SignalView::ciphertext, &as_bytes>, kCiphertext},
};

}  // namespace

std::expected<SignalMessage::View, EngineError> SignalMessage::parse_view(ByteView bytes) {
  TRY_ASSIGN(body, body_of(bytes, kSignalFrame));
  View out;
  out.serialized = bytes;
  TRY_ASSIGN(seen, read_wire<kSignalRules>(body, out));
  if (!has(seen, kRatchetKey)) return std::unexpected(C::MissingSessionOrKey);
  if (!has(seen, kCounter)) return std::unexpected(EngineError::encoding("missing counter"));
  if (!has(seen, kCiphertext)) return std::unexpected(EngineError::encoding("missing ciphertext"));
  return out;
}

std::expected<SignalMessage, SignalProtocolError> SignalMessage::from_part(base::Bytes buf, std::size_t offset,
                                                                           std::size_t length) {
  ByteView b = buf.span().subspan(offset, length);
  TRY_ASSIGN(v, check_signal_message(b));
  SignalMessage m;
  m.buf_ = std::move(buf);
  m.view_ = v;
  return m;
}

std::expected<SignalMessage, SignalProtocolError> SignalMessage::from_bytes(base::Bytes buf) {
  const std::size_t n = buf.size();
  return from_part(std::move(buf), 0, n);
}

std::expected<SignalMessage, SignalProtocolError> SignalMessage::from_slice(ByteView bytes) {
  return from_bytes(base::Bytes::copy_from(bytes));
}

void SignalMessage::write_header(std::vector<std::uint8_t>& out, std::uint32_t session_version,
                                 const Key32& ratchet_key, std::uint32_t counter, std::uint32_t previous_counter,
                                 std::size_t ciphertext_len) {
  out.push_back(static_cast<std::uint8_t>((session_version << 4) | 3));
  out.push_back(0x0A);
  out.push_back(0x21);
  put_public_key(out, ratchet_key);
  out.push_back(0x10);
  put_varint(out, counter);
  out.push_back(0x18);
  put_varint(out, previous_counter);
  out.push_back(0x22);
  put_varint(out, ciphertext_len);
}

// ---- PreKeySignalMessage

namespace {

using PreKeyView = PreKeySignalMessage::View;
enum : std::int8_t { kBaseKey, kIdentityKey, kInner, kSignedPreKeyId };

// The inner message's bytes wait in `message.serialized` until the inner message is parsed.
Step read_inner(PreKeyView& out, const FieldValue& v) {
  out.message_offset = 1 + v.offset;
  TRY_ASSIGN(inner, as_bytes(v));
  out.message.serialized = inner;
  return {};
}

Step refuse_version(PreKeyView&, const FieldValue&) { return std::unexpected(C::UnsupportedVersion); }

constexpr Rule<PreKeyView> kPreKeyRules[] = {
    {1, Take::Each, &assign<PreKeyView, &PreKeyView::pre_key_id, &as_u32>},
    {2, Take::Each, &assign<PreKeyView, &PreKeyView::base_key, &as_public_key>, kBaseKey},
    {3, Take::Each, &assign<PreKeyView, &PreKeyView::identity_key, &as_public_key>, kIdentityKey},
    {4, Take::Each, &read_inner, kInner},
    {5, Take::Each, &assign<PreKeyView, &PreKeyView::registration_id, &as_u32>},
    {6, Take::Each, &assign<PreKeyView, &PreKeyView::signed_pre_key_id, &as_u32>, kSignedPreKeyId},
    {7, Take::Each, &refuse_version},
    {8, Take::Each, &refuse_version},
};

}  // namespace

std::expected<PreKeySignalMessage::View, EngineError> PreKeySignalMessage::parse_view(ByteView bytes) {
  TRY_ASSIGN(body, body_of(bytes, kPreKeyFrame));
  View out;
  out.serialized = bytes;
  TRY_ASSIGN(seen, read_wire<kPreKeyRules>(body, out));
  if (!has(seen, kInner)) return std::unexpected(C::MissingSessionOrKey);
  TRY_ASSIGN(inner, SignalMessage::parse_view(out.message.serialized));
  out.message = inner;
  if (!has(seen, kSignedPreKeyId) || !has(seen, kBaseKey) || !has(seen, kIdentityKey))
    return std::unexpected(C::MissingSessionOrKey);
  return out;
}

std::vector<std::uint8_t> PreKeySignalMessage::write_header(const PreKeyHeaderFields& f, std::uint32_t session_version,
                                                            std::size_t inner_len) {
  std::size_t total = 1 + 35 + 35 + 1 + varint_len(inner_len) + inner_len + 1 + varint_len(f.registration_id) + 1 +
                      varint_len(f.signed_pre_key_id);
  if (f.pre_key_id) total += 1 + varint_len(*f.pre_key_id);
  std::vector<std::uint8_t> out;
  out.reserve(total);
  out.push_back(static_cast<std::uint8_t>((session_version << 4) | 3));
  if (f.pre_key_id) {
    out.push_back(0x08);
    put_varint(out, *f.pre_key_id);
  }
  out.push_back(0x12);
  out.push_back(0x21);
  put_public_key(out, f.base_key);
  out.push_back(0x1A);
  out.push_back(0x21);
  put_public_key(out, f.identity_key);
  out.push_back(0x22);
  put_varint(out, inner_len);
  return out;
}

void PreKeySignalMessage::write_trailer(std::vector<std::uint8_t>& out, std::uint32_t registration_id,
                                        std::uint32_t signed_pre_key_id) {
  out.push_back(0x28);
  put_varint(out, registration_id);
  out.push_back(0x30);
  put_varint(out, signed_pre_key_id);
}

std::vector<std::uint8_t> PreKeySignalMessage::into_bytes() && {
  message_ = SignalMessage();
  std::vector<std::uint8_t> out(view_.serialized.begin(), view_.serialized.end());
  buf_ = base::Bytes();
  return out;
}

std::expected<PreKeySignalMessage, SignalProtocolError> parse_ciphertext_message(base::Bytes buf) {
  const ByteView b = buf.span();
  if (auto e = pairwise_version_gate(b)) return std::unexpected(*e);
  auto v = PreKeySignalMessage::parse_view(b);
  if (!v) return std::unexpected(SignalProtocolError::from_engine(v.error(), MessageKind::PreKey, 0, 0));
  TRY_ASSIGN(inner, SignalMessage::from_part(buf, v->message_offset, v->message.serialized.size()));
  if (nibble(b) != inner.version())
    return std::unexpected(SignalProtocolError::unrecognized_ciphertext_version(nibble(b)));
  PreKeySignalMessage m;
  m.buf_ = std::move(buf);
  m.view_ = *v;
  m.message_ = std::move(inner);
  return m;
}

// ---- SenderKeyMessage

namespace {

using SenderView = SenderKeyMessage::View;
enum : std::int8_t { kChainId, kIteration, kSenderCiphertext, kChainKey, kSigningKey };
constexpr Seen kSenderFields = Seen{1} << kChainId | Seen{1} << kIteration | Seen{1} << kSenderCiphertext;
constexpr Rule<SenderView> kSenderRules[] = {
    {1, Take::Each, &assign<SenderView, &SenderView::chain_id, &as_u32>, kChainId},
    {2, Take::Each, &assign<SenderView, &SenderView::iteration, &as_u32>, kIteration},
    {3, Take::Each, &assign<SenderView, &SenderView::ciphertext, &as_bytes>, kSenderCiphertext},
};

}  // namespace

std::expected<SenderKeyMessage::View, EngineError> SenderKeyMessage::parse_view(ByteView bytes) {
  TRY_ASSIGN(body, body_of(bytes, kSenderKeyFrame));
  View out;
  out.serialized = bytes;
  TRY_ASSIGN(seen, read_wire<kSenderRules>(body, out));
  if ((seen & kSenderFields) != kSenderFields) return std::unexpected(C::MissingSessionOrKey);
  return out;
}

std::expected<SenderKeyMessage, SignalProtocolError> SenderKeyMessage::from_bytes(base::Bytes buf) {
  const ByteView b = buf.span();
  if (auto e = sender_version_gate(b)) return std::unexpected(*e);
  if (b.size() <= 64) return std::unexpected(SignalProtocolError::ciphertext_too_short(b.size()));
  auto v = parse_view(b);
  if (!v) return std::unexpected(SignalProtocolError::from_engine(v.error(), MessageKind::SenderKey, 0, 0));
  SenderKeyMessage m;
  m.buf_ = std::move(buf);
  m.view_ = *v;
  return m;
}

std::vector<std::uint8_t> SenderKeyMessage::write_header(std::uint32_t chain_id, std::uint32_t iteration,
                                                         std::size_t ciphertext_len) {
  std::vector<std::uint8_t> out;
  out.reserve(1 + 1 + varint_len(chain_id) + 1 + varint_len(iteration) + 1 + varint_len(ciphertext_len) +
              ciphertext_len + 64);
  out.push_back(0x33);
  out.push_back(0x08);
  put_varint(out, chain_id);
  out.push_back(0x10);
  put_varint(out, iteration);
  out.push_back(0x1A);
  put_varint(out, ciphertext_len);
  return out;
}

// ---- SenderKeyDistributionMessage

namespace {

using DistributionView = SenderKeyDistributionMessage::View;
constexpr Seen kDistributionFields =
    Seen{1} << kChainId | Seen{1} << kIteration | Seen{1} << kChainKey | Seen{1} << kSigningKey;
constexpr Rule<DistributionView> kDistributionRules[] = {
    {1, Take::Each, &assign<DistributionView, &DistributionView::chain_id, &as_u32>, kChainId},
    {2, Take::Each, &assign<DistributionView, &DistributionView::iteration, &as_u32>, kIteration},
    {3, Take::Each, &assign<DistributionView, &DistributionView::chain_key, &as_bytes32>, kChainKey},
    {4, Take::Each, &assign<DistributionView, &DistributionView::signing_key, &as_public_key>, kSigningKey},
};

}  // namespace

std::expected<SenderKeyDistributionMessage::View, EngineError> SenderKeyDistributionMessage::parse_view(
    ByteView bytes) {
  TRY_ASSIGN(body, body_of(bytes, kDistributionFrame));
  View out;
  out.serialized = bytes;
  TRY_ASSIGN(seen, read_wire<kDistributionRules>(body, out));
  if ((seen & kDistributionFields) != kDistributionFields) return std::unexpected(C::MissingSessionOrKey);
  return out;
}

std::expected<SenderKeyDistributionMessage, SignalProtocolError> SenderKeyDistributionMessage::from_bytes(
    base::Bytes buf) {
  const ByteView b = buf.span();
  if (auto e = sender_version_gate(b)) return std::unexpected(*e);
  TRY_ASSIGN_WITH(v, parse_view(b), SignalProtocolError::engine);
  SenderKeyDistributionMessage m;
  m.chain_id_ = v.chain_id;
  m.iteration_ = v.iteration;
  m.chain_key_ = Secret32(v.chain_key);
  m.signing_key_ = v.signing_key;
  m.buf_ = std::move(buf);
  return m;
}

std::vector<std::uint8_t> SenderKeyDistributionMessage::encode(std::uint32_t chain_id, std::uint32_t iteration,
                                                               const Secret32& chain_key, const Key32& signing_key) {
  std::vector<std::uint8_t> out;
  out.reserve(1 + 2 + varint_len(chain_id) + varint_len(iteration) + 34 + 35);
  out.push_back(0x33);
  out.push_back(0x08);
  put_varint(out, chain_id);
  out.push_back(0x10);
  put_varint(out, iteration);
  out.push_back(0x1A);
  out.push_back(0x20);
  out.insert(out.end(), chain_key.data(), chain_key.data() + 32);
  out.push_back(0x22);
  out.push_back(0x21);
  put_public_key(out, signing_key);
  return out;
}

std::expected<SenderKeyDistributionMessage, SignalProtocolError> SenderKeyDistributionMessage::create(
    std::uint8_t message_version, std::uint32_t chain_id, std::uint32_t iteration, const Secret32& chain_key,
    const Key32& signing_key) {
  if (message_version != 3) return std::unexpected(SignalProtocolError::unrecognized_message_version(message_version));
  SenderKeyDistributionMessage m;
  m.buf_ = base::Bytes::from_vector(encode(chain_id, iteration, chain_key, signing_key));
  m.chain_id_ = chain_id;
  m.iteration_ = iteration;
  m.chain_key_ = chain_key;
  m.signing_key_ = signing_key;
  return m;
}

// ---- pairwise entry points

std::expected<CiphertextMessage, SignalProtocolError> parse_pairwise_ciphertext(base::Bytes buf, bool pre_key) {
  if (pre_key) {
    TRY_ASSIGN(m, parse_ciphertext_message(std::move(buf)));
    return CiphertextMessage(std::move(m));
  }
  TRY_ASSIGN(m, SignalMessage::from_bytes(std::move(buf)));
  return CiphertextMessage(std::move(m));
}

std::expected<ValidatedCiphertext, SignalProtocolError> validate_pairwise_ciphertext(std::vector<std::uint8_t> bytes,
                                                                                     bool pre_key) {
  ByteView b(bytes);
  if (pre_key) {
    if (auto e = pairwise_version_gate(b)) return std::unexpected(*e);
    auto v = PreKeySignalMessage::parse_view(b);
    if (!v) return std::unexpected(SignalProtocolError::from_engine(v.error(), MessageKind::PreKey, 0, 0));
    TRY(check_signal_message(v->message.serialized));
    return ValidatedCiphertext{std::move(bytes), MessageKind::PreKey};
  }
  TRY(check_signal_message(b));
  return ValidatedCiphertext{std::move(bytes), MessageKind::Whisper};
}

std::expected<ValidatedCiphertext, SignalProtocolError> validate_sender_key_ciphertext(
    std::vector<std::uint8_t> bytes) {
  ByteView b(bytes);
  if (auto e = sender_version_gate(b)) return std::unexpected(*e);
  if (b.size() <= 64) return std::unexpected(SignalProtocolError::ciphertext_too_short(b.size()));
  auto v = SenderKeyMessage::parse_view(b);
  if (!v) return std::unexpected(SignalProtocolError::from_engine(v.error(), MessageKind::SenderKey, 0, 0));
  return ValidatedCiphertext{std::move(bytes), MessageKind::SenderKey};
}

}  // namespace zadazi::libsignal::protocol
