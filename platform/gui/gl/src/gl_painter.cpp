#define GL_GLEXT_PROTOTYPES 1
#include "platform/gui/gl/gl_painter.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "gl_state.h"

namespace platform::gui::gl {
namespace {

static_assert(sizeof(Vertex) == 20, "vertices are uploaded as they are");

constexpr const char* kVertex120 = R"(#version 120
uniform vec2 u_screen_size;
attribute vec2 a_pos;
attribute vec2 a_tc;
attribute vec4 a_srgba;
varying vec4 v_rgba;
varying vec2 v_tc;
void main() {
  gl_Position = vec4(2.0 * a_pos.x / u_screen_size.x - 1.0, 1.0 - 2.0 * a_pos.y / u_screen_size.y, 0.0, 1.0);
  v_rgba = a_srgba;
  v_tc = a_tc;
}
)";

constexpr const char* kFragment120 = R"(#version 120
uniform sampler2D u_sampler;
varying vec4 v_rgba;
varying vec2 v_tc;
void main() { gl_FragColor = v_rgba * texture2D(u_sampler, v_tc); }
)";

constexpr const char* kVertex140 = R"(#version 140
uniform vec2 u_screen_size;
in vec2 a_pos;
in vec2 a_tc;
in vec4 a_srgba;
out vec4 v_rgba;
out vec2 v_tc;
void main() {
  gl_Position = vec4(2.0 * a_pos.x / u_screen_size.x - 1.0, 1.0 - 2.0 * a_pos.y / u_screen_size.y, 0.0, 1.0);
  v_rgba = a_srgba;
  v_tc = a_tc;
}
)";

constexpr const char* kFragment140 = R"(#version 140
uniform sampler2D u_sampler;
in vec4 v_rgba;
in vec2 v_tc;
out vec4 f_color;
void main() { f_color = v_rgba * texture(u_sampler, v_tc); }
)";

// The dithered fragment shaders: the plain ones plus an ordered 4x4 offset of under half an 8-bit step, added in
// the framebuffer's (sRGB) space, so smooth gradients and soft shadows do not band while exact 8-bit colours stay
// exactly where they are.
constexpr const char* kDitherOffset = R"(
float dither_rank2(vec2 p) {
  p = mod(p, 2.0);
  return mod(2.0 * p.x + 3.0 * p.y, 4.0);
}
float dither_offset() {
  vec2 p = floor(gl_FragCoord.xy);
  float rank = 4.0 * dither_rank2(p) + dither_rank2(floor(p * 0.5));
  return ((rank + 0.5) / 16.0 - 0.5) / 255.0;
}
)";

constexpr const char* kDitherMain120 = R"(uniform sampler2D u_sampler;
varying vec4 v_rgba;
varying vec2 v_tc;
void main() {
  vec4 c = v_rgba * texture2D(u_sampler, v_tc);
  gl_FragColor = vec4(c.rgb + dither_offset(), c.a);
}
)";

constexpr const char* kDitherMain140 = R"(uniform sampler2D u_sampler;
in vec4 v_rgba;
in vec2 v_tc;
out vec4 f_color;
void main() {
  vec4 c = v_rgba * texture(u_sampler, v_tc);
  f_color = vec4(c.rgb + dither_offset(), c.a);
}
)";

std::string dithered_fragment(bool v140) {
  return std::string(v140 ? "#version 140\n" : "#version 120\n") + kDitherOffset +
         (v140 ? kDitherMain140 : kDitherMain120);
}

GLuint compile(GLenum kind, const char* src) {
  GLuint s = glCreateShader(kind);
  glShaderSource(s, 1, &src, nullptr);
  glCompileShader(s);
  GLint ok = 0;
  glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    glDeleteShader(s);
    return 0;
  }
  return s;
}

GLint gl_filter(TextureFilter f) { return f == TextureFilter::Nearest ? GL_NEAREST : GL_LINEAR; }
GLint gl_wrap(TextureWrap w) {
  switch (w) {
    case TextureWrap::Repeat:
      return GL_REPEAT;
    case TextureWrap::MirroredRepeat:
      return GL_MIRRORED_REPEAT;
    case TextureWrap::ClampToEdge:
      break;
  }
  return GL_CLAMP_TO_EDGE;
}

struct GlTexture {
  GLuint name = 0;
  bool owned = true;
  std::array<size_t, 2> size{0, 0};
};

