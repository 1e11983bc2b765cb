#include "zadazi/binary/stream.h"

#include <gtest/gtest.h>
#include <velmora_test/expected_matchers.h>
#include <zlib.h>

#include <string>
#include <thread>

#include "zadazi/binary/encoder.h"

namespace zadazi::binary {
namespace {

using velmora_test::ErrorIs;
using velmora_test::IsOk;
using B = std::vector<std::uint8_t>;

B zlib_compress(const B& data, bool finish = true) {
  z_stream z{};
  EXPECT_EQ(deflateInit(&z, 6), Z_OK);
  B out(deflateBound(&z, data.size()) + 64);
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_GE(deflate(&z, finish ? Z_FINISH : Z_SYNC_FLUSH), Z_OK);
  out.erase(out.end() - static_cast<std::ptrdiff_t>(z.avail_out), out.end());
  deflateEnd(&z);
  return out;
}

B body_of(const Node& n) {
  auto r = marshal_node(n);
  EXPECT_TRUE(r.has_value());
  return B(r->begin() + 1, r->end());
}

base::Bytes frame(std::uint8_t flags, const B& rest) {
  B f = {flags};
  f.insert(f.end(), rest.begin(), rest.end());
  return base::Bytes::from_vector(std::move(f));
}

Node sample() {
  return NodeBuilder("iq")
      .attr_str_core("id", "abc")
      .children({NodeBuilder("b").children({Node("c1"), Node("c2"), Node("c3")}).build(), Node("d")})
      .build();
}

TEST(UnpackFrame, FlagBitTwoSelectsInflation) {
  B body = body_of(sample());
  struct Case {
    std::uint8_t flags;
    bool compressed;
  };
  const Case cases[] = {{0x00, false}, {0x01, false}, {0x04, false}, {0x02, true}, {0x03, true}};
  for (const auto& c : cases) {
    base::Bytes f = frame(c.flags, c.compressed ? zlib_compress(body) : body);
    auto r = unpack_frame(f);
    ASSERT_THAT(r, IsOk()) << int(c.flags);
    EXPECT_TRUE(std::equal(r->begin(), r->end(), body.begin(), body.end())) << int(c.flags);
    if (!c.compressed) {
      EXPECT_EQ(r->data(), f.data() + 1) << "plain frames are views, not copies";
    }
  }
}

TEST(UnpackFrame, Errors) {
  EXPECT_THAT(unpack_frame(base::Bytes()), ErrorIs(BinaryError::empty_data()));
  auto only_flag = unpack_frame(frame(0x00, {}));
  ASSERT_THAT(only_flag, IsOk());
  EXPECT_TRUE(only_flag->empty());
  EXPECT_THAT(unmarshal_node(only_flag->span()), ErrorIs(BinaryError::unexpected_eof()));
  B cut = zlib_compress(body_of(sample()), false);
  EXPECT_THAT(unpack_frame(frame(0x02, cut)), ErrorIs(BinaryError::zlib("zlib stream truncated (no progress)")));
  EXPECT_THAT(unpack_frame(frame(0x02, {0x78, 0x9C, 0xFF, 0xFF})), ErrorIs(BinaryError::zlib("data error")));
  EXPECT_EQ(BinaryError::zlib("data error").message(), "Zlib decompression error: data error");
}

TEST(UnpackFrame, OutputLimitIsSixteenMebibytes) {
  B exact(kFrameInflateLimit, 0);
  auto ok = unpack_frame(frame(0x02, zlib_compress(exact)));
  ASSERT_THAT(ok, IsOk());
  EXPECT_EQ(ok->size(), kFrameInflateLimit);
  B over(kFrameInflateLimit + 1, 0);
  EXPECT_THAT(unpack_frame(frame(0x02, zlib_compress(over))),
              ErrorIs(BinaryError::zlib("decompressed payload exceeds 16777216 bytes")));
}

// Walks sample(): <iq><b><c1/><c2/><c3/></b><d/></iq>.
void walk_sample(NodeStreamReader& r) {
  auto root = r.next_event();
  ASSERT_THAT(root, IsOk());
  EXPECT_EQ(root->kind, NodeStreamEvent::Kind::Start);
  EXPECT_EQ(root->node.tag.view(), "iq");
  EXPECT_EQ(root->child_count, 2u);
  EXPECT_EQ(root->node.attr("id")->text_view(), "abc");
  auto b = r.next_event();
  ASSERT_THAT(b, IsOk());
  EXPECT_EQ(b->node.tag.view(), "b");
  auto c1 = r.read_child_node();
  ASSERT_THAT(c1, IsOk());
  ASSERT_TRUE(c1->has_value());
  EXPECT_EQ((*c1)->node.tag.view(), "c1");
  ASSERT_THAT(r.skip_element(), IsOk());  // c2 and c3 validated and skipped, b closed
  auto d = r.next_event();
  ASSERT_THAT(d, IsOk());
  EXPECT_EQ(d->kind, NodeStreamEvent::Kind::Start);
  EXPECT_EQ(d->node.tag.view(), "d") << "the next event belongs to the parent";
  auto end_of_d = r.next_event();
  ASSERT_THAT(end_of_d, IsOk());
  EXPECT_EQ(end_of_d->kind, NodeStreamEvent::Kind::End);
  ASSERT_THAT(r.skip_element(), IsOk());
  auto end_of_root = r.next_event();
  ASSERT_THAT(end_of_root, IsOk());
  EXPECT_EQ(end_of_root->kind, NodeStreamEvent::Kind::End);
  ASSERT_THAT(r.finish(), IsOk());
}

TEST(NodeStreamReader, WalksPlainAndCompressedFrames) {
  B body = body_of(sample());
  auto plain = NodeStreamReader::over_bytes(base::Bytes::copy_from(body));
  walk_sample(plain);
  auto packed = NodeStreamReader::over_inflater(base::Bytes::copy_from(zlib_compress(body)));
  walk_sample(packed);
}

TEST(NodeStreamReader, FinishChecksTheEnd) {
  B body = body_of(sample());
  B extra = body;
  extra.push_back(0x00);
  extra.push_back(0x01);
  auto plain = NodeStreamReader::over_bytes(base::Bytes::copy_from(extra));
  EXPECT_THAT(plain.finish(), ErrorIs(BinaryError::leftover_data(2)));
  auto packed = NodeStreamReader::over_inflater(base::Bytes::copy_from(zlib_compress(extra)));
  EXPECT_THAT(packed.finish(), ErrorIs(BinaryError::leftover_data(2)));

  auto cut = NodeStreamReader::over_inflater(base::Bytes::copy_from(zlib_compress(body, false)));
  auto root = cut.next_event();
  ASSERT_THAT(root, IsOk());
  EXPECT_THAT(cut.finish(), ErrorIs(BinaryError::zlib("zlib stream truncated")));

  B half(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(body.size() / 2));
  auto inside = NodeStreamReader::over_inflater(base::Bytes::copy_from(zlib_compress(half)));
  EXPECT_THAT(inside.finish(), ErrorIs(BinaryError::unexpected_eof()));
  auto inside_plain = NodeStreamReader::over_bytes(base::Bytes::copy_from(half));
  EXPECT_THAT(inside_plain.finish(), ErrorIs(BinaryError::unexpected_eof()));
}

TEST(NodeStreamReader, DepthLimit) {
  B b;
  for (int i = 1; i < 129; ++i) b.insert(b.end(), {0xF8, 0x02, 0x19, 0xF8, 0x01});
  b.insert(b.end(), {0xF8, 0x01, 0x19});
  auto r = NodeStreamReader::over_bytes(base::Bytes::copy_from(b));
  std::expected<NodeStreamEvent, BinaryError> e;
  for (int i = 0; i < 129; ++i) {
    e = r.next_event();
    if (!e) break;
  }
  EXPECT_THAT(e, ErrorIs(BinaryError::max_depth_exceeded()));
}

// A frame big enough that the 4 KiB window must be compacted and grown while earlier events are held.
TEST(NodeStreamReader, HeldViewsSurviveWindowCompactionAndGrowth) {
  std::vector<Node> kids;
  for (int i = 0; i < 400; ++i) {
    kids.push_back(NodeBuilder("item")
                       .attr_str_core("name", "value-of-item-" + std::to_string(i) + std::string(40, 'x'))
                       .bytes_content(B(200, static_cast<std::uint8_t>(i)))
                       .build());
  }
  Node big = NodeBuilder("iq").attr_str_core("note", std::string(30, 'n') + "root").children(kids).build();
  auto r = NodeStreamReader::over_inflater(base::Bytes::copy_from(zlib_compress(body_of(big))));
  auto root = r.next_event();
  ASSERT_THAT(root, IsOk());
  std::vector<NodeStreamEvent> held;
  std::vector<DecodedNode> held_nodes;
  for (int i = 0; i < 400; ++i) {
    if (i % 2 == 0) {
      auto e = r.next_event();
      ASSERT_THAT(e, IsOk()) << i;
      ASSERT_THAT(r.skip_element(), IsOk());
      held.push_back(std::move(*e));
    } else {
      auto n = r.read_child_node();
      ASSERT_THAT(n, IsOk()) << i;
      held_nodes.push_back(std::move(**n));
    }
  }
  ASSERT_THAT(r.finish(), IsOk());
  EXPECT_EQ(root->node.attr("note")->text_view(), std::string(30, 'n') + "root");
  for (std::size_t k = 0; k < held.size(); ++k) {
    int i = static_cast<int>(2 * k);
    EXPECT_EQ(held[k].node.attr("name")->text_view(), "value-of-item-" + std::to_string(i) + std::string(40, 'x'));
    const auto* bytes = held[k].node.bytes();
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ((*bytes)[199], static_cast<std::uint8_t>(i));
  }
  for (std::size_t k = 0; k < held_nodes.size(); ++k) {
    int i = static_cast<int>(2 * k + 1);
    EXPECT_EQ(held_nodes[k].node.attr("name")->text_view(),
              "value-of-item-" + std::to_string(i) + std::string(40, 'x'));
  }
}

TEST(NodeStreamReader, OneLargeNodeIsReadWholeThroughAGrowingWindow) {
  // A few kilobytes of compressed input that inflate to one node of several megabytes: the window grows
  // from 4096 bytes many times over, and the bytes must come through intact.
  B payload(6 << 20);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i / 4096);
  Node big = NodeBuilder("iq").children({NodeBuilder("enc").bytes_content(payload).build()}).build();
  auto r = NodeStreamReader::over_inflater(base::Bytes::copy_from(zlib_compress(body_of(big))));
  ASSERT_THAT(r.next_event(), IsOk());
  auto child = r.read_child_node();
  ASSERT_THAT(child, IsOk());
  ASSERT_TRUE(child->has_value());
  const auto* bytes = (*child)->node.bytes();
  ASSERT_NE(bytes, nullptr);
  EXPECT_TRUE(std::equal(bytes->begin(), bytes->end(), payload.begin(), payload.end()));
  EXPECT_THAT(r.finish(), IsOk());
}

TEST(NodeStreamReader, InflateFrameFallsBackToAWholeDecode) {
  B body = body_of(sample());
  auto plain = NodeStreamReader::over_bytes(base::Bytes::copy_from(body));
  auto none = inflate_frame(std::move(plain));
  ASSERT_THAT(none, IsOk());
  EXPECT_FALSE(none->has_value());

  auto packed = NodeStreamReader::over_inflater(base::Bytes::copy_from(zlib_compress(body)));
  ASSERT_THAT(packed.next_event(), IsOk());  // peeking at the root does not commit anything
  auto all = inflate_frame(std::move(packed));
  ASSERT_THAT(all, IsOk());
  ASSERT_TRUE(all->has_value());
  EXPECT_EQ(**all, body);

  auto moved_on = NodeStreamReader::over_inflater(base::Bytes::copy_from(zlib_compress(body)));
  ASSERT_THAT(moved_on.next_event(), IsOk());
  ASSERT_THAT(moved_on.next_event(), IsOk());
  auto late = inflate_frame(std::move(moved_on));
  ASSERT_THAT(late, IsOk());
  EXPECT_FALSE(late->has_value());
}

TEST(InflateReader, ErrorsAndUseAfterReturn) {
  B body = body_of(sample());
  InflateReader cut(base::Bytes::copy_from(zlib_compress(body, false)), 16, 16, 1 << 20);
  auto r = cut.read_to_end();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "zlib stream truncated (no terminator)");
  EXPECT_EQ(cut.read().error().message(), "InflateReader used after pool return");

