// The buffer queue's slots: registration, dequeue with its one wait, queue
// with its fence waits and crop, cancel.
#include <chrono>
#include <thread>

#include "services/vi/vi_fixture.h"
#include "support/log_capture.h"

namespace {

using Clock = std::chrono::steady_clock;

// DequeueBuffer's slot.
u32 dequeue() {
  const std::vector<u8> request = Parcel{}.build();
  u8 reply[2048 + 16];
  const u32 n = vi_transact_parcel(3, request.data(), request.size(), reply, sizeof reply);
  const std::vector<u32> w = reply_words(reply, n);
  return w.empty() ? 0xDEAD : w[0];
}

}  // namespace

using ViQueue = ViTest;

TEST_F(ViQueue, SetPreallocatedBufferKeepsTheFieldsAndLogsTheBuffer) {
  LogCapture log;
  GraphicBuffer g;
  g.nvmap = 3;
  g.offset = 0x1000;
  set_buffer(2, g);
  const VideoBufferSlot s = vi_slot(2);
  EXPECT_EQ(s.valid, 1u);
  EXPECT_EQ(s.pixel_format, 1u);
  EXPECT_EQ(s.nvmap_handle, 3u);
  EXPECT_EQ(s.width, 1280u);
  EXPECT_EQ(s.height, 720u);
  EXPECT_EQ(s.layout, 3u);
  EXPECT_EQ(s.pitch, 5120u);
  EXPECT_EQ(s.offset, 0x1000u);
  EXPECT_EQ(s.block_height_log2, 4u);
  EXPECT_EQ(s.busy, 0u);
  EXPECT_NE(log.text().find("vi: buffer 2  1280x720 pitch=5120 layout=3 bhl=4 fmt=5a nvmap=3\n"), std::string::npos)
      << log.text();
  EXPECT_EQ(log.text().find("graphicbuffer len="), std::string::npos) << "only above log level 1";

  // Out of range is ignored; has-buffer 0 empties the slot.
  Parcel stray;
  stray.words({64, 1}).flattened(g.payload(), 364);
  transact(14, stray);
  Parcel empty;
  empty.words({2, 0});
  transact(14, empty);
  EXPECT_EQ(vi_slot(2).valid, 0u);
}

TEST_F(ViQueue, DequeueTakesTheLowestFreeSlotAndAfterOneWaitFreesThemAll) {
  for (u32 i = 0; i < 3; i++) set_buffer(i);
  EXPECT_EQ(dequeue(), 0u);
  EXPECT_EQ(dequeue(), 1u);
  EXPECT_EQ(dequeue(), 2u);
  for (u32 i = 0; i < 3; i++) EXPECT_EQ(vi_slot(i).busy, 1u);
  // All three busy and nothing queued: one 16 ms wait, then every slot is free.
  const auto start = Clock::now();
  EXPECT_EQ(dequeue(), 0u);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(16));
  EXPECT_EQ(vi_slot(1).busy, 0u);
  EXPECT_EQ(vi_slot(2).busy, 0u);
  EXPECT_EQ(dequeue(), 1u);

  // Slot 0 busy, 1 and 2 free again after a cancel: the lowest free wins.
  Parcel cancel;
  cancel.word(0);
  transact(8, cancel);
  EXPECT_EQ(dequeue(), 0u);
  // Setting a busy slot again leaves it free.
  set_buffer(0);
  EXPECT_EQ(vi_slot(0).busy, 0u);
}

