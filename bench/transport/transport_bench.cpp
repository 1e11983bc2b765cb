// Frames per second and bytes per second through the Noise socket (seal, frame, batch, hand to the
// transport) and back (frame buffer, cut, open), for 200-byte and 64 KiB frames, against OpenSSL's own
// AES-256-GCM in the same run. The ratios are printed at the end.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zadazi/runtime/test_runtime.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>

#include "zadazi/noise/framing.h"
#include "zadazi/socket/noise_socket.h"

namespace {

using namespace zadazi;
using Bytes = std::vector<uint8_t>;
constexpr int kFramesPerRound = 64;

std::array<uint8_t, 32> key_of(uint8_t b) {
  std::array<uint8_t, 32> k;
  k.fill(b);
  return k;
}

// The far end of a loopback: every message is cut into frames and opened where they lie as it arrives, so
// buffers are released as soon as a real connection would release them.
class Loopback final : public socket::SocketTransport {
 public:
  runtime::Task<std::expected<void, std::string>> send(base::Bytes bytes) override {
    buffer.push(std::move(bytes));
    while (auto f = noise::read_noise_frame_mut(buffer)) {
      auto plain = receiver->decrypt_frame(std::move(*f));
      benchmark::DoNotOptimize(plain);
      opened += plain.has_value();
    }
    co_return std::expected<void, std::string>{};
  }
  runtime::Task<void> disconnect() override { co_return; }
  std::shared_ptr<socket::NoiseSocket> receiver;
  noise::FrameBuffer buffer;
  int64_t opened = 0;
};

class Null final : public socket::SocketTransport {
 public:
  runtime::Task<std::expected<void, std::string>> send(base::Bytes) override {
    co_return std::expected<void, std::string>{};
  }
  runtime::Task<void> disconnect() override { co_return; }
};

// A sender that finds room queues without suspending; only a full queue or a verdict still to come
// waits in a coroutine. `awaited` sends and awaits every frame through the coroutines alone, as callers
// that have not moved to the fast paths do.
runtime::Task<int> send_round(std::shared_ptr<socket::NoiseSocket> s, base::Bytes frame, bool awaited) {
  std::vector<socket::Completion> cs;
  cs.reserve(kFramesPerRound);
  for (int i = 0; i < kFramesPerRound; ++i) {
    base::Bytes f = frame;
    auto c = awaited ? std::nullopt : s->try_send_frame(std::move(f));
    if (!c) c = co_await s->send_frame(std::move(f));
    if (*c) cs.push_back(std::move(**c));
  }
  int ok = 0;
  for (auto& c : cs) {
    auto r = awaited ? std::nullopt : socket::NoiseSocket::try_send_result(c);
    if (!r) r = co_await socket::NoiseSocket::await_send_result(std::move(c));
    ok += r->has_value();
  }
  co_return ok;
}

void socket_round_trip(benchmark::State& state, bool awaited) {
  const size_t n = static_cast<size_t>(state.range(0));
  auto rt = std::make_shared<runtime::TestRuntime>();
  auto loop = std::make_shared<Loopback>();
  const auto k = key_of(0x42);
  auto sender = socket::NoiseSocket::create(rt, loop, noise::GcmCipher(k), noise::GcmCipher(key_of(1)));
  loop->receiver =
      socket::NoiseSocket::create(rt, std::make_shared<Null>(), noise::GcmCipher(key_of(2)), noise::GcmCipher(k));
  const auto frame = base::Bytes::from_vector(Bytes(n, 0x5A));
  for (auto _ : state) {
    auto sent = rt->run(send_round(sender, frame, awaited));
    if (!sent || *sent != kFramesPerRound) state.SkipWithError("send failed");
  }
  if (loop->opened != static_cast<int64_t>(state.iterations()) * kFramesPerRound) state.SkipWithError("frames lost");
  state.SetItemsProcessed(loop->opened);
  state.SetBytesProcessed(loop->opened * static_cast<int64_t>(n));
  sender.reset();
  loop->receiver.reset();
  rt->run_until_idle();
}

void BM_SocketRoundTrip(benchmark::State& state) { socket_round_trip(state, false); }
void BM_SocketRoundTripAwaited(benchmark::State& state) { socket_round_trip(state, true); }

// Seal and open with EVP directly: the ceiling for the socket.
void BM_RawGcm(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const auto k = key_of(0x42);
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(enc, EVP_aes_256_gcm(), nullptr, k.data(), nullptr);
  EVP_DecryptInit_ex(dec, EVP_aes_256_gcm(), nullptr, k.data(), nullptr);
  Bytes plain(n, 0x5A), sealed(n + 16), opened(n);
  uint8_t iv[12] = {};
  uint32_t counter = 0;
  int64_t frames = 0;
  for (auto _ : state) {
    for (int i = 0; i < kFramesPerRound; ++i, ++counter) {
      iv[8] = static_cast<uint8_t>(counter >> 24);
      iv[9] = static_cast<uint8_t>(counter >> 16);
      iv[10] = static_cast<uint8_t>(counter >> 8);
      iv[11] = static_cast<uint8_t>(counter);
      int len = 0;
      EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, iv);
      EVP_EncryptUpdate(enc, sealed.data(), &len, plain.data(), static_cast<int>(n));
      EVP_EncryptFinal_ex(enc, sealed.data() + len, &len);
      EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + n);
      EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, iv);
      EVP_DecryptUpdate(dec, opened.data(), &len, sealed.data(), static_cast<int>(n));
      EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 16, sealed.data() + n);
      benchmark::DoNotOptimize(EVP_DecryptFinal_ex(dec, opened.data() + len, &len));
      ++frames;
    }
  }
  state.SetItemsProcessed(frames);
  state.SetBytesProcessed(frames * static_cast<int64_t>(n));
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
}

