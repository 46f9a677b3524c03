// The wrappers against a fake driver: the table's real entries point at
// recorders of the thread and the arguments.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "gl/gl_api.h"
#include "renderer/glq/glq.h"
#include "renderer/glq/glq_queue.h"
#include "renderer/glq/glq_table.h"
#include "support/guarded_buffer.h"
#include "support/log_capture.h"

namespace {

// What the fake driver saw; written on the GL thread, read after a waiting call.
struct Seen {
  std::thread::id thread;
  // Differs from the caller's pointer when the queue made a copy, and equals it for null or for an
  // offset into a bound buffer.
  const void* pointer = nullptr;
  // Taken while the fake runs, since the queue's own copy need not outlive the call.
  std::vector<u8> bytes;
  u64 copy_length = 0;  // the bytes the test asks the fake to read
  int gen_calls = 0;
  int is_enabled_calls = 0;
  // Leaves out the version and extension queries, so a test counts just the state queries that
  // reached the driver.
  int get_integer_calls = 0;
  GLuint64 wait_timeout = 0;
  std::vector<GLsync> deleted;
  // Atomic because a test sets it while the GL thread may be polling a fence.
  std::atomic<int> gpu_passed{0};
} seen;

// Its address doubles as a mark: a looked-up entry equal to nop is the driver's own pointer and
// not a wrapper of the queue.
void APIENTRY nop() {}

// Reads copy_length bytes from a pointer that is not null, so a test must set the length before
// the call and keep it at 0 when it passes a buffer offset such as 256, which is no readable
// address.
void remember(const void* p) {
  seen.thread = std::this_thread::get_id();
  seen.pointer = p;
  seen.bytes.assign(static_cast<const u8*>(p), static_cast<const u8*>(p) + (p ? seen.copy_length : 0));
}

void APIENTRY fake_get_integerv(GLenum pname, GLint* data) {
  seen.thread = std::this_thread::get_id();
  if (pname == GL_MAJOR_VERSION) {
    *data = 4;
  } else if (pname == GL_MINOR_VERSION) {
    *data = 3;
  } else if (pname == GL_NUM_EXTENSIONS) {
    *data = 0;
  } else if (pname == GL_COLOR_WRITEMASK) {
    // The write mask has four components, so it needs a case of its own; the general answer below
    // fills one value.
    seen.get_integer_calls++;
    for (int i = 0; i < 4; i++) data[i] = 1;
  } else {
    // An answer derived from pname cannot be mistaken for a leftover zero or for the answer to
    // another query.
    seen.get_integer_calls++;
    *data = static_cast<GLint>(pname) + 42;
  }
}
GLenum APIENTRY fake_get_error() { return GL_INVALID_OPERATION; }
// Names carry the number of the call: the first call gives 1000, 1001 and so on, the second 2000
// onwards. Textures and buffers share this fake and therefore its count.
void APIENTRY fake_gen(GLsizei n, GLuint* names) {
  seen.gen_calls++;
  for (GLsizei i = 0; i < n; i++) names[i] = static_cast<GLuint>(seen.gen_calls * 1000 + i);
}
GLboolean APIENTRY fake_is_enabled(GLenum) {
  seen.is_enabled_calls++;
  return GL_FALSE;
}
void APIENTRY fake_tex_sub_image_2d(GLenum, GLint, GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, const void* p) {
  remember(p);
}
void APIENTRY fake_tex_sub_image_3d(GLenum, GLint, GLint, GLint, GLint, GLsizei, GLsizei, GLsizei, GLenum, GLenum,
                                    const void* p) {
  remember(p);
}
void APIENTRY fake_compressed_2d(GLenum, GLint, GLint, GLint, GLsizei, GLsizei, GLenum, GLsizei, const void* p) {
  remember(p);
}
void APIENTRY fake_buffer_data(GLenum, GLsizeiptr, const void* p, GLenum) { remember(p); }
void APIENTRY fake_tex_parameteriv(GLenum, GLenum, const GLint* p) { remember(p); }
void APIENTRY fake_finish() { seen.thread = std::this_thread::get_id(); }
// Hands out the same non-null address for each fence, so tests tell deletions apart by their count
// and not by the handle.
GLsync APIENTRY fake_fence(GLenum, GLbitfield) {
  static int token;
  return reinterpret_cast<GLsync>(&token);
}
// Returns at once whatever the time-out. Zero time-outs are not recorded, because the GL thread's
// polls would overwrite the value a test wants to see.
GLenum APIENTRY fake_client_wait(GLsync, GLbitfield, GLuint64 timeout) {
  if (timeout) seen.wait_timeout = timeout;
  return seen.gpu_passed.load() ? GL_ALREADY_SIGNALED : GL_TIMEOUT_EXPIRED;
}
void APIENTRY fake_delete_sync(GLsync sync) { seen.deleted.push_back(sync); }

void* fake_lookup(const char* name) {
  struct Entry {
    const char* name;
    void* fn;
  };
  static const Entry entries[] = {
      {"glGetIntegerv", reinterpret_cast<void*>(fake_get_integerv)},
      {"glGetError", reinterpret_cast<void*>(fake_get_error)},
      {"glGenTextures", reinterpret_cast<void*>(fake_gen)},
      {"glGenBuffers", reinterpret_cast<void*>(fake_gen)},
      {"glIsEnabled", reinterpret_cast<void*>(fake_is_enabled)},
      {"glTexSubImage2D", reinterpret_cast<void*>(fake_tex_sub_image_2d)},
      {"glTexSubImage3D", reinterpret_cast<void*>(fake_tex_sub_image_3d)},
      {"glCompressedTexSubImage2D", reinterpret_cast<void*>(fake_compressed_2d)},
      {"glBufferData", reinterpret_cast<void*>(fake_buffer_data)},
      {"glTexParameteriv", reinterpret_cast<void*>(fake_tex_parameteriv)},
      {"glFinish", reinterpret_cast<void*>(fake_finish)},
      {"glFenceSync", reinterpret_cast<void*>(fake_fence)},
      {"glClientWaitSync", reinterpret_cast<void*>(fake_client_wait)},
      {"glDeleteSync", reinterpret_cast<void*>(fake_delete_sync)},
  };
  for (const Entry& e : entries) {
    if (std::strcmp(e.name, name) == 0) return e.fn;
  }
  // Like the real loader: an answer for any name.
  return reinterpret_cast<void*>(nop);
}

// Plays the driver's start-up for glq_start_with: both the entry points and the queue's table are
// filled from the same lookup, and a failed load returns 0 before the table is touched.
i32 fake_startup() {
  if (gl_load_entry_points(fake_lookup) != 1) return 0;
  glq_table_fill(fake_lookup);
  return 1;
}

class GlqWrappers : public ::testing::Test {
 protected:
  // Runs before the GL thread exists, so the plain fields can be cleared without a lock. The
  // thread, pointer, bytes and wait_timeout in seen keep what an earlier test left, so a test must
  // make a call that writes them before it reads them.
  void SetUp() override {
    seen.copy_length = 0;
    seen.gen_calls = seen.is_enabled_calls = seen.get_integer_calls = 0;
    seen.deleted.clear();
    seen.gpu_passed = 0;
    // Makes glq_get_proc_address fall back on the fake driver for names outside the queue's table.
    glq_set_window_hooks({.create_context = nullptr, .get_proc = fake_lookup, .swap_buffers = nullptr,
                          .client_size = nullptr});
    ASSERT_EQ(glq_start_with(glq_ring_capacity, fake_startup), 1);
  }
  // Stops the queue first, so that no GL thread is still running records while the table, gl_api
  // and the hooks are emptied.
  void TearDown() override {
    glq_stop_for_test();
    glq_table_reset_for_test();
    gl_api = GlApi{};
    glq_set_window_hooks({});
  }
  // Every earlier record has run once this returns.
  static void finish() { gl_api.glFinish(); }
};

TEST_F(GlqWrappers, AnUploadKeepsTheBytesOfTheCallNotOfLater) {
  std::vector<u8> pixels(4 * 4 * 4, 7);
  seen.copy_length = pixels.size();
  gl_api.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 4, 4, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  // Overwrites the source before the record is known to have run; had the queue kept the pointer
  // alone, the fake could see nines.
  std::memset(pixels.data(), 9, pixels.size());
  finish();
  EXPECT_NE(seen.thread, std::this_thread::get_id());
  EXPECT_NE(seen.pointer, pixels.data());
  EXPECT_EQ(seen.bytes, std::vector<u8>(64, 7));
}

// Each source ends at a guard page: a copy reading past the driver's extent faults.
TEST_F(GlqWrappers, CopiesExactlyWhatTheDriverReads) {
  struct Case {
    const char* what;
    GLint row_length, alignment, skip_rows, skip_pixels, skip_images, image_height;
    GLsizei w, h, d;
    GLenum format, type;
    // The hand-computed distance from the pointer passed in to the end of the last byte read,
    // skips included.
    u64 length;
  };
  // The last row is not padded. In the first case 5 RGB pixels take 15 bytes, padded to 16, so
  // three rows need 16 + 16 + 15 = 47. With row length 8 in RGBA a row is 32 bytes: skipping one
  // pixel and two rows puts the second row at 4 + 3 * 32 = 100, and its 16 bytes end at 116. With
  // image height 4 the second layer starts after four rows of 8, and its second row ends at 8 * 5
  // + 4 = 44.
  const Case cases[] = {
      {"row length 0, alignment 4", 0, 4, 0, 0, 0, 0, 5, 3, 1, GL_RGB, GL_UNSIGNED_BYTE, 4 * 4 * 2 + 15},
      {"alignment 1", 0, 1, 0, 0, 0, 0, 5, 3, 1, GL_RGB, GL_UNSIGNED_BYTE, 45},
      {"row length and skips", 8, 1, 2, 1, 0, 0, 4, 2, 1, GL_RGBA, GL_UNSIGNED_BYTE, 4 + 32 * 3 + 16},
      {"two layers after a skipped one", 0, 4, 0, 0, 1, 0, 2, 2, 2, GL_RGBA, GL_UNSIGNED_BYTE, 8 * 5 + 8},
      {"image height", 0, 8, 0, 0, 0, 4, 1, 2, 2, GL_RG, GL_HALF_FLOAT, 8 * (4 + 1) + 4},
      {"packed depth", 0, 4, 0, 0, 0, 0, 3, 1, 1, GL_DEPTH_STENCIL, GL_FLOAT_32_UNSIGNED_INT_24_8_REV, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gl_api.glPixelStorei(GL_UNPACK_ROW_LENGTH, c.row_length);
    gl_api.glPixelStorei(GL_UNPACK_ALIGNMENT, c.alignment);
    gl_api.glPixelStorei(GL_UNPACK_SKIP_ROWS, c.skip_rows);
    gl_api.glPixelStorei(GL_UNPACK_SKIP_PIXELS, c.skip_pixels);
    gl_api.glPixelStorei(GL_UNPACK_SKIP_IMAGES, c.skip_images);
    gl_api.glPixelStorei(GL_UNPACK_IMAGE_HEIGHT, c.image_height);
    // Takes no pixel-store arguments, so it has to know the values set just above.
    EXPECT_EQ(glq_unpack_size(c.w, c.h, c.d, c.format, c.type), c.length);
    GuardedBuffer source(c.length, GuardedBuffer::guard_after);
    for (u64 i = 0; i < c.length; i++) source.data()[i] = static_cast<u8>(i * 7 + 1);
    seen.copy_length = c.length;
    if (c.d == 1) {
      gl_api.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, c.w, c.h, c.format, c.type, source.data());
    } else {
      gl_api.glTexSubImage3D(GL_TEXTURE_2D_ARRAY, 0, 0, 0, 0, c.w, c.h, c.d, c.format, c.type, source.data());
    }
    // The fake writes seen on the GL thread, so it may be read only after a waiting call.
    finish();
    EXPECT_EQ(seen.bytes, std::vector<u8>(source.data(), source.data() + c.length));
  }
  // Back to GL's defaults, since the later uploads of this test are laid out for them.
  gl_api.glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  gl_api.glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  gl_api.glPixelStorei(GL_UNPACK_SKIP_ROWS, 0);
  gl_api.glPixelStorei(GL_UNPACK_SKIP_PIXELS, 0);
  gl_api.glPixelStorei(GL_UNPACK_SKIP_IMAGES, 0);
  gl_api.glPixelStorei(GL_UNPACK_IMAGE_HEIGHT, 0);

  // Null and a bound unpack buffer record the pointer as it is.
  seen.copy_length = 0;
  gl_api.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 4, 4, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  finish();
  EXPECT_EQ(seen.pointer, nullptr);
  // From here the pointer is an offset into buffer 5. Copying from address 256 would fault, so the
  // wrapper has to pass it on untouched.
  gl_api.glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 5);
  gl_api.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 4, 4, GL_RGBA, GL_UNSIGNED_BYTE, reinterpret_cast<void*>(256));
  finish();
  EXPECT_EQ(seen.pointer, reinterpret_cast<void*>(256));
  gl_api.glCompressedTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 4, 4, GL_COMPRESSED_RGBA_BPTC_UNORM, 16,
                                   reinterpret_cast<void*>(512));
  finish();
  EXPECT_EQ(seen.pointer, reinterpret_cast<void*>(512));
  // Unbound again, or the client pointer of the next upload would be taken for an offset.
  gl_api.glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);

  // Compressed: imageSize bytes.
  GuardedBuffer block(16, GuardedBuffer::guard_after);
  std::memset(block.data(), 0x5A, 16);
  seen.copy_length = 16;
  gl_api.glCompressedTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 4, 4, GL_COMPRESSED_RGBA_BPTC_UNORM, 16, block.data());
  finish();
  EXPECT_NE(seen.pointer, block.data());
  EXPECT_EQ(seen.bytes, std::vector<u8>(16, 0x5A));

  // A scalar parameter is one value, a border colour four.
  GuardedBuffer one(4, GuardedBuffer::guard_after);
  const GLint mode = GL_LINEAR;
  std::memcpy(one.data(), &mode, 4);
  // The guard page follows these 4 bytes, so a wrapper that copied four values for a scalar
  // parameter would fault.
  seen.copy_length = 4;
  gl_api.glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, reinterpret_cast<const GLint*>(one.data()));
  finish();
  EXPECT_EQ(seen.bytes, std::vector<u8>(one.data(), one.data() + 4));
  GuardedBuffer four(16, GuardedBuffer::guard_after);
  std::memset(four.data(), 3, 16);
  seen.copy_length = 16;
  gl_api.glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_BORDER_COLOR, reinterpret_cast<const GLint*>(four.data()));
  finish();
  EXPECT_EQ(seen.bytes, std::vector<u8>(16, 3));
}

