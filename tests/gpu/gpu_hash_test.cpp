// The content hash: its published values, the tail and sparse paths, every
// single-bit change of a vertex-sized block seen, and the sampled hash of a
// large range over a hole.
#include <gtest/gtest.h>

#include <vector>

#include "gpu/gpu_hash.h"
#include "gpu_memory_fixture.h"

namespace {

TEST(GpuHash, KnownValues) {
  EXPECT_EQ(gpu_hash64(nullptr, 0, 0), 0x7CACE27DFA8D7347ull);
  EXPECT_EQ(gpu_hash64("abc", 3, 0), 0xFC51325023F6F758ull);
}

TEST(GpuHash, ASevenByteBlockHashesItsBytesAndLength) {
  const u8 a[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  u8 b[8] = {1, 2, 3, 4, 5, 6, 7, 9};
  EXPECT_EQ(gpu_hash64(a, 7, 0), gpu_hash64(b, 7, 0));  // the eighth byte is outside
  b[6] = 0;
  EXPECT_NE(gpu_hash64(a, 7, 0), gpu_hash64(b, 7, 0));
  EXPECT_NE(gpu_hash64(a, 7, 0), gpu_hash64(a, 6, 0));
}

TEST(GpuHash, SparseModeSkipsWordsOnlyAboveEightThousandWords) {
  for (const u64 length : {u64{65536}, u64{65543}, u64{65544}}) {
    std::vector<u8> a(length, 0x11), b = a;
    b[8] ^= 1;  // second word
    const bool sparse = length > 65543;
    EXPECT_EQ(gpu_hash64(a.data(), length, 1) == gpu_hash64(b.data(), length, 1), sparse) << length;
    EXPECT_NE(gpu_hash64(a.data(), length, 0), gpu_hash64(b.data(), length, 0)) << length;
    b = a;
    b[length - 1] ^= 1;  // the tail is always read
    if (length % 8 != 0) {
      EXPECT_NE(gpu_hash64(a.data(), length, 1), gpu_hash64(b.data(), length, 1));
    }
  }
}

TEST(GpuHash, EverySingleBitOfAVertexCounts) {
  std::vector<u8> v(32);
  for (u64 i = 0; i < v.size(); i++) v[i] = static_cast<u8>(i * 37 + 5);
  const u64 base = gpu_hash64(v.data(), v.size(), 0);
  for (u64 bit = 0; bit < 256; bit++) {
    v[bit / 8] ^= static_cast<u8>(1u << (bit % 8));
    EXPECT_NE(gpu_hash64(v.data(), v.size(), 0), base) << "bit " << bit;
    v[bit / 8] ^= static_cast<u8>(1u << (bit % 8));
  }
}

using GpuSampleHash = GpuMemoryTest;

TEST_F(GpuSampleHash, SmallRangesAreHashedWhole) {
  ASSERT_EQ(gpu_mmu_map(0x10000, arena_base, 0x10000), 0);
  for (u64 i = 0; i < 2176; i++) guest(arena_base)[i] = static_cast<u8>(i);
  EXPECT_EQ(gpu_memory_sample_hash(0x10000, 2176), gpu_hash64(guest(arena_base), 2176, 0));
  const u64 before = gpu_memory_sample_hash(0x10000, 2176);
  guest(arena_base)[1000] ^= 0x80;
  EXPECT_NE(gpu_memory_sample_hash(0x10000, 2176), before);
}

TEST_F(GpuSampleHash, LargeRangesHashHeadTailAndSamplesInOrderWithHolesAsZeros) {
  // 64 KiB mapped, then a hole page, then 60 KiB mapped: 128 KiB in all.
  ASSERT_EQ(gpu_mmu_map(0x100000, arena_base, 0x10000), 0);
  ASSERT_EQ(gpu_mmu_map(0x111000, arena_base + 0x11000, 0xF000), 0);
  const u64 va = 0x100000, size = 0x20000;
  for (u64 i = 0; i < size; i++) guest(arena_base)[i] = static_cast<u8>(i * 7 + (i >> 8));
  std::vector<u8> linear(size);
  gpu_read(va, linear.data(), size);
  std::vector<u8> expect;
  auto take = [&](u64 offset, u64 n) { expect.insert(expect.end(), linear.begin() + offset, linear.begin() + offset + n); };
  take(0, 64);
  take(size - 64, 64);
  const u64 step = (size - 32) / 62;
  for (u64 k = 0; k < 62; k++) take(k * step, 32);
  ASSERT_EQ(expect.size(), 2112u);
  EXPECT_EQ(gpu_memory_sample_hash(va, size), gpu_hash64(expect.data(), expect.size(), 0));
  // A byte between samples is not seen; one in a sample is.
  const u64 before = gpu_memory_sample_hash(va, size);
  guest(arena_base + step + 40)[0] ^= 1;
  EXPECT_EQ(gpu_memory_sample_hash(va, size), before);
  guest(arena_base + step + 3)[0] ^= 1;
  EXPECT_NE(gpu_memory_sample_hash(va, size), before);
}

}  // namespace
