// The key and varint readers on a field mix like the service's records, each beside a hand-written peer
// (raw pointer, no result type) that reads the same bytes; bench_main prints the ratios.
#include <benchmark/benchmark.h>

#include <random>

#include "message_schema/wire.h"

namespace {

using namespace message_schema;

// Field numbers whose keys are mostly one byte long, a quarter two bytes, a few three.
std::uint32_t draw_field(std::mt19937_64& rng) {
  const unsigned f = static_cast<unsigned>(rng() % 100);
  return f < 70   ? 1 + f % 15
         : f < 95 ? 16 + static_cast<std::uint32_t>(rng() % 2000)
                  : 2048 + static_cast<std::uint32_t>(rng() % 100000);
}

// Mostly one-byte keys, a quarter two-byte; mostly small varints, some long ones; short strings; a few fixed.
Output field_mix() {
  std::mt19937_64 rng(42);
  Output out;
  while (out.size() < 64 * 1024) {
    const std::uint32_t field = draw_field(rng);
    const unsigned w = static_cast<unsigned>(rng() % 100);
    if (w < 60) {
      put_key(out, field, WireType::kVarint);
      const unsigned size = static_cast<unsigned>(rng() % 100);
      put_varint(out, size < 50 ? rng() % 128 : size < 75 ? rng() % 16384 : size < 95 ? rng() % (1ULL << 35) : ~rng());
    } else if (w < 90) {
      put_length_delimited(out, field, std::string(rng() % 40, 'x'));
    } else if (w < 95) {
      put_key(out, field, WireType::kFixed32);
      put_fixed32(out, static_cast<std::uint32_t>(rng()));
    } else {
      put_key(out, field, WireType::kFixed64);
      put_fixed64(out, rng());
    }
  }
  return out;
}

Output keys_only() {
  std::mt19937_64 rng(7);
  Output out;
  while (out.size() < 64 * 1024) {
    const std::uint32_t field = draw_field(rng);
    put_key(out, field, static_cast<WireType>(rng() % 3));
  }
  return out;
}

// ---- the hand-written peer ----

inline bool hand_varint(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& v) {
  v = 0;
  for (unsigned shift = 0; shift < 70 && p != end; shift += 7) {
    const std::uint8_t b = *p++;
    v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if (b < 0x80) return shift < 63 || b <= 1;
  }
  return false;
}

inline bool hand_key(const std::uint8_t*& p, const std::uint8_t* end, std::uint32_t& field, unsigned& wt) {
  std::uint64_t k;
  if (!hand_varint(p, end, k) || k >> 32) return false;
  wt = static_cast<unsigned>(k & 7);
  field = static_cast<std::uint32_t>(k >> 3);
  return wt <= 5 && field != 0;
}

std::uint64_t walk_hand(const Output& bytes) {
  const std::uint8_t* p = bytes.data();
  const std::uint8_t* end = p + bytes.size();
  std::uint64_t sum = 0;
  while (p != end) {
    std::uint32_t field;
    unsigned wt;
    if (!hand_key(p, end, field, wt)) return 0;
    sum += field;
    std::uint64_t v;
    switch (wt) {
      case 0:
        if (!hand_varint(p, end, v)) return 0;
        sum += v;
        break;
      case 2:
        if (!hand_varint(p, end, v) || v > static_cast<std::uint64_t>(end - p)) return 0;
        p += v;
        break;
      case 5:
        if (end - p < 4) return 0;
        p += 4;
        break;
      case 1:
        if (end - p < 8) return 0;
        p += 8;
        break;
      default:
        return 0;
    }
  }
  return sum;
}

std::uint64_t walk_lib(const Output& bytes) {
  Input in(bytes);
  std::uint64_t sum = 0;
  while (!in.empty()) {
    auto key = protobuf_decode_key_slice(in);
    if (!key) return 0;
    sum += key->field_number;
    switch (key->wire_type) {
      case WireType::kVarint: {
        auto v = protobuf_decode_varint(in);
        if (!v) return 0;
        sum += *v;
        break;
      }
      case WireType::kLen: {
        auto body = read_length_delimited(in);
        if (!body) return 0;
        break;
      }
      case WireType::kFixed32: {
        auto v = read_fixed32(in);
        if (!v) return 0;
        break;
      }
      case WireType::kFixed64: {
        auto v = read_fixed64(in);
        if (!v) return 0;
        break;
      }
      default:
        return 0;
    }
  }
  return sum;
}

void BM_WireFieldWalk(benchmark::State& state) {
  const Output bytes = field_mix();
  for (auto _ : state) benchmark::DoNotOptimize(walk_lib(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_WireFieldWalk);

void BM_WireFieldWalk_Hand(benchmark::State& state) {
  const Output bytes = field_mix();
  if (walk_hand(bytes) != walk_lib(bytes)) state.SkipWithError("the peer disagrees with the library");
  for (auto _ : state) benchmark::DoNotOptimize(walk_hand(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_WireFieldWalk_Hand);

void BM_WireKeys(benchmark::State& state) {
  const Output bytes = keys_only();
  for (auto _ : state) {
    Input in(bytes);
    std::uint64_t sum = 0;
    while (!in.empty()) {
      auto key = protobuf_decode_key_slice(in);
      if (!key) break;
      sum += key->field_number + static_cast<unsigned>(key->wire_type);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_WireKeys);

void BM_WireKeys_Hand(benchmark::State& state) {
  const Output bytes = keys_only();
  for (auto _ : state) {
    const std::uint8_t* p = bytes.data();
    const std::uint8_t* end = p + bytes.size();
    std::uint64_t sum = 0;
    while (p != end) {
      std::uint32_t field;
      unsigned wt;
      if (!hand_key(p, end, field, wt)) break;
      sum += field + wt;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_WireKeys_Hand);

}  // namespace