  InflateReader small(base::Bytes::copy_from(zlib_compress(B(10000, 1))), 64, 64, 5000);
  auto over = small.read_to_end();
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "decompressed payload exceeds 5000 bytes");

  InflateReader whole(base::Bytes::copy_from(zlib_compress(body)), 4, 4, 1 << 20);
  auto all = whole.read_to_end();
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, body);
}

TEST(ZlibPool, KeepsOneIdleInflaterPerThread) {
  std::thread([] {
    EXPECT_EQ(zlib_pool::idle_count(), 0u);
    PooledInflater a = zlib_pool::take();
    PooledInflater b = zlib_pool::take();
    Inflater* kept = a.get();
    zlib_pool::give_back(std::move(a));
    zlib_pool::give_back(std::move(b));  // released: the pool already holds one
    EXPECT_EQ(zlib_pool::idle_count(), 1u);
    PooledInflater again = zlib_pool::take();
    EXPECT_EQ(again.get(), kept);
    EXPECT_EQ(zlib_pool::idle_count(), 0u);
    // The reused inflater was reset: it inflates a new stream.
    auto out = inflate_all_pooled(zlib_compress(B{1, 2, 3}), 100);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, (B{1, 2, 3}));
  }).join();
}

}  // namespace
}  // namespace zadazi::binary
