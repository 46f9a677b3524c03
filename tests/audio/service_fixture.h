#pragma once
// The audio services as the game reaches them: sessions on their factories,
// requests built with the guest-side builder and sent through the kernel
// calls, on a guest clock the test moves, with a mapped data area for the
// game's buffers. No device is open: what would be played reaches the
// recorder's hook, which the fixture keeps.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "audio/audio_services.h"
#include "audio/audout.h"
#include "audio/music.h"
#include "audio/output.h"
#include "core/guest_clock.h"
#include "core/recompiled_code.h"
#include "services/sm/sm.h"
#include "support/ipc_session.h"

struct PlayedBlocks {
  std::mutex lock;
  std::vector<float> samples;
  std::vector<u64> times;
};
inline PlayedBlocks played_blocks;

inline std::atomic<u64> fake_host_ns{1'000'000'000};

// A reply as the test reads it.
struct ServiceCall {
  u64 x0 = 0;
  u32 result = 0;
  std::vector<u8> data;
  u32 copy_handle = 0;
  u32 object = 0;  // the first move handle
  u32 u32_at(u32 offset) const {
    u32 v = 0;
    if (offset + 4 <= data.size()) std::memcpy(&v, data.data() + offset, 4);
    return v;
  }
  u64 u64_at(u32 offset) const {
    u64 v = 0;
    if (offset + 8 <= data.size()) std::memcpy(&v, data.data() + offset, 8);
    return v;
  }
};

struct ServiceBuffers {
  u64 in_address = 0, in_size = 0;    // an A descriptor when given
  u64 out_address = 0, out_size = 0;  // a B descriptor when given
};

class AudioServiceTest : public IpcSessionTest {
 public:
  static constexpr u64 data_address = 0x20000000;
  static constexpr u64 data_size = 0x100000;
  static constexpr u64 unmapped_address = 0x30000000;

 protected:
  void SetUp() override {
    IpcSessionTest::SetUp();
    ASSERT_EQ(mem_map(data_address, data_size, mem_state_normal, mem_perm_rw), 0);
    if (!hle_event_audio_renderer) {
      hle_event_audio_renderer = kernel_event_create("audio renderer", 0);
      kernel_object_retain(&hle_event_audio_renderer->header);
    }
    hle_event_audio_renderer->signaled = 0;
    audio_output_reset_for_test();
    audio_music_reset_for_test();
    audout_reset_for_test();
    audio_set_renderer_hooks({});
    audren_behind = 0;
    fake_host_ns = 1'000'000'000;
    clock_reset_for_test([] { return fake_host_ns.load(); });
    clock_start_ns();
    {
      std::lock_guard<std::mutex> g(played_blocks.lock);
      played_blocks.samples.clear();
      played_blocks.times.clear();
    }
    audio_set_recorder_hook([](const float* frames, u32 count, u64 time) {
      std::lock_guard<std::mutex> g(played_blocks.lock);
      played_blocks.samples.insert(played_blocks.samples.end(), frames, frames + 2 * count);
      played_blocks.times.push_back(time);
    });
    saved_program_id = code_module_program_id;
  }
  void TearDown() override {
    audout_reset_for_test();
    audio_output_reset_for_test();
    audio_music_reset_for_test();
    audio_set_renderer_hooks({});
    clock_reset_for_test(nullptr);
    code_module_program_id = saved_program_id;
    IpcSessionTest::TearDown();
  }

 public:
  using Call = ServiceCall;
  using Buffers = ServiceBuffers;

  static void advance_ms(double ms) { fake_host_ns += static_cast<u64>(ms * 1e6); }

  // A session on a new object of the factory.
  static u32 open(IpcFactory factory) { return ipc_session_create(factory()); }

  Call call(u32 handle, u32 command, const std::vector<u8>& args = {}, const Buffers& b = {}) {
    guest_ipc::Request q = cmif(command);
    q.args = args.empty() ? nullptr : args.data();
    q.args_size = static_cast<u32>(args.size());
    if (b.in_address || b.in_size) {
      q.a[0] = {b.in_address, b.in_size, 0};
      q.a_count = 1;
    }
    if (b.out_address || b.out_size) {
      q.b[0] = {b.out_address, b.out_size, 0};
      q.b_count = 1;
    }
    Call c;
    const guest_ipc::Reply reply = send(handle, q, &c.x0);
    c.result = reply.result;
    c.data.assign(reply.data, reply.data + reply.data_size);
    if (reply.copy_count) c.copy_handle = reply.copy_handles[0];
    if (reply.move_count) c.object = reply.move_handles[0];
    return c;
  }

  static std::vector<u8> words(std::initializer_list<u32> values) {
    std::vector<u8> out(values.size() * 4);
    u32 i = 0;
    for (u32 v : values) std::memcpy(out.data() + 4 * i++, &v, 4);
    return out;
  }
  static std::vector<u8> u64_arg(u64 value) {
    std::vector<u8> out(8);
    std::memcpy(out.data(), &value, 8);
    return out;
  }
  static u8* guest(u64 address) { return mem_host_pointer(address); }

  // The object behind a session handle.
  static IpcService* object_of(u32 handle) {
    auto* session = reinterpret_cast<IpcSession*>(kernel_handle_lookup_kind(handle, kernel_kind_session));
    return session ? session->service : nullptr;
  }

  std::vector<float> played() {
    std::lock_guard<std::mutex> g(played_blocks.lock);
    return played_blocks.samples;
  }
  std::vector<u64> played_times() {
    std::lock_guard<std::mutex> g(played_blocks.lock);
    return played_blocks.times;
  }

  u64 saved_program_id = 0;
};
