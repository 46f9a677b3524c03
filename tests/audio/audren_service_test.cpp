// "audren:u", IAudioRenderer and IAudioDevice through the kernel calls, and
// the renderer's ticker on a clock its sleeps move.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "service_fixture.h"

namespace {

// Output buffers start 0x1000 past the input at data_address, so an answer written by the service
// cannot overlay the bytes passed in.
constexpr u64 out_address = AudioServiceTest::data_address + 0x1000;

// What the renderer hooks saw. The hooks capture nothing and report through this global; the
// renderer and its buffers are kept as copies, so the checks do not lean on pointers that were
// only lent to the hook.
struct UpdateSeen {
  int calls = 0;
  AudioRenderer renderer{};
  AudioRendererBuffers buffers{};
  int freed = 0;
};
UpdateSeen seen;

class AudrenServiceTest : public AudioServiceTest {
 protected:
  void SetUp() override {
    AudioServiceTest::SetUp();
    // The global outlives each test, so counts from an earlier one would otherwise carry over.
    seen = UpdateSeen{};
  }
  // Opens the service, then sends command 0 with the parameter and returns the handle of the
  // object it answers. The check is an EXPECT because gtest's ASSERT macros cannot be used in a
  // function that returns a value.
  u32 open_renderer(const std::vector<u8>& parameter) {
    const u32 service = open(audren_open_service);
    const Call c = call(service, 0, parameter);
    EXPECT_NE(c.object, 0u);
    return c.object;
  }
  // Three words fill bytes 0 to 11; each later byte holds its index plus one (byte 12 is 13, byte
  // 51 is 52), so a copy that is shifted or cut short shows up in the memcmp.
  static std::vector<u8> parameter() {
    std::vector<u8> p(64);
    for (u32 i = 0; i < 64; i++) p[i] = static_cast<u8>(i + 1);
    const u32 head[3] = {48000, 240, 3};
    std::memcpy(p.data(), head, sizeof head);
    return p;
  }
};

TEST_F(AudrenServiceTest, TheWorkBufferSizeIsComputedIn64Bits) {
  const u32 service = open(audren_open_service);
  struct Case {
    u32 at16, at20, at28;
    u64 size;
  };
  // The second case adds 24576 + 4096 + 8192 + 278528 = 315392. The third gives 15393163063808,
  // while 32-bit arithmetic would wrap to 274944; the ull suffix keeps the expected value itself
  // from wrapping.
  const Case cases[] = {
      {0, 0, 0, 0x44000},
      {24, 8, 4, 24 * 1024 + 8 * 512 + 4 * 2048 + 0x44000},
      {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFFull * (1024 + 512 + 2048) + 0x44000},
  };
  for (const Case& c : cases) {
    std::vector<u8> args(32, 0);
    std::memcpy(args.data() + 16, &c.at16, 4);
    std::memcpy(args.data() + 20, &c.at20, 4);
    std::memcpy(args.data() + 28, &c.at28, 4);
    EXPECT_EQ(call(service, 1, args).u64_at(0), c.size);
  }
}

TEST_F(AudrenServiceTest, ARendererAnswersItsParameterAndSwitchesState) {
  const u32 renderer = open_renderer(parameter());
  EXPECT_EQ(call(renderer, 0).u32_at(0), 48000u);
  EXPECT_EQ(call(renderer, 1).u32_at(0), 240u);
  EXPECT_EQ(call(renderer, 2).u32_at(0), 3u);
  EXPECT_EQ(call(renderer, 3).u32_at(0), 1u);  // opened stopped
  // The object's live state, so the test can plant values in it and see what a command does to
  // them.
  auto* state = static_cast<AudioRenderer*>(object_of(renderer)->state);
  EXPECT_EQ(std::memcmp(state->parameter, parameter().data(), 52), 0);  // 52 bytes kept
  // A non-zero deadline is planted first, so the zero read after command 5 proves that the command
  // reset it.
  state->deadline_ns = 123;
  call(renderer, 5);
  EXPECT_EQ(call(renderer, 3).u32_at(0), 0u);
  EXPECT_EQ(state->deadline_ns, 0u);
  state->deadline_ns = 123;
  // Set by hand to show that command 6 also clears the global behind flag, not just this
  // renderer's own deadline.
  audren_behind = 1;
  call(renderer, 6);
  EXPECT_EQ(call(renderer, 3).u32_at(0), 1u);
  EXPECT_EQ(state->deadline_ns, 0u);
  EXPECT_EQ(audren_behind, 0);
  EXPECT_EQ(call(renderer, 11).u32_at(0), 0u);
  // These commands succeed with an empty answer; only the result and the absence of data are
  // checked.
  for (u32 command : {8u, 9u, 12u, 40u}) {
    const Call c = call(renderer, command);
    EXPECT_EQ(c.result, 0u);
    EXPECT_TRUE(c.data.empty()) << command;
  }
  // The copied handle must lead to the one global event that the behind flag signals, not to a new
  // event for this renderer.
  const Call event = call(renderer, 7);
  EXPECT_EQ(kernel_handle_lookup_kind(event.copy_handle, kernel_kind_event), &hle_event_audio_renderer->header);
}

TEST_F(AudrenServiceTest, UpdatesGoToTheRenderersHookWithTheirBuffers) {
  const u32 renderer = open_renderer(parameter());
  EXPECT_EQ(call(renderer, 4, {}, {.in_address = data_address, .in_size = 64, .out_address = out_address, .out_size = 128})
                .result,
            0u);  // no renderer yet: answered 0
  // The hook's return value must come back unchanged as the result of the call, hence a value
  // other than 0.
  audio_set_renderer_hooks({.request_update =
                                [](AudioRenderer* r, const AudioRendererBuffers& b) {
                                  seen.calls++;
                                  seen.renderer = *r;
                                  seen.buffers = b;
                                  return 2201u;
                                },
                            .mixer_free = [](AudioRenderer*) { seen.freed++; }});
  // Both commands end in the same hook with the same buffers, so two calls are counted below.
  for (u32 command : {4u, 10u}) {
    const Call c = call(renderer, command, {},
                        {.in_address = data_address, .in_size = 64, .out_address = out_address, .out_size = 128});
    EXPECT_EQ(c.result, 2201u);
  }
  EXPECT_EQ(seen.calls, 2);
  EXPECT_EQ(seen.renderer.sample_count, 240u);
  EXPECT_EQ(seen.buffers.input_address, data_address);
  EXPECT_EQ(seen.buffers.input_size, 64u);
  EXPECT_EQ(seen.buffers.output_address, out_address);
  EXPECT_EQ(seen.buffers.output_size, 128u);
  // Closing the handle ends the renderer, and mixer_free must run exactly once for it.
  close_handle(renderer);
  EXPECT_EQ(seen.freed, 1);
}

TEST_F(AudrenServiceTest, TheSetBehindFlagSignalsTheEventAtOnce) {
  audren_set_behind(1);
  EXPECT_EQ(hle_event_audio_renderer->signaled, 1);
  // Cleared by hand, because otherwise the signal from setting the flag would hide whether
  // clearing it signals too.
  hle_event_audio_renderer->signaled = 0;
  audren_set_behind(0);
  EXPECT_EQ(hle_event_audio_renderer->signaled, 0);
}

TEST_F(AudrenServiceTest, TheAudioDeviceNamesItsOutputWithinTheGamesBuffer) {
  const u32 service = open(audren_open_service);
  for (u32 open_command : {2u, 4u}) {
    SCOPED_TRACE(open_command);
    const u32 device = call(service, open_command).object;
    ASSERT_NE(device, 0u);
    // These two commands write whole 256-byte entries and answer how many they wrote: 256 bytes of
    // room give 1, while 255 give 0 and leave the buffer alone.
    for (u32 command : {0u, 6u}) {
      // The fill reaches past byte 255, so a write beyond the entry would change byte 256.
      std::memset(guest(out_address), 0x55, 300);
      EXPECT_EQ(call(device, command, {}, {.out_address = out_address, .out_size = 256}).u32_at(0), 1u);
      EXPECT_STREQ(reinterpret_cast<const char*>(guest(out_address)), "AudioTvOutput");
      // The name takes 13 characters, and the rest of its entry must be zeroed.
      for (u32 i = 13; i < 256; i++) ASSERT_EQ(guest(out_address)[i], 0) << i;
      EXPECT_EQ(guest(out_address)[256], 0x55);
      std::memset(guest(out_address), 0x55, 300);
      EXPECT_EQ(call(device, command, {}, {.out_address = out_address, .out_size = 255}).u32_at(0), 0u);
      EXPECT_EQ(guest(out_address)[0], 0x55);
      EXPECT_EQ(call(device, command, {}, {.out_address = unmapped_address, .out_size = 256}).u32_at(0), 0u);
    }
    // These commands cut the name to the buffer instead: 5 bytes hold "Audio" with no terminator,
    // and 20 bytes hold 13 characters and 7 zeros.
    for (u32 command : {3u, 10u, 13u}) {
      std::memset(guest(out_address), 0x55, 300);
      call(device, command, {}, {.out_address = out_address, .out_size = 5});
      EXPECT_EQ(std::memcmp(guest(out_address), "Audio", 5), 0);
      EXPECT_EQ(guest(out_address)[5], 0x55);
      call(device, command, {}, {.out_address = out_address, .out_size = 20});
      EXPECT_STREQ(reinterpret_cast<const char*>(guest(out_address)), "AudioTvOutput");
      for (u32 i = 13; i < 20; i++) ASSERT_EQ(guest(out_address)[i], 0) << i;
      EXPECT_EQ(guest(out_address)[20], 0x55);
      EXPECT_EQ(call(device, command, {}, {.out_address = unmapped_address, .out_size = 64}).x0, 0u);
      // Only 8 of the 64 bytes lie inside the data area; the call must still succeed although the
      // buffer runs past its end.
      EXPECT_EQ(call(device, command, {}, {.out_address = data_address + data_size - 8, .out_size = 64}).x0, 0u);
    }
    // The answer carries a float as raw bits, so it is compared with the bits of 1.0f, 0x3F800000.
    u32 one;
    const float f = 1.0f;
    std::memcpy(&one, &f, 4);
    EXPECT_EQ(call(device, 2).u32_at(0), one);
    EXPECT_EQ(call(device, 8).u32_at(0), one);
    EXPECT_EQ(call(device, 5).u32_at(0), 2u);
    for (u32 command : {4u, 11u, 12u}) {
      const Call c = call(device, command);
      auto* event = reinterpret_cast<KernelEvent*>(kernel_handle_lookup_kind(c.copy_handle, kernel_kind_event));
      ASSERT_NE(event, nullptr);
      // The event is already signaled when it is handed out, so a first wait on it need not block.
      EXPECT_EQ(event->signaled, 1);
      EXPECT_STREQ(event->header.name, "audio device");
    }
  }
}

// The ticker on a clock that only its sleeps move.
struct TickerWorld {
  u64 now = 0;
  int signals = 0;
  std::vector<u64> signal_times;
};
TickerWorld world;

// Clock, sleep and signal, in that order. A sleep moves the time by exactly what was asked, which
// lets the signal times be compared without tolerance.
const AudrenTickerHooks ticker_hooks = {
    [] { return world.now; },
    [](i64 ns) { world.now += static_cast<u64>(ns); },
    [] {
      world.signals++;
      world.signal_times.push_back(world.now);
    },
};

TEST_F(AudrenServiceTest, TheTickerSignalsEvery5msAndEveryMillisecondWhileBehind) {
  world = TickerWorld{};
  u64 next = 0;
  // Each call returns the deadline that the next call must be given; 20 periods of 5 ms from 0 end
  // at 100 ms.
  for (int i = 0; i < 20; i++) next = audren_ticker_period(next, ticker_hooks);
  EXPECT_EQ(world.signals, 20);
  EXPECT_EQ(next, 100'000'000u);
  for (int i = 0; i < 20; i++) EXPECT_EQ(world.signal_times[i], (i + 1) * 5'000'000ull);

  world.signals = 0;
  audren_behind = 1;
  next = audren_ticker_period(next, ticker_hooks);
  EXPECT_EQ(world.signals, 6);  // one per 1 ms sleep, then the period's own
  audren_behind = 0;

  // Far behind: the schedule starts again from now instead of catching up.
  world.now += 80'000'000;
  // The time is now 185 ms and the next deadline would have been 110 ms. One signal stands for all
  // the missed periods, and the schedule goes on from 185 ms.
  world.signals = 0;
  next = audren_ticker_period(next, ticker_hooks);
  EXPECT_EQ(world.signals, 1);
  EXPECT_EQ(next, world.now);
  next = audren_ticker_period(next, ticker_hooks);
  EXPECT_EQ(world.now, next);
  EXPECT_EQ(world.signals, 2);
}

TEST_F(AudrenServiceTest, TheTickerRunsOnTheGuestClock) {
  // The thread's own clock is the guest clock: with virtual time slowing it,
  // the periods stretch with it.
  world = TickerWorld{};
  // advance_ms takes milliseconds, so a sleep of 5,000,000 ns becomes 5.0.
  const AudrenTickerHooks guest = {clock_now_ns, [](i64 ns) { advance_ms(ns / 1e6); }, [] { world.signals++; }};
  u64 next = clock_now_ns();
  const u64 start = next;
  for (int i = 0; i < 10; i++) next = audren_ticker_period(next, guest);
  EXPECT_EQ(world.signals, 10);
  EXPECT_GE(clock_now_ns() - start, 50'000'000u);
  // Ten periods make 50 ms; the bound leaves less than 0.1 ms of drift for each.
  EXPECT_LT(clock_now_ns() - start, 51'000'000u);
}

}  // namespace
