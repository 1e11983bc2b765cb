#include "message_schema/wire.h"

#include <array>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/utf8/utf8.h"

namespace message_schema {

namespace {

using Err = std::unexpected<DecodeError>;

Err fail(DecodeErrorKind k) { return Err(DecodeError::of(k)); }

[[noreturn]] void program_fault(const char* what) {
  std::fprintf(stderr, "message_schema: %s\n", what);
  std::abort();
}

constexpr std::size_t kMaxCustomTexts = 256;
std::mutex g_custom_mutex;
std::array<const char*, kMaxCustomTexts> g_custom_texts{};
std::size_t g_custom_count = 0;

std::string custom_texts_at(std::uint32_t index) {
  std::lock_guard lock(g_custom_mutex);
  return index < g_custom_count ? g_custom_texts[index] : "";
}

std::uint32_t custom_text_index(const char* text) {
  std::lock_guard lock(g_custom_mutex);
  std::size_t i = 0;
  while (i < g_custom_count && std::strcmp(g_custom_texts[i], text) != 0) ++i;
  if (i == g_custom_count) {
    if (g_custom_count == kMaxCustomTexts) program_fault("more than 256 distinct custom decode error texts");
    g_custom_texts[g_custom_count++] = text;
  }
  return static_cast<std::uint32_t>(i);
}

}  // namespace

DecodeError DecodeError::custom_text(const char* text) {
  return DecodeError{DecodeErrorKind::Custom, custom_text_index(text), 0, 0};
}
DecodeError DecodeError::invalid_message_set(const char* text) {
  return DecodeError{DecodeErrorKind::InvalidMessageSet, custom_text_index(text), 0, 0};
}

std::string DecodeError::message() const {
  switch (kind) {
    case DecodeErrorKind::UnexpectedEnd:
      return "unexpected end of buffer";
    case DecodeErrorKind::VarintTooLong:
      return "varint exceeded maximum length of 10 bytes";
    case DecodeErrorKind::InvalidWireType:
      return "invalid wire type: " + std::to_string(wire_type);
    case DecodeErrorKind::InvalidFieldNumber:
      return "invalid field number";
    case DecodeErrorKind::LengthOverLimit:
      return "message length exceeds the size limit (2 GiB protobuf maximum, or a configured DecodeOptions limit)";
    case DecodeErrorKind::WireTypeMismatch:
      return "wire type mismatch on field " + std::to_string(field_number) + ": expected " +
             std::to_string(expected_wire_type) + ", got " + std::to_string(wire_type);
    case DecodeErrorKind::InvalidUtf8:
      return "invalid UTF-8 in string field";
    case DecodeErrorKind::RecursionLimit:
      return "recursion limit exceeded";
    case DecodeErrorKind::EndGroupMismatch:
      return "invalid end-group tag: field number " + std::to_string(field_number);
    case DecodeErrorKind::InvalidMessageSet:
      return "invalid MessageSet item: " + custom_texts_at(field_number);
    case DecodeErrorKind::UnknownFieldLimitExceeded:
      return "unknown field limit exceeded";
    case DecodeErrorKind::ElementMemoryLimit:
      return "element memory limit exceeded";
    case DecodeErrorKind::Custom:
      return "custom representation rejected the field value: " + custom_texts_at(field_number);
  }
  return "unknown decode error";
}

std::expected<VarintRead, DecodeError> protobuf_decode_varint_slow(Input slice) {
  if (!(slice.size() >= 11 || (!slice.empty() && slice.back() < 0x80))) {
    program_fault("varint reader called on a slice that may end inside a varint");
  }
  // No end check per byte: the precondition guarantees a terminating byte or 11 bytes.
  const std::uint8_t* p = slice.data();
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 9; ++i) {
    const std::uint8_t b = p[i];
    value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if (b < 0x80) return VarintRead{value, i + 1};
  }
  const std::uint8_t tenth = p[9];
  if (tenth > 0x01) return fail(DecodeErrorKind::VarintTooLong);
  value |= static_cast<std::uint64_t>(tenth) << 63;
  return VarintRead{value, 10};
}

detail::RawVarint detail::read_varint_raw(const std::uint8_t* p, std::size_t n) noexcept {
  constexpr auto kEnd = static_cast<std::uint64_t>(DecodeErrorKind::UnexpectedEnd);
  constexpr auto kTooLong = static_cast<std::uint64_t>(DecodeErrorKind::VarintTooLong);
  if (n == 0) return {kEnd, 0};
  std::uint64_t value = 0;
  if (n >= 11 || p[n - 1] < 0x80) {
    // A terminating byte or 11 bytes are there: no end check per byte.
    for (std::size_t i = 0; i < 9; ++i) {
      const std::uint8_t b = p[i];
      value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
      if (b < 0x80) return {value, i + 1};
    }
    if (p[9] > 0x01) return {kTooLong, 0};
    return {value | (static_cast<std::uint64_t>(p[9]) << 63), 10};
  }
  // Short input that ends inside a varint-shaped run: check every byte.
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t b = p[i];
    if (i == 9) {
      if (b > 0x01) return {kTooLong, 0};
      return {value | (static_cast<std::uint64_t>(b) << 63), 10};
    }
    value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if (b < 0x80) return {value, i + 1};
  }
  return {kEnd, 0};
}

