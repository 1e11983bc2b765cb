// Snapshot of the GL state our painter depends on, so foreign GL code (paint callbacks) cannot leak changes
// into what is drawn after it.
#pragma once

#include <GL/gl.h>

namespace platform::gui::gl_internal {

struct GlState {
  GLint program = 0, vao = 0, array_buffer = 0, element_buffer = 0, active_texture = 0, texture_2d = 0;
  GLint framebuffer = 0;
  GLint viewport[4] = {}, scissor_box[4] = {};
  GLint blend_src_rgb = 0, blend_dst_rgb = 0, blend_src_alpha = 0, blend_dst_alpha = 0;
  GLint blend_eq_rgb = 0, blend_eq_alpha = 0;
  GLboolean blend = 0, scissor = 0, cull = 0, depth = 0, stencil = 0;
  GLboolean color_mask[4] = {};
  GLfloat clear_color[4] = {};
  GLint unpack_alignment = 0, pack_alignment = 0;
  GLint polygon_mode[2] = {};
  bool has_vao = false;

  static GlState capture(bool has_vao);
  void restore() const;
};

}  // namespace platform::gui::gl_internal
