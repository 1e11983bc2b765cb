#include "internal/messages.h"

#include <message_schema/wire.h>

#include <initializer_list>

namespace zadazi::noise_internal {

namespace {

namespace ms = message_schema;

// Names the first fault of input the decoder found cut short: whether it ran out inside a varint (key, value or
// length) or inside a field's bytes, or met a group first. Walks the sub-messages at the given field numbers.
std::string truncation_of(ms::Input in, std::initializer_list<uint32_t> nested) {
  while (!in.empty()) {
    auto key = ms::protobuf_decode_key_slice(in);
    if (!key) {
      switch (key.error().kind) {
        case ms::DecodeErrorKind::InvalidWireType:
          return "unsupported wire type " + std::to_string(key.error().wire_type);
        case ms::DecodeErrorKind::InvalidFieldNumber:
          return key.error().message();
        default:
          return "truncated varint";
      }
    }
    switch (key->wire_type) {
      case ms::WireType::kVarint:
        if (!ms::protobuf_decode_varint(in)) return "truncated varint";
        break;
      case ms::WireType::kLen: {
        auto len = ms::protobuf_decode_varint(in);
        if (!len) return "truncated varint";
        if (*len > in.size()) return "truncated field";
        const auto body = in.first(static_cast<size_t>(*len));
        in = in.subspan(static_cast<size_t>(*len));
        for (uint32_t n : nested) {
          if (n == key->field_number) {
            auto inner = truncation_of(body, {});
            if (!inner.empty()) return inner;
          }
        }
        break;
      }
      case ms::WireType::kFixed64:
      case ms::WireType::kFixed32: {
        const size_t width = key->wire_type == ms::WireType::kFixed64 ? 8 : 4;
        if (in.size() < width) return "truncated field";
        in = in.subspan(width);
        break;
      }
      default:  // groups are not part of these messages
        return "unsupported wire type " + std::to_string(static_cast<int>(key->wire_type));
    }
  }
  return {};
}

// The decoder's failures in the handshake's own words.
std::string text_of(const ms::DecodeError& e, std::span<const uint8_t> data,
                    std::initializer_list<uint32_t> nested = {}) {
  using K = ms::DecodeErrorKind;
  switch (e.kind) {
    case K::UnexpectedEnd: {
      auto text = truncation_of(data, nested);
      return text.empty() ? "truncated field" : text;
    }
    case K::LengthOverLimit:  // a length of 2 GiB or more never fits the input
      return "truncated field";
    case K::VarintTooLong:
      return "truncated varint";
    case K::InvalidWireType:
      return "unsupported wire type " + std::to_string(e.wire_type);
    case K::WireTypeMismatch:
      if (e.wire_type == 3 || e.wire_type == 4) return "unsupported wire type " + std::to_string(e.wire_type);
      return "invalid wire type " + std::to_string(e.wire_type) + " for field " + std::to_string(e.field_number);
    default:
      return e.message();
  }
}

// Serials are 32-bit; a wider varint is refused rather than cut to its low bits. Stops quietly at the first
// malformed field and leaves that to the full decoder.
std::optional<std::string> serial_overflow(std::span<const uint8_t> data) {
  ms::Input in = data;
  while (!in.empty()) {
    auto key = ms::protobuf_decode_key_slice(in);
    if (!key) return std::nullopt;
    const uint32_t n = key->field_number;
    const auto own = n == 3 ? ms::WireType::kLen : ms::WireType::kVarint;
    if (n <= 5 && key->wire_type != own) return std::nullopt;
    if (n == 1 || n == 2) {
      auto v = ms::protobuf_decode_varint(in);
      if (!v) return std::nullopt;
      if (*v > 0xFFFFFFFFu) return "u32 overflow in field " + std::to_string(key->field_number);
      continue;
    }
    if (!ms::protobuf_skip_field(key->field_number, key->wire_type, in, 64)) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::expected<ms::HandshakeMessage, std::string> decode_handshake(std::span<const uint8_t> data) {
  auto in = ms::HandshakeMessage::decode(data);
  if (!in) return std::unexpected(text_of(in.error(), data, {2, 3, 4}));
  return std::move(*in);
}

std::expected<ms::CertChain, std::string> decode_cert_chain(std::span<const uint8_t> data) {
  auto in = ms::CertChain::decode(data);
  if (!in) return std::unexpected(text_of(in.error(), data, {1, 2}));
  return std::move(*in);
}

std::expected<ms::CertificateDetails, std::string> decode_details(std::span<const uint8_t> data) {
  if (auto overflow = serial_overflow(data)) return std::unexpected(std::move(*overflow));
  auto in = ms::CertificateDetails::decode(data);
  if (!in) return std::unexpected(text_of(in.error(), data));
  return std::move(*in);
}

}  // namespace zadazi::noise_internal
