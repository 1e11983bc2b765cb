// GlPainter: draws tessellated primitives with OpenGL, on a GL 2.1 context (GLSL 1.20) or a GL 3.2+ core
// context (GLSL 1.40). Owns the GL textures for managed and user ids; applies texture deltas (uploads
// before painting, frees after). Paint callbacks get the shader dialect and draw with raw GL; the painter
// puts every piece of GL state it relies on back afterwards. Dithering is optional. All calls need the context
// current.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include "platform/gui/core/texture.h"
#include "platform/gui/paint/tessellator.h"

namespace platform::gui::gl {

enum class ShaderVersion { Glsl120, Glsl140 };

enum class GlError { NoContext, ShaderCompile, ProgramLink };
std::string_view message(GlError e);
inline std::string_view to_string(GlError e) { return message(e); }

class GlPainter {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<GlPainter>, GlError> create(ShaderVersion version);
  // Picks 1.40 on a core or 3.x context, 1.20 otherwise.
  [[nodiscard]] static std::expected<std::unique_ptr<GlPainter>, GlError> create_for_current_context();
  virtual ~GlPainter() = default;

  virtual ShaderVersion shader_version() const = 0;
  // "#version 120" or "#version 140".
  virtual const char* shader_version_directive() const = 0;

  // Ordered dither of under half an 8-bit step on everything painted afterwards, so gradients and soft
  // shadows do not band on 8-bit framebuffers; exact 8-bit colours come out unchanged. Off by default.
  virtual void set_dithering(bool on) = 0;
  virtual bool dithering() const = 0;

  virtual void set_texture(TextureId id, const ImageDelta& delta) = 0;
  virtual void free_texture(TextureId id) = 0;
  // Registers a GL texture name created by the caller; the painter never deletes it.
  virtual TextureId register_native_texture(uint32_t gl_texture) = 0;
  virtual bool has_texture(TextureId id) const = 0;

  virtual void clear(std::array<uint32_t, 2> screen_size_px, Color32 color) = 0;
  virtual void paint_primitives(std::array<uint32_t, 2> screen_size_px, float pixels_per_point,
                                std::span<const ClippedPrimitive> primitives) = 0;
  // Uploads, paints, frees: one frame.
  void paint_and_update_textures(std::array<uint32_t, 2> screen_size_px, float pixels_per_point,
                                 std::span<const ClippedPrimitive> primitives, const TexturesDelta& delta);
  // The back buffer, top row first (premultiplied, as the blend leaves it).
  virtual ColorImage read_screen_rgba(std::array<uint32_t, 2> screen_size_px) = 0;
};

}  // namespace platform::gui::gl
