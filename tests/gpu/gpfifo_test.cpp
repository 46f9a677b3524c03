// The command processor: header decoding, batches across entries and
// submissions, class binding and the subchannel fallback, when another
// engine's method hands on the pending draw, the channel table, channel
// semaphores and syncpoint operations, reductions, timestamps, submissions.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "command_fixture.h"
#include "core/settings.h"
#include "support/log_capture.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr u64 cb_buffer = surface_area;  // constant-buffer data lands here

// Points the 3D engine's constant-buffer data at cb_buffer: every word then
// written to 0x8E4-0x8F3 appends one word there, so a run of them shows
// the order and number of writes.
Pushbuffer& cb_target(Pushbuffer& pb) {
  return pb.incrementing(0, 0x8E1, {static_cast<u32>((gpu_base + cb_buffer) >> 32),
                                    static_cast<u32>(gpu_base + cb_buffer), 0});
}

std::vector<u32> cb_words(u32 n) {
  std::vector<u32> out(n);
  std::memcpy(out.data(), mem_host_pointer(arena_base + cb_buffer), n * 4);
  return out;
}

using GpuParser = GpuCommandTest;

TEST_F(GpuParser, HeadersOfEveryMode) {
  Pushbuffer pb;
  cb_target(pb);
  pb.raw({0x20010045, 0x123});                  // mode 1, sub 0, method 0x45, one word
  pb.raw({0xA0038040, 0xA, 0xB, 0xC});          // mode 5, sub 4 (DMA): 0x40, 0x41, 0x41
  pb.raw({0x80042001});                         // immediate 4 to channel method 1 on sub 1
  pb.raw({0});                                  // a silent no-op
  pb.non_incrementing(0, 0x8E4, {7, 8, 9});     // three words to one method
  pb.increment_once(0, 0x8E3, {12, 10, 11});    // position 12, then data twice
  LogCapture log;
  submit(pb);
  GpuChannel* c = channel();
  EXPECT_EQ(c->maxwell3d[0x45], 0x123u);
  EXPECT_EQ(c->mme_code_pointer, 0x123u);
  EXPECT_EQ(c->dma[0x40], 0xAu);
  EXPECT_EQ(c->dma[0x41], 0xCu);
  EXPECT_EQ(c->dma[0x42], 0u);
  EXPECT_EQ(c->channel_methods[1], 4u);
  EXPECT_EQ(cb_words(5), (std::vector<u32>{7, 8, 9, 10, 11}));
  EXPECT_EQ(log.text().find("odd"), std::string::npos) << log.text();
}

TEST_F(GpuParser, OddHeadersAreLoggedAndSkippedAsOneWord) {
  for (u32 mode : {0u, 2u, 6u, 7u}) {
    SCOPED_TRACE(mode);
    gpu_command_reset_for_test();
    const u32 odd = mode << 29 | 0x10045;
    Pushbuffer pb;
    pb.raw({1, 2, 3, 4, 5, odd}).incrementing(0, 0x47, {0x55});
    LogCapture log;
    submit(pb);
    EXPECT_EQ(channel()->maxwell3d[0x47], 0x55u) << "the word after the odd one is a header";
    char want[256];
    std::snprintf(want, sizeof want,
                  "gpu: odd command header %08x (mode %u) at word 5 of 8 in channel 1; words around: 00000002 "
                  "00000003 00000004 00000005 *%08x 20010047 00000055\n",
                  odd, mode, odd);
    // Words 1-4 are odd too (mode 0, not zero) and were logged before.
    EXPECT_NE(log.text().find(want), std::string::npos) << log.text();
  }
}

TEST_F(GpuParser, OddHeadersLogSixTimes) {
  Pushbuffer pb;
  for (int i = 0; i < 10; i++) pb.raw({0x40000000});
  LogCapture log;
  submit(pb);
  const std::string text = log.text();
  size_t lines = 0;
  for (size_t at = text.find("odd command header"); at != std::string::npos; at = text.find("odd command", at + 1))
    lines++;
  EXPECT_EQ(lines, 6u);
}

