// F8: the shown image rendered at its own size, read back without a stall
// and written as a PNG by a thread of its own.
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "frontend/window.h"
#include "gl/gl_api.h"
#include "host/host.h"
#include "host/log.h"
#include "renderer/cache/gl_shared.h"
#include "renderer/glq/glq.h"
#include "renderer/present/capture.h"

namespace {

// Each present calls screenshot_capture, which first lets screenshot_finish collect an earlier
// shot and then, if one was requested, redraws the shown texture into its own target and starts a
// read-back behind a fence. Once the fence has signalled, a later call copies the pixels into a
// job and hands it to a writer thread, which encodes the PNG and frees the job. The state in shot
// belongs to the GL side; the writer works from the job alone. One read-back is in flight at a
// time.
constexpr u32 shot_min_side = 16, shot_max_side = 8192;
// With ABL_SHOT8_TEST set, this call of screenshot_capture requests a shot by itself.
constexpr u32 shot_test_call = 39;

struct ShotState {
  GLuint texture = 0, framebuffer = 0, pack_buffer = 0;
  u32 width = 0, height = 0;
  // Non-null while a read-back is in flight; width, height and pack_buffer then describe that
  // picture and must not change.
  GLsync fence = nullptr;
  GLint xf_location = -1;
  GLuint xf_program = 0;
  u32 sequence = 0;
  i32 test_mode = -1;  // ABL_SHOT8_TEST, read at the first call
  u32 calls = 0;
};
ShotState shot;

void delete_objects() {
  const GlApi& gl = gl_api;
  if (shot.texture) gl.glDeleteTextures(1, &shot.texture);
  if (shot.framebuffer) gl.glDeleteFramebuffers(1, &shot.framebuffer);
  if (shot.pack_buffer) gl.glDeleteBuffers(1, &shot.pack_buffer);
  shot.texture = shot.framebuffer = shot.pack_buffer = 0;
  // A zero size makes the next capture build new objects.
  shot.width = shot.height = 0;
}

// Called only with no fence pending, so the old pack buffer is not awaiting collection. The new
// one holds 4 bytes per pixel: 1280 x 720 takes 3686400.
void make_objects(u32 w, u32 h) {
  const GlApi& gl = gl_api;
  delete_objects();
  capture_make_target(GL_RGBA8, w, h, &shot.texture, &shot.framebuffer);
  gl.glGenBuffers(1, &shot.pack_buffer);
  gl.glBindBuffer(GL_PIXEL_PACK_BUFFER, shot.pack_buffer);
  gl.glBufferData(GL_PIXEL_PACK_BUFFER, static_cast<GLsizeiptr>(size_t{w} * h * 4), nullptr, GL_STREAM_READ);
  gl.glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  shot.width = w;
  shot.height = h;
}

GLint present_xf_location() {
  // A location is valid for one program only, so it is looked up again when the present program
  // changes.
  if (shot.xf_program != gpu_objects.present_program || shot.xf_location == -1) {
    shot.xf_program = gpu_objects.present_program;
    shot.xf_location = gl_api.glGetUniformLocation(shot.xf_program, "xf");
  }
  return shot.xf_location;
}

// The running number keeps two shots within the same second apart. The path is relative, and
// screenshot_finish makes the folder before the file is opened.
void name_file(char* out, size_t size) {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  std::snprintf(out, size, "captures/F8_%04d%02d%02d_%02d%02d%02d_%d.png", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(++shot.sequence));
}

// ---- PNG through libpng ----

// libpng leaves through its error hook; it jumps back into encode(), which
// owns nothing that the jump would skip: the job is freed by its caller.
struct PngErrors {
  char message[160];
};

// libpng requires that an error hook does not return; the jump lands at the setjmp in encode,
// which then reports failure.
[[noreturn]] void png_failed(png_structp png, png_const_charp message) {
  auto* errors = static_cast<PngErrors*>(png_get_error_ptr(png));
  if (errors) std::snprintf(errors->message, sizeof errors->message, "%s", message ? message : "");
  png_longjmp(png, 1);
}

// Replaces libpng's default of printing warnings to stderr.
void png_warned(png_structp, png_const_charp) {}

bool encode(std::FILE* file, const ScreenshotJob* job, png_bytep* rows, int level, PngErrors* errors) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, errors, png_failed, png_warned);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  // Errors from the calls below come back here. png and info are not changed after this point, so
  // their values still hold after the jump and both can be destroyed.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, job->width, job->height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // One fixed filter spares libpng from choosing a filter for each row.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_set_compression_level(png, level);
  png_write_info(png, info);
  // Rows come as RGBA; the fourth byte is dropped on the way out.
  png_set_filler(png, 0, PNG_FILLER_AFTER);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

void free_job(ScreenshotJob* job) {
  std::free(job->pixels);
  std::free(job);
}

}  // namespace

// Takes over the job and frees it on every path, so the caller must not touch it afterwards.
// Returns 1 only when the file was both encoded and closed without error; a job without pixels or
// with a zero side writes nothing.
i32 screenshot_write_png_level(ScreenshotJob* job, int level) {
  if (!job) return 0;
  i32 written = 0;
  png_bytep* rows = job->pixels && job->width && job->height
                        ? static_cast<png_bytep*>(std::malloc(sizeof(png_bytep) * job->height))
                        : nullptr;
  if (rows) {
    // The read-back holds the lowest row first: the PNG is written upright.
    const size_t pitch = size_t{job->width} * 4;
    // Only the row pointers are reversed, the pixels stay put: with 720 rows, PNG row 0 points at
    // stored row 719.
    for (u32 r = 0; r < job->height; r++) rows[r] = job->pixels + size_t{job->height - 1 - r} * pitch;
    std::FILE* file = std::fopen(job->name, "wb");
    if (!file) {
      log_printf(0, "F8 screenshot: could not write %s\n", job->name);
    } else {
      PngErrors errors{};
      const bool encoded = encode(file, job, rows, level, &errors);
      // Buffered data may be written only at the close, so a full disk can first show up here.
      const bool closed = std::fclose(file) == 0;
      if (encoded && closed) {
        log_printf(1, "F8 screenshot: %s (%dx%d)\n", job->name, static_cast<int>(job->width),
                   static_cast<int>(job->height));
        written = 1;
      } else {
        log_printf(0, "F8 screenshot: could not write %s\n", job->name);
      }
    }
    std::free(rows);
  }
  free_job(job);
  return written;
}

