// Runs every benchmark, then prints each `X` against its peer measured in the same run (CPU time): `X_Hand`, a
// hand-written codec, or `X_Protobuf`, libprotobuf's generated code for the same schema.
#include "../common/figures.h"

int main(int argc, char** argv) {
  using Peer = bench_common::SuffixPeerReporter::Peer;
  bench_common::SuffixPeerReporter reporter(
      std::vector<Peer>{{"_Hand", "the hand-written peer's time"}, {"_Protobuf", "libprotobuf's time"}});
  return bench_common::run_with(argc, argv, reporter);
}
