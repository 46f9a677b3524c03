// The hash of the image shown last on llvmpipe: against a reference written
// here, for memory images in both row orders, nothing shown yet, a render
// target at scale 2, the PPM file's bytes, and a buffer that cannot be had.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "gl/gl_api.h"
#include "renderer/cache/cache.h"
#include "renderer/cache/render_scale.h"
#include "renderer/cache/surface.h"
#include "renderer/present/capture.h"
#include "renderer/present/present.h"
#include "renderer/present/present_hash.h"
#include "capture_fixture.h"
#include "support/gpu_flat_memory.h"
#include "support/host_test_dir.h"
#include "support/log_capture.h"
#include "support/renderer_objects.h"

namespace {

// FNV-1a over pixels as the capture defines it, with its own basis: rows in
// `order` (indices into the image as stored, lowest row first).
u64 reference(const std::vector<u8>& rgba, u32 width, const std::vector<u32>& order) {
  u64 h = 0x14650FB0739D0383ull;
  for (u32 row : order) {
    for (u32 x = 0; x < width; x++) {
      const u8* p = &rgba[(size_t{row} * width + x) * 4];
      // A pixel enters the hash as one word, not as four separate bytes, and its alpha is replaced
      // by 255: bytes 1, 2, 3, 99 give 0xFF030201.
      const u64 v = p[0] + (p[1] << 8) + (p[2] << 16) + (u64{255} << 24);
      // The product is meant to overflow; unsigned arithmetic keeps it modulo 2^64.
      h = (h ^ v) * 1099511628211ull;
    }
  }
  return h;
}

std::vector<u32> upward(u32 height) {
  std::vector<u32> rows(height);
  for (u32 i = 0; i < height; i++) rows[i] = i;
  return rows;
}
std::vector<u32> downward(u32 height) {
  const std::vector<u32> up = upward(height);
  return {up.rbegin(), up.rend()};
}

std::vector<u8> noise(u32 width, u32 height, u32 seed) {
  std::vector<u8> out(size_t{width} * height * 4);
  // A fixed seed gives the same image in each run, and the standard fixes this generator's output,
  // so a failure can be repeated.
  std::mt19937 random(seed);
  for (u8& b : out) b = static_cast<u8>(random());
  return out;
}

GLuint texture_of(const std::vector<u8>& rgba, u32 width, u32 height) {
  // texture_from takes whole pixels; copying the bytes keeps R, G, B, A in memory order without
  // reading the byte buffer through a u32 pointer.
  std::vector<u32> rows(rgba.size() / 4);
  std::memcpy(rows.data(), rgba.data(), rgba.size());
  return capture_test::texture_from(GL_RGBA8, width, height, rows);
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class PresentHashGl : public testing::Test {
 protected:
  static void SetUpTestSuite() { ready = testgl::renderer_objects_up(); }
  void SetUp() override {
    if (!ready) GTEST_SKIP() << "no OpenGL 4.3 context";
    // All zeros is the state before anything was shown, which the black-image test depends on.
    last_present = {};
    last_present_from_rt = 0;
  }
  void TearDown() override {
    if (!ready) return;
    for (GLuint t : textures) gl_api.glDeleteTextures(1, &t);
    last_present = {};
    last_present_from_rt = 0;
    gpu_render_scale_set_for_test(1.0f);
  }
  // Draws nothing: it only records the image as the one shown last. The texture goes into the list
  // first, so TearDown deletes it even when a check fails.
  void show(const std::vector<u8>& rgba, u32 width, u32 height, i32 flip) {
    textures.push_back(texture_of(rgba, width, height));
    last_present = {textures.back(), flip, width, height};
  }
  std::vector<GLuint> textures;
  static inline bool ready = false;
};

TEST_F(PresentHashGl, MemoryImagesHashInTheirRowOrder) {
  struct Case {
    const char* name;
    u32 width, height;
    i32 flip;
  };
  const Case cases[] = {{"flipped: rows as read back", 37, 21, 1},
                        {"not flipped: last row first", 37, 21, 0},
                        {"one pixel", 1, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<u8> image = noise(c.width, c.height, c.width * 31 + c.flip);
    show(image, c.width, c.height, c.flip);
    const u64 expected = reference(image, c.width, c.flip ? upward(c.height) : downward(c.height));
    EXPECT_EQ(gpu_present_hash(nullptr), expected);
    // Makes sure the two row orders really hash differently for this image, or the check above
    // could not tell them apart. With a single row there is only one order.
    if (c.height > 1) {
      EXPECT_NE(expected, reference(image, c.width, c.flip ? downward(c.height) : upward(c.height)));
    }
  }
}

TEST_F(PresentHashGl, AlphaCountsAsOpaque) {
  std::vector<u8> image = noise(8, 8, 3);
  show(image, 8, 8, 1);
  const u64 first = gpu_present_hash(nullptr);
  // XOR with a value other than zero changes each alpha byte and leaves the colours alone.
  for (size_t i = 3; i < image.size(); i += 4) image[i] = static_cast<u8>(image[i] ^ 0x5A);
  show(image, 8, 8, 1);
  EXPECT_EQ(gpu_present_hash(nullptr), first);
}

TEST_F(PresentHashGl, NothingShownHashesA1280By720BlackImage) {
  const std::vector<u8> black(size_t{1280} * 720 * 4, 0);
  // The alpha here is 0 but is hashed as 255, so this is the hash of opaque black. With all rows
  // equal, their order does not matter.
  const u64 expected = reference(black, 1280, upward(720));
  EXPECT_EQ(gpu_present_hash(nullptr), expected);
  // A frame that named no texture reads as black at its size.
  last_present = {0, 1, 1280, 720};
  EXPECT_EQ(gpu_present_hash(nullptr), expected);
}

TEST_F(PresentHashGl, RenderTargetAtScale2HashesItsStoredSize) {
  ASSERT_TRUE(flatmem::setup());
  // The scale is set before the target is made, because the surface takes it on at creation.
  gpu_render_scale_set_for_test(2.0f);
  Surface* s = gpu_rt_get(flatmem::flat_va, 16, 8, 0xD5, 0x1000, 0);
  ASSERT_EQ(s->scale, 2.0f);
  const std::vector<u8> stored = noise(32, 16, 9);
  gl_api.glBindTexture(GL_TEXTURE_2D, s->gl_texture);
  gl_api.glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  gl_api.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 32, 16, GL_RGBA, GL_UNSIGNED_BYTE, stored.data());
  // The size recorded is the unscaled 16 x 8. Together with last_present_from_rt it has to come
  // out as 32 x 16, the size of the texels uploaded above.
  last_present = {s->gl_texture, 1, 16, 8};
  last_present_from_rt = 1;
  u32 w = 0, h = 0;
  gpu_present_hash_size(&w, &h);
  EXPECT_EQ(w, 32u);
  EXPECT_EQ(h, 16u);
  EXPECT_EQ(gpu_present_hash(nullptr), reference(stored, 32, upward(16)));
  gpu_surface_table_reset_for_test();
  flatmem::teardown();
}

TEST_F(PresentHashGl, PpmHoldsTheRowsInTheHashOrder) {
  HostTestDir dir;
  // Alpha differs between the rows, 99 and 0, and must not reach the file: 3 x 2 pixels leave 18
  // bytes after the header.
  const std::vector<u8> image = {1, 2, 3, 99, 4, 5, 6, 99, 7, 8, 9, 99,  // lowest row
                                 10, 11, 12, 0, 13, 14, 15, 0, 16, 17, 18, 0};
  const std::string header = "P6\n3 2\n255\n";
  show(image, 3, 2, 0);
  // The path is given without an extension; the capture adds ".ppm" itself.
  const u64 hash = gpu_present_hash((dir / "unflipped").c_str());
  EXPECT_EQ(file_bytes(dir / "unflipped.ppm"),
            header + std::string("\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x01\x02\x03\x04\x05\x06\x07\x08\x09", 18));
  // Not flipped, so row 1 (10, 11, 12 and on) comes first in the hash as well as in the file.
  EXPECT_EQ(hash, reference(image, 3, {1, 0}));
  show(image, 3, 2, 1);
  gpu_present_hash((dir / "flipped").c_str());
  EXPECT_EQ(file_bytes(dir / "flipped.ppm"),
            header + std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12", 18));
  // A folder that does not exist: no file, the hash all the same.
  EXPECT_EQ(gpu_present_hash((dir / "missing/shot").c_str()), reference(image, 3, {0, 1}));
}

TEST_F(PresentHashGl, NoBufferGivesHash0) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators end the process on a refused allocation";
#endif
  // 16384 x 16384 at scale 4: 16 GiB, past an address space limit of 1 GiB
  // more than the process holds now.
  gpu_render_scale_set_for_test(4.0f);
  // 16384 * 4 is 65536 a side, and at 4 bytes a pixel that is 2^34 bytes. The request has to fail
  // before the texture name matters.
  last_present = {1, 1, 16384, 16384};
  last_present_from_rt = 1;
  rlimit saved{};
  getrlimit(RLIMIT_AS, &saved);
  u64 held = 0;
  // The first number in statm is the process's total virtual size in pages, the quantity that
  // RLIMIT_AS limits.
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    unsigned long pages = 0;
    if (std::fscanf(f, "%lu", &pages) == 1) held = u64{pages} * 4096;
    std::fclose(f);
  }
  ASSERT_GT(held, 0u);
  LogCapture log;
  rlimit limited = saved;
  // Only the soft limit is lowered. The hard limit stays, so an unprivileged process can raise the
  // soft one again afterwards.
  limited.rlim_cur = held + (1ull << 30);
  ASSERT_EQ(setrlimit(RLIMIT_AS, &limited), 0);
  const u64 hash = gpu_present_hash(nullptr);
  // The limit is lifted before any result is checked, because the checks and the log text allocate
  // memory too.
  setrlimit(RLIMIT_AS, &saved);
  EXPECT_EQ(hash, 0u);
  EXPECT_NE(log.text().find("no memory for the 65536x65536 capture"), std::string::npos) << log.text();
}

}  // namespace