TEST_F(GlqWrappers, AnUploadAboveEightMegabytesTakesAHeapBlock) {
  const u64 size = (8ull << 20) + 1;
  std::vector<u8> data(size);
  for (u64 i = 0; i < size; i++) data[i] = static_cast<u8>(i * 13);
  seen.copy_length = size;
  u64 before, after, tail;
  // Lets the earlier records finish and puts this call's own record ahead of the first counter
  // reading.
  finish();
  glq_ring_counters(&before, &tail);
  gl_api.glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(size), data.data(), GL_STATIC_DRAW);
  glq_ring_counters(&after, &tail);
  // The counter moves by 24 for an upload of 8388609 bytes, so the data itself did not pass
  // through the ring.
  EXPECT_EQ(after - before, 24u);
  finish();
  EXPECT_TRUE(seen.bytes == data);
}

TEST_F(GlqWrappers, WaitingGettersAnswerWithTheDriversValues) {
  GLint value = 0;
  gl_api.glGetIntegerv(GL_MAX_TEXTURE_SIZE, &value);
  EXPECT_EQ(value, GL_MAX_TEXTURE_SIZE + 42);
  EXPECT_NE(seen.thread, std::this_thread::get_id());
  // The fake reports an error on each call, so an answer of no error could not have come from it.
  EXPECT_EQ(gl_api.glGetError(), static_cast<GLenum>(GL_INVALID_OPERATION));
  // The frame trace's query has a row too.
  EXPECT_NE(reinterpret_cast<void*>(gl_api.glGetTexParameteriv), reinterpret_cast<void*>(nop));
}

