#include "zadazi/noise/framing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace zadazi::noise {
namespace {

using Bytes = std::vector<uint8_t>;

base::Bytes bytes_of(std::initializer_list<uint8_t> b) { return base::Bytes::from_vector(Bytes(b)); }

Bytes frame_of(size_t n, uint8_t fill) {
  Bytes out{static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  out.insert(out.end(), n, fill);
  return out;
}

TEST(FrameEncodeTest, LengthPrefixAndLimit) {
  auto small = encode_noise_frame(Bytes{1, 2, 3});
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(*small, (Bytes{0, 0, 3, 1, 2, 3}));

  Bytes max(kFrameSizeLimit - 1, 0xAB);
  auto big = encode_noise_frame(max);
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->size(), max.size() + 3);
  EXPECT_EQ((Bytes{(*big)[0], (*big)[1], (*big)[2]}), (Bytes{0xFF, 0xFF, 0xFF}));

  max.push_back(0);
  auto too_big = encode_noise_frame(max);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().message(), "Frame is too large (max: 16777216, got: 16777216)");
}

TEST(FrameEncodeTest, ConnectionHeaderWithAndWithoutRoutingInfo) {
  Bytes routing{9, 8, 7, 6, 5};
  auto with = build_connection_header(std::span<const uint8_t>(routing));
  EXPECT_TRUE(with.routing_info_used);
  auto first = encode_noise_frame(Bytes{0xAA}, std::span<const uint8_t>(with.bytes));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first,
            (Bytes{0x45, 0x44, 0x00, 0x01, 0x00, 0x00, 0x05, 9, 8, 7, 6, 5, 0x57, 0x41, 0x06, 0x03, 0, 0, 1, 0xAA}));

  auto bare = build_connection_header(std::nullopt);
  EXPECT_FALSE(bare.routing_info_used);
  EXPECT_EQ(bare.bytes, (Bytes{0x57, 0x41, 0x06, 0x03}));

  Bytes huge(kFrameSizeLimit, 1);
  auto unused = build_connection_header(std::span<const uint8_t>(huge));
  EXPECT_FALSE(unused.routing_info_used);
  EXPECT_EQ(unused.bytes, (Bytes{0x57, 0x41, 0x06, 0x03}));
}

TEST(FrameBufferTest, TwoBytesGiveNothingAndReserveNothing) {
  FrameBuffer buf;
  buf.append(bytes_of({0, 0}));
  const size_t cap = buf.capacity();
  EXPECT_FALSE(read_noise_frame(buf).has_value());
  EXPECT_EQ(buf.capacity(), cap);
}

TEST(FrameBufferTest, EmptyFrame) {
  FrameBuffer buf;
  buf.append(bytes_of({0, 0, 0}));
  auto f = read_noise_frame(buf);
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(f->empty());
  EXPECT_FALSE(read_noise_frame(buf).has_value());
}

TEST(FrameBufferTest, ThreeFramesAndAPartialFourth) {
  Bytes chunk;
  for (uint8_t i = 1; i <= 3; ++i) {
    auto f = frame_of(i * 10, i);
    chunk.insert(chunk.end(), f.begin(), f.end());
  }
  chunk.push_back(0);
  FrameBuffer buf;
  buf.append(base::Bytes::copy_from(chunk));
  for (uint8_t i = 1; i <= 3; ++i) {
    auto f = read_noise_frame(buf);
    ASSERT_TRUE(f.has_value()) << "frame " << int(i);
    EXPECT_EQ(f->size(), i * 10u);
    EXPECT_EQ((*f)[0], i);
  }
  EXPECT_FALSE(read_noise_frame(buf).has_value());
  EXPECT_EQ(buf.size(), 1u);
}

// Frames cut as builders lie where the message put them, and each is the one writer of its bytes:
// rewriting one in place changes neither its neighbours nor what is still unread.
TEST(FrameBufferTest, WritableFramesAreDisjointRangesOfTheMessage) {
  Bytes chunk;
  for (uint8_t i = 1; i <= 3; ++i) {
    auto f = frame_of(i * 500, i);
    chunk.insert(chunk.end(), f.begin(), f.end());
  }
  chunk.insert(chunk.end(), {0, 0, 9, 7});  // a partial fourth frame
  base::Bytes message = base::Bytes::from_vector(Bytes(chunk));
  const uint8_t* start = message.data();
  FrameBuffer buf;
  buf.push(std::move(message));
  std::vector<base::BytesMut> frames;
  size_t offset = 0;
  for (uint8_t i = 1; i <= 3; ++i) {
    auto f = read_noise_frame_mut(buf);
    ASSERT_TRUE(f.has_value()) << int(i);
    offset += 3;
    EXPECT_EQ(f->data(), start + offset) << "frame " << int(i) << " is not a copy";
    offset += f->size();
    std::fill(f->data(), f->data() + f->size(), uint8_t{0xEE});
    frames.push_back(std::move(*f));
  }
  EXPECT_FALSE(read_noise_frame_mut(buf).has_value());
  buf.append(base::Bytes::copy_from(Bytes(8, 7)));  // the rest of the fourth frame
  auto fourth = read_noise_frame(buf);
  ASSERT_TRUE(fourth.has_value());
  EXPECT_EQ(fourth->to_vector(), Bytes(9, 7));
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].size(), (i + 1) * 500);
    EXPECT_EQ(std::count(frames[i].data(), frames[i].data() + frames[i].size(), 0xEE),
              static_cast<long>(frames[i].size()));
  }
}

