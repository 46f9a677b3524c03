// The recording: its state, the producers' bounded queues, the encoder
// thread, the WAV beside the video, the stall rule and the watchdog.
#include "frontend/recorder/recorder.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "host/host.h"
#include "host/log.h"

namespace {

// Both queue sizes are powers of two, so the free-running 32-bit counters still pick the right
// slot after they wrap.
constexpr u32 video_slots = 64;
constexpr u32 audio_slots = 4096;
// The reason code of failures that carry no error of their own.
constexpr const char* no_code = "80004005";

// Manual-reset events stay set until reset; auto-reset ones let one waiter
// through and clear.
struct RecorderEvent {
  HostLock lock;
  HostCond cond;
  // Remembers a `set` that comes before the wait, so a wake-up is not lost.
  i32 signaled = 0;
  i32 manual = 0;

  explicit RecorderEvent(i32 manual_reset) : manual(manual_reset) {
    host_lock_init(&lock);
    host_cond_init(&cond);
  }
  void set() {
    host_lock(&lock);
    signaled = 1;
    if (manual)
      host_cond_broadcast(&cond);
    else
      host_cond_signal(&cond);
    host_unlock(&lock);
  }
  void reset() {
    host_lock(&lock);
    signaled = 0;
    host_unlock(&lock);
  }
  // 1 when set within the time-out (0 only looks).
  i32 wait(i64 timeout_ms) {
    // Fixed once, so waking early without a signal does not lengthen the time-out.
    const u64 deadline = host_time_ns() + static_cast<u64>(timeout_ms) * 1'000'000;
    host_lock(&lock);
    while (!signaled) {
      const i64 left = static_cast<i64>(deadline - host_time_ns());
      if (left <= 0) break;
      host_cond_wait_ns(&cond, &lock, left);
    }
    const i32 got = signaled;
    // Cleared under the same lock that saw it, so an auto-reset event lets just one waiter
    // through.
    if (got && !manual) signaled = 0;
    host_unlock(&lock);
    return got;
  }
};

struct RecorderVideoSlot {
  u8* data;  // malloc'd copy, freed by whoever takes it
  i64 time;
  i64 duration;
};

struct RecorderAudioPacket {
  u64 position;  // 48 kHz frames from audio_t0
  u32 frames;
  // Left and right interleaved, hence two samples a frame.
  i16 samples[recorder_max_block * 2];
};

// Shared by the producers, the encoder thread and the control calls. The video counters are
// atomics with one writer each while recording: the producer moves `video_write`, the encoder
// `video_read`. The sound counters change under `lock`.
struct RecorderState {
  HostLock lock;                // the sound session and the sound queue's counters
  std::atomic<i32> thread{0};   // an encoder thread exists; kept until it is seen ended
  RecorderEvent event_data{0};  // work for the encoder
  RecorderEvent event_started{1};
  RecorderEvent event_space{0};  // the encoder took from a queue
  RecorderEvent event_ended{1};  // the encoder thread's last act
  std::atomic<i32> failed{0};
  // Set by the encoder thread once its sink is open. `accepting` is set earlier, by
  // `recorder_start`, and cleared to ask for the end.
  std::atomic<i32> running{0};
  std::atomic<i32> accepting{0};
  i32 audio_accepted = 0;
  // Grows with each `recorder_audio_begin`, so a producer that waited across one can tell that its
  // block is outdated.
  i64 audio_session = 0;
  u64 audio_t0 = 0;
  u64 audio_next = 0;
  float limiter_gain = 1;
  u32 audio_write = 0, audio_read = 0;
  std::atomic<u32> video_write{0}, video_read{0};
  std::atomic<u64> last_progress_ms{0};
  i32 width = 0, height = 0, fps = 0;
  i64 bitrate = 0;
  char path[PATH_MAX] = {};
  FILE* raw_file = nullptr;
  u64 frames = 0;
  u64 audio_lost = 0, video_dropped = 0;
  FILE* wav_file = nullptr;
  u64 wav_frames = 0;
  i32 wav_full = 0;
  i32 saved = 0;  // the encoder wrote the trailer
  RecorderVideoSlot video[video_slots] = {};
  RecorderAudioPacket audio[audio_slots];