TEST_F(ViQueue, QueueBufferWaitsForAtMostFourFencesAndSkipsTheEmptyOnes) {
  const struct {
    const char* name;
    u32 length;
    u32 fence_count;
    std::vector<FenceWaits::Wait> waits;
  } cases[] = {
      {"length 40: crop only", 40, 6, {}},
      {"length 84, one fence", 84, 1, {{21, 100, 100000000}}},
      {"length 84, six fences: the first four", 84, 6,
       {{21, 100, 100000000}, {22, 101, 100000000}, {24, 103, 100000000}}},
      {"length 84, no fence", 84, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FenceWaits::waits.clear();
    Parcel p;
    // The third fence has no syncpoint; the fifth and sixth lie past the
    // four that are read.
    const std::vector<u8> input = queue_input(std::max(c.length, 100u), 0, 0, 1280, 720, 0, c.fence_count,
                                              {{21, 100}, {22, 101}, {0xFFFFFFFF, 5}, {24, 103}, {25, 104}, {26, 105}});
    p.word(64).flattened(input, c.length);
    EXPECT_EQ(transact(7, p), (std::vector<u32>{1280, 720, 0, 0, 0}));
    ASSERT_EQ(FenceWaits::waits.size(), c.waits.size());
    for (size_t i = 0; i < c.waits.size(); i++) {
      EXPECT_EQ(FenceWaits::waits[i].id, c.waits[i].id);
      EXPECT_EQ(FenceWaits::waits[i].value, c.waits[i].value);
      EXPECT_EQ(FenceWaits::waits[i].timeout_ns, c.waits[i].timeout_ns);
    }
  }
}

TEST_F(ViQueue, TheCropIsKeptAndItsLineLoggedOnlyWhenItChanges) {
  LogCapture log;
  auto queue = [&](i32 l, i32 t, i32 r, i32 b, u32 transform, u32 length = 40) {
    Parcel p;
    p.word(64).flattened(queue_input(length, l, t, r, b, transform, 0), length);
    transact(7, p);
  };
  queue(0, 0, 0, 0, 0);  // the first queue logs even a zero crop
  queue(0, 0, 1280, 720, 0);
  queue(0, 0, 1280, 720, 0);
  queue(0, 0, 1280, 720, 2);
  queue(9, 9, 9, 9, 9, 39);  // too short: nothing taken
  const std::string text = log.text();
  EXPECT_NE(text.find("vi: crop (0,0)-(0,0) transform 0\n"), std::string::npos) << text;
  const std::string line = "vi: crop (0,0)-(1280,720) transform 0\n";
  const size_t first = text.find(line);
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find(line, first + 1), std::string::npos) << "logged twice";
  EXPECT_NE(text.find("vi: crop (0,0)-(1280,720) transform 2\n"), std::string::npos);
  const PresentCrop crop = vi_present_crop();
  EXPECT_EQ(crop.right, 1280);
  EXPECT_EQ(crop.bottom, 720);
  EXPECT_EQ(crop.transform, 2u);
}

TEST_F(ViQueue, QueueBufferFreesItsSlotAndSignalsBuffer) {
  set_buffer(0);
  EXPECT_EQ(dequeue(), 0u);
  kernel_event_clear(vi_buffer_event());
  Parcel p;
  p.word(0).flattened(queue_input(84, 0, 0, 1280, 720, 0, 0), 84);
  transact(7, p);
  EXPECT_EQ(vi_slot(0).busy, 0u);
  EXPECT_EQ(vi_buffer_event()->signaled, 1);
}

using ViQueueThreads = ViTest;

// DequeueBuffer on one guest thread, QueueBuffer on another: the queue
// wakes the waiting dequeue, which takes the freed slot.
TEST_F(ViQueueThreads, AQueueOnAnotherThreadWakesAWaitingDequeue) {
  set_buffer(0);
  set_buffer(1);
  EXPECT_EQ(dequeue(), 0u);
  EXPECT_EQ(dequeue(), 1u);
  for (int round = 0; round < 50; round++) {
    std::thread producer([] {
      Parcel p;
      p.word(1).flattened(queue_input(84, 0, 0, 1280, 720, 0, 0), 84);
      ViTest::transact(7, p);
    });
    // Woken by the queue: slot 1. Or the wait ran out first and freed
    // both: slot 0, and slot 1 is the next one.
    const u32 slot = dequeue();
    producer.join();
    ASSERT_LE(slot, 1u);
    if (slot == 0) {
      EXPECT_EQ(dequeue(), 1u);
    }
    EXPECT_EQ(vi_slot(0).busy + vi_slot(1).busy, 2u);
  }
}
