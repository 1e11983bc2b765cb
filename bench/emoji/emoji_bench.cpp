// Colour emoji: pictures rasterised and uploaded to GL per second, cold (every emoji new) and cached (the
// picture store answering for emoji it holds), against FreeType's own colour bitmap loading plus a direct
// texture upload; and laying out a 1,000-character emoji-heavy message (split, placeholders, shaping)
// against the same length of text without emoji. Ratios are printed at the end.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <benchmark/benchmark.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include "../common/figures.h"
#include "platform/gui/context/context.h"
#include "platform/gui/gl/gl_painter.h"
#include "platform/gui/testing/gl_window.h"
#include "platform/gui/testing/xvfb.h"
#include "tandrel/emoji/data.h"
#include "tandrel/emoji/fonts.h"
#include "tandrel/emoji/paint.h"
#include "tandrel/emoji/raster.h"
#include "tandrel/fonts/fonts.h"

namespace {

namespace gui = platform::gui;
constexpr const char* kEmojiFont = "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf";

class Timer {
 public:
  double seconds() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count(); }

 private:
  std::chrono::steady_clock::time_point t0_ = std::chrono::steady_clock::now();
};

void finish(benchmark::State& state, const std::string& key, double items, double seconds, const char* unit) {
  bench_common::keep_best_rate(key, items, seconds);
  state.counters[unit] = benchmark::Counter(items, benchmark::Counter::kIsRate);
}

const std::vector<std::string>& emoji_texts() {
  static std::vector<std::string> all = [] {
    std::vector<std::string> out;
    for (const auto& e : tandrel::emoji::emoji_table()) {
      if (!e.component) out.emplace_back(e.text);
    }
    return out;
  }();
  return all;
}

struct Gl {
  std::unique_ptr<gui::testing::XvfbServer> xvfb;
  std::unique_ptr<gui::testing::GlWindow> window;
  std::unique_ptr<gui::gl::GlPainter> painter;
  std::string error;
};

Gl& gl_setup() {
  static Gl g = [] {
    Gl out;
    auto x = gui::testing::XvfbServer::start();
    if (!x) {
      out.error = x.error();
      return out;
    }
    out.xvfb = std::move(*x);
    auto w = gui::testing::GlWindow::open(gui::testing::GlFlavour::Gl32Core, 64, 64);
    if (!w) {
      out.error = w.error();
      return out;
    }
    out.window = std::move(*w);
    auto p = gui::gl::GlPainter::create_for_current_context();
    if (!p) {
      out.error = "no GL painter";
      return out;
    }
    out.painter = std::move(*p);
    return out;
  }();
  return g;
}

const tandrel::emoji::EmojiFonts& fonts() {
  static tandrel::emoji::EmojiFonts f = [] {
    tandrel::emoji::EmojiConfig config;
    config.system_font_first = false;
    config.font_data = tandrel::emoji::bundled_font();
    return tandrel::emoji::EmojiFonts::load(config);
  }();
  return f;
}

void BM_EmojiRasteriseUploadCold(benchmark::State& state) {
  Gl& g = gl_setup();
  if (!g.painter || !fonts().has_source()) {
    state.SkipWithError(g.painter ? "no colour emoji font" : g.error.c_str());
    return;
  }
  gui::Context ctx;
  const auto& all = emoji_texts();
  size_t i = 0;
  double pictures = 0;
  Timer t;
  for (auto _ : state) {
    const std::string& e = all[i++ % all.size()];
    auto picture = tandrel::emoji::raster::rasterize(fonts(), e, tandrel::emoji::kPicturePixels);
    auto handle = tandrel::emoji::make_texture(ctx, e, picture);
    for (auto& [id, delta] : ctx.tex_manager()->take_delta().set) g.painter->set_texture(id, delta);
    glFinish();
    pictures += 1;
  }
  finish(state, "cold", pictures, t.seconds(), "pictures/s");
}
BENCHMARK(BM_EmojiRasteriseUploadCold)->Unit(benchmark::kMicrosecond)->Repetitions(3);