TEST_F(GpuParser, BatchContinuesInTheNextEntryAndSubmission) {
  Pushbuffer first;
  cb_target(first);
  first.raw({gpu_method_header(3, 0, 0x8E4, 3)});
  LogCapture log;
  // Header last in entry 1, its words in entry 2 with a header after them.
  submit_entries({first.words, {1, 2, 3, gpu_method_header(1, 0, 0x47, 1), 0x66}});
  EXPECT_EQ(cb_words(3), (std::vector<u32>{1, 2, 3}));
  EXPECT_EQ(channel()->maxwell3d[0x47], 0x66u);
  const std::string line =
      "gpu: method batch continues in the next GPFIFO entry (sub 0 method 8e4 mode 3, 0 of 3 words done)\n";
  EXPECT_NE(log.text().find(line), std::string::npos) << log.text();
  EXPECT_EQ(log.text().find(line), log.text().rfind(line)) << "logged once";

  // Across submissions, with part of the batch in each.
  submit(Pushbuffer().raw({gpu_method_header(3, 0, 0x8E4, 3), 4}));
  submit(Pushbuffer().raw({5, 6}));
  EXPECT_EQ(cb_words(6), (std::vector<u32>{1, 2, 3, 4, 5, 6}));
}

TEST_F(GpuParser, AnEntryInUnmappedOrScatteredMemory) {
  // Two GPU pages onto guest pages that are not neighbours: parsed from a copy.
  constexpr u64 va = 0x600000000;
  ASSERT_EQ(gpu_mmu_map(va, arena_base + 0x300000, 0x1000), 0);
  ASSERT_EQ(gpu_mmu_map(va + 0x1000, arena_base + 0x500000, 0x1000), 0);
  const u32 words[] = {gpu_method_header(1, 0, 0x47, 1), 0x77};
  std::memcpy(guest(arena_base + 0x300000 + 0xFFC), &words[0], 4);
  std::memcpy(guest(arena_base + 0x500000), &words[1], 4);
  const u64 entries[] = {gpfifo_entry(va + 0xFFC, 2), gpfifo_entry(0x700000000, 1000), gpfifo_entry(va, 0)};
  gpu_process_gpfifo(entries, 3, 1);
  EXPECT_EQ(channel()->maxwell3d[0x47], 0x77u);
}

using GpuBinding = GpuCommandTest;

TEST_F(GpuBinding, ClassesBindBySubchannelAndUnknownOnesFallBack) {
  Pushbuffer pb;
  pb.incrementing(5, 0, {0x0001B197}).incrementing(5, 0x47, {0x11});  // 3D on sub 5
  pb.incrementing(2, 0, {0x1234}).incrementing(2, 0x65, {0x22});       // unknown: sub 2's engine, I2M
  pb.incrementing(0, 0, {gpu_class_compute}).incrementing(0, 0x70, {0x33});
  pb.incrementing(6, 0x48, {0x44});                                    // nothing on sub 6
  submit(pb);
  GpuChannel* c = channel();
  EXPECT_EQ(c->classes[5], 0xB197u);
  EXPECT_EQ(c->maxwell3d[0x47], 0x11u);
  EXPECT_EQ(c->classes[2], 0x1234u);
  EXPECT_EQ(c->i2m[0x65], 0x22u);
  EXPECT_EQ(c->compute[0x70], 0x33u);
  EXPECT_EQ(c->maxwell3d[0x70], 0u);
  EXPECT_EQ(c->maxwell3d[0x48], 0u);
  EXPECT_EQ(c->channel_methods[0], gpu_class_compute);
}

TEST_F(GpuBinding, NewChannelsArePreset) {
  GpuChannel* c = channel(7);
  EXPECT_EQ(c->key, 7u);
  const u32 classes[8] = {0xB197, 0xB1C0, 0xA140, 0x902D, 0xB0B5, 0, 0, 0};
  for (u32 s = 0; s < 8; s++) EXPECT_EQ(c->classes[s], classes[s]) << s;
  EXPECT_EQ(c->maxwell3d[0x4E], 1u);
  EXPECT_EQ(c->maxwell3d[0x4B8], 1u);
  EXPECT_EQ(c->maxwell3d[0x556], 1u);
  for (u32 i = 0x680; i <= 0x687; i++) EXPECT_EQ(c->maxwell3d[i], 0x1111u);
  EXPECT_EQ(c->maxwell3d[0x688], 0u);
}

