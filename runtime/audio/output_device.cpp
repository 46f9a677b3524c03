// The producers' hand-off, the output worker and the device write.
#include <cstdio>
#include <cstring>

#include "audio/music.h"
#include "audio/output.h"
#include "core/recompiled_code.h"
#include "core/settings.h"
#include "host/log.h"

HostLock audio_device_lock = {PTHREAD_MUTEX_INITIALIZER};
std::atomic<i32> audio_device_ok{0};
std::atomic<i32> audio_worker_running{0};
std::atomic<i32> audio_stop{0};

namespace {

constexpr u64 ms = 1'000'000;
constexpr u64 worker_period_ns = audio_quantum_ns;
// Four periods: the worker makes up smaller delays and gives up larger ones.
constexpr u64 worker_max_lag_ns = 20 * ms;
constexpr u64 write_retry_ns = 5 * ms;
constexpr u64 worker_stack = 256 * 1024;

// Guarded by audio_device_lock.
struct AudioDeviceState {
  const AudioSink* sink = &audio_sdl_sink;
  i32 open = 0;  // the sink is open
  // One slot per block the device may hold. A refused block keeps its slot, and its samples,
  // through every retry.
  i16 pcm[audio_device_blocks][audio_quantum_frames * 2];
  u32 next_block = 0;
  // Carried from block to block, since each new gain is worked out from the last.
  float limiter_gain = 1.0f;
  // Set by the first attempt, successful or not, so that later writes do not try a failed device
  // again.
  i32 open_attempted = 0;
  i32 music_active = 0;
  i32 nonsilent_logged = 0;
};
AudioDeviceState device;

std::atomic<AudioRecorderHook> recorder_hook{nullptr};
// Set with the give-up; read at close, which must not wait on a device whose
// own thread may be stuck in the driver.
std::atomic<i32> device_given_up{0};
std::atomic<bool (*)()> exit_hook{nullptr};

// A stalled device: from now on blocks are dropped and the producers keep
// their own pacing, as without a device. Caller holds audio_device_lock, or
// (a producer) knows the device write holds it.
void give_up_device(const char* what) {
  // Stored before audio_device_ok falls. The exchange lets only one thread log the loss when the
  // worker and a producer give up together.
  device_given_up.store(1);
  if (audio_device_ok.exchange(0))
    log_printf(0, "audio: the device %s, keeping audio timing without output\n", what);
}

bool music_title() { return code_module_program_id == audio_music_title; }

}  // namespace

void audio_set_recorder_hook(AudioRecorderHook hook) { recorder_hook.store(hook); }
// The hook is called on the worker and the producers' threads, at times with audio_ring_lock or
// audio_device_lock held, so it must take neither.
void audio_set_exit_hook(bool (*exit_requested)()) { exit_hook.store(exit_requested); }

bool audio_stopping() {
  if (audio_stop.load(std::memory_order_relaxed)) return true;
  bool (*hook)() = exit_hook.load(std::memory_order_relaxed);
  return hook && hook();
}

void audio_set_sink(const AudioSink* sink) {
  host_lock(&audio_device_lock);
  device.sink = sink ? sink : &audio_sdl_sink;
  host_unlock(&audio_device_lock);
}

i32 audio_open_device() {
  char name[256] = "";
  char why[256] = "";
  device.open_attempted = 1;
  if (!device.sink->open(name, sizeof name, why, sizeof why)) {
    log_printf(0, "audio: no audio device opened (%s), keeping audio timing without output\n", why);
    audio_device_ok.store(0);
    return 0;
  }
  device.open = 1;
  device.next_block = 0;
  audio_device_ok.store(1);
  log_printf(1, "audio: %s, 48000 Hz stereo PCM16 enabled\n", name);
  return 1;
}

void audio_close_device() {
  // Giving a device up leaves `open` set; only this function and its given-up check settle what
  // happens to the sink. Callers hold audio_device_lock.
  if (!device.open) return;
  // A stalled device's close could wait for ever at exit: it is left to the
  // process's end.
  if (!device_given_up.load()) device.sink->close();
  device.open = 0;
}

// Takes audio_device_lock itself, so a caller must not hold it.
i32 audio_device_queued_blocks() {
  host_lock(&audio_device_lock);
  const i32 queued = device.open && audio_device_ok.load() ? device.sink->queued_blocks() : -1;
  host_unlock(&audio_device_lock);
  return queued;
}