struct Program {
  GLuint name = 0;
  GLint u_screen_size = -1, u_sampler = -1;

  explicit Program(GLuint n)
      : name(n),
        u_screen_size(glGetUniformLocation(n, "u_screen_size")),
        u_sampler(glGetUniformLocation(n, "u_sampler")) {}
};

std::expected<GLuint, GlError> link_program(const char* vertex, const char* fragment) {
  GLuint vs = compile(GL_VERTEX_SHADER, vertex);
  GLuint fs = compile(GL_FRAGMENT_SHADER, fragment);
  if (vs == 0 || fs == 0) {
    if (vs) glDeleteShader(vs);
    if (fs) glDeleteShader(fs);
    return std::unexpected(GlError::ShaderCompile);
  }
  GLuint program = glCreateProgram();
  glAttachShader(program, vs);
  glAttachShader(program, fs);
  glBindAttribLocation(program, 0, "a_pos");
  glBindAttribLocation(program, 1, "a_tc");
  glBindAttribLocation(program, 2, "a_srgba");
  glLinkProgram(program);
  glDeleteShader(vs);
  glDeleteShader(fs);
  GLint ok = 0;
  glGetProgramiv(program, GL_LINK_STATUS, &ok);
  if (!ok) {
    glDeleteProgram(program);
    return std::unexpected(GlError::ProgramLink);
  }
  return program;
}

class GlPainterImpl final : public GlPainter {
 public:
  GlPainterImpl(ShaderVersion version, GLuint plain, GLuint dithered, bool core)
      : version_(version), plain_(plain), dithered_(dithered), core_(core) {
    if (core_) glGenVertexArrays(1, &vao_);
    glGenBuffers(1, &vbo_);
    glGenBuffers(1, &ebo_);
  }

  ~GlPainterImpl() override {
    for (auto& [id, tex] : textures_) {
      if (tex.owned) glDeleteTextures(1, &tex.name);
    }
    glDeleteBuffers(1, &vbo_);
    glDeleteBuffers(1, &ebo_);
    if (core_) glDeleteVertexArrays(1, &vao_);
    glDeleteProgram(plain_.name);
    glDeleteProgram(dithered_.name);
  }

  ShaderVersion shader_version() const override { return version_; }
  const char* shader_version_directive() const override {
    return version_ == ShaderVersion::Glsl140 ? "#version 140" : "#version 120";
  }

  void set_dithering(bool on) override { dithering_ = on; }
  bool dithering() const override { return dithering_; }

