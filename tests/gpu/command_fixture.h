#pragma once
// Command-processor tests: the 16 MiB guest arena mapped at GPU address
// gpu_base, command words written there and run through gpu_process_gpfifo,
// a renderer made of recording test doubles that tests switch on, and a
// pushbuffer builder.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "gpu/engines/engines.h"
#include "gpu/gpfifo.h"
#include "gpu/gpu.h"
#include "gpu/gpu_channel.h"
#include "gpu/gpu_memory.h"
#include "gpu/syncpoints.h"
#include "gpu_memory_fixture.h"

inline constexpr u64 gpu_base = 0x400000000;
// Where tests put things, as offsets from gpu_base (and from arena_base).
inline constexpr u64 cmd_area = 0;         // command words, 1 MiB
inline constexpr u64 sem_area = 0x100000;  // semaphores and reports
inline constexpr u64 surface_area = 0x200000;

// Command words.
struct Pushbuffer {
  std::vector<u32> words;
  Pushbuffer& incrementing(u32 sub, u32 method, std::initializer_list<u32> values) {
    return batch(1, sub, method, values);
  }
  Pushbuffer& non_incrementing(u32 sub, u32 method, std::initializer_list<u32> values) {
    return batch(3, sub, method, values);
  }
  Pushbuffer& increment_once(u32 sub, u32 method, std::initializer_list<u32> values) {
    return batch(5, sub, method, values);
  }
  Pushbuffer& immediate(u32 sub, u32 method, u32 value) {
    words.push_back(gpu_method_header(4, sub, method, value));
    return *this;
  }
  Pushbuffer& raw(std::initializer_list<u32> values) {
    words.insert(words.end(), values);
    return *this;
  }
  Pushbuffer& append(const Pushbuffer& other) {
    words.insert(words.end(), other.words.begin(), other.words.end());
    return *this;
  }
  // Incrementing writes of a 64-bit GPU address, high word first.
  Pushbuffer& address(u32 sub, u32 method, u64 va) {
    return incrementing(sub, method, {static_cast<u32>(va >> 32), static_cast<u32>(va)});
  }

 private:
  Pushbuffer& batch(u32 mode, u32 sub, u32 method, std::initializer_list<u32> values) {
    words.push_back(gpu_method_header(mode, sub, method, static_cast<u32>(values.size())));
    words.insert(words.end(), values);
    return *this;
  }
};

// What the recording renderer saw.
struct RecordedDraw {
  GpuChannel* channel;
  i32 indexed;
  u32 topology, first, count;
  i32 base_vertex;
  u32 base_instance, instances;
  bool operator==(const RecordedDraw&) const = default;
};
struct RecordedCall {
  GpuChannel* channel;
  u32 a, b;
  bool operator==(const RecordedCall&) const = default;
};
struct RendererRecord {
  i32 active = 0;
  std::vector<RecordedDraw> draws;
  std::vector<RecordedCall> clears;  // a = value
  std::vector<RecordedCall> binds;   // a = stage, b = value
  std::vector<u64> flushes, reloads;
  std::vector<std::string> trace;
  i32 blit_answer = 0;
  u32 blits = 0;
  u32 dispatches = 0;
  u32 launches = 0;
  u64 dispatch_code_base = 0;
  u32 dispatch_qmd_word8 = 0;
  u64 counted_draws = 0;  // through the draw counter hook
  u32 watch = 0;                 // a 3D register each draw records as it reads it
  std::vector<u32> watched_at_draw;
};
inline RendererRecord recorded;

// Only the draw counter, as start-up fills it without a renderer.
inline GpuRendererHooks counting_only() {
  GpuRendererHooks h = {};
  h.count_draw = [] { recorded.counted_draws++; };
  h.draw_count = [] { return recorded.counted_draws; };
  return h;
}

inline GpuRendererHooks recording_renderer() {
  GpuRendererHooks h = counting_only();
  h.renderer_active = [] { return recorded.active; };
  h.draw = [](GpuChannel* c, i32 indexed, u32 topology, u32 first, u32 count, i32 base_vertex, u32 base_instance,
              u32 instances) {
    recorded.draws.push_back({c, indexed, topology, first, count, base_vertex, base_instance, instances});
    recorded.watched_at_draw.push_back(c->maxwell3d[recorded.watch]);
  };
  h.clear = [](GpuChannel* c, u32 v) { recorded.clears.push_back({c, v, 0}); };
  h.constbuf_bind = [](GpuChannel* c, u32 stage, u32 v) { recorded.binds.push_back({c, stage, v}); };
  h.compute_dispatch = [](GpuChannel*, const u8* qmd, u64 code_base) {
    recorded.dispatches++;
    recorded.dispatch_code_base = code_base;
    std::memcpy(&recorded.dispatch_qmd_word8, qmd + 32, 4);
  };
  h.compute_launch = [] { recorded.launches++; };
  h.blit2d = [](const Fermi2dSurface*, const Fermi2dSurface*, u32, u32, u32, u32, double, double, double, double) {
    recorded.blits++;
    return recorded.blit_answer;
  };
  h.rt_flush_to_memory = [](u64 va) { recorded.flushes.push_back(va); };
  h.rt_reload_from_memory = [](u64 va) { recorded.reloads.push_back(va); };
  h.trace_line = [](const char* text) { recorded.trace.emplace_back(text); };
  return h;
}

class GpuCommandTest : public GpuMemoryTest {
 protected:
  void SetUp() override {
    GpuMemoryTest::SetUp();
    gpu_command_reset_for_test();
    nvdrv_syncpoints_reset_for_test();
    recorded = RendererRecord();
    gpu_set_renderer_hooks(counting_only());
    ASSERT_EQ(gpu_mmu_map(gpu_base, arena_base, arena_size), 0);
  }
  void TearDown() override {
    gpu_command_reset_for_test();
    nvdrv_syncpoints_reset_for_test();
    GpuMemoryTest::TearDown();
  }

  // Puts the words of each entry into command memory and runs them as one submission.
  void submit_entries(const std::vector<std::vector<u32>>& entries, u32 key = 1) {
    std::vector<u64> gpfifo;
    for (const std::vector<u32>& words : entries) {
      std::memcpy(guest(arena_base + cmd_area + cursor), words.data(), words.size() * 4);
      gpfifo.push_back(gpfifo_entry(gpu_base + cmd_area + cursor, static_cast<u32>(words.size())));
      cursor += (words.size() * 4 + 15) & ~15ull;
    }
    gpu_process_gpfifo(gpfifo.data(), static_cast<u32>(gpfifo.size()), key);
  }
  void submit(const Pushbuffer& pb, u32 key = 1) { submit_entries({pb.words}, key); }

  static GpuChannel* channel(u32 key = 1) { return gpu_channel_get(key); }
  static u32 word_at(u64 offset) {
    u32 v;
    std::memcpy(&v, guest(arena_base + offset), 4);
    return v;
  }
  static u64 dword_at(u64 offset) {
    u64 v;
    std::memcpy(&v, guest(arena_base + offset), 8);
    return v;
  }
  static void put_word(u64 offset, u32 v) { std::memcpy(guest(arena_base + offset), &v, 4); }
  // The recording renderer, up.
  static void renderer_up() {
    recorded.active = 1;
    gpu_set_renderer_hooks(recording_renderer());
  }

  u64 cursor = 0;
};
