// Fills and copies over the checked buffer copy, chunk by chunk: ranges of
// several chunks, overlapping moves, and refused ranges left untouched.
#include <vector>

#include "session_fixture.h"

namespace {

class BufferChunks : public SessionTest {
 protected:
  // Five pages, then an unmapped one.
  static constexpr u64 area = 0x10100000;
  static constexpr u64 area_size = 0x14000;

  void SetUp() override {
    SessionTest::SetUp();
    ASSERT_EQ(mem_map(area, area_size, mem_state_normal, mem_perm_rw), 0);
    // The i >> 8 term keeps the pattern from repeating every 256 bytes: offset 0 holds 0 and
    // offset 0x100 holds 1. Data moved by a multiple of 256 bytes is noticed that way.
    for (u64 i = 0; i < area_size; i++) host()[i] = static_cast<u8>(i * 13 + (i >> 8));
    before.assign(host(), host() + area_size);
  }
  u8* host() { return mem_host_pointer(area); }
  bool untouched() { return std::memcmp(host(), before.data(), area_size) == 0; }

  std::vector<u8> before;
};

TEST_F(BufferChunks, FillAndPaddedWritesCoverEveryChunkAndNothingAround) {
  // Two whole chunks and a partial one, written from an offset of 0x10 so that bytes on both sides
  // can be checked.
  const u64 size = 2 * ipc_chunk_size + 0x123;
  ASSERT_TRUE(ipc_fill_guest(area + 0x10, size, 0x5A));
  for (u64 i = 0; i < area_size; i++)
    ASSERT_EQ(host()[i], i >= 0x10 && i < 0x10 + size ? 0x5A : before[i]) << "at " << i;

  const char text[] = "Ambrelune";
  // The length leaves out the terminating zero, so 9 bytes are copied and the rest of the range,
  // from offset 9, must be zeroed.
  ASSERT_TRUE(ipc_write_guest_padded(area, size, text, sizeof text - 1));
  EXPECT_EQ(std::memcmp(host(), text, 9), 0);
  for (u64 i = 9; i < size; i++) ASSERT_EQ(host()[i], 0) << "at " << i;

  // A source longer than the range is cut to it, and nothing after it moves.
  std::memset(host(), 0x11, 5);
  ASSERT_TRUE(ipc_write_guest_padded(area, 4, text, sizeof text - 1));
  EXPECT_EQ(std::memcmp(host(), "Ambr\x11", 5), 0);
}

TEST_F(BufferChunks, TheGeneratorRunsOncePerChunkInOrder) {
  // The counter runs on from one call to the next, so the bytes in guest memory equal their
  // offsets modulo 256 only if the chunks are generated in ascending order.
  struct Calls {
    std::vector<u64> sizes;
    u8 next = 0;
  } calls;
  const u64 size = 3 * ipc_chunk_size + 5;
  ASSERT_TRUE(ipc_generate_to_guest(
      area, size,
      [](u8* chunk, u64 n, void* arg) {
        auto* c = static_cast<Calls*>(arg);
        c->sizes.push_back(n);
        for (u64 i = 0; i < n; i++) chunk[i] = c->next++;
      },
      &calls));
  EXPECT_EQ(calls.sizes, (std::vector<u64>{ipc_chunk_size, ipc_chunk_size, ipc_chunk_size, 5}));
  for (u64 i = 0; i < size; i++) ASSERT_EQ(host()[i], static_cast<u8>(i)) << "at " << i;
}

// With the destination 0x1000 above the source, copying chunks front to back would overwrite
// source bytes not yet read; with the source above the destination, back to front would. The
// direction has to follow from the two addresses.
TEST_F(BufferChunks, MovesMatchMemmoveWhateverTheOverlap) {
  const struct {
    const char* what;
    u64 destination, source, size;
  } cases[] = {
      {"disjoint", 0xC000, 0x0, 0x5000},
      {"destination inside the source", 0x1000, 0x0, 2 * ipc_chunk_size + 0x77},
      {"source inside the destination", 0x0, 0x1003, 2 * ipc_chunk_size + 0x77},
      {"one byte apart", 0x1, 0x0, ipc_chunk_size + 0x10},
      {"onto itself", 0x200, 0x200, 0x9000},
      {"nothing", 0x200, 0x100, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Taken from memory as it is now, not from the snapshot, because the earlier cases have
    // already moved data.
    std::vector<u8> expected(host(), host() + area_size);
    std::memmove(expected.data() + c.destination, expected.data() + c.source, c.size);
    ASSERT_TRUE(ipc_move_in_guest(area + c.destination, area + c.source, c.size));
    EXPECT_EQ(std::memcmp(host(), expected.data(), area_size), 0);
  }
}

TEST_F(BufferChunks, ARangeReachingAnUnmappedPageWritesNothing) {
  const u64 end = area + area_size;
  // In the three-chunk range the first two chunks are fully mapped. Checking chunk by chunk would
  // write those before failing, so the whole range has to be checked first.
  const u64 sizes[] = {0x10, ipc_chunk_size * 3};
  for (const u64 size : sizes) {
    const u64 start = end - size + 1;  // its last byte is unmapped
    SCOPED_TRACE(size);
    EXPECT_FALSE(ipc_fill_guest(start, size, 0));
    EXPECT_FALSE(ipc_write_guest_padded(start, size, "x", 1));
    // The generator may change its caller's state, so a refused range must not run it even once.
    bool called = false;
    EXPECT_FALSE(ipc_generate_to_guest(
        start, size, [](u8*, u64, void* arg) { *static_cast<bool*>(arg) = true; }, &called));
    EXPECT_FALSE(called);
    EXPECT_FALSE(ipc_move_in_guest(start, area, size));  // the destination runs out
    EXPECT_FALSE(ipc_move_in_guest(area, start, size));  // the source does
    EXPECT_TRUE(untouched());
  }
}

}  // namespace
