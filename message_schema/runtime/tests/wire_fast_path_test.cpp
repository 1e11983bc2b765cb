// The inline key and varint readers against a plain byte-by-byte model of the wire rules and against the
// complete out-of-line readers: value, cursor and error must agree for every input.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "message_schema/wire.h"

namespace message_schema {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Outcome {
  bool ok = false;
  std::uint64_t value = 0;  // the varint, or the key as field << 3 | wire type
  DecodeError error{};
  std::size_t consumed = 0;  // also checked on failure
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

std::string show(const Bytes& b, const Outcome& o) {
  static const char* d = "0123456789ABCDEF";
  std::string s = "in [";
  for (auto c : b) {
    s += ' ';
    s += d[c >> 4];
    s += d[c & 15];
  }
  s += " ] -> ";
  s += o.ok ? "ok " + std::to_string(o.value) : o.error.message();
  return s + " consumed " + std::to_string(o.consumed);
}

Outcome model_varint(const Bytes& b) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 9) {
      if (b[i] > 1) return {false, 0, DecodeError::of(DecodeErrorKind::VarintTooLong), 0};
      return {true, v | (static_cast<std::uint64_t>(b[i]) << 63), {}, 10};
    }
    v |= static_cast<std::uint64_t>(b[i] & 0x7f) << (7 * i);
    if (b[i] < 0x80) return {true, v, {}, i + 1};
  }
  return {false, 0, DecodeError::of(DecodeErrorKind::UnexpectedEnd), 0};
}

Outcome model_key(const Bytes& b) {
  const Outcome v = model_varint(b);
  if (!v.ok) return v;
  // A key that was read leaves the cursor past it even when refused.
  if (v.value >> 32) return {false, 0, DecodeError::of(DecodeErrorKind::InvalidFieldNumber), v.consumed};
  const auto wt = static_cast<std::uint8_t>(v.value & 7);
  if (wt > 5) return {false, 0, DecodeError::invalid_wire_type(wt), v.consumed};
  if ((v.value >> 3) == 0) return {false, 0, DecodeError::of(DecodeErrorKind::InvalidFieldNumber), v.consumed};
  return {true, v.value, {}, v.consumed};
}

template <typename Reader>
Outcome run(const Bytes& b, Reader read) {
  // A heap copy of exactly the input's size, so an over-read shows under ASan.
  const std::vector<std::uint8_t> exact(b.begin(), b.end());
  Input in(exact.data(), exact.size());
  auto r = read(in);
  Outcome o;
  o.consumed = exact.size() - in.size();
  EXPECT_EQ(in.data(), exact.data() + o.consumed);
  if (r) {
    o.ok = true;
    if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, Key>) {
      o.value = (static_cast<std::uint64_t>(r->field_number) << 3) | static_cast<std::uint64_t>(r->wire_type);
    } else {
      o.value = *r;
    }
  } else {
    o.error = r.error();
  }
  return o;
}

void check(const Bytes& b) {
  const Outcome want_v = model_varint(b);
  ASSERT_EQ(run(b, [](Input& in) { return protobuf_decode_varint(in); }), want_v) << show(b, want_v);
  ASSERT_EQ(run(b, [](Input& in) { return detail::decode_varint_full(in); }), want_v) << show(b, want_v);
  const Outcome want_k = model_key(b);
  ASSERT_EQ(run(b, [](Input& in) { return protobuf_decode_key_slice(in); }), want_k) << show(b, want_k);
  ASSERT_EQ(run(b, [](Input& in) { return detail::decode_key_full(in); }), want_k) << show(b, want_k);
}

TEST(WireFastPath, EveryOneAndTwoByteInput) {
  for (unsigned a = 0; a < 256; ++a) {
    ASSERT_NO_FATAL_FAILURE(check({static_cast<std::uint8_t>(a)}));
    for (unsigned b = 0; b < 256; ++b) {
      const auto x = static_cast<std::uint8_t>(a), y = static_cast<std::uint8_t>(b);
      ASSERT_NO_FATAL_FAILURE(check({x, y}));
      ASSERT_NO_FATAL_FAILURE(check({x, y, 0x00}));
      ASSERT_NO_FATAL_FAILURE(check({x, y, 0x80}));
    }
  }
  ASSERT_NO_FATAL_FAILURE(check({}));
}

