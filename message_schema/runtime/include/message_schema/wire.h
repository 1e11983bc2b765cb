// Protobuf wire primitives: readers over a byte cursor and writers into a byte vector.
//
// A reader takes `Input&`, the bytes not yet read, and advances it past what it consumed. Every reader
// reports bad input as a `DecodeError` and never reads outside its span. Writers append to a
// `std::vector<std::uint8_t>` and cannot fail. The generated codecs and the hand-written records of the
// transport and Signal layers share these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace message_schema {

using Input = std::span<const std::uint8_t>;
using Output = std::vector<std::uint8_t>;

enum class WireType : std::uint8_t {
  kVarint = 0,
  kFixed64 = 1,
  kLen = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

enum class DecodeErrorKind : std::uint8_t {
  UnexpectedEnd,
  VarintTooLong,
  InvalidWireType,
  InvalidFieldNumber,
  LengthOverLimit,
  WireTypeMismatch,
  InvalidUtf8,
  RecursionLimit,
  EndGroupMismatch,
  InvalidMessageSet,          // never raised by the schema's decoders
  UnknownFieldLimitExceeded,  // never raised: unknown fields are dropped, not kept
  ElementMemoryLimit,
  Custom,  // a fixed text of the caller's, indexed by `field_number` (as for InvalidMessageSet)
};

// One decode failure. `field_number` is set for WireTypeMismatch and EndGroupMismatch (the number found),
// `expected_wire_type` for WireTypeMismatch, `wire_type` for InvalidWireType and WireTypeMismatch (found).
// For Custom, `field_number` indexes a table of texts of static lifetime (see custom_text), which keeps the
// error eight bytes wide: every decode step returns it in registers.
struct DecodeError {
  DecodeErrorKind kind = DecodeErrorKind::UnexpectedEnd;
  std::uint32_t field_number = 0;
  std::uint8_t expected_wire_type = 0;
  std::uint8_t wire_type = 0;

  static DecodeError of(DecodeErrorKind k) { return DecodeError{k, 0, 0, 0}; }
  static DecodeError invalid_wire_type(std::uint8_t found) {
    return DecodeError{DecodeErrorKind::InvalidWireType, 0, 0, found};
  }
  static DecodeError wire_type_mismatch(std::uint32_t field, std::uint8_t expected, std::uint8_t found) {
    return DecodeError{DecodeErrorKind::WireTypeMismatch, field, expected, found};
  }
  static DecodeError end_group_mismatch(std::uint32_t found) {
    return DecodeError{DecodeErrorKind::EndGroupMismatch, found, 0, 0};
  }
  // A custom field representation refused the value; the text outlives the program's use of the error (a
  // literal). At most 256 distinct texts, shared with invalid_message_set.
  static DecodeError custom_text(const char* text);
  static DecodeError invalid_message_set(const char* text);