void audio_device_write(const float* frames, u32 count) {
  // The mix buffer and the PCM slots hold 240 frames, so a larger count would run past them.
  if (count == 0 || count > audio_quantum_frames) return;
  host_lock(&audio_device_lock);
  if (!device.open_attempted) audio_open_device();
  if (!audio_device_ok.load()) {
    host_unlock(&audio_device_lock);
    return;
  }
  float mixed[audio_quantum_frames * 2];
  if (music_title()) {
    // The music is added to a copy; the caller's frames stay as they were.
    std::memcpy(mixed, frames, static_cast<u64>(count) * 2 * sizeof(float));
    if (audio_music_mix(mixed, count)) device.music_active = 1;
    frames = mixed;
  }

  // One start time serves both the wait for room and the retries below, so together they get 1 s,
  // not 1 s each.
  const u64 begin = host_time_ns();
  const AudioSink* sink = device.sink;
  for (;;) {
    const i32 queued = sink->queued_blocks();
    // Sixteen blocks of 5 ms are 80 ms of sound; the write waits until fewer are held.
    if (queued >= 0 && queued < static_cast<i32>(audio_device_blocks)) break;
    if (audio_stopping()) break;
    if (queued < 0) {
      give_up_device("is gone");
      break;
    }
    if (host_time_ns() - begin >= audio_stall_limit_ns) {
      give_up_device("took no sound for 1 s");
      break;
    }
    host_sleep_ns(ms);
  }
  // Checked again because a producer can give the device up while this thread sleeps with the lock
  // held.
  if (audio_stopping() || !audio_device_ok.load()) {
    host_unlock(&audio_device_lock);
    return;
  }

  // Worked out after the music is added, so that its peaks are limited too, and once per block:
  // retries send the same converted samples.
  device.limiter_gain = audio_limiter_gain(frames, count, device.limiter_gain);
  i16* pcm = device.pcm[device.next_block];
  bool loud = false;
  for (u32 i = 0; i < count * 2; i++) {
    pcm[i] = audio_pcm16(frames[i], device.limiter_gain);
    // 32 of 32767 is about 0.001 of full scale, near the level from which the music counts as
    // audible.
    if (pcm[i] > 32 || pcm[i] < -32) loud = true;
  }

  char why[256] = "";
  bool accepted = sink->write(pcm, count * 4, why, sizeof why);
  if (!accepted) log_printf(0, "audio: device write error %s, retaining packet until the device accepts it\n", why);
  while (!accepted && !audio_stopping()) {
    if (host_time_ns() - begin >= audio_stall_limit_ns) {
      give_up_device("refused every write for 1 s");
      break;
    }
    host_sleep_ns(write_retry_ns);
    // A producer may have given the device up meanwhile: the block is dropped.
    if (!audio_device_ok.load()) break;
    accepted = sink->write(pcm, count * 4, why, sizeof why);
  }
  if (accepted) {
    // Moves on only after the device took the block, so a dropped one leaves its slot for the
    // next.
    device.next_block = (device.next_block + 1) % audio_device_blocks;
    if (music_title() && !device.nonsilent_logged && device.music_active && loud) {
      device.nonsilent_logged = 1;
      log_printf(1, "audio: the device accepted non-silent stereo PCM with music active\n");
    }
  }
  host_unlock(&audio_device_lock);
}

// Sound takes one of three ways: to the recorder alone without a device, straight to the device
// without a worker, or into the ring. A full ring holds the producer here, which paces it to the
// device.
void audio_submit(const float* frames, u32 count, u64 time) {
  if (count == 0 || count > audio_quantum_frames || audio_stopping()) return;
  // The recorder's copy comes first, with or without a device.
  if (AudioRecorderHook hook = recorder_hook.load()) hook(frames, count, time);
  if (!audio_device_ok.load()) return;
  if (!audio_worker_running.load()) {
    audio_device_write(frames, count);
    return;
  }
  u32 taken = 0;
  u64 last_progress = host_time_ns();
  while (taken < count && !audio_stopping()) {
    host_lock(&audio_ring_lock);
    // audio_shutdown sets audio_stop before it frees the ring under this lock. Seeing the flag
    // clear with the lock held therefore means the ring is still there.
    if (audio_stopping()) {
      host_unlock(&audio_ring_lock);
      return;
    }
    // The ring may take only a part: with room for 100 of 240 frames, the next round offers the
    // other 140.
    const u32 n = audio_ring_write(&audio_ring, frames + 2 * taken, count - taken);
    host_unlock(&audio_ring_lock);
    taken += n;
    if (taken == count) break;
    // The worker stopped taking sound: the device is as good as gone.
    if (!audio_device_ok.load()) return;
    const u64 now = host_time_ns();
    if (n > 0) {
      // Any progress restarts the clock, so a ring that drains slowly is not taken for a stalled
      // one.
      last_progress = now;
    } else if (now - last_progress >= audio_stall_limit_ns) {
      // The ring's lock is already released. audio_device_lock is not taken, as the stuck worker
      // may be holding it.
      give_up_device("took no sound for 1 s");
      return;
    }
    host_sleep_ns(ms);
  }
}

