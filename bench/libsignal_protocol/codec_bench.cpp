// The engine's strict readers of stored records and wire messages, each set against a bare walk of the
// same bytes with the field reader (every field visited, nested records entered), so the ratio is the cost
// of the checks and of building the record. Prints the ratios after the run.
#include <benchmark/benchmark.h>


#include "memory_stores.h"
#include "../common/ratio_reporter.h"
#include "zadazi/libsignal/protocol/codec.h"
#include "zadazi/libsignal/protocol/messages.h"
#include "zadazi/libsignal/protocol/operations.h"
#include "zadazi/libsignal/protocol/sender.h"

namespace {

using namespace zadazi::libsignal;
using testing::Party;
using testing::run_sync;

using Buffer = std::vector<std::uint8_t>;

const Buffer kPlain(200, 0x5A);
const std::optional<engine::ReservationToken> kToken = engine::ReservationToken{};

// Visits every field; length-delimited ones that read as records are entered too.
std::size_t walk(ByteView bytes, int depth) {
  protocol::FieldReader r(bytes);
  std::size_t n = 0;
  for (;;) {
    auto f = r.read_field();
    if (!f || !*f) return n;
    ++n;
    if (depth > 0 && (*f)->value.kind == protocol::FieldValue::Kind::Bytes) n += walk((*f)->value.bytes, depth - 1);
  }
}

Buffer encrypt(Party& from, Party& to) {
  auto m = run_sync(protocol::message_encrypt(to.address, kPlain, from.sessions, from.identities));
  return std::move(m->bytes);
}

void decrypt(Party& to, Party& from, Buffer bytes, bool pre_key) {
  auto ct = protocol::parse_pairwise_ciphertext(zadazi::base::Bytes::from_vector(std::move(bytes)), pre_key);
  (void)run_sync(protocol::message_decrypt(*ct, from.address, to.stores(), to.rng));
}

// A record as a long conversation leaves it: ten archived states, two receiver chains, stored keys.
struct Samples {
  Buffer session_record;
  Buffer sender_key_record;
  Buffer signed_pre_key;
  Buffer signal_message;
  Buffer pre_key_message;
  Buffer sender_key_message;

  Samples() {
    Party alice("alice", 1, 1), bob("bob", 1, 2);
    for (int round = 0; round < 11; ++round) {
      (void)run_sync(
          protocol::process_prekey_bundle(bob.address, alice.sessions, alice.identities, bob.bundle(true), alice.rng));
      pre_key_message = encrypt(alice, bob);
      decrypt(bob, alice, pre_key_message, true);
      decrypt(alice, bob, encrypt(bob, alice), false);
    }
    std::vector<Buffer> late;
    for (int i = 0; i < 12; ++i) late.push_back(encrypt(bob, alice));
    for (std::size_t i = late.size(); i-- > 6;) decrypt(alice, bob, late[i], false);
    decrypt(bob, alice, encrypt(alice, bob), false);
    signal_message = encrypt(bob, alice);
    decrypt(alice, bob, signal_message, false);
    engine::encode_session_record(*alice.sessions.peek(bob.address), kToken, session_record);

    testing::SeededRandom rng(5);
    engine::SenderKeyRecord own;
    for (std::uint32_t id = 1; id <= 5; ++id) own.insert_front(*engine::generate_sender_key_state(id, rng));
    for (int i = 0; i < 40; ++i) sender_key_message = engine::group_encrypt(own, kPlain, rng)->bytes;
    engine::SenderKeyRecord other;
    (void)other.process_distribution(*engine::own_distribution_message(own));
    for (int i = 0; i < 40; ++i) (void)engine::group_encrypt(own, kPlain, rng);
    (void)engine::group_decrypt(other, engine::group_encrypt(own, kPlain, rng)->bytes, "bench");
    sender_key_record = engine::encode_sender_key_record(other, kToken);

    signed_pre_key = bob.pre_keys.signed_pre_keys.at(bob.signed_pre_key_id);
  }
};

const Samples& samples() {
  static const Samples s;
  return s;
}

void BM_DecodeSessionRecord(benchmark::State& state) {
  const Buffer& b = samples().session_record;
  for (auto _ : state) benchmark::DoNotOptimize(engine::decode_session_record(b, kToken));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size()));
}

