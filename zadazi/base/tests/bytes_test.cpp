#include "zadazi/base/bytes.h"

#include <gtest/gtest.h>

#include <functional>
#include <numeric>

namespace zadazi::base {
namespace {

std::vector<std::uint8_t> iota_bytes(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), std::uint8_t{0});
  return v;
}

TEST(Bytes, SlicesShareStorageWithoutCopying) {
  Bytes b = Bytes::copy_from(iota_bytes(100));
  Bytes s = b.slice(10, 20);
  EXPECT_EQ(s.size(), 20u);
  EXPECT_EQ(s.data(), b.data() + 10);
  EXPECT_EQ(s[0], 10);
  EXPECT_EQ(s.owner(), b.owner());
  Bytes sub = s.slice_ref(std::span(s.data() + 5, 5));
  EXPECT_EQ(sub.data(), b.data() + 15);
  EXPECT_TRUE(s.slice_ref(std::span(b.data(), 5)).empty()) << "a range outside the slice";
}

TEST(Bytes, OutOfRangeSlicesAreClamped) {
  Bytes b = Bytes::copy_from(iota_bytes(10));
  struct Case {
    std::size_t offset, length, expected_size;
  };
  const Case cases[] = {{0, 10, 10}, {0, 100, 10}, {9, 5, 1}, {10, 1, 0}, {50, 1, 0}, {3, 0, 0}};
  for (const auto& c : cases) {
    Bytes s = b.slice(c.offset, c.length);
    EXPECT_EQ(s.size(), c.expected_size) << c.offset << "+" << c.length;
    if (s.empty()) {
      EXPECT_EQ(s.owner(), nullptr) << "empty slices keep nothing alive";
    }
  }
}

TEST(Bytes, StorageOutlivesTheOriginalHandle) {
  Bytes s;
  {
    Bytes b = Bytes::from_vector(iota_bytes(64));
    s = b.slice(60, 4);
  }
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[3], 63);
}

TEST(Bytes, FromVectorAdoptsTheStorage) {
  std::vector<std::uint8_t> v = iota_bytes(32);
  const std::uint8_t* p = v.data();
  Bytes b = Bytes::from_vector(std::move(v));
  EXPECT_EQ(b.data(), p);
  EXPECT_EQ(b.size(), 32u);
}

TEST(BytesMut, SplitHandsOutTheFilledPartAndKeepsWriting) {
  BytesMut m(256);
  m.append(std::string_view("hello"));
  const std::uint8_t* first = m.data();
  Bytes a = m.split();
  EXPECT_EQ(a.data(), first) << "no copy";
  EXPECT_TRUE(m.empty());
  m.append(std::string_view("world"));
  EXPECT_EQ(m.data(), first + 5) << "the spare capacity is reused";
  Bytes b = m.split();
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(a.data()), a.size()), "hello");
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()), "world");
  // Growing past the shared storage must not disturb what was handed out.
  for (int i = 0; i < 1000; ++i) m.push_back(static_cast<std::uint8_t>(i));
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(a.data()), a.size()), "hello");
  Bytes c = m.freeze();
  EXPECT_EQ(c.size(), 1000u);
  EXPECT_EQ(c[999], static_cast<std::uint8_t>(999));
  EXPECT_EQ(m.capacity(), 0u);
}

TEST(BytesMut, SpareAndCommitFillInPlace) {
  BytesMut m;
  m.reserve(16);
  auto spare = m.spare();
  ASSERT_GE(spare.size(), 16u);
  spare[0] = 7;
  spare[1] = 8;
  m.commit(2);
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m.data()[1], 8);
  EXPECT_TRUE(m.split() == Bytes::copy_from(std::vector<std::uint8_t>{7, 8}));
}

