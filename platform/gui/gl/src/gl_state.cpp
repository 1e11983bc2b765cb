#define GL_GLEXT_PROTOTYPES 1
#include "gl_state.h"

#include <GL/glext.h>

namespace platform::gui::gl_internal {
namespace {
void set_enabled(GLenum cap, GLboolean on) { on ? glEnable(cap) : glDisable(cap); }
}  // namespace

GlState GlState::capture(bool has_vao) {
  GlState s;
  s.has_vao = has_vao;
  glGetIntegerv(GL_CURRENT_PROGRAM, &s.program);
  if (has_vao) glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &s.vao);
  glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &s.array_buffer);
  glGetIntegerv(GL_ELEMENT_ARRAY_BUFFER_BINDING, &s.element_buffer);
  glGetIntegerv(GL_ACTIVE_TEXTURE, &s.active_texture);
  glActiveTexture(GL_TEXTURE0);
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &s.texture_2d);
  glActiveTexture(GLenum(s.active_texture));
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &s.framebuffer);
  glGetIntegerv(GL_VIEWPORT, s.viewport);
  glGetIntegerv(GL_SCISSOR_BOX, s.scissor_box);
  glGetIntegerv(GL_BLEND_SRC_RGB, &s.blend_src_rgb);
  glGetIntegerv(GL_BLEND_DST_RGB, &s.blend_dst_rgb);
  glGetIntegerv(GL_BLEND_SRC_ALPHA, &s.blend_src_alpha);
  glGetIntegerv(GL_BLEND_DST_ALPHA, &s.blend_dst_alpha);
  glGetIntegerv(GL_BLEND_EQUATION_RGB, &s.blend_eq_rgb);
  glGetIntegerv(GL_BLEND_EQUATION_ALPHA, &s.blend_eq_alpha);
  s.blend = glIsEnabled(GL_BLEND);
  s.scissor = glIsEnabled(GL_SCISSOR_TEST);
  s.cull = glIsEnabled(GL_CULL_FACE);
  s.depth = glIsEnabled(GL_DEPTH_TEST);
  s.stencil = glIsEnabled(GL_STENCIL_TEST);
  glGetBooleanv(GL_COLOR_WRITEMASK, s.color_mask);
  glGetFloatv(GL_COLOR_CLEAR_VALUE, s.clear_color);
  glGetIntegerv(GL_UNPACK_ALIGNMENT, &s.unpack_alignment);
  glGetIntegerv(GL_PACK_ALIGNMENT, &s.pack_alignment);
  glGetIntegerv(GL_POLYGON_MODE, s.polygon_mode);
  return s;
}

void GlState::restore() const {
  glUseProgram(GLuint(program));
  if (has_vao) glBindVertexArray(GLuint(vao));
  glBindBuffer(GL_ARRAY_BUFFER, GLuint(array_buffer));
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, GLuint(element_buffer));
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, GLuint(texture_2d));
  glActiveTexture(GLenum(active_texture));
  glBindFramebuffer(GL_FRAMEBUFFER, GLuint(framebuffer));
  glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
  glScissor(scissor_box[0], scissor_box[1], scissor_box[2], scissor_box[3]);
  glBlendFuncSeparate(GLenum(blend_src_rgb), GLenum(blend_dst_rgb), GLenum(blend_src_alpha), GLenum(blend_dst_alpha));
  glBlendEquationSeparate(GLenum(blend_eq_rgb), GLenum(blend_eq_alpha));
  set_enabled(GL_BLEND, blend);
  set_enabled(GL_SCISSOR_TEST, scissor);
  set_enabled(GL_CULL_FACE, cull);
  set_enabled(GL_DEPTH_TEST, depth);
  set_enabled(GL_STENCIL_TEST, stencil);
  glColorMask(color_mask[0], color_mask[1], color_mask[2], color_mask[3]);
  glClearColor(clear_color[0], clear_color[1], clear_color[2], clear_color[3]);
  glPixelStorei(GL_UNPACK_ALIGNMENT, unpack_alignment);
  glPixelStorei(GL_PACK_ALIGNMENT, pack_alignment);
  // Core profiles only accept FRONT_AND_BACK.
  glPolygonMode(GL_FRONT_AND_BACK, GLenum(polygon_mode[0]));
}

}  // namespace platform::gui::gl_internal
