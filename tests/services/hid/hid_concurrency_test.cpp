// A reader on another thread, as the game reads: the newest index with an
// acquire load, then the entry with plain reads. Every entry it can see is
// whole: its sequence word is twice the sampling number in its state.
#include <atomic>
#include <chrono>
#include <thread>

#include "services/hid/hid_fixture.h"

using HidConcurrency = HidTest;

TEST_F(HidConcurrency, AReaderNeverSeesAHalfWrittenEntry) {
  const u64 lifo = hid_npad_offset_of(0) + hid_npad_full_key_lifo;
  u8* memory = hid_memory();
  std::atomic<bool> done{false};
  // The sampling number of the reader's last finished read. The ring reuses
  // 17 entries in turn, so the writer stays within 8 samples of it: a lapped
  // read is a race the format allows, not the fault looked for here.
  std::atomic<u64> read_up_to{2};
  std::atomic<u64> reads{0}, torn{0};

  std::thread reader([&] {
    while (!done.load(std::memory_order_relaxed)) {
      const u64 index =
          std::atomic_ref<u64>(*reinterpret_cast<u64*>(memory + lifo + hid_lifo_index_offset)).load(std::memory_order_acquire);
      const u8* entry = memory + lifo + hid_lifo_header_size + index * hid_npad_entry;
      u64 sequence;
      HidNpadState state;
      std::memcpy(&sequence, entry, 8);
      std::memcpy(&state, entry + 8, sizeof state);
      // Start-up's two samples carry no buttons.
      const u64 buttons = state.sampling_number > 2 ? state.sampling_number : 0;
      if (sequence != 2 * state.sampling_number || state.buttons != buttons) torn++;
      reads++;
      read_up_to.store(state.sampling_number, std::memory_order_release);
    }
  });

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool in_time = true;
  for (u64 n = 3; n < 3 + 10000 && in_time; n++) {
    while (n > read_up_to.load(std::memory_order_acquire) + 8) {
      if (std::chrono::steady_clock::now() > deadline) {
        in_time = false;
        break;
      }
      std::this_thread::yield();
    }
    ControllerState c{};
    c.buttons = n;  // the sample's own number, so a torn entry shows in the buttons too
    hid_update(c);
  }
  done = true;
  reader.join();
  EXPECT_TRUE(in_time);
  EXPECT_GT(reads.load(), 0u);
  EXPECT_EQ(torn.load(), 0u);
}
