// The title's background music against a direct libopus decode of the same
// packets: which files are taken, the fade-in, loops, the volume, the end of
// the music, and a stream that cannot play at all.
#include <gtest/gtest.h>

#include <vector>

#include "audio/audio_settings.h"
#include "audio/music.h"
#include "core/recompiled_code.h"
#include "opus_fixture.h"

namespace {

// Queues music files built from a known tone, mixes them into silent blocks and compares the
// floats with a direct libopus decode held in `decoded`. The player's state, the program id and
// the volume are global, so SetUp saves and replaces the last two, TearDown restores them, and
// both reset the player. Tests call audio_music_queue first and then draw frames with mix(), which
// moves the stream forward; expected() gives the value due at a stream position. Positions count
// from the end of the pre-skip, so with the default header position i is decoded sample 312 + i.
class AudioMusicTest : public testing::Test {
 protected:
  void SetUp() override {
    audio_music_reset_for_test();
    saved_program_id = code_module_program_id;
    code_module_program_id = audio_music_title;
    saved_volume = audio_music_volume;
    audio_music_volume = 1.0f;
    packets = opus_encode_tone(25, 960, 2);  // 0.5 s
    ASSERT_EQ(packets.size(), 25u);
    decoded = opus_decode_all(packets, 2);
  }
  void TearDown() override {
    audio_music_reset_for_test();
    code_module_program_id = saved_program_id;
    audio_music_volume = saved_volume;
  }

  // frames mixed into silence, in blocks of 240 at most.
  static std::vector<float> mix(u32 frames) {
    std::vector<float> out(frames * 2, 0.0f);
    for (u32 at = 0; at < frames; at += 240) audio_music_mix(out.data() + 2 * at, std::min(240u, frames - at));
    return out;
  }
  // Resets first, so that a stream from an earlier case cannot be taken for this one. One nonzero
  // value is enough, but 2000 frames are drawn since the fade-in makes the very first sample zero.
  static bool plays(const char* path, const std::vector<u8>& file) {
    audio_music_reset_for_test();
    audio_music_queue(path, file.data(), file.size());
    for (float v : mix(2000))
      if (v != 0.0f) return true;
    return false;
  }
  // What the stream should give at stream position p from decoded sample d.
  float expected(u32 d, u32 channel, u32 position) const {
    const float gain = position < 960 ? position / 960.0f : 1.0f;
    return decoded[2 * d + channel] * (1.0f / 32768.0f) * gain;
  }

