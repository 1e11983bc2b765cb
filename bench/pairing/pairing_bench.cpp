// The pair-code key derivation (PBKDF2-HMAC-SHA256, 131,072 iterations) against a bare OpenSSL
// PKCS5_PBKDF2_HMAC of the same code and salt, and the whole unwrap against derivation alone.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>

#include "../common/ratio_reporter.h"
#include "zadazi/pairing/pair_code.h"

namespace {

constexpr std::string_view kCode = "ABCD2345";

std::array<std::uint8_t, 32> salt() {
  std::array<std::uint8_t, 32> s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i * 13 + 1);
  return s;
}

void BM_PairCodeKey_Ours(benchmark::State& state) {
  const auto s = salt();
  for (auto _ : state) {
    auto key = zadazi::pairing::derive_pair_code_key(kCode, s);
    benchmark::DoNotOptimize(key.data());
  }
}

void BM_PairCodeKey_OpenSsl(benchmark::State& state) {
  const auto s = salt();
  std::array<std::uint8_t, 32> out{};
  for (auto _ : state) {
    PKCS5_PBKDF2_HMAC(kCode.data(), static_cast<int>(kCode.size()), s.data(), static_cast<int>(s.size()),
                      static_cast<int>(zadazi::pairing::kPairCodeIterations), EVP_sha256(),
                      static_cast<int>(out.size()), out.data());
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_Unwrap_Ours(benchmark::State& state) {
  std::array<std::uint8_t, 32> key{};
  const auto wrapped = zadazi::pairing::wrap_companion_ephemeral_key(key, kCode);
  for (auto _ : state) {
    auto back = zadazi::pairing::unwrap_primary_ephemeral_key(wrapped, kCode);
    benchmark::DoNotOptimize(back);
  }
}

BENCHMARK(BM_PairCodeKey_Ours);
BENCHMARK(BM_PairCodeKey_OpenSsl);
BENCHMARK(BM_Unwrap_Ours);

}  // namespace

int main(int argc, char** argv) {
  return bench_ratios::run_with_ratios(
      argc, argv, {{"BM_PairCodeKey_Ours", "BM_PairCodeKey_OpenSsl"}, {"BM_Unwrap_Ours", "BM_PairCodeKey_Ours"}});
}
