// vi_present's two roads: the renderer's GPU thread, or the CPU conversion
// handed to the window; and a buffer without memory, which is neither.
#include "services/vi/vi_fixture.h"
#include "support/log_capture.h"

namespace {

// What the hooks last received. The members are static because the hooks capture nothing. Both
// hooks write width and height, so the two counters tell which road a frame took. Address, pitch,
// layout, bhl, format and stride keep their values from one test to the next.
struct Seen {
  static inline u64 address;
  static inline u32 width, height, pitch, layout, bhl, format, stride;
  static inline int queued, presented;
  static inline std::vector<u32> pixels;
  static inline i32 renderer;
};

constexpr u64 frame_address = 0x40000000;
constexpr u64 frame_size = 0x10000;

// Knows one handle, 7, the default of GraphicBuffer. Another id gets address 0 and leaves *size
// unwritten.
u64 nvmap(u32 id, u64* size) {
  if (id != 7) return 0;
  *size = frame_size;
  return frame_address;
}

}  // namespace

// Installs hooks that record both roads. A test picks the road by setting Seen::renderer before it
// presents, since the hook reads it on each call.
class ViPresent : public ViTest {
 protected:
  void SetUp() override {
    ViTest::SetUp();
    ASSERT_EQ(mem_map(frame_address, frame_size, mem_state_normal, mem_perm_rw), 0);
    Seen::queued = Seen::presented = 0;
    Seen::renderer = 0;
    Seen::pixels.clear();
    vi_set_hooks({.nvmap_memory = nvmap,
                  .renderer_active = [] { return Seen::renderer; },
                  .recording_active = nullptr,
                  .gpu_busy_time = nullptr,
                  .queue_framebuffer =
                      [](u64 address, u32 w, u32 h, u32 pitch, u32 layout, u32 bhl, u32 format) {
                        Seen::queued++;
                        Seen::address = address;
                        Seen::width = w;
                        Seen::height = h;
                        Seen::pitch = pitch;
                        Seen::layout = layout;
                        Seen::bhl = bhl;
                        Seen::format = format;
                      },
                  .present_frame =
                      [](const void* pixels, u32 w, u32 h, u32 stride) {
                        Seen::presented++;
                        Seen::width = w;
                        Seen::height = h;
                        Seen::stride = stride;
                        const u32* p = static_cast<const u32*>(pixels);
                        // Copied so that the test can check the pixels after the call. Taking w *
                        // h in one run relies on rows without gaps, a stride equal to the width.
                        Seen::pixels.assign(p, p + u64{w} * h);
                      }});
    settings.fps_limit = 0;  // no pacing here
  }
  void TearDown() override {
    // settings outlives the test, so the limit of 0 would carry over into later ones.
    settings.fps_limit = 1;
    ViTest::TearDown();
  }
};

TEST_F(ViPresent, WithTheRendererTheFrameGoesToTheGpuThread) {
  Seen::renderer = 1;
  vi_present(7, 0x100, 1280, 720, 5120, 3, 4, 1);
  EXPECT_EQ(Seen::queued, 1);
  EXPECT_EQ(Seen::presented, 0);
  EXPECT_EQ(Seen::address, frame_address + 0x100);
  EXPECT_EQ(Seen::width, 1280u);
  EXPECT_EQ(Seen::pitch, 5120u);
  EXPECT_EQ(Seen::layout, 3u);
  EXPECT_EQ(Seen::bhl, 4u);
  EXPECT_EQ(Seen::format, 1u);
  EXPECT_EQ(present_count, 1u);
}

TEST_F(ViPresent, WithoutItTheFrameIsConvertedAndHandedToTheWindow) {
  // A 4 x 2 BGRA pitch frame 0x20 bytes into the nvmap memory, the pixels
  // running up to the end of it.
  const u32 offset = frame_size - 2 * 64;
  // Row i / 4, column i % 4. Pixel 5 lies at 64 + 4 and holds 0xFF050000; format 5 swaps bytes 0
  // and 2, so it arrives as 0xFF000005.
  for (u32 i = 0; i < 8; i++) mem_write32(frame_address + offset + (i / 4) * 64 + (i % 4) * 4, 0xFF000000 | i << 16);
  vi_present(7, offset, 4, 2, 64, 1, 0, 5);
  EXPECT_EQ(Seen::queued, 0);
  ASSERT_EQ(Seen::presented, 1);
  EXPECT_EQ(Seen::stride, 4u);
  ASSERT_EQ(Seen::pixels.size(), 8u);
  for (u32 i = 0; i < 8; i++) EXPECT_EQ(Seen::pixels[i], 0xFF000000 | i) << i;

  // The same frame from past the end of the memory: black where nothing is.
  vi_present(7, frame_size - 64, 4, 2, 64, 1, 0, 1);
  ASSERT_EQ(Seen::presented, 2);
  // This frame starts at the last 64 bytes, so its second row begins exactly where the memory
  // ends. Black here is 0, alpha included.
  for (u32 i = 4; i < 8; i++) EXPECT_EQ(Seen::pixels[i], 0u) << i;
  EXPECT_EQ(present_count, 2u);
}

TEST_F(ViPresent, ABufferWithoutMemoryIsNotShownCountedOrPaced) {
  LogCapture log;
  settings.fps_limit = 1;
  vi_present(8, 0, 1280, 720, 5120, 3, 4, 1);
  EXPECT_NE(log.text().find("vi: buffer without memory (nvmap 8)\n"), std::string::npos) << log.text();
  EXPECT_EQ(Seen::queued + Seen::presented, 0);
  EXPECT_EQ(present_count, 0u);
}

// Transaction 14 stores the buffer in slot 3, then 7 presents that slot: handle 7 gives the base
// address and the slot's offset adds 0x40.
TEST_F(ViPresent, QueueBufferPresentsItsSlotThroughTheQueue) {
  Seen::renderer = 1;
  GraphicBuffer g;
  g.offset = 0x40;
  set_buffer(3, g);
  Parcel p;
  p.word(3).flattened(queue_input(84, 0, 0, 1280, 720, 0, 0), 84);
  transact(7, p);
  EXPECT_EQ(Seen::queued, 1);
  EXPECT_EQ(Seen::address, frame_address + 0x40);
  // An empty slot presents nothing.
  Parcel empty;
  empty.word(4).flattened(queue_input(84, 0, 0, 1280, 720, 0, 0), 84);
  transact(7, empty);
  // Still 1 from the first present, as the counter is not reset in between.
  EXPECT_EQ(Seen::queued, 1);
}