void audio_output_worker(void*) {
  u64 next = host_time_ns();
  float block[audio_quantum_frames * 2];
  while (!audio_stopping()) {
    const u64 now = host_time_ns();
    if (now < next) {
      // Sleeps of at most 1 ms let the worker notice a stop soon.
      const u64 wait = next - now;
      host_sleep_ns(static_cast<i64>(wait < ms ? wait : ms));
      continue;
    }
    const i32 slowdown = std::atomic_ref<i32>(settings.audio_slowdown).load(std::memory_order_relaxed);
    host_lock(&audio_ring_lock);
    audio_ring_read(&audio_ring, block, audio_quantum_frames, slowdown);
    host_unlock(&audio_ring_lock);
    // The ring is unlocked first: this write can wait up to 1 s, during which producers must still
    // reach the ring.
    audio_device_write(block, audio_quantum_frames);
    // SDL plays silence when its queue runs dry, where a device would pause:
    // a device clock ahead of ours gets one block more.
    const i32 queued = audio_device_queued_blocks();
    // Fewer than two blocks is under 10 ms of sound in hand. A lost device reports -1 and gets
    // nothing extra, and the extra block does not move the schedule.
    if (queued >= 0 && queued < 2) {
      host_lock(&audio_ring_lock);
      audio_ring_read(&audio_ring, block, audio_quantum_frames, slowdown);
      host_unlock(&audio_ring_lock);
      audio_device_write(block, audio_quantum_frames);
    }
    // Counting from the planned time, not the present, keeps sleep overruns from adding up. If the
    // next block was due at 100 ms, finishing at 115 is made up with quick blocks, while finishing
    // at 130 starts the schedule afresh from there.
    next += worker_period_ns;
    const u64 after = host_time_ns();
    if (after > next + worker_max_lag_ns) next = after;
  }
  // The worker's last act: shutdown waits for it before closing the device and freeing the ring.
  audio_worker_running.store(0);
}

void audio_init() {
  host_lock(&audio_device_lock);
  audio_open_device();
  host_unlock(&audio_device_lock);

  if (audio_device_ok.load()) {
    host_lock(&audio_ring_lock);
    const i32 ring_ok = audio_ring_init(&audio_ring, audio_ring_frames);
    host_unlock(&audio_ring_lock);
    // Without a ring or a thread the running flag stays 0, and audio_submit writes to the device
    // itself.
    if (ring_ok) {
      // Set before the thread starts, because the worker clears it when it ends. Set afterwards,
      // it could cover that 0 and leave shutdown waiting for ever.
      audio_worker_running.store(1);
      if (host_thread_start(audio_output_worker, nullptr, worker_stack) != 0) {
        audio_worker_running.store(0);
        log_printf(0, "audio: output worker could not start, using synchronous playback\n");
      } else {
        log_printf(1, "audio: lossless output queue, adaptive smooth slowdown enabled (F1)\n");
      }
    }
  }
  // Once, however often a test starts the output.
  static std::atomic<i32> registered{0};
  if (!registered.exchange(1)) host_register_exit_handler(audio_shutdown);
}

void audio_shutdown() {
  // The order matters: the worker must have left its loop before the sink it writes to is closed
  // and the ring it reads is freed.
  audio_stop.store(1);
  while (audio_worker_running.load()) host_sleep_ns(ms);
  host_lock(&audio_device_lock);
  audio_close_device();
  host_unlock(&audio_device_lock);
  host_lock(&audio_ring_lock);
  audio_ring_free(&audio_ring);
  host_unlock(&audio_ring_lock);
}

void audio_output_reset_for_test() {
  audio_stop.store(1);
  while (audio_worker_running.load()) host_sleep_ns(ms);
  host_lock(&audio_device_lock);
  audio_close_device();
  device.sink = &audio_sdl_sink;
  device.next_block = 0;
  device.limiter_gain = 1.0f;
  device.open_attempted = 0;
  device.music_active = 0;
  device.nonsilent_logged = 0;
  audio_device_ok.store(0);
  // Cleared after the close, which reads it to decide whether the sink may be closed.
  device_given_up.store(0);
  host_unlock(&audio_device_lock);
  host_lock(&audio_ring_lock);
  audio_ring_free(&audio_ring);
  host_unlock(&audio_ring_lock);
  // Cleared only now, with the worker gone and the ring freed, so that the next audio_init starts
  // afresh.
  audio_stop.store(0);
  exit_hook.store(nullptr);
  recorder_hook.store(nullptr);
}
