#include "zadazi/crypto/sidecar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace zadazi::crypto {
namespace {

const std::vector<std::uint8_t> kKey(32, 0x5a);

// The sidecar written out from its definition: chunk k covers [65536k, min(65536k + 65552, L)).
std::vector<std::uint8_t> reference(const std::vector<std::uint8_t>& stream) {
  std::vector<std::uint8_t> out;
  const std::size_t len = stream.size();
  for (std::size_t k = 0;; ++k) {
    const std::size_t start = 65536 * k;
    if (k == 0 ? len == 0 : len < start + 16) break;
    const std::size_t end = std::min(start + 65552, len);
    const auto mac = hmac_sha256(kKey, std::span(stream).subspan(start, end - start));
    out.insert(out.end(), mac.begin(), mac.begin() + 10);
  }
  return out;
}

TEST(SidecarBuilder, MatchesChunkDefinitionForAnySplit) {
  struct Case {
    std::size_t len;
    std::size_t entries;
  };
  const Case cases[] = {{0, 0},     {1, 1},     {16, 1},     {65536, 1},  {65541, 1}, {65551, 1},
                        {65552, 2}, {65553, 2}, {131087, 2}, {131088, 3}, {200000, 4}};
  std::mt19937 gen(1234);
  for (const auto& c : cases) {
    std::vector<std::uint8_t> stream(c.len);
    for (auto& b : stream) b = static_cast<std::uint8_t>(gen());
    const auto expected = reference(stream);
    ASSERT_EQ(expected.size(), c.entries * 10) << "len " << c.len;
    for (std::size_t max_piece : {std::size_t{1} << 20, std::size_t{7}, std::size_t{20000}}) {
      if (max_piece == 7 && c.len > 70000) continue;  // byte-sized pieces only where they stay quick
      SidecarBuilder builder(kKey);
      std::size_t at = 0;
      while (at < stream.size()) {
        const std::size_t piece = std::min<std::size_t>(stream.size() - at, 1 + gen() % max_piece);
        builder.feed(std::span(stream).subspan(at, piece));
        at += piece;
      }
      EXPECT_EQ(std::move(builder).finish(), expected) << "len " << c.len << " pieces up to " << max_piece;
    }
  }
}

TEST(SidecarBuilder, FinishChunkWithNothingNewAppendsNothing) {
  SidecarBuilder builder(kKey);
  builder.finish_chunk();
  EXPECT_TRUE(builder.sidecar().empty());
  std::vector<std::uint8_t> stream(65552, 1);
  builder.feed(stream);  // closes chunk 0 at 65,552 bytes; chunk 1 holds the 16 overlap bytes
  EXPECT_EQ(builder.sidecar().size(), 10u);
  EXPECT_EQ(builder.chunk_start(), 65536u);
  builder.finish_chunk();
  EXPECT_EQ(builder.sidecar().size(), 20u);
  builder.finish_chunk();  // chunk start now beyond the bytes fed
  EXPECT_EQ(builder.sidecar().size(), 20u);
}

}  // namespace
}  // namespace zadazi::crypto
