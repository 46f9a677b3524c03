// "audout:u" and IAudioOut through the kernel calls: opening, the queue's
// rules, playback on the guest clock into the output's hand-off, released
// tags, and the game's buffers that are not there.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "service_fixture.h"

namespace {

// The three areas lie apart on purpose: 32 records of 32 bytes end at offset 0x400, below the
// samples at 0x10000, and the samples have 0x70000 bytes before the output area begins.
constexpr u64 record_address = AudioServiceTest::data_address;          // append records, 32 bytes apart
constexpr u64 pcm_address = AudioServiceTest::data_address + 0x10000;  // sample data
constexpr u64 out_address = AudioServiceTest::data_address + 0x80000;  // what the handlers write

class AudoutServiceTest : public AudioServiceTest {
 protected:
  // An IAudioOut of that many channels (as asked), with its answer.
  u32 open_out(u32 channels, Call* answer = nullptr) {
    // Opens a new service session for the output, so a test can hold several outputs side by side.
    // The channel count is the second word of command 1's arguments, and the output comes back as
    // an object handle.
    const u32 service = open(audout_open_service);
    const Call c = call(service, 1, words({0, channels}));
    if (answer) *answer = c;
    EXPECT_EQ(c.result, 0u);
    EXPECT_NE(c.object, 0u);
    return c.object;
  }
  // Looks behind the handle at the session itself, for state that the tests check without a
  // command: the queue's frame counts, the released tags, the unreadable count and the event.
  AudioOutSession* session(u32 handle) { return static_cast<AudioOutSession*>(object_of(handle)->state); }

