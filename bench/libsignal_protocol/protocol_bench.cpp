// Throughput of the Signal engine on 1 KiB messages: a pairwise encrypt+decrypt round on one session
// (through the store operations, and on the engine core alone) and sender-key encryption, each set
// against raw AES-256-CBC + HMAC-SHA256 of the same bytes through OpenSSL. Prints the ratios after the run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>


#include "memory_stores.h"
#include "../common/ratio_reporter.h"
#include "zadazi/libsignal/protocol/operations.h"
#include "zadazi/libsignal/protocol/pairwise.h"
#include "zadazi/libsignal/protocol/sender.h"

namespace {

using namespace zadazi::libsignal;
using testing::Party;
using testing::run_sync;

const std::vector<std::uint8_t> kPlain(1024, 0x5A);

void establish(Party& alice, Party& bob) {
  (void)run_sync(
      protocol::process_prekey_bundle(bob.address, alice.sessions, alice.identities, bob.bundle(true), alice.rng));
  auto m = run_sync(protocol::message_encrypt(bob.address, kPlain, alice.sessions, alice.identities));
  auto ct = protocol::parse_pairwise_ciphertext(zadazi::base::Bytes::copy_from(m->bytes), true);
  (void)run_sync(protocol::message_decrypt(*ct, alice.address, bob.stores(), bob.rng));
  // The reply ends the opening, so that both sides send plain messages.
  auto reply = run_sync(protocol::message_encrypt(alice.address, kPlain, bob.sessions, bob.identities));
  auto rct = protocol::parse_pairwise_ciphertext(zadazi::base::Bytes::copy_from(reply->bytes), false);
  (void)run_sync(protocol::message_decrypt(*rct, bob.address, alice.stores(), alice.rng));
}

// The rounds run inside one task, as a client awaits the operations from its own tasks.
void BM_PairwiseRound_Operations(benchmark::State& state) {
  Party alice("alice", 1, 1), bob("bob", 1, 2);
  establish(alice, bob);
  auto rounds = [&]() -> protocol::Async<bool> {
    for (auto _ : state) {
      auto m = co_await protocol::message_encrypt(bob.address, kPlain, alice.sessions, alice.identities);
      auto ct = protocol::parse_pairwise_ciphertext(zadazi::base::Bytes::from_vector(std::move(m->bytes)),
                                                    m->kind == protocol::MessageKind::PreKey);
      if (!ct) co_return false;
      auto d = co_await protocol::message_decrypt(*ct, alice.address, bob.stores(), bob.rng);
      if (!d) co_return false;
    }
    co_return true;
  };
  if (!run_sync(rounds())) state.SkipWithError("a round failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1024);
}

void BM_PairwiseRound_Engine(benchmark::State& state) {
  Party alice("alice", 1, 1), bob("bob", 1, 2);
  establish(alice, bob);
  auto sender = *alice.sessions.peek(bob.address);
  auto receiver = *bob.sessions.peek(alice.address);
  sender.reservation_exempt = true;
  for (auto _ : state) {
    std::vector<std::uint8_t> out;
    {
      engine::TakenSession taken(sender);
      out = *engine::encrypt_with_state(taken, kPlain);
    }
    auto plain = engine::decrypt_with_record(receiver, out, {}, bob.rng);
    if (!plain) {
      state.SkipWithError("decrypt failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1024);
}

void BM_SenderKeyEncrypt(benchmark::State& state) {
  testing::SeededRandom rng(3);
  engine::SenderKeyRecord own;
  own.states.push_back(*engine::generate_sender_key_state(1, rng));
  for (auto _ : state) {
    auto m = engine::group_encrypt(own, kPlain, rng);
    if (own.states[0].iteration > 0xFFFFFF00u) own.states[0].iteration = 0;
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1024);
}

// AES-256-CBC with PKCS#7 and HMAC-SHA256 over the ciphertext, as a floor for one message.
std::vector<std::uint8_t> raw_seal(const unsigned char* key, const unsigned char* iv) {
  std::vector<std::uint8_t> out(kPlain.size() + 16 + 32);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n1 = 0, n2 = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv);
  EVP_EncryptUpdate(ctx, out.data(), &n1, kPlain.data(), static_cast<int>(kPlain.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2);
  EVP_CIPHER_CTX_free(ctx);
  unsigned len = 32;
  HMAC(EVP_sha256(), key, 32, out.data(), static_cast<std::size_t>(n1 + n2), out.data() + n1 + n2, &len);
  return out;
}

void raw_open(const unsigned char* key, const unsigned char* iv, const std::vector<std::uint8_t>& sealed) {
  unsigned char mac[32];
  unsigned len = 32;
  const std::size_t ct = sealed.size() - 32;
  HMAC(EVP_sha256(), key, 32, sealed.data(), ct, mac, &len);
  std::vector<std::uint8_t> out(ct);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n1 = 0, n2 = 0;
  EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv);
  EVP_DecryptUpdate(ctx, out.data(), &n1, sealed.data(), static_cast<int>(ct));
  EVP_DecryptFinal_ex(ctx, out.data() + n1, &n2);
  EVP_CIPHER_CTX_free(ctx);
  benchmark::DoNotOptimize(out);
}

void BM_RawSeal(benchmark::State& state) {
  unsigned char key[32] = {1}, iv[16] = {2};
  for (auto _ : state) benchmark::DoNotOptimize(raw_seal(key, iv));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1024);
}

void BM_RawRound(benchmark::State& state) {
  unsigned char key[32] = {1}, iv[16] = {2};
  for (auto _ : state) raw_open(key, iv, raw_seal(key, iv));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1024);
}

BENCHMARK(BM_PairwiseRound_Operations);
BENCHMARK(BM_PairwiseRound_Engine);
BENCHMARK(BM_RawRound);
BENCHMARK(BM_SenderKeyEncrypt);
BENCHMARK(BM_RawSeal);

}  // namespace

int main(int argc, char** argv) { return bench_ratios::run_with_ratios(argc, argv, {{"BM_PairwiseRound_Operations", "BM_RawRound"},
                                                    {"BM_PairwiseRound_Engine", "BM_RawRound"},
                                                    {"BM_SenderKeyEncrypt", "BM_RawSeal"}}); }