BENCHMARK(BM_SocketRoundTrip)->Arg(200)->Arg(65536);
BENCHMARK(BM_SocketRoundTripAwaited)->Arg(200);
BENCHMARK(BM_RawGcm)->Arg(200)->Arg(65536);

// Keeps the rates of every run so that main can print socket / raw ratios; medians of repetitions win
// over single runs.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type == Run::RT_Aggregate && !median) continue;
      const auto bytes = r.counters.find("bytes_per_second");
      const auto items = r.counters.find("items_per_second");
      if (bytes == r.counters.end() || items == r.counters.end()) continue;
      const std::string name = r.run_name.str();
      if (median || !medians.contains(name)) rates[name] = {bytes->second.value, items->second.value};
      if (median) medians.insert(name);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, std::pair<double, double>> rates;
  std::set<std::string> medians;
};

}  // namespace

int main(int argc, char** argv) {
  // The socket and its peer run interleaved, several times each, so that a busy machine slows both alike;
  // flags given on the command line still win.
  std::vector<char*> args(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=7";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string aggregates = "--benchmark_report_aggregates_only=true";
  args.insert(args.begin() + 1, {repetitions.data(), interleave.data(), aggregates.data()});
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  struct Pair {
    const char* socket;
    const char* size;
    const char* how;
  };
  for (const Pair& p : {Pair{"BM_SocketRoundTrip/", "200", ""}, Pair{"BM_SocketRoundTrip/", "65536", ""},
                        Pair{"BM_SocketRoundTripAwaited/", "200", " (every send and verdict awaited)"}}) {
    auto s = reporter.rates.find(std::string(p.socket) + p.size);
    auto r = reporter.rates.find(std::string("BM_RawGcm/") + p.size);
    if (s == reporter.rates.end() || r == reporter.rates.end()) continue;
    std::printf(
        "%6s-byte frames%s: socket %.0f frames/s, %.1f MB/s; raw AES-256-GCM %.0f frames/s, %.1f MB/s; ratio %.2f\n",
        p.size, p.how, s->second.second, s->second.first / 1e6, r->second.second, r->second.first / 1e6,
        s->second.first / r->second.first);
  }
  benchmark::Shutdown();
  return 0;
}