// Canonical and over-long (0x80-padded) forms of keys around every length boundary, every wire type.
TEST(WireFastPath, KeyBoundariesInEveryForm) {
  const std::uint64_t fields[] = {
      0, 1, 15, 16, 2047, 2048, 262143, 262144, (1u << 29) - 1, 1u << 29, (1ULL << 32) - 1, 1ULL << 32, 1ULL << 60};
  for (std::uint64_t field : fields) {
    for (std::uint64_t wt = 0; wt < 8; ++wt) {
      const std::uint64_t key = (field << 3) | wt;
      Bytes enc;
      for (std::uint64_t v = key; v >= 0x80; v >>= 7) enc.push_back(static_cast<std::uint8_t>(v | 0x80));
      enc.push_back(static_cast<std::uint8_t>(key >> (7 * (enc.size())) & 0x7f));
      for (Bytes form = enc; form.size() <= 11; form.back() |= 0x80, form.push_back(0x00)) {
        ASSERT_NO_FATAL_FAILURE(check(form));
        Bytes tail = form;
        tail.push_back(0x08);
        ASSERT_NO_FATAL_FAILURE(check(tail));
        ASSERT_NO_FATAL_FAILURE(check(Bytes(form.begin(), form.end() - 1)));  // cut one byte short
      }
    }
  }
}

// Seeded random inputs of every length 0 to 11, mostly continuation bytes, with the tenth byte forced to
// 00, 01, 02 or left random.
TEST(WireFastPath, SeededRandomRuns) {
  std::mt19937_64 rng(0x5eed'f1e1dULL);
  for (int round = 0; round < 40000; ++round) {
    for (std::size_t len = 0; len <= 11; ++len) {
      Bytes b(len);
      const unsigned stop_chance = static_cast<unsigned>(rng() % 4);  // 0: continuation bits only
      for (auto& c : b) {
        c = static_cast<std::uint8_t>(rng());
        c = (stop_chance != 0 && rng() % (4 * stop_chance) == 0) ? (c & 0x7f) : (c | 0x80);
      }
      if (len >= 10) {
        const unsigned pick = static_cast<unsigned>(rng() % 4);
        if (pick < 3) b[9] = static_cast<std::uint8_t>(pick);
      }
      ASSERT_NO_FATAL_FAILURE(check(b));
    }
  }
}

// The length and fixed-width readers: a length varint checked against the bytes left (and against 2^31 for
// message ranges), the cursor left past the varint when the body is short.
TEST(WireFastPath, LengthAndFixedReadersMatchTheModel) {
  std::mt19937_64 rng(0xf17edULL);
  for (int round = 0; round < 20000; ++round) {
    Bytes b(rng() % 24);
    for (auto& c : b) c = static_cast<std::uint8_t>(rng() % 3 == 0 ? rng() : rng() % 24);
    if (round % 7 == 0) b = {0x80, 0x80, 0x80, 0x80, 0x08, 0x00};  // exactly 2^31
    if (round % 7 == 1) b = {0xFF, 0xFF, 0xFF, 0xFF, 0x07};        // 2^31-1, body missing
    const std::string trace = show(b, model_varint(b));
    for (const bool message_range : {false, true}) {
      Outcome want = model_varint(b);
      std::uint64_t body = 0;
      if (want.ok) {
        body = want.value;
        if (message_range && body >= kMaxMessageLength) {
          want = {false, 0, DecodeError::of(DecodeErrorKind::LengthOverLimit), want.consumed};
        } else if (body > b.size() - want.consumed) {
          want = {false, 0, DecodeError::of(DecodeErrorKind::UnexpectedEnd), want.consumed};
        } else {
          want = {true, want.consumed, {}, want.consumed + body};  // value: where the body starts
        }
      }
      const Outcome got = run(b, [&](Input& in) {
        const std::uint8_t* start = in.data();
        auto r = message_range ? read_message_range(in) : read_length_delimited(in);
        return r ? std::expected<std::uint64_t, DecodeError>(static_cast<std::uint64_t>(r->data() - start) +
                                                             (r->size() == body ? 0 : 1000))
                 : std::unexpected(r.error());
      });
      ASSERT_EQ(got, want) << trace << (message_range ? " as message range" : " as length-delimited");
    }
    Outcome want32 =
        b.size() < 4 ? Outcome{false, 0, DecodeError::of(DecodeErrorKind::UnexpectedEnd), 0} : Outcome{true, 0, {}, 4};
    for (std::size_t i = 0; want32.ok && i < 4; ++i) want32.value |= static_cast<std::uint64_t>(b[i]) << (8 * i);
    ASSERT_EQ(run(b,
                  [](Input& in) {
                    auto r = read_fixed32(in);
                    return r ? std::expected<std::uint64_t, DecodeError>(*r) : std::unexpected(r.error());
                  }),
              want32)
        << trace;
    Outcome want64 =
        b.size() < 8 ? Outcome{false, 0, DecodeError::of(DecodeErrorKind::UnexpectedEnd), 0} : Outcome{true, 0, {}, 8};
    for (std::size_t i = 0; want64.ok && i < 8; ++i) want64.value |= static_cast<std::uint64_t>(b[i]) << (8 * i);
    ASSERT_EQ(run(b, [](Input& in) { return read_fixed64(in); }), want64) << trace;
  }
}

}  // namespace
}  // namespace message_schema
