/*
 * Turns compressed blocks into RGBA bytes by passing them through a temporary GL texture, with
 * glGetError deciding success after the upload and again after the readback.
 */
#include "texdec/gl_readback.h"

#include "support/gl_context.h"

namespace testgl {

bool decode_compressed(unsigned internal_format, const void* data, std::size_t size, int width,
                       int height, std::vector<std::uint8_t>& rgba) {
  // Must precede the lookups below: the static pointers are initialised once and kept for later
  // calls.
  if (!context_ready()) return false;
  static auto gen = fn<PFNGLGENTEXTURESPROC>("glGenTextures");
  static auto del = fn<PFNGLDELETETEXTURESPROC>("glDeleteTextures");
  static auto bind = fn<PFNGLBINDTEXTUREPROC>("glBindTexture");
  static auto upload = fn<PFNGLCOMPRESSEDTEXIMAGE2DPROC>("glCompressedTexImage2D");
  static auto get_image = fn<PFNGLGETTEXIMAGEPROC>("glGetTexImage");
  static auto pixel_store = fn<PFNGLPIXELSTOREIPROC>("glPixelStorei");
  static auto get_error = fn<PFNGLGETERRORPROC>("glGetError");
  // Clears errors left by earlier GL calls, which would otherwise be blamed on this upload.
  while (get_error() != GL_NO_ERROR) {
  }
  GLuint tex = 0;
  gen(1, &tex);
  bind(GL_TEXTURE_2D, tex);
  upload(GL_TEXTURE_2D, 0, internal_format, width, height, 0, static_cast<GLsizei>(size), data);
  bool ok = get_error() == GL_NO_ERROR;
  if (ok) {
    // Sized only after an accepted upload, so a refused one leaves the caller's vector unchanged.
    rgba.assign(static_cast<std::size_t>(width) * height * 4, 0);
    pixel_store(GL_PACK_ALIGNMENT, 1);
    get_image(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    ok = get_error() == GL_NO_ERROR;
  }
  del(1, &tex);
  return ok;
}

}  // namespace testgl