void BM_WalkSessionRecord(benchmark::State& state) {
  const Buffer& b = samples().session_record;
  for (auto _ : state) benchmark::DoNotOptimize(walk(b, 4));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size()));
}

void BM_DecodeSenderKeyRecord(benchmark::State& state) {
  const Buffer& b = samples().sender_key_record;
  for (auto _ : state) benchmark::DoNotOptimize(engine::decode_sender_key_record(b, kToken));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size()));
}

void BM_WalkSenderKeyRecord(benchmark::State& state) {
  const Buffer& b = samples().sender_key_record;
  for (auto _ : state) benchmark::DoNotOptimize(walk(b, 2));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size()));
}

void BM_DecodeSignedPreKey(benchmark::State& state) {
  const Buffer& b = samples().signed_pre_key;
  for (auto _ : state) benchmark::DoNotOptimize(engine::decode_signed_pre_key_record(b));
}

void BM_WalkSignedPreKey(benchmark::State& state) {
  const Buffer& b = samples().signed_pre_key;
  for (auto _ : state) benchmark::DoNotOptimize(walk(b, 0));
}

void BM_ParseSignalMessage(benchmark::State& state) {
  const Buffer& b = samples().signal_message;
  for (auto _ : state) benchmark::DoNotOptimize(protocol::SignalMessage::parse_view(b));
}

void BM_WalkSignalMessage(benchmark::State& state) {
  const Buffer& b = samples().signal_message;
  for (auto _ : state) benchmark::DoNotOptimize(walk(ByteView(b).subspan(1, b.size() - 9), 0));
}

void BM_ParsePreKeyMessage(benchmark::State& state) {
  const Buffer& b = samples().pre_key_message;
  for (auto _ : state) benchmark::DoNotOptimize(protocol::PreKeySignalMessage::parse_view(b));
}

void BM_WalkPreKeyMessage(benchmark::State& state) {
  const Buffer& b = samples().pre_key_message;
  for (auto _ : state) benchmark::DoNotOptimize(walk(ByteView(b).subspan(1), 0));
}

void BM_ParseSenderKeyMessage(benchmark::State& state) {
  const Buffer& b = samples().sender_key_message;
  for (auto _ : state) benchmark::DoNotOptimize(protocol::SenderKeyMessage::parse_view(b));
}

void BM_WalkSenderKeyMessage(benchmark::State& state) {
  const Buffer& b = samples().sender_key_message;
  for (auto _ : state) benchmark::DoNotOptimize(walk(ByteView(b).subspan(1, b.size() - 65), 0));
}

BENCHMARK(BM_DecodeSessionRecord);
BENCHMARK(BM_WalkSessionRecord);
BENCHMARK(BM_DecodeSenderKeyRecord);
BENCHMARK(BM_WalkSenderKeyRecord);
BENCHMARK(BM_DecodeSignedPreKey);
BENCHMARK(BM_WalkSignedPreKey);
BENCHMARK(BM_ParseSignalMessage);
BENCHMARK(BM_WalkSignalMessage);
BENCHMARK(BM_ParsePreKeyMessage);
BENCHMARK(BM_WalkPreKeyMessage);
BENCHMARK(BM_ParseSenderKeyMessage);
BENCHMARK(BM_WalkSenderKeyMessage);

}  // namespace

int main(int argc, char** argv) { return bench_ratios::run_with_ratios(argc, argv, {{"BM_DecodeSessionRecord", "BM_WalkSessionRecord"},
                                                    {"BM_DecodeSenderKeyRecord", "BM_WalkSenderKeyRecord"},
                                                    {"BM_DecodeSignedPreKey", "BM_WalkSignedPreKey"},
                                                    {"BM_ParseSignalMessage", "BM_WalkSignalMessage"},
                                                    {"BM_ParsePreKeyMessage", "BM_WalkPreKeyMessage"},
                                                    {"BM_ParseSenderKeyMessage", "BM_WalkSenderKeyMessage"}}); }