  void set_texture(TextureId id, const ImageDelta& delta) override {
    const ColorImage& img = delta.image;
    if (img.pixels.size() != img.width() * img.height() || img.pixels.empty()) return;
    GLint prev = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &prev);
    GlTexture& tex = textures_[id];
    if (tex.name == 0) {
      glGenTextures(1, &tex.name);
      tex.owned = true;
    }
    glBindTexture(GL_TEXTURE_2D, tex.name);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    const auto w = GLsizei(img.width()), h = GLsizei(img.height());
    if (delta.pos) {
      auto [x, y] = *delta.pos;
      if (x + img.width() <= tex.size[0] && y + img.height() <= tex.size[1]) {
        glTexSubImage2D(GL_TEXTURE_2D, 0, GLint(x), GLint(y), w, h, GL_RGBA, GL_UNSIGNED_BYTE, img.pixels.data());
      }
    } else {
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, gl_filter(delta.options.magnification));
      GLint min = gl_filter(delta.options.minification);
      if (delta.options.mipmap) {
        bool lin_min = delta.options.minification == TextureFilter::Linear;
        bool lin_mip = *delta.options.mipmap == TextureFilter::Linear;
        min = lin_min ? (lin_mip ? GL_LINEAR_MIPMAP_LINEAR : GL_LINEAR_MIPMAP_NEAREST)
                      : (lin_mip ? GL_NEAREST_MIPMAP_LINEAR : GL_NEAREST_MIPMAP_NEAREST);
      }
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, min);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, gl_wrap(delta.options.wrap));
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, gl_wrap(delta.options.wrap));
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, img.pixels.data());
      tex.size = img.size;
    }
    if (delta.options.mipmap) glGenerateMipmap(GL_TEXTURE_2D);
    glBindTexture(GL_TEXTURE_2D, GLuint(prev));
  }

  void free_texture(TextureId id) override {
    auto it = textures_.find(id);
    if (it == textures_.end()) return;
    if (it->second.owned) glDeleteTextures(1, &it->second.name);
    textures_.erase(it);
  }

  TextureId register_native_texture(uint32_t gl_texture) override {
    TextureId id = TextureId::user(next_user_++);
    textures_[id] = {gl_texture, false, {0, 0}};
    return id;
  }

  bool has_texture(TextureId id) const override { return textures_.contains(id); }

  void clear(std::array<uint32_t, 2> size, Color32 c) override {
    glDisable(GL_SCISSOR_TEST);
    glViewport(0, 0, GLsizei(size[0]), GLsizei(size[1]));
    glClearColor(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f);
    glClear(GL_COLOR_BUFFER_BIT);
  }

  void paint_primitives(std::array<uint32_t, 2> size, float ppp, std::span<const ClippedPrimitive> prims) override {
    const auto outer = gl_internal::GlState::capture(core_);
    prepare(size, ppp);
    for (const auto& p : prims) {
      if (!set_scissor(size, ppp, p.clip_rect)) continue;
      if (const auto* mesh = std::get_if<Mesh>(&p.primitive)) {
        draw_mesh(*mesh);
      } else if (const auto* cb = std::get_if<PaintCallback>(&p.primitive)) {
        run_callback(size, ppp, p.clip_rect, *cb);
      }
    }
    outer.restore();
  }

  ColorImage read_screen_rgba(std::array<uint32_t, 2> size) override {
    std::vector<uint8_t> rgba(size_t(size[0]) * size[1] * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, GLsizei(size[0]), GLsizei(size[1]), GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    // GL's rows start at the bottom.
    std::vector<uint8_t> flipped(rgba.size());
    const size_t stride = size_t(size[0]) * 4;
    for (size_t y = 0; y < size[1]; ++y) {
      std::memcpy(&flipped[y * stride], &rgba[(size[1] - 1 - y) * stride], stride);
    }
    return ColorImage::from_rgba_premultiplied({size[0], size[1]}, flipped);
  }

 private:
  void prepare(std::array<uint32_t, 2> size, float ppp) {
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glViewport(0, 0, GLsizei(size[0]), GLsizei(size[1]));
    glEnable(GL_SCISSOR_TEST);
    glDisable(GL_CULL_FACE);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_STENCIL_TEST);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
    glEnable(GL_BLEND);
    glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
    // Premultiplied colours; the destination alpha keeps coverage for screenshots of translucent windows.
    glBlendFuncSeparate(GL_ONE, GL_ONE_MINUS_SRC_ALPHA, GL_ONE_MINUS_DST_ALPHA, GL_ONE);
    const Program& program = dithering_ ? dithered_ : plain_;
    glUseProgram(program.name);
    glUniform2f(program.u_screen_size, float(size[0]) / ppp, float(size[1]) / ppp);
    glUniform1i(program.u_sampler, 0);
    glActiveTexture(GL_TEXTURE0);
    if (core_) glBindVertexArray(vao_);
    glBindBuffer(GL_ARRAY_BUFFER, vbo_);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, ebo_);
    const auto stride = GLsizei(sizeof(Vertex));
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, stride, reinterpret_cast<void*>(offsetof(Vertex, pos)));
    glEnableVertexAttribArray(1);
    glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, stride, reinterpret_cast<void*>(offsetof(Vertex, uv)));
    glEnableVertexAttribArray(2);
    glVertexAttribPointer(2, 4, GL_UNSIGNED_BYTE, GL_TRUE, stride, reinterpret_cast<void*>(offsetof(Vertex, color)));
  }

  // Scissor in GL's bottom-left pixels; false when nothing of the clip rect is on screen.
  bool set_scissor(std::array<uint32_t, 2> size, float ppp, Rect clip) {
    // Clamp in float first: "everything" clip rects are far outside any integer range.
    auto px = [&](float v, uint32_t limit) { return int64_t(std::round(std::clamp(v * ppp, 0.0f, float(limit)))); };
    int64_t x0 = px(clip.min.x, size[0]), y0 = px(clip.min.y, size[1]);
    int64_t x1 = px(clip.max.x, size[0]), y1 = px(clip.max.y, size[1]);
    if (x1 <= x0 || y1 <= y0) return false;
    glScissor(GLint(x0), GLint(int64_t(size[1]) - y1), GLsizei(x1 - x0), GLsizei(y1 - y0));
    return true;
  }

  void draw_mesh(const Mesh& mesh) {
    auto it = textures_.find(mesh.texture_id);
    // An index past the vertices would make GL read outside the buffer: such meshes are not drawn.
    if (it == textures_.end() || mesh.indices.empty() || !mesh.is_valid()) return;
    glBindTexture(GL_TEXTURE_2D, it->second.name);
    glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(mesh.vertices.size() * sizeof(Vertex)), mesh.vertices.data(),
                 GL_STREAM_DRAW);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(mesh.indices.size() * sizeof(uint32_t)), mesh.indices.data(),
                 GL_STREAM_DRAW);
    glDrawElements(GL_TRIANGLES, GLsizei(mesh.indices.size()), GL_UNSIGNED_INT, nullptr);
  }

  void run_callback(std::array<uint32_t, 2> size, float ppp, Rect clip, const PaintCallback& cb) {
    PaintCallbackInfo info{cb.rect, clip, ppp, size};
    auto ours = gl_internal::GlState::capture(core_);
    auto vp = info.viewport_in_pixels();
    glViewport(vp[0], vp[1], vp[2], vp[3]);
    GlCallbackContext ctx{shader_version_directive(), core_};
    cb.callback(info, ctx);
    ours.restore();
    // Attribute arrays live in the VAO on core contexts but are global on 2.1: set them again.
    prepare(size, ppp);
    set_scissor(size, ppp, clip);
  }

  ShaderVersion version_;
  Program plain_, dithered_;
  bool core_;
  bool dithering_ = false;
  GLuint vao_ = 0, vbo_ = 0, ebo_ = 0;
  std::map<TextureId, GlTexture> textures_;
  uint64_t next_user_ = 1;
};

}  // namespace