// Only a sole handle on storage of ours gives its bytes back as a builder; every other handle keeps them.
TEST(Bytes, OnlyASoleHandleOnOurStorageIsAdopted) {
  static const std::uint8_t kStatic[] = {1, 2, 3};
  auto shared_owner = std::make_shared<std::vector<std::uint8_t>>(iota_bytes(8));
  BytesMut live(64);
  struct Case {
    const char* what;
    std::function<Bytes(std::vector<Bytes>&)> make;  // may park extra handles in the vector
    bool adopted;
  };
  const Case cases[] = {
      {"copy", [](auto&) { return Bytes::copy_from(iota_bytes(10)); }, true},
      {"vector", [](auto&) { return Bytes::from_vector(iota_bytes(10)); }, true},
      {"builder",
       [](auto&) {
         BytesMut m(64);
         m.append(iota_bytes(10));
         return m.freeze();
       },
       true},
      {"slice of a sole handle", [](auto&) { return Bytes::copy_from(iota_bytes(10)).slice(2, 5); }, true},
      {"copied handle",
       [](auto& keep) {
         Bytes b = Bytes::copy_from(iota_bytes(10));
         keep.push_back(b);
         return b;
       },
       false},
      {"split while the builder lives",
       [&](auto&) {
         live.append(iota_bytes(10));
         return live.split();
       },
       false},
      {"static", [](auto&) { return Bytes::from_static(kStatic); }, false},
      {"foreign owner", [&](auto&) { return Bytes::with_owner(shared_owner, shared_owner->data(), 8); }, false},
      {"empty", [](auto&) { return Bytes(); }, false},
  };
  for (const auto& c : cases) {
    std::vector<Bytes> keep;
    Bytes b = c.make(keep);
    const std::vector<std::uint8_t> bytes = b.to_vector();
    const std::uint8_t* where = b.data();
    EXPECT_EQ(b.is_unique(), c.adopted) << c.what;
    auto m = std::move(b).try_into_mut();
    ASSERT_EQ(m.has_value(), c.adopted) << c.what;
    if (m) {
      EXPECT_EQ(m->data(), where) << c.what << ": no copy";
      EXPECT_EQ(std::vector<std::uint8_t>(m->span().begin(), m->span().end()), bytes) << c.what;
      EXPECT_TRUE(b.empty()) << c.what;
      m->data()[0] ^= 0xFF;  // the builder owns the bytes now
    } else {
      EXPECT_EQ(b.to_vector(), bytes) << c.what << ": the handle keeps its bytes";
      for (const auto& k : keep) EXPECT_EQ(k.to_vector(), bytes) << c.what;
    }
  }
}

TEST(BytesMut, SplitToHandsOutAPrefix) {
  BytesMut m(64);
  m.append(std::string_view("headbody"));
  Bytes head = m.split_to(4);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(head.data()), head.size()), "head");
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(m.data()), m.size()), "body");
  EXPECT_EQ(m.data(), head.data() + 4) << "no copy";
  EXPECT_TRUE(m.storage_shared());
  EXPECT_TRUE(m.split_to(0).empty());
  EXPECT_EQ(m.split_to(100).size(), 4u) << "clamped to the filled part";
  m.append(std::string_view("x"));
  m.reallocate(16);
  EXPECT_FALSE(m.storage_shared());
  EXPECT_EQ(m.capacity(), 16u);
  EXPECT_EQ(m.size(), 1u);
}

// A prefix handed out as a builder of its own is its one writer: rewriting it leaves the rest alone,
// and growing it moves it rather than writing over the bytes that follow.
TEST(BytesMut, SplitToMutHandsOutAWritablePrefix) {
  BytesMut m(64);
  m.append(std::string_view("headbody"));
  BytesMut head = m.split_to_mut(4);
  ASSERT_EQ(head.size(), 4u);
  EXPECT_EQ(head.data(), m.data() - 4) << "no copy";
  EXPECT_EQ(head.capacity(), 4u) << "no room past its own bytes";
  head.data()[0] = 'H';
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(m.data()), m.size()), "body");
  head.append(std::string_view("!"));
  EXPECT_NE(head.data(), m.data() - 4) << "grown elsewhere";
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(head.data()), head.size()), "Head!");
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(m.data()), m.size()), "body");
  Bytes frozen = m.split_to_mut(2).freeze();
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(frozen.data()), frozen.size()), "bo");
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m.split_to_mut(0).size(), 0u);
  EXPECT_EQ(m.split_to_mut(100).size(), 2u) << "clamped to the filled part";
  EXPECT_TRUE(m.empty());
}

// Skipped bytes are dropped without a handle: a builder that shared nothing still shares nothing, and
// freezing hands its storage to the handle, which is then its only owner and can be taken back.
TEST(BytesMut, AdvanceSkipsAndFreezeHandsTheStorageOver) {
  BytesMut m(16);
  m.append(std::string_view("lenbody"));
  const std::uint8_t* body = m.data() + 3;
  m.advance(3);
  EXPECT_FALSE(m.storage_shared());
  EXPECT_EQ(m.data(), body);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(m.data()), m.size()), "body");
  Bytes frozen = m.freeze();
  EXPECT_EQ(frozen.data(), body) << "no copy";
  EXPECT_EQ(m.size(), 0u);
  EXPECT_EQ(m.capacity(), 0u);
  EXPECT_TRUE(frozen.is_unique());
  auto back = std::move(frozen).try_into_mut();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->data(), body);
  back->advance(100);
  EXPECT_TRUE(back->empty()) << "clamped to the filled part";
  EXPECT_TRUE(back->freeze().empty());
}

TEST(Bytes, MovedFromHandlesAreEmpty) {
  Bytes a = Bytes::copy_from(iota_bytes(5));
  Bytes b = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(b.size(), 5u);
  BytesMut m(16);
  m.append(iota_bytes(3));
  BytesMut n = std::move(m);
  EXPECT_EQ(m.size(), 0u);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(m.capacity(), 0u);
  EXPECT_EQ(n.size(), 3u);
}

}  // namespace
}  // namespace zadazi::base
