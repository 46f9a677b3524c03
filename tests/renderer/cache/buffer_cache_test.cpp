// The buffer cache without a driver: a GL table of three recording fakes
// over the flat GPU address space, with scripted submits.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gl/gl_api.h"
#include "gpu/gpu_hash.h"
#include "renderer/cache/buffer_cache.h"
#include "renderer/cache/counters.h"
#include "renderer/cache/scratch.h"
#include "support/gpu_flat_memory.h"

namespace {

std::atomic<u32> submit{0};
u32 next_name = 1;
struct Upload {
  u32 target;
  std::vector<u8> bytes;
};
std::vector<Upload> uploads;
u32 bound = 0;

void APIENTRY fake_gen_buffers(GLsizei n, GLuint* names) {
  for (GLsizei i = 0; i < n; i++) names[i] = next_name++;
}
void APIENTRY fake_bind_buffer(GLenum, GLuint name) { bound = name; }
void APIENTRY fake_buffer_data(GLenum target, GLsizeiptr size, const void* data, GLenum) {
  const u8* p = static_cast<const u8*>(data);
  uploads.push_back({target, std::vector<u8>(p, p + size)});
}

class BufferCache : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(flatmem::setup());
    saved = gl_api;
    gl_api = {};
    gl_api.glGenBuffers = fake_gen_buffers;
    gl_api.glBindBuffer = fake_bind_buffer;
    gl_api.glBufferData = fake_buffer_data;
    gpu_buffer_cache_reset_for_test();
    gpu_buffer_cache_set_submit_counter(&submit);
    submit = 1;
    uploads.clear();
    unsetenv("ABL_NO_SAMPLE_CHECK");
  }
  void TearDown() override {
    gpu_buffer_cache_reset_for_test();
    gpu_buffer_cache_set_submit_counter(nullptr);
    gpu_scratch_fail_for_test(0);
    gl_api = saved;
    flatmem::teardown();
  }

  // One use per submit over `submits` submits: F full hash, S sampled, R
  // trusted as it was.
  static std::string script(u64 address, u64 size, u32 submits) {
    std::string kinds;
    for (u32 i = 0; i < submits; i++) {
      const u64 before = renderer_counters.hashed_bytes;
      EXPECT_NE(gpu_buffer_get(GL_ARRAY_BUFFER, address, size), 0u);
      const u64 hashed = renderer_counters.hashed_bytes - before;
      // A failed sample goes on to the full hash: F.
      kinds += hashed >= size ? 'F' : hashed == 2048 ? 'S' : hashed == 0 ? 'R' : '?';
      submit++;
    }
    return kinds;
  }

  GlApi saved;
};

TEST_F(BufferCache, ARangeIsHashedOncePerSubmitAndUploadedOnceWhileUnchanged) {
  const u64 a = flatmem::flat_va;
  std::memset(flatmem::host(a), 0x42, 256);
  const u32 name = gpu_buffer_get(GL_ARRAY_BUFFER, a, 256);
  EXPECT_EQ(bound, name);
  EXPECT_EQ(gpu_buffer_get(GL_ELEMENT_ARRAY_BUFFER, a, 256), name);
  EXPECT_EQ(renderer_counters.hashed_bytes, 256u);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].bytes, std::vector<u8>(256, 0x42));
  EXPECT_EQ(renderer_counters.buffer_bytes, 256u);
  EXPECT_EQ(renderer_counters.buffer_count, 1u);
  for (int i = 0; i < 3; i++) {
    submit++;
    EXPECT_EQ(gpu_buffer_get(GL_ARRAY_BUFFER, a, 256), name);
  }
  EXPECT_EQ(renderer_counters.hashed_bytes, 4u * 256);
  EXPECT_EQ(renderer_counters.uploaded_bytes, 256u);
  EXPECT_EQ(gpu_buffer_chains[gpu_buffer_chain(a, 256)]->submits_used, 4);
  // Only a float's sign bit changes: uploaded again.
  flatmem::host(a)[15] ^= 0x80;
  submit++;
  gpu_buffer_get(GL_ARRAY_BUFFER, a, 256);
  EXPECT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[1].bytes[15], 0x42 ^ 0x80);
}

