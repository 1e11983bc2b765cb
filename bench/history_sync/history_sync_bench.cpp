// MB/s (of inflated bytes) of the client's one-pass scan of a history-sync chunk (conversations walked,
// message secrets, tokens and pairs collected) against a bare zlib inflate of the same blob into a 64 KiB
// window, in the same run. The chunk is synthetic: 1,500 conversations of 40 stored messages, each message
// with a text body and a 32-byte secret, which is the shape of a large initial chunk.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "../common/ratio_reporter.h"
#include "message_schema/common.schema.h"
#include "zadazi/history_sync/blob_scan.h"

namespace {

using Raw = std::vector<std::uint8_t>;

void put_varint(Raw& out, std::uint64_t v) {
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<std::uint8_t>(v | 0x80));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put_field(Raw& out, std::uint32_t number, const Raw& body) {
  put_varint(out, std::uint64_t{number} << 3 | 2);
  put_varint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
}
void put_text(Raw& out, std::uint32_t number, std::string_view t) { put_field(out, number, Raw(t.begin(), t.end())); }
void put_number(Raw& out, std::uint32_t number, std::uint64_t v) {
  put_varint(out, std::uint64_t{number} << 3);
  put_varint(out, v);
}

struct Chunk {
  Raw plain;
  Raw compressed;
  Chunk() {
    std::mt19937 rng(5);
    put_number(plain, 1, 2);
    for (int c = 0; c < 1500; ++c) {
      Raw conv;
      const std::string chat = "1555" + std::to_string(1000000 + c) + "@s.whatsapp.net";
      put_text(conv, 1, chat);
      for (int m = 0; m < 40; ++m) {
        Raw key, body, info, entry;
        put_text(key, 1, chat);
        put_number(key, 2, m % 2);
        put_text(key, 3, "3EB0" + std::to_string(c * 100 + m));
        std::string words;
        for (int w = 0; w < 12; ++w) words += "word" + std::to_string(rng() % 500) + " ";
        put_text(body, 1, words);  // the message's text
        put_field(info, 1, key);
        put_field(info, 2, body);
        put_number(info, 3, 1'700'000'000 + static_cast<std::uint64_t>(m));
        Raw secret(32);
        for (auto& b : secret) b = static_cast<std::uint8_t>(rng());
        put_field(info, 49, secret);
        put_field(entry, 1, info);
        put_number(entry, 2, static_cast<std::uint64_t>(m));
        put_field(conv, 2, entry);
      }
      put_text(conv, 21, "token-" + std::to_string(c));
      put_number(conv, 22, 1'700'000'000);
      put_text(conv, 42, std::to_string(900000 + c) + "@lid");
      put_field(plain, 2, conv);
    }
    uLongf size = compressBound(static_cast<uLong>(plain.size()));
    compressed.resize(size);
    compress2(compressed.data(), &size, plain.data(), static_cast<uLong>(plain.size()), Z_BEST_SPEED);
    compressed.resize(size);
  }
};

const Chunk& chunk() {
  static const Chunk c;
  return c;
}

void ScanChunk(benchmark::State& state) {
  const auto& c = chunk();
  const auto blob = zadazi::base::Bytes::copy_from(std::span<const std::uint8_t>(c.compressed));
  std::size_t secrets = 0;
  for (auto _ : state) {
    zadazi::history_sync::HistorySyncScanContext ctx;
    ctx.secrets = {zadazi::history_sync::SecretPolicy::Managed, true, {7 * 86400, 30 * 86400, 30 * 86400}};
    ctx.now_seconds = 1'700'000'100;
    ctx.payload = blob;
    auto r = zadazi::history_sync::scan_history_sync_blob(std::move(ctx));
    if (!r)
      state.SkipWithError("scan failed");
    else
      secrets = r->msg_secret_records.size();
    benchmark::DoNotOptimize(secrets);
  }
  state.counters["secrets"] = static_cast<double>(secrets);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.plain.size()));
}

void BareInflate(benchmark::State& state) {
  const auto& c = chunk();
  std::vector<std::uint8_t> window(65536);
  for (auto _ : state) {
    z_stream z{};
    inflateInit(&z);
    z.next_in = const_cast<Bytef*>(c.compressed.data());
    z.avail_in = static_cast<uInt>(c.compressed.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
      z.next_out = window.data();
      z.avail_out = static_cast<uInt>(window.size());
      rc = inflate(&z, Z_NO_FLUSH);
      benchmark::DoNotOptimize(window.data());
    }
    inflateEnd(&z);
    if (rc != Z_STREAM_END) state.SkipWithError("inflate failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.plain.size()));
}

BENCHMARK(ScanChunk)->Unit(benchmark::kMillisecond);
BENCHMARK(BareInflate)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::printf("chunk: %zu bytes inflated, %zu compressed\n", chunk().plain.size(), chunk().compressed.size());
  bench_ratios::RatioReporter reporter(std::vector<bench_ratios::Pair>{{"ScanChunk", "BareInflate"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