TEST_F(GlqWrappers, NamesComeFromPoolsOf256HandedOutFromTheEnd) {
  std::vector<GLuint> names(300);
  gl_api.glGenTextures(300, names.data());
  // The first pool holds 1000 to 1255 and gives out 1255 first. After 256 names a second call
  // brings 2000 to 2255, of which 44 are used, down to 2212.
  EXPECT_EQ(seen.gen_calls, 2);
  EXPECT_EQ(names[0], 1255u);
  EXPECT_EQ(names[255], 1000u);
  EXPECT_EQ(names[256], 2255u);
  EXPECT_EQ(names[299], 2212u);
  GLuint more[2];
  gl_api.glGenTextures(2, more);
  EXPECT_EQ(seen.gen_calls, 2) << "212 names are left";
  EXPECT_EQ(more[0], 2211u);
  // The texture pool still has names, so a third call to the shared fake proves that buffers do
  // not draw from it.
  gl_api.glGenBuffers(1, more);
  EXPECT_EQ(seen.gen_calls, 3) << "each kind has a pool of its own";
}

TEST_F(GlqWrappers, CapabilityAndWriteMaskShadowsAnswerWithoutTheDriver) {
  EXPECT_EQ(gl_api.glIsEnabled(GL_SCISSOR_TEST), GL_FALSE);
  EXPECT_EQ(seen.is_enabled_calls, 1);
  EXPECT_EQ(gl_api.glIsEnabled(GL_SCISSOR_TEST), GL_FALSE);
  EXPECT_EQ(seen.is_enabled_calls, 1) << "the answer is remembered";
  // The fake answers GL_FALSE for any capability, so GL_TRUE on the next line can come only from
  // the shadow that glEnable set.
  gl_api.glEnable(GL_FRAMEBUFFER_SRGB);
  EXPECT_EQ(gl_api.glIsEnabled(GL_FRAMEBUFFER_SRGB), GL_TRUE);
  gl_api.glEnable(GL_SCISSOR_TEST);
  gl_api.glEnablei(GL_SCISSOR_TEST, 1);
  gl_api.glDisablei(GL_SCISSOR_TEST, 1);
  EXPECT_EQ(gl_api.glIsEnabled(GL_SCISSOR_TEST), GL_TRUE) << "index 1 leaves the shadow";
  // The unindexed query reports index 0, so this indexed call does change the shadow.
  gl_api.glDisablei(GL_SCISSOR_TEST, 0);
  EXPECT_EQ(gl_api.glIsEnabled(GL_SCISSOR_TEST), GL_FALSE);
  EXPECT_EQ(seen.is_enabled_calls, 1);
  gl_api.glIsEnabled(GL_DEPTH_TEST);
  EXPECT_EQ(seen.is_enabled_calls, 2) << "no shadow for other capabilities";

  GLint mask[4] = {};
  // The first query has nothing to go by and asks the driver; the later ones are answered from the
  // remembered mask.
  gl_api.glGetIntegerv(GL_COLOR_WRITEMASK, mask);
  EXPECT_EQ(seen.get_integer_calls, 1);
  gl_api.glColorMaski(0, GL_TRUE, GL_FALSE, GL_TRUE, GL_FALSE);
  // Clears the mask of draw buffer 1, which must not leak into the answer for buffer 0 below.
  gl_api.glColorMaski(1, GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
  gl_api.glGetIntegerv(GL_COLOR_WRITEMASK, mask);
  EXPECT_EQ(seen.get_integer_calls, 1);
  EXPECT_EQ(std::vector<GLint>(mask, mask + 4), (std::vector<GLint>{1, 0, 1, 0}));
  gl_api.glColorMask(GL_FALSE, GL_TRUE, GL_FALSE, GL_TRUE);
  gl_api.glGetIntegerv(GL_COLOR_WRITEMASK, mask);
  EXPECT_EQ(std::vector<GLint>(mask, mask + 4), (std::vector<GLint>{0, 1, 0, 1}));
}

TEST_F(GlqWrappers, FenceProxiesAnswerFromTheGlThreadsPolls) {
  auto fence = reinterpret_cast<PFNGLFENCESYNCPROC>(glq_get_proc_address("glFenceSync"));
  auto wait = reinterpret_cast<PFNGLCLIENTWAITSYNCPROC>(glq_get_proc_address("glClientWaitSync"));
  auto remove = reinterpret_cast<PFNGLDELETESYNCPROC>(glq_get_proc_address("glDeleteSync"));
  ASSERT_TRUE(fence && wait && remove);
  EXPECT_EQ(wait(nullptr, 0, 0), static_cast<GLenum>(GL_WAIT_FAILED));
  // Must not reach the driver: the single deletion counted further down would otherwise be two.
  remove(nullptr);

  GLsync sync = fence(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
  // Ensures that the driver's fence exists, so that the status text can report polling.
  finish();
  char status[128];
  glq_status_text(status, sizeof(status));
  EXPECT_STREQ(status, "0.0 KB queued, idle, polling fences");
  // Polls run under the driver lock: while the test holds it, none can mark the proxy.
  glq_driver_lock_init();
  ASSERT_EQ(glq_driver_lock(), 1);
  // Set while the lock is held, so the expired answer shows that the proxy reports the last poll
  // and does not ask the driver.
  seen.gpu_passed = 1;
  EXPECT_EQ(wait(sync, 0, 0), static_cast<GLenum>(GL_TIMEOUT_EXPIRED)) << "not polled yet";
  glq_driver_unlock();
  GLenum answer = GL_TIMEOUT_EXPIRED;
  // The GL thread polls in its own time, so the test retries for five seconds or more.
  for (int i = 0; i < 5000 && answer != GL_ALREADY_SIGNALED; i++) {
    answer = wait(sync, 0, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(answer, static_cast<GLenum>(GL_ALREADY_SIGNALED));
  remove(sync);
  finish();
  ASSERT_EQ(seen.deleted.size(), 1u);
  // The driver gets back the handle it gave out itself, which in this fake is the address of the
  // token.
  EXPECT_EQ(seen.deleted[0], fake_fence(0, 0));

  // A timeout waits on the GL thread for the driver.
  seen.gpu_passed = 0;
  sync = fence(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
  // A non-zero time-out is passed on to the driver, unlike the zero polls above, and the fake
  // records its value.
  EXPECT_EQ(wait(sync, GL_SYNC_FLUSH_COMMANDS_BIT, 1000), static_cast<GLenum>(GL_TIMEOUT_EXPIRED));
  EXPECT_EQ(seen.wait_timeout, 1000u);
  remove(sync);
  finish();
}

TEST_F(GlqWrappers, AWatchSlotTakenOver64PassesLaterAnswersMinusOne) {
  seen.gpu_passed = 1;
  glq_watch_fence_insert(5);
  EXPECT_EQ(glq_watch_fences_poll(), 1);
  EXPECT_EQ(glq_watch_fence_state(5), 1);
  seen.gpu_passed = 0;
  // 69 is 5 + 64 and so lands in the slot of 5. From then on 5 answers -1, no longer known, while
  // 69 answers 0, not yet passed.
  glq_watch_fence_insert(69);
  EXPECT_EQ(glq_watch_fences_poll(), 1);
  EXPECT_EQ(glq_watch_fence_state(5), -1);
  EXPECT_EQ(glq_watch_fence_state(69), 0);
  // The deletion runs on the GL thread, so it can be counted only after a waiting call.
  finish();
  EXPECT_EQ(seen.deleted.size(), 1u) << "the slot's earlier fence was deleted";
}

TEST_F(GlqWrappers, LookupAnswersWrappersOnlyForWhatTheContextHas) {
  LogCapture log;
  // A 4.3 context without extensions: no texture clears or compiler-thread hints.
  EXPECT_EQ(glq_get_proc_address("glClearTexImage"), nullptr);
  EXPECT_EQ(glq_get_proc_address("glMaxShaderCompilerThreadsKHR"), nullptr);
  EXPECT_EQ(gl_api.glClipControl, nullptr);
  void* view = glq_get_proc_address("glTextureView");
  EXPECT_NE(view, nullptr);
  // glTextureView is part of GL 4.3, so the lookup must offer it where it refused the newer names
  // above.
  EXPECT_NE(view, reinterpret_cast<void*>(nop)) << "the queue's wrapper, not the driver";
  EXPECT_EQ(glq_get_proc_address("glGetIntegerv"), reinterpret_cast<void*>(gl_api.glGetIntegerv));
  // The lookup answers all ten times, but the log line stops after eight.
  for (int i = 0; i < 10; i++) EXPECT_EQ(glq_get_proc_address("glNotInTheTable"), reinterpret_cast<void*>(nop));
  EXPECT_EQ(occurrences(log.text(), "glq: glNotInTheTable is not in the queue table (called directly)\n"), 8);
}

}  // namespace