TEST(FrameBufferTest, LongFrameReservesAtMost64KiBAndShrinksAfter) {
  const size_t n = 200000;
  Bytes whole = frame_of(n, 0x5A);
  whole.insert(whole.end(), {0, 0});  // two leftover bytes after the frame
  FrameBuffer buf;
  buf.append(base::Bytes::from_vector(Bytes(whole.begin(), whole.begin() + 10)));
  EXPECT_FALSE(read_noise_frame(buf).has_value());
  EXPECT_EQ(buf.capacity(), 10u + 65536u);
  EXPECT_TRUE(buf.oversized());
  size_t pos = 10;
  std::optional<base::Bytes> frame;
  while (pos < whole.size()) {
    const size_t step = std::min<size_t>(5000, whole.size() - pos);
    buf.append(base::Bytes::from_vector(Bytes(whole.begin() + pos, whole.begin() + pos + step)));
    pos += step;
    frame = read_noise_frame(buf);
    if (frame) break;
  }
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->size(), n);
  EXPECT_EQ((*frame)[n - 1], 0x5A);
  EXPECT_FALSE(buf.oversized());
  EXPECT_EQ(buf.capacity(), 1024u);
  EXPECT_EQ(buf.size(), pos - (n + 3));
}

TEST(FrameBufferTest, SpareCapacitySufficesForSmallFrame) {
  FrameBuffer buf;
  buf.append(bytes_of({0, 0, 100, 1, 2}));
  EXPECT_EQ(buf.capacity(), 1024u);
  EXPECT_FALSE(read_noise_frame(buf).has_value());
  EXPECT_EQ(buf.capacity(), 1024u);
}

TEST(FrameBufferTest, UniquelyHeldLargeChunkIsAdopted) {
  Bytes data(2000, 7);
  base::Bytes chunk = base::Bytes::from_vector(std::move(data));
  const uint8_t* where = chunk.data();
  FrameBuffer buf;
  buf.append(std::move(chunk));
  EXPECT_EQ(buf.size(), 2000u);
  // The first frame starts at the adopted storage: nothing was copied.
  buf = FrameBuffer();
  Bytes framed = frame_of(1500, 3);
  base::Bytes chunk2 = base::Bytes::from_vector(std::move(framed));
  where = chunk2.data();
  buf.append(std::move(chunk2));
  auto f = read_noise_frame(buf);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->data(), where + 3);
}

TEST(FrameBufferTest, FramesHandOverToTheCoreBufferWithoutCopy) {
  FrameBuffer buf;
  buf.append(base::Bytes::from_vector(frame_of(2000, 6)));
  auto f = read_noise_frame(buf);
  ASSERT_TRUE(f.has_value());
  const base::Bytes b = *f;  // the frame is already the core's buffer type: handing it on copies nothing
  EXPECT_EQ(b.data(), f->data());
  EXPECT_EQ(b.size(), 2000u);
  EXPECT_TRUE(base::Bytes().empty());
}

TEST(FrameBufferTest, SharedChunkIsCopied) {
  base::Bytes chunk = base::Bytes::from_vector(frame_of(1500, 4));
  base::Bytes other = chunk;
  FrameBuffer buf;
  buf.append(chunk);
  auto f = read_noise_frame(buf);
  ASSERT_TRUE(f.has_value());
  EXPECT_NE(f->data(), other.data() + 3);
  EXPECT_EQ(f->span()[1499], 4);
}

TEST(FrameBufferTest, TenBytesIntoEmptyBufferWithoutSpareReserves1024) {
  FrameBuffer buf;
  buf.push(base::Bytes());  // push drops the storage of an empty buffer
  EXPECT_EQ(buf.capacity(), 0u);
  buf.append(base::Bytes::from_vector(Bytes(10, 1)));
  EXPECT_EQ(buf.capacity(), 1024u);
}

TEST(FrameBufferTest, PushMakesExactCopyOfSmallChunk) {
  FrameBuffer buf;
  buf.push(base::Bytes::from_vector(Bytes(100, 1)));
  EXPECT_EQ(buf.capacity(), 100u);
  EXPECT_EQ(buf.size(), 100u);
}

// Frames taken earlier keep their bytes while the buffer goes on receiving.
TEST(FrameBufferTest, SeededRandomChunkingRoundTrip) {
  std::mt19937 rng(1234);
  std::vector<Bytes> sent;
  Bytes stream;
  for (int i = 0; i < 300; ++i) {
    size_t n = rng() % 3 == 0 ? rng() % 70000 : rng() % 300;
    Bytes payload(n);
    for (auto& b : payload) b = static_cast<uint8_t>(rng());
    auto framed = encode_noise_frame(payload);
    ASSERT_TRUE(framed.has_value());
    stream.insert(stream.end(), framed->begin(), framed->end());
    sent.push_back(std::move(payload));
  }
  FrameBuffer buf;
  std::vector<base::Bytes> got;
  size_t pos = 0;
  while (pos < stream.size()) {
    size_t step = std::min<size_t>(1 + rng() % 9000, stream.size() - pos);
    base::Bytes chunk = base::Bytes::from_vector(Bytes(stream.begin() + pos, stream.begin() + pos + step));
    if (rng() % 2)
      buf.push(std::move(chunk));
    else
      buf.append(std::move(chunk));
    pos += step;
    while (auto f = read_noise_frame(buf)) got.push_back(*f);
  }
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    ASSERT_TRUE(std::equal(sent[i].begin(), sent[i].end(), got[i].span().begin(), got[i].span().end()))
        << "frame " << i;
  }
}

}  // namespace
}  // namespace zadazi::noise