TEST_F(BufferCache, TwoSizesAtOneAddressAreTwoEntries) {
  const u64 a = flatmem::flat_va;
  const u32 small = gpu_buffer_get(GL_ARRAY_BUFFER, a, 64);
  const u32 large = gpu_buffer_get(GL_ARRAY_BUFFER, a, 128);
  EXPECT_NE(small, large);
  EXPECT_EQ(renderer_counters.buffer_count, 2u);
  EXPECT_EQ(renderer_counters.buffer_bytes, 192u);
  EXPECT_EQ(uploads.size(), 2u);
}

TEST_F(BufferCache, UnchangedStreaksAreTrustedAt16And32AndSampledFrom64) {
  const u64 large = flatmem::flat_va, small = flatmem::flat_va + 0x100000;
  // 64 KiB: trusted for 7 submits once 16 validations found it unchanged.
  std::string k = script(large, 65536, 41);
  EXPECT_EQ(k.substr(0, 17), std::string(17, 'F'));
  EXPECT_EQ(k.substr(17, 7), std::string(7, 'R'));
  EXPECT_EQ(k.substr(24, 9), "FRRRRRRRF");
  // 8 KiB: trusted for 3 submits from 32.
  k = script(small, 8192, 200);
  EXPECT_EQ(k.substr(0, 33), std::string(33, 'F'));
  EXPECT_EQ(k.substr(33, 5), "RRRFR");
  // From 64 unchanged validations, a sample every 4 submits while fewer
  // than 64 have passed since the last full hash.
  const size_t first_sample = k.find('S');
  ASSERT_NE(first_sample, std::string::npos);
  EXPECT_EQ(k.substr(first_sample, 9), "SRRRSRRRS");
  // A changed sample falls through to the full hash and the upload.
  const size_t uploads_before = uploads.size();
  flatmem::host(small)[0] ^= 1;  // the head is always sampled
  for (int i = 0; i < 8 && k.back() != 'F'; i++) k += script(small, 8192, 1);
  ASSERT_EQ(k.back(), 'F');
  EXPECT_EQ(k[k.size() - 2], 'R');
  EXPECT_EQ(uploads.size(), uploads_before + 1);
}

TEST_F(BufferCache, NoSampleCheckValidatesFullyInstead) {
  setenv("ABL_NO_SAMPLE_CHECK", "1", 1);
  const std::string k = script(flatmem::flat_va, 8192, 150);
  EXPECT_EQ(k.find('S'), std::string::npos);
  EXPECT_EQ(k.substr(100, 8), "FRRRFRRR");
}

TEST_F(BufferCache, ARangeAcrossTheHoleGoesThroughTheBounceBuffer) {
  const u64 a = flatmem::hole_va + 4000;  // crosses into the page elsewhere in guest memory
  std::vector<u8> bytes(200);
  for (u32 i = 0; i < 200; i++) bytes[i] = static_cast<u8>(i);
  gpu_write(a, bytes.data(), bytes.size());
  gpu_scratch_fail_for_test(1);
  EXPECT_EQ(gpu_buffer_get(GL_ARRAY_BUFFER, a, 200), 0u);
  EXPECT_EQ(renderer_counters.buffer_count, 0u);
  ASSERT_NE(gpu_buffer_get(GL_ARRAY_BUFFER, a, 200), 0u);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].bytes, bytes);
  EXPECT_EQ(gpu_buffer_chains[gpu_buffer_chain(a, 200)]->guest_address, 0u);
  // A contiguous range keeps its guest address.
  gpu_buffer_get(GL_ARRAY_BUFFER, flatmem::flat_va, 64);
  EXPECT_EQ(gpu_buffer_chains[gpu_buffer_chain(flatmem::flat_va, 64)]->guest_address, flatmem::arena);
}

}  // namespace