  std::vector<OpusPacket> packets;
  std::vector<i16> decoded;
  u64 saved_program_id = 0;
  float saved_volume = 0.45f;
};

TEST_F(AudioMusicTest, TakesOnlyTheTitlesKnownFilesWithAValidHeader) {
  const MusicFileHeader good;
  struct Case {
    const char* name;
    const char* path;
    MusicFileHeader header;
    bool plays;
  };
  // Changes a copy of the good header, so each case differs from a file that plays in just the
  // fields it names.
  auto with = [&](auto change) {
    MusicFileHeader h = good;
    change(h);
    return h;
  };
  // Both loop fields are 0 in the good header, which means no loop, while equal nonzero values are
  // refused. Limits are tested on both sides: 28,800,000 samples are 600 s at 48 kHz and still
  // play, one more does not. The same goes for a pre-skip of 5760 and 5761.
  const Case cases[] = {
      {"menu", "/audio/menu.opus", good, true},
      {"levelselection", "/audio/levelselection.opus", good, true},
      {"challenge", "/audio/challenge.opus", good, true},
      {"credits", "/audio/credits.opus", good, true},
      {"ingame1", "/audio/ingame1.opus", good, true},
      {"ingame8", "/audio/ingame8.opus", good, true},
      {"ingame0", "/audio/ingame0.opus", good, false},
      {"ingame9", "/audio/ingame9.opus", good, false},
      {"ingame10", "/audio/ingame10.opus", good, false},
      {"another extension", "/audio/menu.ogg", good, false},
      {"a longer name", "/audio/menu.opus.bak", good, false},
      {"another folder", "/music/menu.opus", good, false},
      {"no leading slash", "audio/menu.opus", good, false},
      {"a sub-folder", "/audio/x/menu.opus", good, false},
      {"loop start = loop end", "/audio/menu.opus", with([](auto& h) { h.loop_start = h.loop_end = 1000; }), false},
      {"loop start after loop end", "/audio/menu.opus",
       with([](auto& h) {
         h.loop_start = 1001;
         h.loop_end = 1000;
       }),
       false},
      {"loop end at 600 s", "/audio/menu.opus", with([](auto& h) { h.loop_end = 28'800'000; }), true},
      {"loop end past 600 s", "/audio/menu.opus", with([](auto& h) { h.loop_end = 28'800'001; }), false},
      {"pre-skip 5760", "/audio/menu.opus", with([](auto& h) { h.preskip = 5760; }), true},
      {"pre-skip 5761", "/audio/menu.opus", with([](auto& h) { h.preskip = 5761; }), false},
      {"data past the file", "/audio/menu.opus", with([](auto& h) { h.data_size = 1'000'000; }), false},
      {"data under one packet header", "/audio/menu.opus", with([](auto& h) { h.data_size = 7; }), false},
      {"first magic", "/audio/menu.opus", with([](auto& h) { h.magic = 0x80000002; }), false},
      {"second magic", "/audio/menu.opus", with([](auto& h) { h.magic2 = 0x80000001; }), false},
      {"mono", "/audio/menu.opus", with([](auto& h) { h.channels = 1; }), false},
      {"44100 Hz", "/audio/menu.opus", with([](auto& h) { h.rate = 44100; }), false},
      {"the field that must be 32", "/audio/menu.opus", with([](auto& h) { h.thirty_two = 16; }), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plays(c.path, music_file(c.header, packets)), c.plays);
  }
  {
    SCOPED_TRACE("shorter than its header");
    std::vector<u8> file = music_file(good, packets);
    // One byte short of the 48-byte header.
    file.resize(47);
    EXPECT_FALSE(plays("/audio/menu.opus", file));
  }
  {
    SCOPED_TRACE("over 8 MiB");
    std::vector<u8> file = music_file(good, packets);
    // The data size was written before the file grew, so the added zeros lie outside the declared
    // data and only the file's total size can cause the refusal. The limit itself is still
    // accepted.
    file.resize(audio_music_max_file + 1);
    EXPECT_FALSE(plays("/audio/menu.opus", file));
    file.resize(audio_music_max_file);
    EXPECT_TRUE(plays("/audio/menu.opus", file));
  }
  {
    SCOPED_TRACE("another title");
    // Changed only after the other cases, which need the music title's id to play; TearDown puts
    // the saved one back.
    code_module_program_id = 0x0100000000001000ull;
    EXPECT_FALSE(plays("/audio/menu.opus", music_file(good, packets)));
  }
}

TEST_F(AudioMusicTest, FadesInOverItsFirst960SamplesAfterThePreSkip) {
  const std::vector<u8> file = music_file(MusicFileHeader{}, packets);
  audio_music_queue("/audio/menu.opus", file.data(), file.size());
  // 1500 frames cover the whole fade and 540 samples at full gain after it, so a fade that ended
  // late would show.
  const std::vector<float> out = mix(1500);
  for (u32 i = 0; i < 1500; i++)
    for (u32 c = 0; c < 2; c++) ASSERT_EQ(out[2 * i + c], expected(312 + i, c, i)) << i;
  EXPECT_EQ(out[0], 0.0f);
}

TEST_F(AudioMusicTest, ALoopRestartResumesExactlyAtTheLoopStart) {
  MusicFileHeader h;
  // The loop is 4000 samples long: output frame 6000 is position 2000 again, and so is frame
  // 10000. Position 2000 is decoded sample 2312, which lies 392 samples into the third packet, so
  // the restart has to land inside a packet. Frame 10000 also falls within a 240-frame block.
  h.loop_start = 2000;
  h.loop_end = 6000;
  const std::vector<u8> file = music_file(h, packets);
  audio_music_queue("/audio/credits.opus", file.data(), file.size());
  const std::vector<float> out = mix(6000 + 4000 + 1000);
  for (u32 i = 0; i < 6000; i++) ASSERT_EQ(out[2 * i], expected(312 + i, 0, i)) << i;
  // Twice round: each pass after the first starts at the loop start, unfaded.
  for (u32 pass = 0; pass < 2; pass++)
    for (u32 j = 0; j < 4000 && 6000 + pass * 4000 + j < 11000; j++)
      for (u32 c = 0; c < 2; c++)
        ASSERT_EQ(out[2 * (6000 + pass * 4000 + j) + c], expected(312 + 2000 + j, c, 2000 + j)) << pass << " " << j;
}

TEST_F(AudioMusicTest, AStreamShorterThanItsLoopEndStartsOverAtTheLoopStart) {
  MusicFileHeader h;
  h.loop_start = 100;
  h.loop_end = 28'800'000;
  const std::vector<u8> file = music_file(h, packets);
  audio_music_queue("/audio/menu.opus", file.data(), file.size());
  // 25 packets give 24000 samples, less 312 of pre-skip: 23688 positions. The loop end lies far
  // beyond that, so running out of packets has to cause the restart.
  const u32 length = static_cast<u32>(decoded.size() / 2) - 312;
  const std::vector<float> out = mix(length + 500);
  // The loop start of 100 lies within the fade, so the gain is expected to be 100 / 960 again
  // after the restart and to rise from there.
  for (u32 j = 0; j < 500; j++)
    ASSERT_EQ(out[2 * (length + j)], expected(312 + 100 + j, 0, 100 + j)) << j;
}

TEST_F(AudioMusicTest, AStreamWithoutLoopPlaysOnce) {
  const std::vector<u8> file = music_file(MusicFileHeader{}, packets);
  audio_music_queue("/audio/menu.opus", file.data(), file.size());
  const u32 length = static_cast<u32>(decoded.size() / 2) - 312;
  std::vector<float> out = mix(length);
  // The last frame must still sound, which shows that the silence after it does not begin early.
  EXPECT_NE(out[2 * (length - 1)], 0.0f);
  out = mix(2000);
  for (float v : out) ASSERT_EQ(v, 0.0f);
}

TEST_F(AudioMusicTest, VolumeZeroStillAdvancesTheStream) {
  const std::vector<u8> file = music_file(MusicFileHeader{}, packets);
  audio_music_queue("/audio/menu.opus", file.data(), file.size());
  audio_music_volume = 0.0f;
  std::vector<float> out(2 * 240, 0.0f);
  // Five blocks move the stream to position 1200 although nothing is added and the call returns 0.
  for (int i = 0; i < 5; i++) EXPECT_EQ(audio_music_mix(out.data(), 240), 0);
  for (float v : out) ASSERT_EQ(v, 0.0f);
  audio_set_music_volume("1.5");  // out of range: unchanged
  EXPECT_EQ(audio_music_volume, 0.0f);
  audio_set_music_volume("1");
  out.assign(2, 0.0f);
  // One frame is enough to find the position. It must be 1200, decoded sample 1512, and not the
  // start of the stream.
  EXPECT_EQ(audio_music_mix(out.data(), 1), 1);
  EXPECT_EQ(out[0], expected(312 + 1200, 0, 1200));
}

TEST_F(AudioMusicTest, TheGamesOwnOpusDecodeEndsTheMusicForGood) {
  const std::vector<u8> file = music_file(MusicFileHeader{}, packets);
  audio_music_queue("/audio/menu.opus", file.data(), file.size());
  std::vector<float> out = mix(1200);
  // Frame 1100 lies past the fade, so the music is known to be playing before it is disabled.
  EXPECT_NE(out[2 * 1100], 0.0f);
  audio_music_disable();
  // A second call must change nothing.
  audio_music_disable();
  for (float v : mix(1000)) ASSERT_EQ(v, 0.0f);
  // A known file is ignored from here on. This outlasts the stream itself, so other tests rely on
  // audio_music_reset_for_test to hear music again.
  audio_music_queue("/audio/ingame3.opus", file.data(), file.size());
  for (float v : mix(2000)) ASSERT_EQ(v, 0.0f);
}

TEST_F(AudioMusicTest, ANewFileReplacesTheStreamFromItsStart) {
  const std::vector<u8> file = music_file(MusicFileHeader{}, packets);
  audio_music_queue("/audio/menu.opus", file.data(), file.size());
  // The output is dropped; the call only moves the first stream away from its start. Both files
  // hold the same bytes, so playing on from 5000 would fail the comparison below.
  mix(5000);
  audio_music_queue("/audio/challenge.opus", file.data(), file.size());
  const std::vector<float> out = mix(1000);
  for (u32 i = 0; i < 1000; i++) ASSERT_EQ(out[2 * i], expected(312 + i, 0, i)) << i;
}

TEST_F(AudioMusicTest, ALoopingStreamThatCannotDecodeEnds) {
  // Loop 0..N, no pre-skip, a first packet libopus refuses: restarting could
  // only fail again.
  MusicFileHeader h;
  h.loop_start = 0;
  h.loop_end = 48000;
  h.preskip = 0;
  // The first byte has code 3 and the second gives a frame count of 0, which libopus does not
  // decode.
  std::vector<OpusPacket> broken = {{0xFF, 0x00}};
  broken.insert(broken.end(), packets.begin(), packets.end());
  const std::vector<u8> file = music_file(h, broken);
  audio_music_queue("/audio/menu.opus", file.data(), file.size());
  std::vector<float> out(480, 0.0f);
  // The call has to return with nothing mixed. The good packets after the broken one are not
  // reached.
  EXPECT_EQ(audio_music_mix(out.data(), 240), 0);
  for (float v : out) ASSERT_EQ(v, 0.0f);
  // It ended: a good file plays again.
  const std::vector<u8> good = music_file(MusicFileHeader{}, packets);
  // Queued without a reset, to show that a failed stream does not block later files as
  // audio_music_disable does.
  audio_music_queue("/audio/menu.opus", good.data(), good.size());
  EXPECT_NE(mix(1000)[2 * 999], 0.0f);
}

}  // namespace