std::string_view message(GlError e) {
  switch (e) {
    case GlError::NoContext:
      return "no current GL context";
    case GlError::ShaderCompile:
      return "shader compilation failed";
    case GlError::ProgramLink:
      return "shader program link failed";
  }
  return "unknown GL error";
}

std::expected<std::unique_ptr<GlPainter>, GlError> GlPainter::create(ShaderVersion version) {
  const auto* version_text = reinterpret_cast<const char*>(glGetString(GL_VERSION));
  if (version_text == nullptr) return std::unexpected(GlError::NoContext);
  // GL_MAJOR_VERSION is itself a 3.0 enum: read the version string so 2.1 contexts see no GL error.
  const int major = std::atoi(version_text);
  GLint mask = 0;
  if (major >= 3) glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &mask);
  bool core = (mask & GL_CONTEXT_CORE_PROFILE_BIT) != 0 || (version == ShaderVersion::Glsl140 && major >= 3);
  const bool v140 = version == ShaderVersion::Glsl140;
  const char* vertex = v140 ? kVertex140 : kVertex120;
  // Two programs, so switching the dither off draws with exactly the plain shader.
  auto plain = link_program(vertex, v140 ? kFragment140 : kFragment120);
  if (!plain) return std::unexpected(plain.error());
  auto dithered = link_program(vertex, dithered_fragment(v140).c_str());
  if (!dithered) {
    glDeleteProgram(*plain);
    return std::unexpected(dithered.error());
  }
  return std::make_unique<GlPainterImpl>(version, *plain, *dithered, core);
}

std::expected<std::unique_ptr<GlPainter>, GlError> GlPainter::create_for_current_context() {
  const auto* v = reinterpret_cast<const char*>(glGetString(GL_VERSION));
  if (v == nullptr) return std::unexpected(GlError::NoContext);
  return create(v[0] >= '3' && v[0] <= '9' ? ShaderVersion::Glsl140 : ShaderVersion::Glsl120);
}

void GlPainter::paint_and_update_textures(std::array<uint32_t, 2> size, float ppp,
                                          std::span<const ClippedPrimitive> primitives, const TexturesDelta& delta) {
  for (const auto& [id, d] : delta.set) set_texture(id, d);
  paint_primitives(size, ppp, primitives);
  for (TextureId id : delta.free) free_texture(id);
}

}  // namespace platform::gui::gl