  RecorderState() { host_lock_init(&lock); }
  // NV12 takes 1.5 bytes a pixel: 1920x1080 is 3,110,400 bytes. The cast comes first so the
  // product is computed in 64 bits.
  u64 frame_bytes() const { return static_cast<u64>(width) * height * 3 / 2; }
};

RecorderState& state() {
  // Never deleted, so an encoder thread still running at process exit does not lose its state.
  static RecorderState* s = new RecorderState();
  return *s;
}

u64 real_now_ms() { return host_time_ns() / 1'000'000; }

RecorderOps ops = recorder_default_ops();

// Frames a producer queued after the encoder had closed.
void free_leftover_frames(RecorderState& s) {
  for (RecorderVideoSlot& slot : s.video) {
    std::free(slot.data);
    slot.data = nullptr;
  }
}

// Only for a thread whose `event_ended` was seen: until then it may still be using the slots freed
// here.
void forget_thread(RecorderState& s) {
  s.thread.store(0);
  free_leftover_frames(s);
}

// Ends the recording from whichever thread notices the failure. It takes `s.lock` itself, so
// callers must have released it.
void recorder_fail(const char* reason, const char* code) {
  RecorderState& s = state();
  i32 expected = 0;
  // Only the first failure is logged and acted on; later ones return here.
  if (!s.failed.compare_exchange_strong(expected, 1)) return;
  log_printf(0, "recorder: stopping capture: %s (%s); releasing game producers\n", reason, code);
  s.running.store(0);
  s.accepting.store(0);
  host_lock(&s.lock);
  s.audio_accepted = 0;
  host_unlock(&s.lock);
  // Wakes the encoder and a waiting producer, so both see the cleared flags now instead of at
  // their next time-out.
  s.event_data.set();
  s.event_space.set();
}

// ---- The WAV (encoder thread only) ----

void wav_write_header(RecorderState& s) {
  // Written once at opening to reserve its place, with a count of 0, and again at closing with the
  // final count. The position returns to the end so that samples are appended.
  u8 header[recorder_wav_header_size];
  recorder_wav_header(s.wav_frames, header);
  std::fseek(s.wav_file, 0, SEEK_SET);
  std::fwrite(header, 1, sizeof header, s.wav_file);
  std::fseek(s.wav_file, 0, SEEK_END);
}

void wav_open(RecorderState& s) {
  s.wav_file = nullptr;
  s.wav_frames = 0;
  s.wav_full = 0;
  // The extension of the file name, not a dot in a folder's name.
  const char* dot = std::strrchr(s.path, '.');
  const char* slash = std::strrchr(s.path, '/');
  // "/tmp/clip.mp4" gives "/tmp/clip.wav". A name without an extension gets no WAV, and the other
  // WAV functions then do nothing because the file is null.
  if (!dot || (slash && dot < slash)) return;
  const u64 stem = static_cast<u64>(dot - s.path);
  if (stem + sizeof ".wav" > PATH_MAX) return;
  char wav[PATH_MAX];
  std::memcpy(wav, s.path, stem);
  std::memcpy(wav + stem, ".wav", sizeof ".wav");
  s.wav_file = std::fopen(wav, "wb");
  if (s.wav_file) wav_write_header(s);
}

// Appends up to the header's 4 GiB limit; past it the sound is dropped.
void wav_append(RecorderState& s, const i16* samples, u64 frames) {
  if (!s.wav_file) return;
  // Cannot go below 0, since each append is cut to the room left.
  const u64 room = recorder_wav_max_frames - s.wav_frames;
  if (frames > room) {
    frames = room;
    if (!s.wav_full) {
      s.wav_full = 1;
      log_printf(0, "recorder: the .wav reached 4 GiB; the rest of the sound is not written\n");
    }
  }
  // One item is a stereo frame of two 16-bit samples, 4 bytes.
  std::fwrite(samples, 4, frames, s.wav_file);
  s.wav_frames += frames;
}

// Fills the gap up to `position` in blocks of at most `recorder_max_block` frames. The `wav_full`
// test is what ends the loop at the size limit, where appending no longer moves `wav_frames`.
void wav_pad_silence(RecorderState& s, u64 position) {
  static const i16 zeros[recorder_max_block * 2] = {};
  while (s.wav_file && !s.wav_full && s.wav_frames < position)
    wav_append(s, zeros, std::min<u64>(position - s.wav_frames, recorder_max_block));
}

void wav_close(RecorderState& s) {
  if (!s.wav_file) return;
  wav_write_header(s);
  std::fclose(s.wav_file);
  s.wav_file = nullptr;
}

// ---- The encoder thread ----

bool pop_audio(RecorderState& s, RecorderAudioPacket& packet) {
  // The packet is copied under the lock so that the slow file write happens outside it.
  host_lock(&s.lock);
  const bool any = s.audio_write != s.audio_read;
  if (any) {
    packet = s.audio[s.audio_read & (audio_slots - 1)];
    s.audio_read++;
  }
  host_unlock(&s.lock);
  if (any) s.event_space.set();
  return any;
}

void write_sound(RecorderState& s, const RecorderAudioPacket& packet) {
  wav_pad_silence(s, packet.position);
  // A block wholly before the end is dropped, one overlapping it trimmed.
  const u64 skip = packet.position < s.wav_frames ? s.wav_frames - packet.position : 0;
  // With 1000 frames written, a 256-frame packet at position 900 skips 100 frames and appends the
  // other 156, starting at sample 200.
  if (s.wav_file && skip < packet.frames) wav_append(s, packet.samples + 2 * skip, packet.frames - skip);
}

// Ends once the queue is empty after a stop, or at a failure; the files are
// closed and the queues emptied before the end is signalled.
void encoder_loop(RecorderState& s, const RecorderSinkOps& sink_ops, void* sink) {
  char why[256];
  // -1 means no frame was taken, so no closing silence is added. Times are in 100 ns units: an end
  // of 20,000,000 is 2 s, or 96,000 sound frames at 48 kHz.
  i64 video_end = -1;
  RecorderAudioPacket packet;
  while (!s.failed.load()) {
    // Sound goes first in each round. Each packet counts as progress for the stall rule, just like
    // an encoded frame.
    while (pop_audio(s, packet)) {
      write_sound(s, packet);
      s.last_progress_ms.store(ops.now_ms());
    }
    bool wrote = false;
    while (s.video_write.load() - s.video_read.load() > 0 && !s.failed.load()) {
      RecorderVideoSlot& slot = s.video[s.video_read.load() % video_slots];
      // Copied before the read counter moves, because after that the producer may refill the slot.
      // The frame's memory now belongs to this thread.
      const RecorderVideoSlot frame = slot;
      slot.data = nullptr;
      s.video_read.fetch_add(1);
      s.event_space.set();
      video_end = std::max(video_end, frame.time + frame.duration);
      const i32 result = sink_ops.write(sink, frame.data, frame.time, frame.duration, why, sizeof why);
      // Freed whether or not the write succeeded.
      std::free(frame.data);
      wrote = true;
      if (result != 0) {
        recorder_fail("video encoding failed", why);
        break;
      }
      s.last_progress_ms.store(ops.now_ms());
    }
    // After writing video it looks at the sound again without waiting. The stop flag is therefore
    // tested only after a round that found no video, which lets the queue drain first.
    if (wrote) continue;
    if (!s.accepting.load()) break;
    // The time-out makes the flags get checked again even when no event arrives.
    s.event_data.wait(100);
  }
  // The sound lasts at least as long as the video.
  if (video_end >= 0) wav_pad_silence(s, static_cast<u64>(video_end) * recorder_rate / 10'000'000);
  wav_close(s);
  // Frames remain here mainly after a failure, when the loop ends without draining.
  while (s.video_read.load() != s.video_write.load()) {
    RecorderVideoSlot& slot = s.video[s.video_read.load() % video_slots];
    std::free(slot.data);
    slot.data = nullptr;
    s.video_read.fetch_add(1);
  }
  host_lock(&s.lock);
  s.audio_lost += s.audio_write - s.audio_read;
  s.audio_read = s.audio_write;
  host_unlock(&s.lock);
  s.event_space.set();
  // The sink is finished after a failure too; `saved` tells `recorder_stop` whether that worked.
  const i32 result = sink_ops.finish(sink, why, sizeof why);
  if (result != 0) log_printf(0, "recorder: could not finalize the .mp4 (%s)\n", why);
  s.saved = result == 0;
}

void recorder_encoder_thread(void*) {
  RecorderState& s = state();
  const RecorderSinkOps& sink_ops = *ops.sink;
  RecorderSinkConfig config{s.path, s.width, s.height, s.fps, s.bitrate, 0};
  void* sink = nullptr;
  char why[256] = "";
  // Starts as a failure so that the plain open further down runs when the fragmented one was not
  // tried.
  i32 result = -1;
  if (!std::getenv("ABL_REC_MP4_CLASICO")) {
    config.fragmented = 1;
    result = sink_ops.open(config, &sink, why, sizeof why);
    if (result == 0)
      log_printf(1, "recorder: fragmented mp4 (not corrupted if the game closes)\n");
    else
      config.fragmented = 0;
  }
  // The second attempt, with `fragmented` back at 0, also serves as the fallback when the
  // fragmented open fails.
  if (result != 0) result = sink_ops.open(config, &sink, why, sizeof why);
  if (result != 0) {
    log_printf(0, "recorder: could not open the H.264 encoder (%s)\n", why);
    s.running.store(0);
    s.event_started.set();
  } else if (!s.accepting.load() || s.failed.load()) {
    // The start was given up meanwhile.
    sink_ops.finish(sink, why, sizeof why);
    s.event_started.set();
  } else {
    // Set before the event, because `recorder_start` reads `running` as soon as it wakes.
    s.running.store(1);
    s.event_started.set();
    s.last_progress_ms.store(ops.now_ms());
    wav_open(s);
    log_printf(1, "recorder: sound goes to a .wav next to the video (48 kHz stereo, same clock as the video)\n");
    encoder_loop(s, sink_ops, sink);
  }
  // Reached on every path, and the last use of the state: whoever sees it may free the frames and
  // start anew.
  s.event_ended.set();
}

}  // namespace