TEST_F(GpuBinding, The65thKeySharesTheLastChannel) {
  LogCapture log;
  GpuChannel* last = nullptr;
  for (u32 key = 100; key < 164; key++) last = channel(key);
  EXPECT_EQ(channel(100)->key, 100u);
  EXPECT_EQ(channel(164), last);
  EXPECT_EQ(channel(999), last);
  EXPECT_EQ(log.text(), "gpu: more than 64 channels, sharing the last one\n");
}

// A draw is pending; does a write between it and an identical instanced draw
// hand it on? Handed on: two draws reach the renderer; kept: one with 2 instances.
TEST_F(GpuBinding, WhichWritesHandOnThePendingDraw) {
  struct Case {
    const char* what;
    u32 bind_sub0;  // class bound to subchannel 0 before the draws (0: leave)
    u32 sub, method, value;
    bool flushes;
  };
  const Case cases[] = {
      {"compute method", 0, 1, 0x70, 1, true},
      {"I2M method", 0, 2, 0x70, 1, true},
      {"2D method", 0, 3, 0x70, 1, true},
      {"DMA method", 0, 4, 0x70, 1, true},
      {"channel method", 0, 0, 0x1C, 1, true},
      {"unchanged 3D register", 0, 0, 0x70, 0, false},
      // Unchanged values, so only the routing rule can hand it on.
      {"unknown class on sub 0", 0x1234, 0, 0x70, 0, false},
      {"unknown class on sub 5", 0, 5, 0x70, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gpu_command_reset_for_test();
    recorded = RendererRecord();
    recorded.active = 1;
    gpu_set_renderer_hooks(recording_renderer());
    Pushbuffer pb;
    if (c.bind_sub0) pb.incrementing(0, 0, {c.bind_sub0});
    pb.incrementing(5, 0, {0x4321});
    pb.incrementing(0, 0x35D, {0, 3}).immediate(0, 0x586, 4).immediate(0, 0x585, 0);
    pb.incrementing(c.sub, c.method, {c.value});
    pb.incrementing(0, 0x35D, {0, 3}).incrementing(0, 0x586, {4 | 1u << 26}).immediate(0, 0x585, 0);
    submit(pb);
    ASSERT_EQ(recorded.draws.size(), c.flushes ? 2u : 1u);
    EXPECT_EQ(recorded.draws.front().instances, c.flushes ? 1u : 2u);
  }
}

using GpuChannelSemaphore = GpuCommandTest;

Pushbuffer semaphore(u64 offset, u32 payload, u32 operation) {
  Pushbuffer pb;
  const u64 va = gpu_base + offset;
  pb.incrementing(0, 0x04, {static_cast<u32>(va >> 32), static_cast<u32>(va), payload, operation});
  return pb;
}

TEST_F(GpuChannelSemaphore, ReleasesOf4And16Bytes) {
  std::memset(guest(arena_base + sem_area), 0xEE, 64);
  gpu_counters.time_base = 1'000'000'000;
  submit(semaphore(sem_area, 0x12345678, 0x01000002));
  submit(semaphore(sem_area + 32, 0x9ABC, 2));
  EXPECT_EQ(word_at(sem_area), 0x12345678u);
  EXPECT_EQ(word_at(sem_area + 4), 0xEEEEEEEEu) << "4 bytes only";
  EXPECT_EQ(word_at(sem_area + 32), 0x9ABCu);
  EXPECT_EQ(word_at(sem_area + 36), 0u);
  EXPECT_EQ(dword_at(sem_area + 40), (1'000'000'000ull >> 8) * 384 / 625);
  EXPECT_EQ(word_at(sem_area + 48), 0xEEEEEEEEu);
}

TEST_F(GpuChannelSemaphore, AcquiresMetByAnotherThread) {
  struct Case {
    u32 op, payload, before, arrives;
  };
  // Equal; greater or equal (as a signed difference, across the wrap); any
  // bit of the AND.
  const Case cases[] = {{1, 5, 0, 5}, {4, 0xFFFFFFF0, 0xFFFFFF00, 3}, {8, 0x30, 0x4, 0x10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    put_word(sem_area, c.before);
    std::atomic<bool> written{false};
    LogCapture log;
    std::thread helper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      written = true;
      __atomic_store_n(reinterpret_cast<u32*>(guest(arena_base + sem_area)), c.arrives, __ATOMIC_RELEASE);
    });
    submit(semaphore(sem_area, c.payload, c.op));
    EXPECT_TRUE(written.load()) << "returned before the value came";
    helper.join();
    EXPECT_EQ(log.text().find("waits for"), std::string::npos);
  }
}

TEST_F(GpuChannelSemaphore, AnAcquireGivesUpAfterTwoSecondsAndSaysSo) {
  put_word(sem_area, 3);
  LogCapture log;
  const auto start = Clock::now();
  submit(semaphore(sem_area, 5, 1).incrementing(0, 0x47, {9}));
  EXPECT_GE(Clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(channel()->maxwell3d[0x47], 9u) << "the stream goes on";
  const std::string line = "gpu: semaphore 400100000 waits for 5 (has 3)\n";
  EXPECT_NE(log.text().find(line), std::string::npos) << log.text();
  EXPECT_EQ(log.text().find(line), log.text().rfind(line));
}

TEST_F(GpuChannelSemaphore, ReductionsOfEveryOperation) {
  struct Case {
    u32 op, x, operand;
    i32 is_signed;
    u32 want;
  };
  const Case cases[] = {
      {0, 5, 0xFFFFFFFF, 0, 5},          {0, 5, 0xFFFFFFFF, 1, 0xFFFFFFFF},  // min
      {1, 5, 0xFFFFFFFF, 0, 0xFFFFFFFF}, {1, 5, 0xFFFFFFFF, 1, 5},           // max
      {2, 0xF0F0, 0xFF00, 0, 0x0FF0},    {3, 0xF0F0, 0xFF00, 0, 0xF000},
      {4, 0xF0F0, 0xFF00, 0, 0xFFF0},    {5, 0xFFFFFFFF, 2, 0, 1},  // add wraps
      {6, 3, 3, 0, 0},                   {6, 2, 3, 0, 3},            // increment
      {6, 7, 3, 0, 0},                   {7, 0, 3, 0, 3},            // decrement
      {7, 3, 3, 0, 2},                   {7, 4, 3, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "op " << c.op << " x " << c.x << " operand " << c.operand);
    put_word(sem_area, c.x);
    gpu_semaphore_reduce(gpu_base + sem_area, c.op, c.operand, c.is_signed);
    EXPECT_EQ(word_at(sem_area), c.want);
  }
  for (u32 op = 8; op < 16; op++) {
    put_word(sem_area, 0x1234);
    gpu_semaphore_reduce(gpu_base + sem_area, op, 0xFFFF, 0);
    EXPECT_EQ(word_at(sem_area), 0x1234u) << op;
  }
  // Through the channel method: operation in bits 27-30, bit 31 clear is signed.
  put_word(sem_area, 5);
  submit(semaphore(sem_area, 0xFFFFFFFF, 16 | 0u << 27));
  EXPECT_EQ(word_at(sem_area), 0xFFFFFFFFu) << "signed minimum";
  put_word(sem_area, 5);
  submit(semaphore(sem_area, 0xFFFFFFFF, 16 | 0u << 27 | 1u << 31));
  EXPECT_EQ(word_at(sem_area), 5u) << "unsigned minimum";
}

TEST_F(GpuChannelSemaphore, HeldWritesAndReductionsAreNotDoneHere) {
  GpuRendererHooks h = {};
  h.hold_semaphore_write = [](u64, const void*, u32 size) { return size == 4 ? 1 : 0; };
  h.hold_semaphore_reduce = [](u64, u32, u32, i32) { return 1; };
  gpu_set_renderer_hooks(h);
  put_word(sem_area, 1);
  submit(semaphore(sem_area, 7, 0x01000002));
  submit(semaphore(sem_area, 7, 16 | 5u << 27));
  EXPECT_EQ(word_at(sem_area), 1u);
  submit(semaphore(sem_area, 7, 2));
  EXPECT_EQ(word_at(sem_area), 7u) << "a 16-byte release the renderer declined";
}

TEST_F(GpuChannelSemaphore, SyncpointOperations) {
  Pushbuffer pb;
  pb.incrementing(0, 0x1C, {0, 42u << 8 | 1}).incrementing(0, 0x1D, {42u << 8 | 1});
  submit(pb);
  EXPECT_EQ(nvdrv_syncpoint_read(42), 2u);
  // A wait that is met returns at once; the renderer's increment replaces the plain one.
  static u32 held = 0;
  GpuRendererHooks h = {};
  h.syncpoint_increment = [](u32 id) { held = id; };
  gpu_set_renderer_hooks(h);
  const auto start = Clock::now();
  submit(Pushbuffer().incrementing(0, 0x1C, {2, 42u << 8}).incrementing(0, 0x1D, {43u << 8 | 1}));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(held, 43u);
  EXPECT_EQ(nvdrv_syncpoint_read(43), 0u);
}

using GpuTimestamp = GpuCommandTest;

TEST_F(GpuTimestamp, FrozenPerFrameUnlessTheGameScalesItself) {
  const i32 saved = settings.game_dynamic_resolution;
  settings.game_dynamic_resolution = 0;
  gpu_counters.time_base = 0x40000000;
  const u64 b = 0x40000000 >> 8;
  EXPECT_EQ(gpu_timestamp(), b * 384 / 625);
  EXPECT_EQ(gpu_timestamp(), (b + 16) * 384 / 625);
  EXPECT_EQ(gpu_timestamp(), (b + 32) * 384 / 625);
  // A later frame's base goes on from there.
  gpu_counters.time_base = 0x80000000;
  EXPECT_EQ(gpu_timestamp(), (0x80000000ull >> 8) * 384 / 625);

  // The guest clock itself, never decreasing, also when switched back.
  settings.game_dynamic_resolution = 1;
  u64 previous = gpu_timestamp();
  for (int i = 0; i < 100; i++) {
    const u64 t = gpu_timestamp();
    EXPECT_GE(t, previous);
    previous = t;
  }
  settings.game_dynamic_resolution = 0;
  EXPECT_GE(gpu_timestamp(), previous);
  settings.game_dynamic_resolution = saved;
}

using GpuSubmit = GpuCommandTest;

TEST_F(GpuSubmit, RunsInlineWithoutARendererAndQueuesWithOne) {
  const std::vector<u32> words = semaphore(sem_area, 0xAB, 0x01000002).words;
  std::memcpy(guest(arena_base + cmd_area), words.data(), words.size() * 4);
  const u64 entry = gpfifo_entry(gpu_base + cmd_area, static_cast<u32>(words.size()));
  nvdrv_syncpoint_set_for_test(50, 1);
  gpu_submit(&entry, 1, 30, 2, 50, 1);
  EXPECT_EQ(word_at(sem_area), 0xABu);
  EXPECT_EQ(nvdrv_syncpoint_read(30), 2u);
  EXPECT_EQ(gpu_counters.submits.load(), 1u);

  static u32 queued = 0;
  GpuRendererHooks h = {};
  h.queue_submit = [](const u64*, u32 count, u32, u32 increments, i32, u32) {
    queued = count * 100 + increments;
    return 1;
  };
  gpu_set_renderer_hooks(h);
  put_word(sem_area, 0);
  gpu_submit(&entry, 1, 30, 2, -1, 0);
  EXPECT_EQ(queued, 102u);
  EXPECT_EQ(word_at(sem_area), 0u) << "the GPU thread runs it";
  EXPECT_EQ(nvdrv_syncpoint_read(30), 2u);
  EXPECT_EQ(gpu_counters.submits.load(), 2u);
}

}  // namespace
