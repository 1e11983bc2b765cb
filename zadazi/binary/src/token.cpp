#include "zadazi/binary/token.h"

#include <array>
#include <cstring>
#include <vector>

#include "internal/token_lists.h"

namespace zadazi::binary {
namespace {

using binary_internal::kDoubleByteTokens;
using binary_internal::kSingleByteTokens;

constexpr std::uint32_t kGolden = 0x9E3779B1u;
constexpr std::size_t kSlots = 4096;

std::uint32_t load_le(const char* p, std::size_t n) noexcept {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= std::uint32_t{static_cast<std::uint8_t>(p[i])} << (8 * i);
  return v;
}

std::uint32_t key_of(std::string_view t) noexcept {
  std::size_t n = t.size();
  if (n <= 4) return load_le(t.data(), n);
  std::uint32_t first = load_le(t.data(), 4);
  std::uint32_t last = load_le(t.data() + n - 4, 4);
  std::uint32_t rot = (first << 11) | (first >> 21);
  return (static_cast<std::uint32_t>(n) * kGolden) ^ last ^ rot;
}

std::size_t home_of(std::uint32_t key) noexcept { return (key * kGolden) >> 20; }

struct Slot {
  std::uint32_t key = 0;
  std::uint16_t code = 0;    // bits 0-7 index, 8-10 list, 11-15 length - 1 (31 for long words)
  std::uint16_t offset = 0;  // into the pool, at the length byte
};

struct Table {
  std::array<Slot, kSlots> slots{};
  std::vector<std::uint8_t> pool;
  TokenTableStats stats;

  Table() {
    stats.slots = kSlots;
    for (std::size_t i = 1; i < kSingleByteTokens.size(); ++i) insert(kSingleByteTokens[i], 0, i);
    for (std::size_t d = 0; d < kDoubleByteTokens.size(); ++d) {
      for (std::size_t i = 0; i < 256; ++i) insert(kDoubleByteTokens[d][i], d + 1, i);
    }
  }

  void insert(std::string_view word, std::size_t list, std::size_t index) {
    std::uint32_t key = key_of(word);
    std::size_t home = home_of(key);
    std::size_t pos = home;
    std::size_t distance = 0;
    while (slots[pos].key != 0) {
      pos = (pos + 1) % kSlots;
      ++distance;
    }
    Slot& s = slots[pos];
    s.key = key;
    std::uint16_t len_field = word.size() <= 4 ? static_cast<std::uint16_t>(word.size() - 1) : 31;
    s.code = static_cast<std::uint16_t>(index | (list << 8) | (len_field << 11));
    if (word.size() > 4) {
      s.offset = static_cast<std::uint16_t>(pool.size());
      pool.push_back(static_cast<std::uint8_t>(word.size()));
      pool.insert(pool.end(), word.begin(), word.end());
      ++stats.long_words;
    }
    ++stats.used_slots;
    stats.pool_bytes = pool.size();
    if (distance > stats.max_probe_distance) stats.max_probe_distance = distance;
  }

  std::optional<Token> find(std::string_view t) const noexcept {
    std::uint32_t key = key_of(t);
    std::size_t n = t.size();
    for (std::size_t pos = home_of(key);; pos = (pos + 1) % kSlots) {
      const Slot& s = slots[pos];
      if (s.key == 0) return std::nullopt;
      if (s.key != key) continue;
      std::uint16_t len_field = s.code >> 11;
      bool match;
      if (n <= 4) {
        match = len_field == n - 1;
      } else {
        match = len_field == 31 && pool[s.offset] == n && std::memcmp(pool.data() + s.offset + 1, t.data(), n) == 0;
      }
      if (match) return Token{static_cast<std::uint8_t>((s.code >> 8) & 0x7), static_cast<std::uint8_t>(s.code & 0xFF)};
    }
  }
};

const Table& table() {
  static const Table t;
  return t;
}

// Error and stream-condition words the service sends, besides the tokens.
constexpr std::array<std::string_view, 32> kKnownExtras = {
    "wait",
    "auth",
    "gone",
    "cancel",
    "modify",
    "replaced",
    "continue",
    "redirect",
    "chatstate",
    "forbidden",
    "invalid-xml",
    "bad-request",
    "not-allowed",
    "xmlstreamend",
    "stream:error",
    "device_removed",
    "not-authorized",
    "item-not-found",
    "not-acceptable",
    "not-well-formed",
    "policy-violation",
    "unexpected-request",
    "xml-not-well-formed",
    "resource-constraint",
    "service-unavailable",
    "recipient-unavailable",
    "registration-required",
    "remote-server-timeout",
    "subscription-required",
    "internal-server-error",
    "feature-not-implemented",
    "remote-server-not-found",
};

std::string_view token_text(const Token& t) noexcept {
  return t.is_single_byte() ? single_byte_token(t.index) : dictionary_token(t.dictionary(), t.index);
}

}  // namespace

std::optional<Token> token_index_lookup(std::string_view text) noexcept {
  if (text.empty() || text.size() > kMaxTokenLength) return std::nullopt;
  return table().find(text);
}

std::string_view single_byte_token(std::uint8_t index) noexcept {
  return index < kSingleByteTokens.size() ? kSingleByteTokens[index] : std::string_view();
}

std::string_view dictionary_token(std::uint8_t dictionary, std::uint8_t index) noexcept {
  return dictionary < kDoubleByteTokens.size() ? kDoubleByteTokens[dictionary][index] : std::string_view();
}

base::SmallString intern_token_str(std::string_view text) {
  if (auto t = token_index_lookup(text)) return base::SmallString::unowned(token_text(*t));
  return base::SmallString(text);
}

std::optional<std::string_view> intern_known_string(std::string_view text) noexcept {
  if (text.size() > 128) return std::nullopt;
  if (auto t = token_index_lookup(text)) return token_text(*t);
  for (std::string_view w : kKnownExtras) {
    if (w == text) return w;
  }
  return std::nullopt;
}

TokenTableStats token_table_stats() noexcept { return table().stats; }

}  // namespace zadazi::binary
