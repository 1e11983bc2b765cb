#include "platform/gui/image/texture_manager.h"

#include <gtest/gtest.h>

#include <thread>

namespace platform::gui::image {
namespace {

TEST(TextureManager, DeltasRecordSetsPatchesAndFrees) {
  TextureManager tm;
  TextureId a = tm.alloc("a", ColorImage::filled({4, 4}, Color32::white()), {});
  EXPECT_EQ(a, TextureId::managed(1));
  EXPECT_TRUE(tm.set(a, ImageDelta{ColorImage::filled({2, 2}, Color32::black()), {}, std::array<size_t, 2>{2, 2}}));
  EXPECT_FALSE(tm.set(a, ImageDelta{ColorImage::filled({2, 2}, Color32::black()), {}, std::array<size_t, 2>{3, 3}}));
  EXPECT_FALSE(tm.set(TextureId::managed(99), ImageDelta{ColorImage::filled({1, 1}, Color32::black()), {}, {}}));
  auto d = tm.take_delta();
  ASSERT_EQ(d.set.size(), 2u);
  EXPECT_TRUE(d.set[0].second.is_whole());
  EXPECT_FALSE(d.set[1].second.is_whole());
  EXPECT_TRUE(tm.take_delta().is_empty());

  tm.retain(a);
  tm.free(a);
  EXPECT_TRUE(tm.take_delta().free.empty());  // still retained once
  tm.free(a);
  EXPECT_EQ(tm.take_delta().free, std::vector<TextureId>{a});
  EXPECT_FALSE(tm.meta(a).has_value());
}

TEST(TextureManager, HandlesFreeOnLastDropAndSetInPlace) {
  auto tm = std::make_shared<TextureManager>();
  TextureId id;
  {
    TextureHandle h = load_texture(tm, "avatar", ColorImage::filled({8, 8}, Color32::white()));
    id = h.id();
    TextureHandle copy = h;
    TextureHandle moved = std::move(copy);
    EXPECT_EQ(tm->meta(id)->retain_count, 2u);
    EXPECT_TRUE(moved.set(ColorImage::filled({16, 4}, Color32::black()), TextureOptions::nearest()));
    EXPECT_EQ(h.size(), (std::array<size_t, 2>{16, 4}));
    EXPECT_EQ(h.id(), id);
  }
  auto d = tm->take_delta();
  EXPECT_EQ(d.set.size(), 2u);
  EXPECT_EQ(d.free, std::vector<TextureId>{id});
  EXPECT_EQ(tm->num_allocated(), 0u);
}

TEST(TextureManager, AllocFromManyThreadsGivesDistinctIds) {
  TextureManager tm;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) (void)tm.alloc("t", ColorImage::filled({1, 1}, Color32::white()), {});
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(tm.num_allocated(), 200u);
  EXPECT_EQ(tm.take_delta().set.size(), 200u);
}

}  // namespace
}  // namespace platform::gui::image
