#include "zadazi/base/redaction.h"

#include <cstring>
#include <random>

namespace zadazi::base {
namespace {

inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

std::uint64_t load_le(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{p[i]} << (8 * i);
  return v;
}

struct Keys {
  std::uint64_t k0, k1;
};

const Keys& process_keys() {
  static const Keys keys = [] {
    std::random_device rd;
    auto word = [&] { return (std::uint64_t{rd()} << 32) ^ rd(); };
    return Keys{word(), word()};
  }();
  return keys;
}

// Streams the text and the trailing 0xFF byte without copying the text.
std::uint64_t siphash13_with_terminator(std::uint64_t k0, std::uint64_t k1, std::string_view text) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  std::size_t n = text.size();
  std::size_t full = n / 8 * 8;
  for (std::size_t i = 0; i < full; i += 8) s.compress(load_le(p + i, 8));
  std::uint8_t tail[8] = {};
  std::size_t rest = n - full;
  if (rest != 0) std::memcpy(tail, p + full, rest);
  tail[rest] = 0xFF;
  std::size_t total = n + 1;
  if (rest + 1 == 8) {
    s.compress(load_le(tail, 8));
    std::uint64_t b = std::uint64_t(total & 0xFF) << 56;
    s.compress(b);
  } else {
    std::uint64_t b = load_le(tail, rest + 1) | (std::uint64_t(total & 0xFF) << 56);
    s.compress(b);
  }
  s.v2 ^= 0xFF;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data) noexcept {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  std::size_t n = data.size();
  std::size_t full = n / 8 * 8;
  for (std::size_t i = 0; i < full; i += 8) s.compress(load_le(data.data() + i, 8));
  std::uint64_t b = load_le(data.data() + full, n - full) | (std::uint64_t(n & 0xFF) << 56);
  s.compress(b);
  s.v2 ^= 0xFF;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t redaction_hash(std::string_view text) noexcept {
  const Keys& k = process_keys();
  return siphash13_with_terminator(k.k0, k.k1, text);
}

std::uint64_t redaction_hash_keyed(std::uint64_t k0, std::uint64_t k1, std::string_view text) noexcept {
  return siphash13_with_terminator(k0, k1, text);
}

void append_redaction_tag(std::string& out, std::string_view prefix, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::uint64_t h = redaction_hash(text);
  out.append(prefix);
  char digits[16];
  for (int i = 15; i >= 0; --i) {
    digits[i] = kHex[h & 0xF];
    h >>= 4;
  }
  out.append(digits, 16);
}

std::string redaction_tag(std::string_view prefix, std::string_view text) {
  std::string out;
  append_redaction_tag(out, prefix, text);
  return out;
}

std::string without_redaction_tags(std::string_view text) {
  auto is_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    out.push_back(text[i]);
    if (text[i] != '#' || text.size() - i - 1 < 16) continue;
    bool tag = true;
    for (std::size_t j = i + 1; j <= i + 16 && tag; ++j) tag = is_hex(text[j]);
    if (tag) i += 16;
  }
  return out;
}

}  // namespace zadazi::base
