// Stanza codec throughput: encode and decode of a typical message stanza and of a large <iq> result,
// token look-up, and the compressed receive path; each compared with its nearest peer (a memcpy of the
// same bytes, plain zlib inflate). Allocations per decode are counted to show that decoding borrows.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "zadazi/binary/decoder.h"
#include "zadazi/binary/encoder.h"
#include "zadazi/binary/stream.h"
#include "zadazi/binary/token.h"

namespace {

std::atomic<std::size_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace zadazi::binary;
using Bytes = std::vector<std::uint8_t>;

Node message_stanza() {
  Bytes ciphertext(180);
  for (std::size_t i = 0; i < ciphertext.size(); ++i) ciphertext[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return NodeBuilder("message")
      .attr_str_core("id", "3EB0C767D71D2F5E7B92AC")
      .attr_str_core("from", "15551234567@s.whatsapp.net")
      .attr_str_core("type", "text")
      .attr_str_core("t", "1765800000")
      .attr_str_core("notify", "Alice Example")
      .children(
          {NodeBuilder("enc").attr_str_core("v", "2").attr_str_core("type", "msg").bytes_content(ciphertext).build()})
      .build();
}

Node iq_result() {
  std::vector<Node> users;
  for (int i = 0; i < 1500; ++i) {
    std::vector<Node> devices;
    for (int d = 0; d < 4; ++d) {
      devices.push_back(NodeBuilder("device").attr_str_core("id", std::to_string(d * 7)).build());
    }
    users.push_back(NodeBuilder("user")
                        .attr_jid_core("jid", Jid(std::to_string(15550000000LL + i), JidServer::Pn))
                        .children({NodeBuilder("devices")
                                       .children({NodeBuilder("device-list").children(std::move(devices)).build(),
                                                  NodeBuilder("key-index-list")
                                                      .attr_str_core("ts", "1765800000")
                                                      .bytes_content(Bytes(24, 0xAB))
                                                      .build()})
                                       .build(),
                                   NodeBuilder("lid")
                                       .attr_jid_core("val", Jid(std::to_string(99000000000LL + i), JidServer::Lid))
                                       .build()})
                        .build());
  }
  return NodeBuilder("iq")
      .attr_str_core("id", "A1B2")
      .attr_str_core("type", "result")
      .attr_str_core("from", "s.whatsapp.net")
      .children({NodeBuilder("usync").children({NodeBuilder("list").children(std::move(users)).build()}).build()})
      .build();
}

Bytes body(const Node& n) {
  auto r = marshal_node(n);
  return Bytes(r->begin() + 1, r->end());
}

Bytes deflate_bytes(const Bytes& in) {
  uLongf n = compressBound(in.size());
  Bytes out(n);
  compress2(out.data(), &n, in.data(), in.size(), 6);
  out.resize(n);
  return out;
}

void encode(benchmark::State& state, const Node& n) {
  std::size_t size = 0;
  for (auto _ : state) {
    std::size_t plan = 0;
    node_size_plan(n, plan);
    auto r = marshal_node(n, std::min(plan, kMaxCapacityHint));
    size = r->size();
    benchmark::DoNotOptimize(r->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void decode(benchmark::State& state, const Bytes& b) {
  std::size_t before = g_allocations.load();
  for (auto _ : state) {
    auto r = unmarshal_node(b);
    benchmark::DoNotOptimize(r->tag.data());
  }
  state.counters["allocs/stanza"] =
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void copy(benchmark::State& state, const Bytes& b) {
  Bytes dst(b.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), b.data(), b.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

const Node kMessage = message_stanza();
const Node kIq = iq_result();
const Bytes kMessageBody = body(kMessage);
const Bytes kIqBody = body(kIq);
const Bytes kIqDeflated = deflate_bytes(kIqBody);

void BM_EncodeMessage(benchmark::State& s) { encode(s, kMessage); }
void BM_DecodeMessage(benchmark::State& s) { decode(s, kMessageBody); }
void BM_MemcpyMessage(benchmark::State& s) { copy(s, kMessageBody); }
void BM_EncodeIqResult(benchmark::State& s) { encode(s, kIq); }
void BM_DecodeIqResult(benchmark::State& s) { decode(s, kIqBody); }
void BM_MemcpyIqResult(benchmark::State& s) { copy(s, kIqBody); }
void BM_ValidateIqResult(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(validate_node(kIqBody).has_value());
  s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * kIqBody.size()));
}

void BM_UnpackAndDecodeCompressedIq(benchmark::State& s) {
  Bytes frame = {0x02};
  frame.insert(frame.end(), kIqDeflated.begin(), kIqDeflated.end());
  auto shared = zadazi::base::Bytes::copy_from(frame);
  for (auto _ : s) {
    auto b = unpack_frame(shared);
    auto n = unmarshal_node(b->span());
    benchmark::DoNotOptimize(n->tag.data());
  }
  s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * kIqBody.size()));
}

void BM_ZlibInflateIq(benchmark::State& s) {
  Bytes out(kIqBody.size());
  for (auto _ : s) {
    uLongf n = out.size();
    uncompress(out.data(), &n, kIqDeflated.data(), kIqDeflated.size());
    benchmark::DoNotOptimize(out.data());
  }
  s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * kIqBody.size()));
}

void BM_StreamPeekRootOfCompressedIq(benchmark::State& s) {
  auto shared = zadazi::base::Bytes::copy_from(kIqDeflated);
  for (auto _ : s) {
    auto r = NodeStreamReader::over_inflater(shared);
    auto e = r.next_event();
    benchmark::DoNotOptimize(e->node.tag.data());
  }
}

const std::vector<std::string> kWords = {
    "message", "type", "participant",  "s.whatsapp.net",   "enc", "1961", "read-self", "not-a-token", "3EB0C767D71D2F",
    "iq",      "to",   "md-app-state", "w:sync:app:state", "xyz"};

void BM_TokenLookup(benchmark::State& s) {
  std::size_t i = 0;
  for (auto _ : s) {
    benchmark::DoNotOptimize(token_index_lookup(kWords[i++ % kWords.size()]));
  }
  s.SetItemsProcessed(static_cast<std::int64_t>(s.iterations()));
}

void BM_TokenLinearScan(benchmark::State& s) {
  // Peer: finding the word by scanning the lists.
  std::size_t i = 0;
  for (auto _ : s) {
    const std::string& w = kWords[i++ % kWords.size()];
    int found = -1;
    for (int k = 1; k < 236 && found < 0; ++k) {
      if (single_byte_token(static_cast<std::uint8_t>(k)) == w) found = k;
    }
    for (int d = 0; d < 4 && found < 0; ++d) {
      for (int k = 0; k < 256 && found < 0; ++k) {
        if (dictionary_token(static_cast<std::uint8_t>(d), static_cast<std::uint8_t>(k)) == w) found = k;
      }
    }
    benchmark::DoNotOptimize(found);
  }
  s.SetItemsProcessed(static_cast<std::int64_t>(s.iterations()));
}

BENCHMARK(BM_EncodeMessage);
BENCHMARK(BM_DecodeMessage);
BENCHMARK(BM_MemcpyMessage);
BENCHMARK(BM_EncodeIqResult);
BENCHMARK(BM_DecodeIqResult);
BENCHMARK(BM_ValidateIqResult);
BENCHMARK(BM_MemcpyIqResult);
BENCHMARK(BM_UnpackAndDecodeCompressedIq);
BENCHMARK(BM_ZlibInflateIq);
BENCHMARK(BM_StreamPeekRootOfCompressedIq);
BENCHMARK(BM_TokenLookup);
BENCHMARK(BM_TokenLinearScan);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) times_[r.benchmark_name()] = r.GetAdjustedCPUTime();  // CPU: shared machines
    ConsoleReporter::ReportRuns(runs);
  }
  void ratio(const char* what, const char* a, const char* b) const {
    auto ia = times_.find(a), ib = times_.find(b);
    if (ia == times_.end() || ib == times_.end()) return;
    std::printf("%-52s %10.4fx\n", what, ia->second / ib->second);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::printf("message stanza: %zu bytes; iq result: %zu bytes (%zu deflated)\n", kMessageBody.size(), kIqBody.size(),
              kIqDeflated.size());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nCPU time ratios (above 1: slower than the peer):\n");
  reporter.ratio("decode message / memcpy of the same bytes", "BM_DecodeMessage", "BM_MemcpyMessage");
  reporter.ratio("decode iq result / memcpy of the same bytes", "BM_DecodeIqResult", "BM_MemcpyIqResult");
  reporter.ratio("encode message / decode message", "BM_EncodeMessage", "BM_DecodeMessage");
  reporter.ratio("validate iq result / decode iq result", "BM_ValidateIqResult", "BM_DecodeIqResult");
  reporter.ratio("unpack+decode compressed iq / zlib inflate alone", "BM_UnpackAndDecodeCompressedIq",
                 "BM_ZlibInflateIq");
  reporter.ratio("stream peek at root / whole unpack+decode", "BM_StreamPeekRootOfCompressedIq",
                 "BM_UnpackAndDecodeCompressedIq");
  reporter.ratio("token hash look-up / linear scan of the lists", "BM_TokenLookup", "BM_TokenLinearScan");
  benchmark::Shutdown();
  return 0;
}
