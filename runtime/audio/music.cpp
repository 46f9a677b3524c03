// The title's background music: the file check, the lazy decode with loops
// and the fade-in, mixed at the device write.
#include "audio/music.h"

#include <opus.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audio/audio.h"
#include "audio/audio_settings.h"
#include "core/recompiled_code.h"
#include "host/log.h"

HostLock audio_music_lock = {PTHREAD_MUTEX_INITIALIZER};

namespace {

// The header's last field, at 44, is the size of the packet data that follows it.
constexpr u32 header_size = 48;
// A big-endian length and four bytes that are not read stand before each packet.
constexpr u32 packet_header = 8;
constexpr u32 max_decoded = 5760;  // 120 ms at 48000 Hz

// Guarded by audio_music_lock.
struct MusicStream {
  // Made when the first stream is queued and kept for later ones; null before that and once the
  // music is disabled.
  OpusDecoder* decoder;
  // Owned, from malloc. Null means that no stream is playing.
  u8* data;
  u64 size;
  u64 read_offset;
  u32 loop_start;
  u32 loop_end;  // 0: plays once
  u32 preskip;
  u32 skip;  // decoded samples still to drop
  // The frame to mix next, counted from the end of the pre-skip. A loop sets it back to
  // loop_start.
  u32 position;
  u32 decoded_index;
  u32 decoded_count;
  i16 decoded[max_decoded * 2];
  char name[32];
  i32 mixed_logged;
  // Once set, queue_file takes no further stream; only the test reset clears it.
  i32 disabled;
  // Set by each restart, cleared by the first frame mixed after it: a decode
  // failure before that frame means the stream cannot play at all.
  i32 restarted;
};
MusicStream music;

bool for_this_title() { return code_module_program_id == audio_music_title; }

u32 le32(const u8* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24; }
u32 be32(const u8* p) { return static_cast<u32>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// There is no seeking: the stream is decoded again from its first packet and everything before the
// position is dropped. For a loop start of 48000 and a pre-skip of 312 that is 48312 frames. The
// bounds checked in header_valid keep this sum far below the u32 limit.
void restart(u32 position) {
  opus_decoder_ctl(music.decoder, OPUS_RESET_STATE);
  music.read_offset = 0;
  music.decoded_index = 0;
  music.decoded_count = 0;
  music.position = position;
  music.skip = position + music.preskip;
  music.restarted = 1;
}

// 1 when the next packet gave samples.
i32 decode_next() {
  // The offset never passes the size, so these subtractions cannot wrap.
  if (music.size - music.read_offset < packet_header) return 0;
  const u8* at = music.data + music.read_offset;
  const u32 length = be32(at);
  // libopus takes an empty packet for a lost one and would make up sound for it, so a zero length
  // counts as the end of the data.
  if (length == 0 || length > music.size - music.read_offset - packet_header) return 0;
  const int got = opus_decode(music.decoder, at + packet_header, static_cast<opus_int32>(length), music.decoded,
                              max_decoded, 0);
  if (got <= 0) return 0;
  // The offset moves only after a successful decode; a failed packet stays the next one until a
  // restart.
  music.read_offset += static_cast<u64>(length) + packet_header;
  music.decoded_index = 0;
  music.decoded_count = static_cast<u32>(got);
  return 1;
}

// The decoder is kept, ready for another queued file. Callers hold audio_music_lock.
void end_stream() {
  std::free(music.data);
  music.data = nullptr;
  music.size = 0;
}

// The header's fixed values and bounds; the loop and pre-skip through the outs.
bool header_valid(const u8* bytes, u64 size, u32* data_size) {
  const u32 loop_start = le32(bytes);
  const u32 loop_end = le32(bytes + 4);
  if (le32(bytes + 8) != 0x80000001u || bytes[17] != 2 || le32(bytes + 20) != 48000 || le32(bytes + 24) != 32 ||
      le32(bytes + 40) != 0x80000004u)
    return false;
  if (le32(bytes + 36) > audio_music_max_preskip) return false;
  *data_size = le32(bytes + 44);
  // The caller has checked that the file holds at least 48 bytes, without which the subtraction
  // would wrap.
  if (*data_size < packet_header || *data_size > size - header_size) return false;
  // loop_start below loop_end guarantees at least one frame per pass; otherwise the mix loop would
  // restart for ever. Without a loop its start is not looked at.
  if (loop_end != 0 && (loop_start >= loop_end || loop_end > audio_music_max_loop_end)) return false;
  return true;
}

void queue_file(const char* path, const u8* bytes, u64 size) {
  static constexpr char folder[] = "/audio/";
  if (!path || !bytes || std::strncmp(path, folder, sizeof folder - 1) != 0) return;
  const char* name = path + sizeof folder - 1;
  if (!audio_music_known_name(name) || size < header_size || size > audio_music_max_file) return;
  u32 data_size = 0;
  if (!header_valid(bytes, size, &data_size)) return;
  // Allocated and filled before the lock is taken, so that the device write does not wait for the
  // copy. From here it either becomes music.data or is freed in the else branch.
  u8* copy = static_cast<u8*>(std::malloc(data_size));
  if (!copy) return;
  std::memcpy(copy, bytes + header_size, data_size);

  host_lock(&audio_music_lock);
  if (!music.disabled && !music.decoder) {
    int error = 0;
    music.decoder = opus_decoder_create(48000, 2, &error);
    if (error != OPUS_OK && music.decoder) {
      opus_decoder_destroy(music.decoder);
      music.decoder = nullptr;
    }
  }
  if (!music.disabled && music.decoder) {
    std::free(music.data);
    music.data = copy;
    music.size = data_size;
    music.loop_start = le32(bytes);
    music.loop_end = le32(bytes + 4);
    music.preskip = le32(bytes + 36);
    music.mixed_logged = 0;
    std::snprintf(music.name, sizeof music.name, "%s", name);
    // Comes after the new pre-skip is stored, since it works out the skip from it, and also
    // discards decoded frames left from the previous stream.
    restart(0);
    log_printf(1, "audio: background stream %s queued, loop %u..%u\n", music.name, music.loop_start,
               music.loop_end);
  } else {
    std::free(copy);
  }
  host_unlock(&audio_music_lock);
}

}  // namespace

bool audio_music_known_name(const char* name) {
  static const char* const fixed[] = {"menu.opus", "levelselection.opus", "challenge.opus", "credits.opus"};
  for (const char* f : fixed)
    if (std::strcmp(name, f) == 0) return true;
  // Once "ingame" has matched, the seventh character is at worst the terminator, which fails the
  // range test before anything beyond it is read.
  return std::strncmp(name, "ingame", 6) == 0 && name[6] >= '1' && name[6] <= '8' &&
         std::strcmp(name + 7, ".opus") == 0;
}

void audio_music_queue(const char* path, const u8* bytes, u64 size) {
  if (!for_this_title()) return;
  audio_fp_scope([&] { queue_file(path, bytes, size); });
}

i32 audio_music_mix(float* frames, u32 count) {
  if (!for_this_title()) return 0;
  host_lock(&audio_music_lock);
  const float volume = std::atomic_ref<float>(audio_music_volume).load(std::memory_order_relaxed);
  const float scale = volume / 32768.0f;
  float peak = 0.0f;
  u32 i = 0;
  while (i < count && music.data) {
    // loop_end itself is not mixed: the last frame of a pass is loop_end - 1, and decoded frames
    // beyond it are dropped.
    if (music.loop_end && music.position >= music.loop_end) restart(music.loop_start);
    if (music.decoded_index >= music.decoded_count && !decode_next()) {
      // Once, or nothing playable left: the stream ends. A restart whose
      // first decode fails would only fail again.
      if (!music.loop_end || music.skip > 0 || music.restarted) {
        end_stream();
        break;
      }
      // The data ended or failed before loop_end, but this pass did give sound, so the loop is
      // taken early.
      restart(music.loop_start);
      continue;
    }
    if (music.skip > 0) {
      const u32 left = music.decoded_count - music.decoded_index;
      // With 312 to skip, a 960-frame packet loses its first 312 frames and 648 remain. A packet
      // used up whole sends the loop back for the next.
      const u32 n = music.skip < left ? music.skip : left;
      music.skip -= n;
      music.decoded_index += n;
      continue;
    }
    const i16* s = music.decoded + 2 * music.decoded_index++;
    // The fade follows the position, not the time since a restart: frame 480 has gain 0.5, and a
    // loop start of 960 or later comes back at full level.
    const float gain =
        music.position < audio_music_fade_frames ? music.position / static_cast<float>(audio_music_fade_frames) : 1.0f;
    for (u32 c = 0; c < 2; c++) {
      const float value = s[c] * scale * gain;
      frames[2 * i + c] += value;
      const float a = std::fabs(value);
      if (a > peak) peak = a;
    }
    music.position++;
    music.restarted = 0;
    i++;
  }
  if (!music.mixed_logged && peak > 0.001f) {
    music.mixed_logged = 1;
    log_printf(1, "audio: background stream %s mixed into stereo PCM, peak %.4f\n", music.name, peak);
  }
  host_unlock(&audio_music_lock);
  return peak > 0.001f;
}

void audio_music_disable() {
  if (!for_this_title()) return;
  host_lock(&audio_music_lock);
  if (!music.disabled) {
    // The game's decoder calls this for each packet that gives samples, so the flag makes the
    // repeats do nothing. It is set even when no stream was queued, which keeps later files out.
    music.disabled = 1;
    end_stream();
    if (music.decoder) opus_decoder_destroy(music.decoder);
    music.decoder = nullptr;
  }
  host_unlock(&audio_music_lock);
}

void audio_music_reset_for_test() {
  host_lock(&audio_music_lock);
  // The stream's data and the decoder are released first, because the assignment below overwrites
  // their pointers.
  end_stream();
  if (music.decoder) opus_decoder_destroy(music.decoder);
  music = MusicStream{};
  host_unlock(&audio_music_lock);
}