  // The game's record for a buffer, written at record slot `slot`.
  static u64 record(u32 slot, u64 data, u64 capacity, u64 size) {
    // A record is four u64: the first stays 0 here, then the data address, the capacity and the
    // size in bytes. Writing a slot again replaces the record that was there.
    const u64 at = record_address + 32 * slot;
    const u64 fields[4] = {0, data, capacity, size};
    std::memcpy(guest(at), fields, sizeof fields);
    return at;
  }
  // A capacity of 0 stands for "the same as the size", so a record with a real capacity of 0 has
  // to be written through record() and sent by hand. The tag travels in the call's arguments, not
  // in the record.
  u32 append(u32 out, u64 tag, u64 data, u64 size, u32 slot = 0, u64 capacity = 0) {
    const u64 at = record(slot, data, capacity ? capacity : size, size);
    return call(out, 3, u64_arg(tag), {.in_address = at, .in_size = 32}).result;
  }
  // Released tags through GetReleasedAudioOutBuffer into a buffer of `room` tags.
  std::vector<u64> released(u32 out, u32 room = 8) {
    // The 0xEE filling shows up as a wrong tag if the handler counts a tag without writing it. The
    // first answer word is the count, and tags handed over here are gone from the session, so a
    // second call returns just the newer ones.
    std::memset(guest(out_address), 0xEE, 8 * room);
    const Call c = call(out, 5, {}, {.out_address = out_address, .out_size = 8ull * room});
    std::vector<u64> tags(c.u32_at(0));
    if (!tags.empty()) std::memcpy(tags.data(), guest(out_address), 8 * tags.size());
    return tags;
  }
  // Interleaved samples. The channel number shifts the phase, so left and right differ and a
  // swapped or repeated channel would not match.
  static std::vector<i16> sine(u32 frames, u32 channels, float level = 0.5f) {
    std::vector<i16> pcm(frames * channels);
    for (u32 f = 0; f < frames; f++)
      for (u32 c = 0; c < channels; c++)
        pcm[f * channels + c] = static_cast<i16>(level * 32767 * std::sin(0.05 * f + c));
    return pcm;
  }
  static void put_pcm(const std::vector<i16>& pcm, u64 at = pcm_address) {
    std::memcpy(guest(at), pcm.data(), pcm.size() * 2);
  }
  // Pumping looks at the guest clock, so the time has to move first. 5 ms is one block of 240
  // frames at 48 kHz, which is 480 floats in the stereo output.
  static void pump_after(double ms) {
    advance_ms(ms);
    audout_pump();
  }
};

TEST_F(AudoutServiceTest, OpensStereoOrSixChannelsAndNamesTheDevice) {
  // Read the two rows as pairs: up to two channels become stereo, and anything from three upwards
  // becomes six.
  const u32 asked[] = {0, 1, 2, 3, 4, 6, 8};
  const u32 given[] = {2, 2, 2, 6, 6, 6, 6};
  for (u32 i = 0; i < 7; i++) {
    SCOPED_TRACE(asked[i]);
    Call c;
    open_out(asked[i], &c);
    EXPECT_EQ(c.u32_at(0), 48000u);
    EXPECT_EQ(c.u32_at(4), given[i]);
    EXPECT_EQ(c.u32_at(8), 2u);   // PCM16
    EXPECT_EQ(c.u32_at(12), 1u);  // stopped
  }
  for (IpcFactory factory : {audout_open_service}) {
    const u32 service = open(factory);
    // Commands 0 and 2 answer 1, while 1 and 3 answer as an opened output, whose first word is the
    // rate 48000. All four write the device name.
    for (u32 command : {0u, 1u, 2u, 3u}) {
      SCOPED_TRACE(command);
      std::memset(guest(out_address), 0x55, 16);
      // The name is nine letters and a terminating zero, so ten bytes are just enough. The 0x55
      // behind them must survive.
      const Call c = call(service, command, words({0, 2}), {.out_address = out_address, .out_size = 10});
      EXPECT_EQ(c.u32_at(0), command == 0 || command == 2 ? 1u : 48000u);
      EXPECT_EQ(std::memcmp(guest(out_address), "DeviceOut\0", 10), 0);
      EXPECT_EQ(guest(out_address)[10], 0x55);
      // Nine bytes are too few, and a buffer that is not there is no buffer.
      std::memset(guest(out_address), 0x55, 16);
      // Without room for the terminator nothing is written, not even a shortened name, but the
      // answer stays the same.
      EXPECT_EQ(call(service, command, words({0, 2}), {.out_address = out_address, .out_size = 9}).u32_at(0),
                command == 0 || command == 2 ? 1u : 48000u);
      EXPECT_EQ(guest(out_address)[0], 0x55);
      EXPECT_EQ(call(service, command, words({0, 2}), {.out_address = unmapped_address, .out_size = 64}).x0, 0u);
    }
  }
}

TEST_F(AudoutServiceTest, TheQueuesRulesAsATable) {
  put_pcm(sine(1000, 2));
  {
    SCOPED_TRACE("a 33rd append is refused as full, even an invalid one");
    const u32 out = open_out(2);
    // 960 bytes are 240 stereo frames. The output is never started, so the queue cannot drain
    // while it is being filled to its 32 places.
    for (u32 i = 0; i < 32; i++) ASSERT_EQ(append(out, i, pcm_address, 960, i), 0u) << i;
    EXPECT_EQ(append(out, 99, pcm_address, 960, 0), audout_result_queue_full);
    // This record would be invalid by itself. Getting "full" for it shows that the queue's room is
    // checked before the record.
    EXPECT_EQ(append(out, 99, 0, 0, 0), audout_result_queue_full);
    EXPECT_EQ(call(out, 9).u32_at(0), 32u);
  }
  {
    SCOPED_TRACE("records that are not valid");
    const u32 out = open_out(2);
    struct Bad {
      const char* name;
      u64 data, capacity, size;
    };
    // Each row breaks one rule and keeps the rest as plausible as it can. The row 480 bytes before
    // the end runs 480 bytes past it, 0x4000004 is 64 MiB and one stereo frame, and 3 bytes fall
    // short of a 4-byte frame.
    const Bad bad[] = {
        {"no address", 0, 960, 960},
        {"no size", pcm_address, 960, 0},
        {"no capacity", pcm_address, 0, 960},
        {"capacity below the size", pcm_address, 959, 960},
        {"at 128 GiB", guest_space_size, 960, 960},
        {"running past 128 GiB", guest_space_size - 480, 960, 960},
        {"over 64 MiB", pcm_address, 0x4000004, 0x4000004},
        {"less than one frame", pcm_address, 3, 3},
    };
    for (const Bad& b : bad) {
      SCOPED_TRACE(b.name);
      // Not through append(), which would turn the capacity of 0 into the size.
      const u64 at = record(0, b.data, b.capacity, b.size);
      EXPECT_EQ(call(out, 3, u64_arg(1), {.in_address = at, .in_size = 32}).result, audout_result_invalid);
    }
    // The next three calls have a good record size or address spoiled in the call itself: one byte
    // too few, an unmapped page, and a record whose second half lies beyond the guest space.
    EXPECT_EQ(call(out, 3, u64_arg(1), {.in_address = record(0, pcm_address, 960, 960), .in_size = 31}).result,
              audout_result_invalid);
    EXPECT_EQ(call(out, 3, u64_arg(1), {.in_address = unmapped_address, .in_size = 32}).result,
              audout_result_invalid);
    EXPECT_EQ(call(out, 3, u64_arg(1), {.in_address = guest_space_size - 16, .in_size = 32}).result,
              audout_result_invalid);
    EXPECT_EQ(call(out, 9).u32_at(0), 0u);
  }
  {
    SCOPED_TRACE("1001 bytes of stereo are 250 frames");
    const u32 out = open_out(2);
    ASSERT_EQ(append(out, 7, pcm_address, 1001), 0u);
    // 1001 / 4 is 250 with one byte over, and that byte is dropped.
    EXPECT_EQ(session(out)->queue[0].frames, 250u);
    call(out, 1);
    // 250 frames take two blocks, 240 and then 10 with silence behind them. The played count stays
    // at 250 because the silent filling is not counted, and the tag comes back once the last real
    // frame has gone out.
    pump_after(5);
    pump_after(5);
    EXPECT_EQ(call(out, 10).u64_at(0), 250u);
    EXPECT_EQ(released(out), std::vector<u64>{7});
  }
  {
    SCOPED_TRACE("GetReleased with room for no tag writes nothing; with one and none released, one 0");
    const u32 out = open_out(2);
    std::memset(guest(out_address), 0xEE, 16);
    // Four bytes cannot hold a u64 tag, so the 0xEE must stay. With eight bytes the count is still
    // 0, but a zero tag is written and the byte after it is left alone.
    EXPECT_EQ(call(out, 5, {}, {.out_address = out_address, .out_size = 4}).u32_at(0), 0u);
    EXPECT_EQ(guest(out_address)[0], 0xEE);
    EXPECT_EQ(call(out, 5, {}, {.out_address = out_address, .out_size = 8}).u32_at(0), 0u);
    u64 first;
    std::memcpy(&first, guest(out_address), 8);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(guest(out_address)[8], 0xEE);
  }
  {
    SCOPED_TRACE("volume");
    const u32 out = open_out(2);
    // The float crosses the call as its raw bits in one argument word, and command 13 returns it
    // the same way.
    auto volume_after = [&](float v) {
      u32 bits;
      std::memcpy(&bits, &v, 4);
      call(out, 12, words({bits}));
      const u32 got = call(out, 13).u32_at(0);
      float f;
      std::memcpy(&f, &got, 4);
      return f;
    };
    EXPECT_EQ(volume_after(-1.0f), 0.0f);
    EXPECT_EQ(volume_after(100.0f), 16.0f);
    EXPECT_EQ(volume_after(0.5f), 0.5f);
    // Neither of these is clamped like an ordinary number: infinity gives 0, not the upper limit
    // of 16 that 100 gets.
    EXPECT_EQ(volume_after(std::nanf("")), 0.0f);
    EXPECT_EQ(volume_after(INFINITY), 0.0f);
  }
  {
    SCOPED_TRACE("queued but never started: nothing plays, nothing comes back");
    const u32 out = open_out(2);
    ASSERT_EQ(append(out, 1, pcm_address, 960), 0u);
    // The earlier part of this test has already played blocks, so the check is that the total does
    // not grow.
    const size_t before = played().size();
    for (int i = 0; i < 10; i++) pump_after(5);
    EXPECT_EQ(played().size(), before);
    EXPECT_TRUE(released(out).empty());
    EXPECT_EQ(call(out, 0).u32_at(0), 1u);  // stopped
  }
  {
    SCOPED_TRACE("ContainsAudioOutBuffer");
    const u32 out = open_out(2);
    // The tag needs more than 32 bits, and its direct neighbour must not be found.
    ASSERT_EQ(append(out, 0xABCDEF0123ull, pcm_address, 960), 0u);
    EXPECT_EQ(call(out, 6, u64_arg(0xABCDEF0123ull)).data.at(0), 1u);
    EXPECT_EQ(call(out, 6, u64_arg(0xABCDEF0124ull)).data.at(0), 0u);
  }
}

TEST_F(AudoutServiceTest, PlaysTheBuffersInOrderOnTheGuestClockAndGivesTheTagsBack) {
  const std::vector<i16> pcm = sine(600, 2);
  put_pcm(pcm);
  const u32 out = open_out(2);
  // 200, 300 and 100 frames do not fit the 240-frame blocks: block one takes 200 + 40, block two
  // 240, block three 20 + 100 and then 120 silent frames. A gap or a lost frame at a seam would
  // shift everything after it.
  ASSERT_EQ(append(out, 11, pcm_address, 200 * 4, 0), 0u);
  ASSERT_EQ(append(out, 22, pcm_address + 200 * 4, 300 * 4, 1), 0u);
  ASSERT_EQ(append(out, 33, pcm_address + 500 * 4, 100 * 4, 2), 0u);
  // Starting sets the first deadline 5 ms ahead of this time.
  const u64 start = clock_now_ns();
  call(out, 1);
  EXPECT_EQ(call(out, 0).u32_at(0), 0u);
  audout_pump();  // not due yet
  EXPECT_TRUE(played().empty());
  for (int i = 0; i < 3; i++) pump_after(5);
  const std::vector<float> out_samples = played();
  ASSERT_EQ(out_samples.size(), 3u * 480);
  for (u32 i = 0; i < 1200; i++) ASSERT_FLOAT_EQ(out_samples[i], pcm[i] / 32768.0f) << i;
  for (u32 i = 1200; i < 1440; i++) ASSERT_EQ(out_samples[i], 0.0f) << i;
  EXPECT_EQ(played_times(), (std::vector<u64>{start + 5'000'000, start + 10'000'000, start + 15'000'000}));
  EXPECT_EQ(released(out), (std::vector<u64>{11, 22, 33}));
  EXPECT_EQ(call(out, 10).u64_at(0), 600u);
  EXPECT_EQ(call(out, 9).u32_at(0), 0u);
  // Played out: no deadline is left and later pumps play nothing.
  pump_after(50);
  EXPECT_EQ(played().size(), 3u * 480);
}

TEST_F(AudoutServiceTest, PumpingTwiceAtOneTimePlaysEachBlockOnce) {
  put_pcm(sine(960, 2));
  const u32 out = open_out(2);
  // 960 frames are four blocks, so the three played below cannot be cut short by an empty queue.
  ASSERT_EQ(append(out, 1, pcm_address, 960 * 4), 0u);
  call(out, 1);
  advance_ms(5);
  audout_pump();
  // The first pump moved the deadline on, so these two find nothing due. Both pump functions work
  // from the same deadline.
  audout_pump();
  audout_pump_frontend();
  EXPECT_EQ(played_times().size(), 1u);
  // The clock is now at 17 ms and the deadlines at 10 and 15 have passed. Whichever pump gets
  // there first plays them, and the other adds none.
  advance_ms(12);  // two blocks are due
  audout_pump_frontend();
  audout_pump();
  EXPECT_EQ(played_times().size(), 3u);
}

TEST_F(AudoutServiceTest, StopKeepsTheQueueAndItsPlaceAndFlushReleasesEverything) {
  const std::vector<i16> pcm = sine(960, 2);
  put_pcm(pcm);
  const u32 out = open_out(2);
  ASSERT_EQ(append(out, 1, pcm_address, 960 * 4, 0), 0u);
  ASSERT_EQ(append(out, 2, pcm_address, 960 * 4, 1), 0u);
  call(out, 1);
  pump_after(5);
  call(out, 2);
  EXPECT_EQ(call(out, 0).u32_at(0), 1u);
  // Four blocks' worth of time passes while stopped. None of it plays now, and none is caught up
  // after the restart, where a single block follows.
  pump_after(20);
  EXPECT_EQ(played().size(), 480u);
  call(out, 1);
  pump_after(5);
  const std::vector<float> samples = played();
  ASSERT_EQ(samples.size(), 960u);
  EXPECT_FLOAT_EQ(samples[480], pcm[480] / 32768.0f);  // resumed where it stopped

  KernelEvent* event = session(out)->buffer_event;
  // Cleared by hand so that the signal below can come from nothing but the flush.
  event->signaled = 0;
  // The half-played first buffer is given back along with the untouched second, in queue order.
  // The answer is 1 when there was something to flush and 0 on the empty queue.
  EXPECT_EQ(call(out, 11).data.at(0), 1u);
  EXPECT_EQ(event->signaled, 1);
  EXPECT_EQ(released(out), (std::vector<u64>{1, 2}));
  EXPECT_EQ(call(out, 11).data.at(0), 0u);
}

TEST_F(AudoutServiceTest, UnreadableSamplesPlayAsCountedSilence) {
  const u32 out = open_out(2);
  // The append succeeds because the address is within range; whether it can be read matters when a
  // block is mixed. 480 frames make two blocks, hence a count of 2, and the silence still uses the
  // buffer up so its tag returns.
  ASSERT_EQ(append(out, 5, unmapped_address, 480 * 4), 0u);
  call(out, 1);
  pump_after(5);
  pump_after(5);
  EXPECT_EQ(session(out)->unreadable, 2u);
  for (float v : played()) ASSERT_EQ(v, 0.0f);
  EXPECT_EQ(released(out), std::vector<u64>{5});
}

TEST_F(AudoutServiceTest, ABufferThatIsNotThereTakesNoTagsAway) {
  put_pcm(sine(240, 2));
  const u32 out = open_out(2);
  ASSERT_EQ(append(out, 9, pcm_address, 240 * 4), 0u);
  call(out, 1);
  pump_after(5);
  // The second address has room for one tag before the guest space ends, and the third wraps past
  // 2^64 when 64 is added. In each case no tag may be taken off the list, or the game would lose
  // it.
  for (u64 bad : {u64{unmapped_address}, u64{guest_space_size - 8}, u64{~0ull - 7}}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(call(out, 5, {}, {.out_address = bad, .out_size = 64}).u32_at(0), 0u);
  }
  EXPECT_EQ(released(out), std::vector<u64>{9});
}

TEST_F(AudoutServiceTest, A32TagBacklogPausesPlaybackUntilCollected) {
  put_pcm(sine(240, 2));
  const u32 out = open_out(2);
  for (u32 i = 0; i < 32; i++) ASSERT_EQ(append(out, i, pcm_address, 240 * 4, i), 0u);
  call(out, 1);
  for (int i = 0; i < 32; i++) pump_after(5);
  ASSERT_EQ(session(out)->released_count, 32);
  // The queue itself is empty again, so the append is accepted. It is the full list of released
  // tags that holds playback back, as there would be no place for tag 32.
  ASSERT_EQ(append(out, 32, pcm_address, 240 * 4, 0), 0u);
  pump_after(5);
  pump_after(5);
  EXPECT_EQ(played_times().size(), 32u);
  // Collecting the tags makes room, and the next due pump plays the waiting buffer.
  EXPECT_EQ(released(out, 32).size(), 32u);
  pump_after(5);
  EXPECT_EQ(played_times().size(), 33u);
  EXPECT_EQ(released(out), std::vector<u64>{32});
}

TEST_F(AudoutServiceTest, TheBufferEventIsACopyHandleThatAReleaseSignals) {
  put_pcm(sine(240, 2));
  const u32 out = open_out(2);
  const Call c = call(out, 4);
  ASSERT_NE(c.copy_handle, 0u);
  auto* event = reinterpret_cast<KernelEvent*>(kernel_handle_lookup_kind(c.copy_handle, kernel_kind_event));
  // The copied handle leads to the session's own event, so a wait on it sees what the session
  // signals.
  ASSERT_EQ(event, session(out)->buffer_event);
  ASSERT_EQ(append(out, 1, pcm_address, 240 * 4), 0u);
  call(out, 1);
  // Neither queueing nor starting signals. The event is raised when the 240 frames have been
  // played and the buffer is released.
  EXPECT_EQ(event->signaled, 0);
  pump_after(5);
  EXPECT_EQ(event->signaled, 1);
  // Closing every handle leaves the session's own reference.
  close_handle(c.copy_handle);
  close_handle(out);
}

}  // namespace
