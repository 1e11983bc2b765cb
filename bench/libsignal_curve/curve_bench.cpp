// Curve25519 against libsodium: X25519 agreement, key generation, XEdDSA signing and verification (the
// vector path and the forced serial path). Prints our time over libsodium's for each pair after the run.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <vector>

#include "../common/ratio_reporter.h"
#include "zadazi/libsignal/curve/edwards.h"
#include "zadazi/libsignal/curve/field.h"
#include "zadazi/libsignal/curve/keys.h"
#include "zadazi/libsignal/curve/scalar.h"

namespace {

using namespace zadazi::libsignal;
namespace crypto = zadazi::crypto;

const std::vector<std::uint8_t> kMessage(100, 0x5A);

void BM_Agree_Ours(benchmark::State& state) {
  const curve::KeyPair a = curve::KeyPair::generate(), b = curve::KeyPair::generate();
  for (auto _ : state) benchmark::DoNotOptimize(a.private_key.agree(b.public_key));
}
void BM_Agree_Sodium(benchmark::State& state) {
  const curve::KeyPair a = curve::KeyPair::generate(), b = curve::KeyPair::generate();
  unsigned char out[32];
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto_scalarmult(out, a.private_key.bytes().data(), b.public_key.bytes().data()));
    benchmark::ClobberMemory();
  }
}

void BM_KeyGen_Ours(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(curve::KeyPair::generate());
}
void BM_KeyGen_Sodium(benchmark::State& state) {
  unsigned char pk[32], sk[32];
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto_box_keypair(pk, sk));
    benchmark::ClobberMemory();
  }
}

void BM_PublicKey_Ours(benchmark::State& state) {
  const curve::KeyPair a = curve::KeyPair::generate();
  for (auto _ : state) benchmark::DoNotOptimize(a.private_key.public_key());
}
void BM_PublicKey_Sodium(benchmark::State& state) {
  const curve::KeyPair a = curve::KeyPair::generate();
  unsigned char pk[32];
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto_scalarmult_base(pk, a.private_key.bytes().data()));
    benchmark::ClobberMemory();
  }
}

void BM_Sign_Ours(benchmark::State& state) {
  const curve::KeyPair a = curve::KeyPair::generate();
  crypto::ThreadRandom random;
  (void)a.private_key.signing_key();
  for (auto _ : state) benchmark::DoNotOptimize(a.private_key.sign(kMessage, random));
}
void BM_Sign_Sodium(benchmark::State& state) {
  unsigned char pk[32], sk[64], sig[64];
  crypto_sign_keypair(pk, sk);
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto_sign_detached(sig, nullptr, kMessage.data(), kMessage.size(), sk));
    benchmark::ClobberMemory();
  }
}

void verify_ours(benchmark::State& state, bool vector) {
  const curve::KeyPair a = curve::KeyPair::generate();
  crypto::ThreadRandom random;
  const curve::Signature sig = *a.private_key.sign(kMessage, random);
  curve::set_vector_path_allowed(vector);
  if (vector && !curve::vector_path_in_use()) state.SkipWithError("no AVX2 on this processor");
  for (auto _ : state) benchmark::DoNotOptimize(a.public_key.verify_signature(kMessage, sig));
  curve::set_vector_path_allowed(true);
}
void BM_Verify_Ours(benchmark::State& state) { verify_ours(state, true); }
void BM_VerifySerial_Ours(benchmark::State& state) { verify_ours(state, false); }
void BM_Verify_Sodium(benchmark::State& state) {
  unsigned char pk[32], sk[64], sig[64];
  crypto_sign_keypair(pk, sk);
  crypto_sign_detached(sig, nullptr, kMessage.data(), kMessage.size(), sk);
  for (auto _ : state) benchmark::DoNotOptimize(crypto_sign_verify_detached(sig, kMessage.data(), kMessage.size(), pk));
}

// The building blocks, for reading the figures above.
void BM_FieldMul(benchmark::State& state) {
  curve::FieldElement a = curve::FieldElement::d(), b = curve::FieldElement::sqrt_m1();
  for (auto _ : state) {
    a = a * b;
    benchmark::DoNotOptimize(a);
  }
}
void BM_FieldSquare(benchmark::State& state) {
  curve::FieldElement a = curve::FieldElement::d();
  for (auto _ : state) {
    a = a.square();
    benchmark::DoNotOptimize(a);
  }
}
void BM_FieldInvert(benchmark::State& state) {
  curve::FieldElement a = curve::FieldElement::d();
  for (auto _ : state) {
    a = a.invert();
    benchmark::DoNotOptimize(a);
  }
}
void BM_MulBase(benchmark::State& state) {
  const curve::Scalar s = curve::Scalar::from_bytes_reduced(curve::KeyPair::generate().private_key.bytes().span());
  for (auto _ : state) benchmark::DoNotOptimize(curve::mul_base(s));
}
void double_scalar(benchmark::State& state, bool vector) {
  const curve::Scalar a = curve::Scalar::from_bytes_reduced(curve::KeyPair::generate().private_key.bytes().span());
  const curve::Scalar b = curve::Scalar::from_bytes_reduced(curve::KeyPair::generate().private_key.bytes().span());
  const curve::EdwardsPoint p = curve::mul_base(a);
  if (vector && !curve::vector_path_supported()) state.SkipWithError("no AVX2 on this processor");
  for (auto _ : state)
    benchmark::DoNotOptimize(vector ? curve::double_scalar_mul_base_x4(a, p, b)
                                    : curve::double_scalar_mul_base_serial(a, p, b));
}
void BM_DoubleScalar_Vector(benchmark::State& state) { double_scalar(state, true); }
void BM_DoubleScalar_Serial(benchmark::State& state) { double_scalar(state, false); }

BENCHMARK(BM_FieldMul);
BENCHMARK(BM_FieldSquare);
BENCHMARK(BM_FieldInvert);
BENCHMARK(BM_MulBase);
BENCHMARK(BM_DoubleScalar_Vector);
BENCHMARK(BM_DoubleScalar_Serial);
BENCHMARK(BM_Agree_Ours);
BENCHMARK(BM_Agree_Sodium);
BENCHMARK(BM_KeyGen_Ours);
BENCHMARK(BM_KeyGen_Sodium);
BENCHMARK(BM_PublicKey_Ours);
BENCHMARK(BM_PublicKey_Sodium);
BENCHMARK(BM_Sign_Ours);
BENCHMARK(BM_Sign_Sodium);
BENCHMARK(BM_Verify_Ours);
BENCHMARK(BM_VerifySerial_Ours);
BENCHMARK(BM_Verify_Sodium);

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  return bench_ratios::run_with_ratios(argc, argv,
                                       {{"BM_Agree_Ours", "BM_Agree_Sodium"},
                                        {"BM_KeyGen_Ours", "BM_KeyGen_Sodium"},
                                        {"BM_PublicKey_Ours", "BM_PublicKey_Sodium"},
                                        {"BM_Sign_Ours", "BM_Sign_Sodium"},
                                        {"BM_Verify_Ours", "BM_Verify_Sodium"},
                                        {"BM_VerifySerial_Ours", "BM_Verify_Sodium"},
                                        {"BM_Verify_Ours", "BM_VerifySerial_Ours"},
                                        {"BM_DoubleScalar_Vector", "BM_DoubleScalar_Serial"}});
}
