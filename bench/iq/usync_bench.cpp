// A 1,000-user user-sync reply (device lists with signed key-index lists, LIDs and contacts), read two
// ways from the same encoded stanza: streamed straight into the records, and decoded into a node tree
// first and then read. The ratio printed at the end is stream time over tree time.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "../common/ratio_reporter.h"
#include "zadazi/binary/decoder.h"
#include "zadazi/binary/encoder.h"
#include "zadazi/binary/stream.h"
#include "zadazi/iq/usync_response.h"

namespace {

using namespace zadazi;
using binary::Node;
using binary::NodeBuilder;

constexpr int kUsers = 1000;

base::Bytes reply_bytes() {
  std::vector<Node> users;
  users.reserve(kUsers);
  for (int i = 0; i < kUsers; ++i) {
    std::vector<Node> devices;
    for (int d : {0, 1, 2, 17})
      devices.push_back(NodeBuilder("device")
                            .attr_string_core("id", std::to_string(d))
                            .attr_string_core("key-index", std::to_string(d * 3))
                            .build());
    std::vector<std::uint8_t> signed_list(120, static_cast<std::uint8_t>(i));
    users.push_back(
        NodeBuilder("user")
            .attr_string_core("jid", std::to_string(15550000000LL + i) + "@s.whatsapp.net")
            .children({NodeBuilder("devices")
                           .children({NodeBuilder("device-list")
                                          .attr_string_core("hash", "2:" + std::to_string(i * 7919))
                                          .children(std::move(devices))
                                          .build(),
                                      NodeBuilder("key-index-list")
                                          .attr_str_core("ts", "1700000000")
                                          .bytes_content(std::move(signed_list))
                                          .build()})
                           .build(),
                       NodeBuilder("lid").attr_string_core("val", std::to_string(90000000000LL + i) + "@lid").build(),
                       NodeBuilder("contact").attr_str_core("type", "in").text_content("+1555").build()})
            .build());
  }
  Node reply = NodeBuilder("iq")
                   .attrs({{"id", "bench-1"}, {"type", "result"}, {"from", "s.whatsapp.net"}})
                   .children({NodeBuilder("usync")
                                  .attrs({{"sid", "bench"}, {"index", "0"}, {"last", "true"}})
                                  .children({NodeBuilder("result")
                                                 .children({NodeBuilder("devices").build(), NodeBuilder("lid").build()})
                                                 .build(),
                                             NodeBuilder("list").children(std::move(users)).build()})
                                  .build()})
                   .build();
  std::vector<std::uint8_t> out;
  if (!binary::encode_node(out, reply)) std::abort();
  return base::Bytes::from_vector(std::move(out));
}

const base::Bytes& bytes() {
  static const base::Bytes b = reply_bytes();
  return b;
}

void BM_UsyncReply_Stream(benchmark::State& state) {
  for (auto _ : state) {
    auto reader = binary::NodeStreamReader::over_bytes(bytes());
    auto head = reader.next_event();
    auto parsed = iq::parse_usync_user_list(reader);
    if (!head || !parsed || parsed->users.size() != kUsers || !reader.finish()) state.SkipWithError("stream read failed");
    benchmark::DoNotOptimize(parsed);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kUsers);
}

void BM_UsyncReply_Tree(benchmark::State& state) {
  for (auto _ : state) {
    auto ref = binary::unmarshal_node(bytes());
    if (!ref) state.SkipWithError("decode failed");
    const Node node = Node::to_owned_interned(*ref);
    auto parsed = iq::usync_parse_list(node);
    if (!parsed || parsed->users.size() != kUsers) state.SkipWithError("tree read failed");
    benchmark::DoNotOptimize(parsed);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kUsers);
}

BENCHMARK(BM_UsyncReply_Stream);
BENCHMARK(BM_UsyncReply_Tree);

}  // namespace

int main(int argc, char** argv) {
  return bench_ratios::run_with_ratios(argc, argv, {{"BM_UsyncReply_Stream", "BM_UsyncReply_Tree"}});
}
