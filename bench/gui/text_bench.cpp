// Text engine: glyphs laid out per second for a 2,000-word paragraph, cold (no layout cache) and cached,
// against plain HarfBuzz shaping of the same text with the same face; and the cost of one new glyph
// (rasterise, place in the atlas, upload the patch to GL) against bare FreeType rendering plus a direct
// texture upload. Ratios (ours / peer, in items per second) are printed at the end.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <benchmark/benchmark.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <hb.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include "../common/figures.h"
#include "platform/gui/gl/gl_painter.h"
#include "platform/gui/testing/gl_window.h"
#include "platform/gui/testing/xvfb.h"
#include "platform/gui/text/fonts.h"

namespace {

using namespace platform::gui;

void record(benchmark::State& state, double items) {
  state.counters["glyphs/s"] = benchmark::Counter(items, benchmark::Counter::kIsRate);
}

std::string paragraph() {
  static const char* words[] = {"message", "delivered", "chat",   "group",   "photo",  "voice",   "the",     "a",
                                "friends", "tomorrow",  "café",   "naïve",   "résumé", "quickly", "under",   "over",
                                "about",   "and",       "window", "reply",   "sent",   "read",    "online",  "status",
                                "call",    "video",     "link",   "preview", "today",  "evening", "sticker", "emoji"};
  std::string s;
  uint32_t x = 12345;
  for (int i = 0; i < 2000; ++i) {
    x = x * 1103515245u + 12345u;
    if (i > 0) s += ' ';
    s += words[(x >> 16) % (sizeof words / sizeof words[0])];
  }
  return s;
}

size_t count_glyphs(const Galley& g) {
  size_t n = 0;
  for (const auto& r : g.rows) n += r.row->glyphs.size();
  return n;
}

FontDefinitions& defs() {
  static FontDefinitions d = FontDefinitions::default_definitions();
  return d;
}

FontData primary_font() {
  const auto& prop = defs().families.at(FontFamily::proportional());
  return prop.empty() ? FontData{} : defs().font_data.at(prop.front());
}

class Timer {
 public:
  Timer() : t0_(std::chrono::steady_clock::now()) {}
  double seconds() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count(); }

 private:
  std::chrono::steady_clock::time_point t0_;
};

void keep_best(const std::string& key, double items, double seconds) {
  bench_common::keep_best_rate(key, items, seconds);
}

void BM_LayoutParagraphCold(benchmark::State& state) {
  Fonts fonts(defs(), 1.0f);
  LayoutJob job = LayoutJob::simple(paragraph(), FontId::proportional(14), Color32::white(), 600);
  (void)fonts.layout_job(job);  // glyph images are warm; layout itself is cold each time
  double glyphs = 0;
  Timer t;
  for (auto _ : state) {
    fonts.clear_cache();
    auto g = fonts.layout_job(job);
    glyphs += double(count_glyphs(*g));
    benchmark::DoNotOptimize(g);
  }
  keep_best("layout_cold", glyphs, t.seconds());
  record(state, glyphs);
}
BENCHMARK(BM_LayoutParagraphCold)->Unit(benchmark::kMillisecond)->Repetitions(3);

void BM_LayoutParagraphCached(benchmark::State& state) {
  Fonts fonts(defs(), 1.0f);
  LayoutJob job = LayoutJob::simple(paragraph(), FontId::proportional(14), Color32::white(), 600);
  size_t n = count_glyphs(*fonts.layout_job(job));
  double glyphs = 0;
  Timer t;
  for (auto _ : state) {
    auto g = fonts.layout_job(job);
    glyphs += double(n);
    benchmark::DoNotOptimize(g);
  }
  keep_best("layout_cached", glyphs, t.seconds());
  record(state, glyphs);
}
BENCHMARK(BM_LayoutParagraphCached)->Unit(benchmark::kMicrosecond)->Repetitions(3);

// Peer: HarfBuzz alone shaping the paragraph as one run, nothing else.
void BM_PeerHarfBuzzShape(benchmark::State& state) {
  FontData font = primary_font();
  hb_blob_t* blob = hb_blob_create(reinterpret_cast<const char*>(font.bytes().data()), unsigned(font.bytes().size()),
                                   HB_MEMORY_MODE_READONLY, nullptr, nullptr);
  hb_face_t* face = hb_face_create(blob, font.index);
  hb_font_t* hb = hb_font_create(face);
  hb_buffer_t* buf = hb_buffer_create();
  std::string text = paragraph();
  double glyphs = 0;
  Timer t;
  for (auto _ : state) {
    hb_buffer_clear_contents(buf);
    hb_buffer_add_utf8(buf, text.data(), int(text.size()), 0, int(text.size()));
    hb_buffer_guess_segment_properties(buf);
    hb_shape(hb, buf, nullptr, 0);
    glyphs += double(hb_buffer_get_length(buf));
  }
  keep_best("harfbuzz", glyphs, t.seconds());
  record(state, glyphs);
  hb_buffer_destroy(buf);
  hb_font_destroy(hb);
  hb_face_destroy(face);
  hb_blob_destroy(blob);
}
BENCHMARK(BM_PeerHarfBuzzShape)->Unit(benchmark::kMillisecond)->Repetitions(3);