RecorderOps recorder_default_ops() { return {.now_ms = real_now_ms, .sink = recorder_ffmpeg_sink()}; }

// A plain copy without a lock, while producers and the encoder read `ops`; call it only when no
// recording runs.
void recorder_set_ops(const RecorderOps& new_ops) { ops = new_ops; }

// Counts from the later of the wait's start and the last progress. With progress at 1000 and a
// wait from 4000, it turns true at 9000.
bool recorder_stalled(u64 start_ms) {
  const u64 now = ops.now_ms();
  const u64 since = std::max(start_ms, state().last_progress_ms.load());
  // The first test keeps the unsigned difference from wrapping when the encoder records newer
  // progress after `now` was read.
  return now >= since && now - since > 4999;
}

// Answers 1 only once the encoder is open, or the raw file in raw mode, so the caller may be held
// for several seconds.
i32 recorder_start(const char* path, i32 width, i32 height, i32 fps) {
  RecorderState& s = state();
  // An encoder given up on earlier may have ended since. The event is manual-reset, so looking at
  // it does not use it up.
  if (s.thread.load() && s.event_ended.wait(0)) forget_thread(s);
  if (s.thread.load() || s.raw_file) {
    log_printf(0, "recorder: previous encoder is still closing; capture remains disabled until it responds\n");
    return 0;
  }
  // NV12 halves both sizes for its colour plane.
  if (!path || width <= 0 || height <= 0 || fps <= 0 || width % 2 || height % 2) {
    log_printf(0, "recorder: cannot record %dx%d at %d FPS\n", width, height, fps);
    return 0;
  }
  const bool raw = std::getenv("ABL_REC_RAW") != nullptr;
  const u64 length = std::strlen(path);
  // ".nv12" with its zero takes 6 bytes; otherwise only the zero is added.
  if (length + (raw ? sizeof ".nv12" : 1) > PATH_MAX) {
    log_printf(0, "recorder: the path is too long (%llu bytes)\n", static_cast<unsigned long long>(length));
    return 0;
  }
  s.width = width;
  s.height = height;
  s.fps = fps;
  std::memcpy(s.path, path, length + 1);
  // Raw mode has no thread, queue or sound: an open `raw_file` alone makes `recorder_push_video`
  // write directly and `recorder_stop` close it.
  if (raw) {
    char raw_path[PATH_MAX];
    std::memcpy(raw_path, path, length);
    std::memcpy(raw_path + length, ".nv12", sizeof ".nv12");
    s.raw_file = std::fopen(raw_path, "wb");
    s.frames = 0;
    return s.raw_file ? 1 : 0;
  }
  s.bitrate = recorder_bitrate(width, height, fps);
  host_lock(&s.lock);
  s.audio_read = s.audio_write = 0;
  s.audio_accepted = 0;
  s.audio_lost = 0;
  host_unlock(&s.lock);
  // Done before the counters return to 0, so no old frame is overwritten and leaked.
  free_leftover_frames(s);
  s.video_read.store(0);
  s.video_write.store(0);
  s.video_dropped = 0;
  s.frames = 0;
  s.saved = 0;
  // Must be set before the thread starts, which takes a 0 after opening its sink as a start given
  // up.
  s.accepting.store(1);
  s.running.store(0);
  s.failed.exchange(0);
  s.last_progress_ms.store(ops.now_ms());
  s.event_data.reset();
  // A started or ended event left set by the last recording would answer the waits below at once.
  s.event_started.reset();
  s.event_space.reset();
  s.event_ended.reset();
  s.thread.store(1);
  if (host_thread_start(recorder_encoder_thread, nullptr, host_min_stack_size) != 0) {
    s.thread.store(0);
    s.accepting.store(0);
    return 0;
  }
  // Also returns early when the open failed; `running` tells the two apart.
  s.event_started.wait(10'000);
  if (s.running.load()) {
    log_printf(1, "recorder: recording %dx%d at %d FPS, %.0f Mb/s\n", width, height, fps, s.bitrate / 1'000'000.0);
    return 1;
  }
  // If the sink opens late, the thread sees this and finishes it without recording.
  s.accepting.store(0);
  if (s.event_ended.wait(5'000)) {
    forget_thread(s);
    // Removes the file a failed start may have left behind.
    unlink(s.path);
  } else {
    // Kept: the next start reports it as still closing.
    recorder_fail("encoder startup timed out", no_code);
  }
  return 0;
}

void recorder_audio_begin(u64 t0) {
  RecorderState& s = state();
  host_lock(&s.lock);
  s.audio_session++;
  s.audio_t0 = t0;
  s.audio_next = 0;
  s.limiter_gain = 1;
  // Sound is taken only if the video is already being recorded, so this call must follow a
  // successful `recorder_start`.
  s.audio_accepted = s.running.load() && s.accepting.load();
  host_unlock(&s.lock);
}

// Copies the frame, so the caller keeps its buffer. A full queue makes the caller wait rather than
// drop the frame, until there is space, a stop, or a stall that ends the recording.
void recorder_push_video(const u8* nv12, i64 time, i64 duration) {
  RecorderState& s = state();
  if (s.raw_file) {
    std::fwrite(nv12, 1, s.frame_bytes(), s.raw_file);
    s.frames++;
    return;
  }
  if (!s.thread.load() || !s.running.load()) return;
  s.frames++;
  const u64 start = ops.now_ms();
  while (s.video_write.load() - s.video_read.load() >= video_slots && s.accepting.load()) {
    if (recorder_stalled(start)) {
      recorder_fail("encoder stalled with a full video queue", no_code);
      return;
    }
    s.event_space.wait(50);
  }
  // The wait may have ended through a stop or failure instead of free space.
  if (!s.accepting.load()) return;
  u8* copy = static_cast<u8*>(std::malloc(s.frame_bytes()));
  if (!copy) return;
  std::memcpy(copy, nv12, s.frame_bytes());
  // Load and later store without an atomic increment: correct only with a single thread pushing
  // video.
  const u32 at = s.video_write.load();
  s.video[at % video_slots] = {copy, time, duration};
  s.video_write.store(at + 1);  // after the slot is filled
  s.event_data.set();
}

void recorder_push_audio(const float* samples, u32 frames, u64 timestamp) {
  // A larger block would overrun the packet's sample array.
  if (frames == 0 || frames > recorder_max_block) return;
  RecorderState& s = state();
  host_lock(&s.lock);
  if (s.audio_accepted && timestamp >= s.audio_t0) {
    const i64 session = s.audio_session;
    const u64 position = recorder_audio_position(timestamp - s.audio_t0, frames, s.audio_next);
    s.audio_next = position + frames;
    const u64 start = ops.now_ms();
    // Evaluated with the lock held. It fails after a stop, a failure or a new session, and the
    // block is then dropped.
    const auto same_session = [&] { return s.audio_accepted && s.accepting.load() && s.audio_session == session; };
    while (s.audio_write - s.audio_read > audio_slots - 1 && same_session()) {
      // Released while waiting, as the encoder needs it to take packets and `recorder_fail` takes
      // it as well.
      host_unlock(&s.lock);
      if (recorder_stalled(start)) {
        recorder_fail("encoder stalled with a full audio queue", no_code);
        return;
      }
      s.event_space.wait(10);
      host_lock(&s.lock);
    }
    if (same_session()) {
      RecorderAudioPacket& packet = s.audio[s.audio_write & (audio_slots - 1)];
      packet.position = position;
      packet.frames = frames;
      // The gain carries over from block to block, so it is computed only for blocks that are
      // really queued.
      s.limiter_gain = recorder_limiter_gain(samples, frames, s.limiter_gain);
      for (u32 i = 0; i < frames * 2; i++) packet.samples[i] = recorder_sample_to_i16(samples[i] * s.limiter_gain);
      s.audio_write++;
      s.event_data.set();
    }
  }
  host_unlock(&s.lock);
}

// Asks the encoder to drain its queues and waits for it. Answers 1 only when the file was
// completed.
i32 recorder_stop() {
  RecorderState& s = state();
  if (s.raw_file) {
    const i32 closed = std::fclose(s.raw_file) == 0;
    s.raw_file = nullptr;
    log_printf(1, "recorder: %llu raw frames\n", static_cast<unsigned long long>(s.frames));
    return closed;
  }
  if (!s.thread.load()) return 0;
  host_lock(&s.lock);
  // Cleared under the lock, so no sound block is queued after this point; blocks already queued
  // are still written.
  s.audio_accepted = 0;
  host_unlock(&s.lock);
  s.accepting.store(0);
  s.event_data.set();
  s.event_space.set();
  // A failed encoder gets 1 s, a working one 5 s. After a time-out `thread` stays set, and new
  // starts are refused until the thread has ended.
  if (!s.event_ended.wait(s.failed.load() ? 1'000 : 5'000)) {
    recorder_fail("encoder did not finish; capture disabled until it responds", no_code);
    return 0;
  }
  forget_thread(s);
  host_lock(&s.lock);
  const u64 lost = s.audio_lost;
  host_unlock(&s.lock);
  log_printf(1, "recorder: %llu audio packets lost (queue limit)\n", static_cast<unsigned long long>(lost));
  const auto frames = static_cast<unsigned long long>(s.frames);
  const auto dropped = static_cast<unsigned long long>(s.video_dropped);
  if (s.saved)
    log_printf(1, "recorder: saved %s (%llu frames, %llu dropped)\n", s.path, frames, dropped);
  else
    log_printf(1, "recorder: %s was not saved (%llu frames, %llu dropped)\n", s.path, frames, dropped);
  return s.saved;
}

i32 recorder_failed() { return state().failed.load(); }

// Catches a stuck encoder even when no producer is blocked on a full queue. It only fails the
// recording when work is queued, since an idle encoder makes no progress either.
void recorder_watchdog() {
  RecorderState& s = state();
  if (!s.thread.load() || !s.running.load() || !s.accepting.load()) return;
  bool queued = s.video_write.load() != s.video_read.load();
  if (!queued) {
    host_lock(&s.lock);
    queued = s.audio_write != s.audio_read;
    host_unlock(&s.lock);
  }
  // A start of 0 leaves the last progress as the only reference.
  if (queued && recorder_stalled(0)) recorder_fail("encoder made no progress for 5 seconds", no_code);
}