void screenshot_write_png(void* job) { screenshot_write_png_level(static_cast<ScreenshotJob*>(job), 1); }

// ---- The capture ----

void screenshot_finish() {
  if (!shot.fence) return;
  const CaptureSyncApi& sync = capture_sync_api();
  // A zero timeout only polls; an unfinished shot is looked at again on the next call.
  const GLenum status = sync.client_wait_sync(shot.fence, 0, 0);
  if (status != GL_ALREADY_SIGNALED && status != GL_CONDITION_SATISFIED) return;
  sync.delete_sync(shot.fence);
  shot.fence = nullptr;
  const GlApi& gl = gl_api;
  const size_t bytes = size_t{shot.width} * shot.height * 4;
  gl.glBindBuffer(GL_PIXEL_PACK_BUFFER, shot.pack_buffer);
  const void* mapped = sync.map_buffer_range(GL_PIXEL_PACK_BUFFER, 0, static_cast<GLsizeiptr>(bytes), GL_MAP_READ_BIT);
  auto* job = mapped ? static_cast<ScreenshotJob*>(std::calloc(1, sizeof(ScreenshotJob))) : nullptr;
  if (job) job->pixels = static_cast<u8*>(std::malloc(bytes));
  if (job && job->pixels) {
    // The copy lets the buffer be unmapped on this thread, while the writer needs no GL at all.
    std::memcpy(job->pixels, mapped, bytes);
    job->width = shot.width;
    job->height = shot.height;
    host_mkdir("captures");
    name_file(job->name, sizeof job->name);
    // If no thread can be started, the PNG is written right here. Either way the job now belongs
    // to screenshot_write_png and may already be freed.
    if (host_thread_start(screenshot_write_png, job, host_min_stack_size) != 0) screenshot_write_png(job);
  } else if (job) {
    std::free(job);
  }
  if (mapped) sync.unmap_buffer(GL_PIXEL_PACK_BUFFER);
  gl.glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
}

void screenshot_capture(u32 texture, const float xf[4], u32 width, u32 height) {
  // Runs first, so a finished shot frees the way for a waiting request within the same call.
  screenshot_finish();
  if (shot.test_mode < 0) shot.test_mode = std::getenv("ABL_SHOT8_TEST") ? 1 : 0;
  if (shot.test_mode && ++shot.calls == shot_test_call) full_capture_requested.store(1);
  // A press while one is on its way back waits for it.
  if (shot.fence || !full_capture_requested.load()) return;
  // Cleared before the checks, so a shot that is refused is not tried again on every present.
  full_capture_requested.store(0);
  if (!capture_sync_complete()) {
    log_printf(0, "F8 screenshot: the video driver lacks the required features\n");
    return;
  }
  // The shown size is already the cropped part of the texture.
  const u32 w = width, h = height;
  if (w < shot_min_side || h < shot_min_side || w > shot_max_side || h > shot_max_side) return;
  if (w != shot.width || h != shot.height || !shot.texture) make_objects(w, h);

  const GlApi& gl = gl_api;
  gl.glBindFramebuffer(GL_FRAMEBUFFER, shot.framebuffer);
  const GLenum attachment = GL_COLOR_ATTACHMENT0;
  gl.glDrawBuffers(1, &attachment);
  for (GLenum cap : {GL_SCISSOR_TEST, GL_BLEND, GL_FRAMEBUFFER_SRGB}) gl.glDisable(cap);
  // A colour mask left by earlier drawing would lose channels of the picture.
  gl.glColorMaski(0, GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  gl.glViewport(0, 0, static_cast<GLsizei>(w), static_cast<GLsizei>(h));
  gl.glUseProgram(gpu_objects.present_program);
  gl.glActiveTexture(GL_TEXTURE0);
  gl.glBindTexture(GL_TEXTURE_2D, texture);
  gl.glBindSampler(0, 0);
  // One texel per pixel: nothing to blend between.
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  gl.glUniform4fv(present_xf_location(), 1, xf);
  gl.glBindVertexArray(gpu_objects.blit_vertex_array);
  gl.glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  // The texture is the caller's, so linear filtering is set again after the draw.
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);

  gl.glBindBuffer(GL_PIXEL_PACK_BUFFER, shot.pack_buffer);
  // RGBA rows are always a multiple of 4 bytes, so this alignment adds no padding.
  gl.glPixelStorei(GL_PACK_ALIGNMENT, 4);
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, shot.framebuffer);
  gl.glReadPixels(0, 0, static_cast<GLsizei>(w), static_cast<GLsizei>(h), GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  gl.glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
  shot.fence = capture_sync_api().fence_sync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
  // The poll in screenshot_finish does not ask for a flush, so the fence has to be sent to the GPU
  // here.
  gl.glFlush();
}

void screenshot_reset_for_test() {
  if (shot.fence) capture_sync_api().delete_sync(shot.fence);
  shot.fence = nullptr;
  delete_objects();
  shot.sequence = 0;
  shot.calls = 0;
  // Makes the next capture read the environment variable again.
  shot.test_mode = -1;
}