struct Gl {
  std::unique_ptr<platform::gui::testing::XvfbServer> xvfb;
  std::unique_ptr<platform::gui::testing::GlWindow> window;
  std::unique_ptr<gl::GlPainter> painter;
  std::string error;
};

Gl& gl_setup() {
  static Gl g = [] {
    Gl out;
    auto x = platform::gui::testing::XvfbServer::start();
    if (!x) {
      out.error = x.error();
      return out;
    }
    out.xvfb = std::move(*x);
    auto w = platform::gui::testing::GlWindow::open(platform::gui::testing::GlFlavour::Gl32Core, 64, 64);
    if (!w) {
      out.error = w.error();
      return out;
    }
    out.window = std::move(*w);
    auto p = gl::GlPainter::create_for_current_context();
    if (!p) {
      out.error = "no GL painter";
      return out;
    }
    out.painter = std::move(*p);
    return out;
  }();
  return g;
}

// Sizes 1/64 pixel apart: each one is a glyph image the atlas has not seen.
float new_size(uint64_t i) { return 14.0f + float(i % 2048) / 64.0f; }

void BM_AtlasNewGlyph(benchmark::State& state) {
  Gl& g = gl_setup();
  if (!g.painter) {
    state.SkipWithError(g.error.c_str());
    return;
  }
  Fonts fonts(defs(), 1.0f);
  (void)fonts.layout_no_wrap("W", FontId::proportional(13), Color32::white());
  if (auto d = fonts.take_atlas_delta()) g.painter->set_texture(TextureId::managed(0), *d);
  uint64_t i = 0;
  double glyphs = 0;
  Timer t;
  for (auto _ : state) {
    fonts.begin_pass(1.0f, {});
    (void)fonts.layout_no_wrap("W", FontId::proportional(new_size(i++)), Color32::white());
    if (auto d = fonts.take_atlas_delta()) g.painter->set_texture(TextureId::managed(0), *d);
    glFinish();
    glyphs += 1;
  }
  keep_best("atlas_new_glyph", glyphs, t.seconds());
  record(state, glyphs);
}
BENCHMARK(BM_AtlasNewGlyph)->Unit(benchmark::kMicrosecond)->Repetitions(3);

// Peer: FreeType renders the glyph and GL takes its pixels straight into a texture.
void BM_PeerFreeTypeRenderUpload(benchmark::State& state) {
  Gl& g = gl_setup();
  if (!g.painter) {
    state.SkipWithError(g.error.c_str());
    return;
  }
  FontData font = primary_font();
  FT_Library lib;
  FT_Init_FreeType(&lib);
  FT_Face face;
  FT_New_Memory_Face(lib, font.bytes().data(), FT_Long(font.bytes().size()), FT_Long(font.index), &face);
  GLuint tex;
  glGenTextures(1, &tex);
  glBindTexture(GL_TEXTURE_2D, tex);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 256, 256, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  std::vector<uint32_t> rgba;
  FT_UInt gid = FT_Get_Char_Index(face, 'W');
  uint64_t i = 0;
  double glyphs = 0;
  Timer t;
  for (auto _ : state) {
    FT_Set_Char_Size(face, 0, FT_F26Dot6(new_size(i++) * 64), 72, 72);
    FT_Load_Glyph(face, gid, FT_LOAD_TARGET_LIGHT);
    FT_Render_Glyph(face->glyph, FT_RENDER_MODE_LIGHT);
    const FT_Bitmap& bm = face->glyph->bitmap;
    rgba.assign(size_t(bm.width) * bm.rows, 0);
    for (unsigned y = 0; y < bm.rows; ++y) {
      for (unsigned x = 0; x < bm.width; ++x) rgba[y * bm.width + x] = 0x01010101u * bm.buffer[y * bm.pitch + x];
    }
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, GLsizei(std::min(bm.width, 256u)), GLsizei(std::min(bm.rows, 256u)),
                    GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    glFinish();
    glyphs += 1;
  }
  keep_best("freetype_upload", glyphs, t.seconds());
  record(state, glyphs);
  glDeleteTextures(1, &tex);
  FT_Done_Face(face);
  FT_Done_FreeType(lib);
}
BENCHMARK(BM_PeerFreeTypeRenderUpload)->Unit(benchmark::kMicrosecond)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\ntext engine vs peer (ours / theirs, glyphs per second):\n");
  bench_common::print_ratio(bench_common::rates(), "layout cold vs HarfBuzz shaping", "layout_cold", "harfbuzz");
  bench_common::print_ratio(bench_common::rates(), "layout cached vs HarfBuzz shaping", "layout_cached", "harfbuzz");
  bench_common::print_ratio(bench_common::rates(), "layout cached vs cold", "layout_cached", "layout_cold");
  bench_common::print_ratio(bench_common::rates(), "new glyph vs FreeType + upload", "atlas_new_glyph", "freetype_upload");
  return 0;
}