std::expected<std::uint64_t, DecodeError> detail::decode_varint_full(Input& in) {
  const RawVarint r = read_varint_raw(in.data(), in.size());
  if (r.length == 0) return fail(static_cast<DecodeErrorKind>(r.value));
  in = in.subspan(r.length);
  return r.value;
}

std::expected<Key, DecodeError> detail::decode_key_full(Input& in) {
  if (in.empty()) return fail(DecodeErrorKind::UnexpectedEnd);
  std::uint64_t key;
  if (in[0] < 0x80) {
    key = in[0];
    in = in.subspan(1);
  } else {
    auto v = detail::decode_varint_full(in);
    if (!v) return Err(v.error());
    key = *v;
  }
  if (key >= 0x100000000ULL) return fail(DecodeErrorKind::InvalidFieldNumber);
  const auto wt = static_cast<std::uint8_t>(key & 7);
  if (wt > 5) return Err(DecodeError::invalid_wire_type(wt));
  const auto field = static_cast<std::uint32_t>(key >> 3);
  if (field == 0) return fail(DecodeErrorKind::InvalidFieldNumber);
  return Key{field, static_cast<WireType>(wt)};
}

std::expected<std::uint64_t, DecodeError> protobuf_decode_varint_limited(Input& in, std::size_t& limit) {
  Input view = in.first(limit < in.size() ? limit : in.size());
  const std::size_t before = view.size();
  auto v = protobuf_decode_varint(view);
  if (!v) return v;
  const std::size_t taken = before - view.size();
  in = in.subspan(taken);
  limit -= taken;
  return v;
}

std::expected<void, DecodeError> protobuf_merge_bytes(std::string& field, Input& in) {
  auto body = read_length_delimited(in);
  if (!body) return Err(body.error());
  field.assign(reinterpret_cast<const char*>(body->data()), body->size());
  return {};
}

std::expected<std::string, DecodeError> protobuf_read_bytes_vec(Input& in) {
  std::string s;
  auto r = protobuf_merge_bytes(s, in);
  if (!r) return Err(r.error());
  return s;
}

std::expected<void, DecodeError> protobuf_merge_string(std::string& field, Input& in) {
  auto body = read_length_delimited(in);
  if (!body) return Err(body.error());
  if (!is_valid_utf8(*body)) return fail(DecodeErrorKind::InvalidUtf8);
  field.assign(reinterpret_cast<const char*>(body->data()), body->size());
  return {};
}

std::expected<std::string, DecodeError> protobuf_push_repeated_string(Input& in) {
  std::string s;
  auto r = protobuf_merge_string(s, in);
  if (!r) return Err(r.error());
  return s;
}

namespace {
template <typename T>
std::expected<void, DecodeError> merge_packed32(Input run, std::vector<T>& out) {
  out.reserve(out.size() + run.size());
  while (!run.empty()) {
    auto v = protobuf_decode_varint(run);
    if (!v) return Err(v.error());
    out.push_back(static_cast<T>(static_cast<std::uint32_t>(*v)));
  }
  return {};
}
}  // namespace

std::expected<void, DecodeError> protobuf_merge_packed_int32(Input run, std::vector<std::uint32_t>& out) {
  return merge_packed32(run, out);
}
std::expected<void, DecodeError> protobuf_merge_packed_int32(Input run, std::vector<std::int32_t>& out) {
  return merge_packed32(run, out);
}

std::expected<void, DecodeError> protobuf_skip_field(std::uint32_t field_number, WireType wire_type, Input& in,
                                                     std::uint32_t depth) {
  switch (wire_type) {
    case WireType::kVarint: {
      auto v = protobuf_decode_varint(in);
      if (!v) return Err(v.error());
      return {};
    }
    case WireType::kFixed64:
      if (in.size() < 8) return fail(DecodeErrorKind::UnexpectedEnd);
      in = in.subspan(8);
      return {};
    case WireType::kFixed32:
      if (in.size() < 4) return fail(DecodeErrorKind::UnexpectedEnd);
      in = in.subspan(4);
      return {};
    case WireType::kLen: {
      auto body = read_length_delimited(in);
      if (!body) return Err(body.error());
      return {};
    }
    case WireType::kStartGroup: {
      if (depth == 0) return fail(DecodeErrorKind::RecursionLimit);
      for (;;) {
        auto key = protobuf_decode_key_slice(in);
        if (!key) return Err(key.error());
        if (key->wire_type == WireType::kEndGroup) {
          if (key->field_number != field_number) return Err(DecodeError::end_group_mismatch(key->field_number));
          return {};
        }
        auto r = protobuf_skip_field(key->field_number, key->wire_type, in, depth - 1);
        if (!r) return r;
      }
    }
    case WireType::kEndGroup:
      return Err(DecodeError::invalid_wire_type(4));
  }
  return Err(DecodeError::invalid_wire_type(static_cast<std::uint8_t>(wire_type)));
}

void slice_buf_advance(Input& in, std::size_t n) {
  if (n > in.size()) program_fault("cursor advanced past the end of its input");
  in = in.subspan(n);
}

bool is_valid_utf8(std::span<const std::uint8_t> s) { return !platform::utf8::find_utf8_fault(s); }

void put_varint(Output& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_fixed32(Output& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_fixed64(Output& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_length_delimited(Output& out, std::uint32_t field_number, std::span<const std::uint8_t> bytes) {
  put_key(out, field_number, WireType::kLen);
  put_varint(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void put_length_delimited(Output& out, std::uint32_t field_number, std::string_view bytes) {
  put_length_delimited(
      out, field_number,
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace message_schema
