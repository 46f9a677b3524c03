#pragma once
// The captures on llvmpipe: presentation's objects made once, a scratch
// folder as the working folder (pictures go to "captures/"), a window of the
// test's size, and textures from RGBA8 rows with row 0 on top.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/settings.h"
#include "frontend/window.h"
#include "gl/gl_api.h"
#include "renderer/cache/gl_shared.h"
#include "renderer/present/capture.h"
#include "renderer/present/present.h"
#include "support/gl_context.h"
#include "support/gl_window.h"
#include "support/host_test_dir.h"

namespace capture_test {

// r, g, b as an RGBA8 word (red in the low byte), opaque.
constexpr u32 rgb(u32 r, u32 g, u32 b) { return 0xFF000000u | b << 16 | g << 8 | r; }

inline GLuint texture_from(GLenum format, u32 w, u32 h, const std::vector<u32>& rows) {
  GLuint t = 0;
  gl_api.glGenTextures(1, &t);
  gl_api.glBindTexture(GL_TEXTURE_2D, t);
  gl_api.glTexStorage2D(GL_TEXTURE_2D, 1, format, static_cast<GLsizei>(w), static_cast<GLsizei>(h));
  gl_api.glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  gl_api.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(w), static_cast<GLsizei>(h), GL_RGBA,
                         GL_UNSIGNED_BYTE, rows.data());
  return t;
}

// The rectangle presentation uses for an upright texture (row 0 on top).
inline constexpr float upright[4] = {0, 1, 1, -1};

class CaptureGl : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ready = testgl::context_ready() && gl_load_entry_points(testgl::proc) == 1;
    if (!ready) return;
    testgl::use_as_window(64, 48);
    if (!gpu_objects.present_program) ready = gpu_present_program_create() == 1;
    if (!gpu_objects.blit_vertex_array) gl_api.glGenVertexArrays(1, &gpu_objects.blit_vertex_array);
    if (!gpu_present_target) {
      // The window: a framebuffer of the test's own.
      const std::vector<u32> black(size_t{256} * 256, 0);
      const GLuint target = texture_from(GL_RGBA8, 256, 256, black);
      gl_api.glGenFramebuffers(1, &gpu_present_target);
      gl_api.glBindFramebuffer(GL_FRAMEBUFFER, gpu_present_target);
      gl_api.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target, 0);
    }
  }
  void SetUp() override {
    if (!ready) GTEST_SKIP() << "no OpenGL 4.3 context";
    ASSERT_TRUE(testgl::context_ready());
    ASSERT_NE(getcwd(saved_dir, sizeof saved_dir), nullptr);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    saved_settings = settings;
    settings.aspect_mode = 0;
    gpu_present_set_crop_source(nullptr);
    screenshot_reset_for_test();
    full_capture_requested.store(0);
    record_toggle_requested.store(0);
  }
  void TearDown() override {
    if (!ready) return;
    EXPECT_EQ(gl_api.glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    gpu_present_set_crop_source(nullptr);
    screenshot_reset_for_test();
    settings = saved_settings;
    testgl::use_as_window(64, 48);
    EXPECT_EQ(chdir(saved_dir), 0);
  }
  static inline bool ready = false;
  HostTestDir dir;
  char saved_dir[1024] = {};
  RuntimeSettings saved_settings{};
};

}  // namespace capture_test