void BM_EmojiLookupCached(benchmark::State& state) {
  gui::Context ctx;
  const auto& all = emoji_texts();
  const size_t n = std::min<size_t>(all.size(), 256);
  for (size_t i = 0; i < n; ++i) (void)tandrel::emoji::emoji_texture(ctx, all[i]);
  // Wait for the worker, then take its results into textures.
  auto store = tandrel::emoji::emoji_state(ctx);
  for (int tries = 0; tries < 6000; ++tries) {
    {
      std::lock_guard lock(store->mu);
      if (store->finished.size() == n) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  (void)tandrel::emoji::emoji_texture(ctx, all[0]);
  size_t i = 0;
  double lookups = 0;
  Timer t;
  for (auto _ : state) {
    auto lookup = tandrel::emoji::emoji_texture(ctx, all[i++ % n]);
    benchmark::DoNotOptimize(lookup);
    lookups += 1;
  }
  finish(state, "cached", lookups, t.seconds(), "pictures/s");
}
BENCHMARK(BM_EmojiLookupCached)->Unit(benchmark::kNanosecond)->Repetitions(3);

// The peer: FreeType loads the colour bitmap at the font's strike and it is uploaded as it stands.
void BM_PeerFreeTypeColourUpload(benchmark::State& state) {
  Gl& g = gl_setup();
  if (!g.painter) {
    state.SkipWithError(g.error.c_str());
    return;
  }
  FT_Library lib = nullptr;
  FT_Face face = nullptr;
  if (FT_Init_FreeType(&lib) != 0 || FT_New_Face(lib, kEmojiFont, 0, &face) != 0 || face->num_fixed_sizes < 1 ||
      FT_Select_Size(face, 0) != 0) {
    state.SkipWithError("cannot open the emoji font with FreeType");
    return;
  }
  GLuint tex = 0;
  glGenTextures(1, &tex);
  glBindTexture(GL_TEXTURE_2D, tex);
  char32_t c = 0x1F600;
  double pictures = 0;
  Timer t;
  for (auto _ : state) {
    if (FT_Load_Char(face, c, FT_LOAD_COLOR | FT_LOAD_RENDER) == 0) {
      const FT_Bitmap& b = face->glyph->bitmap;
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, GLsizei(b.width), GLsizei(b.rows), 0, GL_BGRA, GL_UNSIGNED_BYTE,
                   b.buffer);
      glFinish();
    }
    c = c == 0x1F64F ? 0x1F600 : c + 1;
    pictures += 1;
  }
  glDeleteTextures(1, &tex);
  FT_Done_Face(face);
  FT_Done_FreeType(lib);
  finish(state, "freetype", pictures, t.seconds(), "pictures/s");
}
BENCHMARK(BM_PeerFreeTypeColourUpload)->Unit(benchmark::kMicrosecond)->Repetitions(3);

// 1,000 characters of chat text; every fourth word an emoji when asked.
std::string message(bool with_emoji) {
  static const char* words[] = {"see", "you", "at", "the", "station", "tomorrow", "great", "photo", "thanks", "lol"};
  std::string s;
  uint32_t x = 2024;
  size_t chars = 0;
  for (int i = 0; chars < 1000; ++i) {
    x = x * 1103515245u + 12345u;
    std::string w = words[(x >> 16) % 10];
    if (with_emoji && i % 4 == 3) w = emoji_texts()[(x >> 8) % emoji_texts().size()];
    size_t n = 0;
    for (unsigned char ch : w) n += (ch & 0xC0) != 0x80;
    s += w + " ";
    chars += n + 1;
  }
  return s;
}

gui::Context& layout_context() {
  static gui::Context* ctx = [] {
    auto* c = new gui::Context;
    c->set_fonts(tandrel::fonts::install(tandrel::fonts::FontSetup{}));
    c->run(gui::RawInput{}, [](gui::Context&) {});
    return c;
  }();
  return *ctx;
}

void layout_message(benchmark::State& state, bool with_emoji, const char* key) {
  gui::Context& ctx = layout_context();
  const std::string text = message(with_emoji);
  auto fonts = ctx.fonts();
  gui::TextFormat format = gui::TextFormat::simple(gui::FontId::proportional(14), gui::Color32::from_gray(230));
  auto lay = [&] {
    gui::LayoutJob job;
    job.wrap = gui::TextWrapping::wrap_at_width(400);
    std::vector<std::string> emoji;
    tandrel::emoji::layout_with_emoji(ctx, job, emoji, text, format);
    return fonts->layout_job(std::move(job));
  };
  (void)lay();  // glyph images are warm; the layout is cold each time
  double chars = 0;
  Timer t;
  for (auto _ : state) {
    fonts->clear_cache();
    auto g = lay();
    benchmark::DoNotOptimize(g);
    chars += 1000;
  }
  finish(state, key, chars, t.seconds(), "chars/s");
}
void BM_LayoutEmojiMessage(benchmark::State& state) { layout_message(state, true, "emoji_message"); }
void BM_LayoutPlainMessage(benchmark::State& state) { layout_message(state, false, "plain_message"); }
BENCHMARK(BM_LayoutEmojiMessage)->Unit(benchmark::kMicrosecond)->Repetitions(3);
BENCHMARK(BM_LayoutPlainMessage)->Unit(benchmark::kMicrosecond)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\ncolour emoji vs peer (ours / theirs):\n");
  bench_common::print_ratio(bench_common::rates(), "rasterise+upload cold vs FreeType+upload", "cold", "freetype");
  bench_common::print_ratio(bench_common::rates(), "cached lookup vs cold", "cached", "cold");
  bench_common::print_ratio(bench_common::rates(), "emoji message vs plain message layout", "emoji_message", "plain_message");
  return 0;
}