  // The fixed English text, e.g. "wire type mismatch on field 3: expected 2, got 0".
  [[nodiscard]] std::string message() const;
  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

struct Key {
  std::uint32_t field_number = 0;
  WireType wire_type = WireType::kVarint;
};

struct VarintRead {
  std::uint64_t value = 0;
  std::size_t length = 0;
};

inline constexpr std::uint64_t kMaxMessageLength = 0x80000000ULL;  // lengths of 2^31 and more are refused

// ---- readers ----

namespace detail {
// The complete readers, for every input. The inline readers below take the one- and two-byte forms
// themselves and hand everything else, unchanged, to these (the varint to read_varint_raw).
[[nodiscard]] std::expected<Key, DecodeError> decode_key_full(Input& in);
[[nodiscard]] std::expected<std::uint64_t, DecodeError> decode_varint_full(Input& in);
// The varint at `p` (`n` bytes there) as the value and its length, or length 0 and the DecodeErrorKind in
// `value`. Plain and 16 bytes, so it comes back in registers.
struct RawVarint {
  std::uint64_t value;
  std::size_t length;
};
[[nodiscard]] RawVarint read_varint_raw(const std::uint8_t* p, std::size_t n) noexcept;
}  // namespace detail

// Reads a key: field number 1 to 2^29-1 and wire type 0 to 5.
// Inline so that the result of the common short key stays in registers (an out-of-line std::expected of this
// size comes back through memory).
[[nodiscard]] inline std::expected<Key, DecodeError> protobuf_decode_key_slice(Input& in) {
  const std::size_t n = in.size();
  const std::uint8_t* p = in.data();
  std::uint64_t key;
  std::size_t len;
  if (n != 0 && p[0] < 0x80) [[likely]] {
    key = p[0];
    len = 1;
  } else if (n >= 2 && p[1] < 0x80) {
    key = (p[0] & 0x7fu) | (static_cast<std::uint64_t>(p[1]) << 7);
    len = 2;
  } else {
    const detail::RawVarint r = detail::read_varint_raw(p, n);
    if (r.length == 0) return std::unexpected(DecodeError::of(static_cast<DecodeErrorKind>(r.value)));
    key = r.value;
    len = r.length;
  }
  // Wire type 0 to 5, field number 1 to 2^29-1 (an over-long form may still carry 0).
  if ((key & 7) <= 5 && key >= 8 && key < 0x100000000ULL) [[likely]] {
    in = in.subspan(len);
    return Key{static_cast<std::uint32_t>(key >> 3), static_cast<WireType>(key & 7)};
  }
  return detail::decode_key_full(in);  // the refusals, with their errors and cursor as it has them
}
// Reads one varint of at most 10 bytes (the tenth only 00 or 01).
[[nodiscard]] inline std::expected<std::uint64_t, DecodeError> protobuf_decode_varint(Input& in) {
  const std::size_t n = in.size();
  if (n != 0) [[likely]] {
    const std::uint8_t* p = in.data();
    if (p[0] < 0x80) {
      in = in.subspan(1);
      return p[0];
    }
    if (n >= 2 && p[1] < 0x80) {
      const std::uint64_t v = (p[0] & 0x7fu) | (static_cast<std::uint64_t>(p[1]) << 7);
      in = in.subspan(2);
      return v;
    }
  }
  const detail::RawVarint r = detail::read_varint_raw(in.data(), in.size());
  if (r.length == 0) [[unlikely]]
    return std::unexpected(DecodeError::of(static_cast<DecodeErrorKind>(r.value)));
  in = in.subspan(r.length);
  return r.value;
}
// Precondition: `slice` holds at least 11 bytes or its last byte is below 0x80. Does not advance.
[[nodiscard]] std::expected<VarintRead, DecodeError> protobuf_decode_varint_slow(Input slice);
// Reads one varint from the first `limit` bytes of `in` and lowers `limit` by the bytes taken.
[[nodiscard]] std::expected<std::uint64_t, DecodeError> protobuf_decode_varint_limited(Input& in, std::size_t& limit);
// Reads a length and that many bytes, replacing `field`.
[[nodiscard]] std::expected<void, DecodeError> protobuf_merge_bytes(std::string& field, Input& in);
[[nodiscard]] std::expected<std::string, DecodeError> protobuf_read_bytes_vec(Input& in);
// As the bytes readers, then checks UTF-8.
[[nodiscard]] std::expected<void, DecodeError> protobuf_merge_string(std::string& field, Input& in);
[[nodiscard]] std::expected<std::string, DecodeError> protobuf_push_repeated_string(Input& in);
// Appends the low 32 bits of every varint of one packed run (the run's bytes, without its length).
[[nodiscard]] std::expected<void, DecodeError> protobuf_merge_packed_int32(Input run, std::vector<std::uint32_t>& out);
[[nodiscard]] std::expected<void, DecodeError> protobuf_merge_packed_int32(Input run, std::vector<std::int32_t>& out);
// Consumes one field whose key has been read; groups nest up to `depth` levels.
[[nodiscard]] std::expected<void, DecodeError> protobuf_skip_field(std::uint32_t field_number, WireType wire_type,
                                                                   Input& in, std::uint32_t depth);
// Moves the cursor `n` bytes on; `n` past the end is a program fault.
void slice_buf_advance(Input& in, std::size_t n);

[[nodiscard]] inline std::expected<std::uint32_t, DecodeError> read_fixed32(Input& in) {
  if (in.size() < 4) [[unlikely]]
    return std::unexpected(DecodeError::of(DecodeErrorKind::UnexpectedEnd));
  const std::uint8_t* p = in.data();
  const std::uint32_t v = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                          (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  in = in.subspan(4);
  return v;
}
[[nodiscard]] inline std::expected<std::uint64_t, DecodeError> read_fixed64(Input& in) {
  if (in.size() < 8) [[unlikely]]
    return std::unexpected(DecodeError::of(DecodeErrorKind::UnexpectedEnd));
  const std::uint8_t* p = in.data();
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  in = in.subspan(8);
  return v;
}
// A length varint and that many bytes, returned as a view into `in` (UnexpectedEnd when they are not there).
[[nodiscard]] inline std::expected<Input, DecodeError> read_length_delimited(Input& in) {
  auto len = protobuf_decode_varint(in);
  if (!len) [[unlikely]]
    return std::unexpected(len.error());
  if (*len > in.size()) [[unlikely]]
    return std::unexpected(DecodeError::of(DecodeErrorKind::UnexpectedEnd));
  const Input body = in.first(static_cast<std::size_t>(*len));
  in = in.subspan(static_cast<std::size_t>(*len));
  return body;
}
// As read_length_delimited, but a length of 2^31 or more is LengthOverLimit (nested messages).
[[nodiscard]] inline std::expected<Input, DecodeError> read_message_range(Input& in) {
  auto len = protobuf_decode_varint(in);
  if (!len) [[unlikely]]
    return std::unexpected(len.error());
  if (*len >= kMaxMessageLength) [[unlikely]] {
    return std::unexpected(DecodeError::of(DecodeErrorKind::LengthOverLimit));
  }
  if (*len > in.size()) [[unlikely]]
    return std::unexpected(DecodeError::of(DecodeErrorKind::UnexpectedEnd));
  const Input body = in.first(static_cast<std::size_t>(*len));
  in = in.subspan(static_cast<std::size_t>(*len));
  return body;
}
[[nodiscard]] bool is_valid_utf8(std::span<const std::uint8_t> bytes);

// ---- writers ----

[[nodiscard]] constexpr std::size_t varint_len(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}
[[nodiscard]] constexpr std::uint64_t make_key(std::uint32_t field_number, WireType wt) {
  return (static_cast<std::uint64_t>(field_number) << 3) | static_cast<std::uint64_t>(wt);
}
[[nodiscard]] constexpr std::size_t key_len(std::uint32_t field_number) {
  return varint_len(make_key(field_number, {}));
}

void put_varint(Output& out, std::uint64_t v);
inline void put_key(Output& out, std::uint32_t field_number, WireType wt) {
  put_varint(out, make_key(field_number, wt));
}
void put_fixed32(Output& out, std::uint32_t v);
void put_fixed64(Output& out, std::uint64_t v);
// Key with wire type 2, length, bytes.
void put_length_delimited(Output& out, std::uint32_t field_number, std::span<const std::uint8_t> bytes);
void put_length_delimited(Output& out, std::uint32_t field_number, std::string_view bytes);

}  // namespace message_schema
