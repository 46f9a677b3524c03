// IAudioOut sessions: the queue of the game's buffers, their playback on the
// guest clock and the pumps that drive it.
#include "audio/audout.h"

#include <cmath>
#include <cstring>

#include "audio/output.h"
#include "core/memory.h"
#include "core/guest_clock.h"
#include "host/log.h"
#include "kernel/kernel.h"

// Initialised statically, so it can be taken before the first session exists.
HostLock audio_session_lock = {PTHREAD_MUTEX_INITIALIZER};

namespace {

constexpr u64 block_ns = audio_quantum_ns;
constexpr u64 state_line_ns = 5'000'000'000;
constexpr u64 timer_period_ns = 2'500'000;

AudioOutSession* sessions = nullptr;  // newest first
// Counts over all sessions, so the append line appears six times in total and not per session.
std::atomic<i32> appends_logged{0};

}  // namespace

// The zeroed fields matter: deadline 0 means not scheduled, and last_state_ns 0 makes the first
// pump log a state line. The session is linked last, so a pump on another thread never meets one
// that is half set up.
void audout_session_init(AudioOutSession* s, i32 channels) {
  std::memset(s, 0, sizeof *s);
  s->volume = 1.0f;
  s->channels = channels;
  s->buffer_event = kernel_event_create("audout buffers", 0);
  // This is the session's own reference; audout_session_free gives it back.
  kernel_object_retain(&s->buffer_event->header);
  host_lock(&audio_session_lock);
  s->next = sessions;
  sessions = s;
  host_unlock(&audio_session_lock);
}

void audout_session_free(AudioOutSession* s) {
  host_lock(&audio_session_lock);
  // p points at the link and not at the session, so the head and a later entry are unlinked in the
  // same way. A session that is not in the list changes nothing.
  for (AudioOutSession** p = &sessions; *p; p = &(*p)->next) {
    if (*p == s) {
      *p = s->next;
      break;
    }
  }
  // The event is released after the unlinking: from here on no pump can find the session and
  // signal it.
  host_unlock(&audio_session_lock);
  if (s->buffer_event) kernel_object_release(&s->buffer_event->header);
  s->buffer_event = nullptr;
}

// A full queue is tested first, so it answers 4249 even when the record is invalid too.
u32 audout_session_append(AudioOutSession* s, u64 tag, u64 address, u64 capacity, u64 size, u64 now) {
  if (s->queued >= static_cast<i32>(audout_max_buffers)) return audout_result_queue_full;
  // A sample takes 2 bytes, so 960 bytes are 240 stereo frames but 80 frames of 6 channels. Bytes
  // left over after the last whole frame are not played.
  const u64 frames = size / (static_cast<u64>(s->channels) * 2);
  const bool valid = address != 0 && size != 0 && capacity != 0 && capacity >= size &&
                     address < guest_space_size && size <= guest_space_size - address &&
                     size <= audout_max_buffer_size && frames != 0;
  if (!valid) return audout_result_invalid;
  if (appends_logged.fetch_add(1) < 6)
    log_printf(1, "audout: playing PCM16 %u channels, %llu frames (%llu us), tag=%llx data=%llx bytes=%llu\n",
               static_cast<u32>(s->channels), static_cast<unsigned long long>(frames),
               static_cast<unsigned long long>(frames * 1'000'000'000 / 48000 / 1000),
               static_cast<unsigned long long>(tag), static_cast<unsigned long long>(address),
               static_cast<unsigned long long>(size));
  s->queue[s->queued++] = {tag, address, frames};
  // A deadline of 0 on a started session means that the queue had run dry; playback resumes one
  // block from now.
  if (s->started && s->deadline == 0) s->deadline = now + block_ns;
  return 0;
}

// With the released list full the head's tag would be lost, so the callers check for room before
// they call.
void audout_session_release_head(AudioOutSession* s) {
  if (s->queued == 0) return;
  if (s->released_count < static_cast<i32>(audout_max_buffers)) s->released[s->released_count++] = s->queue[0].tag;
  std::memmove(s->queue, s->queue + 1, sizeof s->queue[0] * static_cast<u32>(s->queued - 1));
  s->queued--;
  s->position = 0;
}

u32 audout_session_take_released(AudioOutSession* s, u64* tags, u32 capacity) {
  const u32 n = capacity < static_cast<u32>(s->released_count) ? capacity : static_cast<u32>(s->released_count);
  std::memcpy(tags, s->released, sizeof(u64) * n);
  std::memmove(s->released, s->released + n, sizeof(u64) * (static_cast<u32>(s->released_count) - n));
  s->released_count -= static_cast<i32>(n);
  return n;
}

// Plays blocks while now has reached the deadline, moving it 5 ms each time. With the deadline at
// 100 ms and now at 112 ms, the blocks for 100, 105 and 110 are submitted and the deadline becomes
// 115.
i32 audout_session_pump(AudioOutSession* s, u64 now) {
  if (!s->started || s->queued == 0) return 0;
  if (s->deadline == 0) s->deadline = now + block_ns;
  i32 released = 0;
  // 200 blocks are one second of sound; anything still overdue waits for the next pump.
  for (u32 blocks = 0; blocks < audout_max_blocks_per_pump && s->queued > 0 && now >= s->deadline; blocks++) {
    float block[audio_quantum_frames * 2] = {};
    u32 filled = 0;
    // One block may span buffers: a head with 100 frames left gives those, and the next buffer
    // gives the other 140. A full released list stops this, since a finished buffer would have no
    // place for its tag.
    while (filled < audio_quantum_frames && s->queued > 0 && s->released_count < static_cast<i32>(audout_max_buffers)) {
      const AudioOutBuffer& head = s->queue[0];
      const u64 left = head.frames - s->position;
      const u32 n = static_cast<u32>(left < audio_quantum_frames - filled ? left : audio_quantum_frames - filled);
      if (n > 0) {
        float* out = block + 2 * filled;
        const u64 at = head.address + s->position * static_cast<u64>(s->channels) * 2;
        // A failed read is only counted; position still moves on, so the buffer comes back to the
        // game on time.
        if (!audout_convert_pcm16(at, n, static_cast<u32>(s->channels), s->volume, out)) s->unreadable++;
        for (u32 i = 0; i < 2 * n; i++) s->peak = std::fmax(s->peak, std::fabs(out[i]));
        filled += n;
        s->position += n;
        s->played += n;
      }
      if (s->position >= head.frames) {
        audout_session_release_head(s);
        released = 1;
      }
    }
    // Reached when the released list is full: nothing is submitted and the deadline stays where it
    // is.
    if (filled == 0) break;
    // The block was zeroed, so when the queue ends partway through, the rest is silence.
    audio_submit(block, audio_quantum_frames, s->deadline);
    s->deadline += block_ns;
    // Without this the time spent with an empty queue would count as overdue blocks at the next
    // append.
    if (s->queued == 0) s->deadline = 0;
  }
  return released;
}

void audout_pump() {
  const u64 now = clock_now_ns();
  host_lock(&audio_session_lock);
  for (AudioOutSession* s = sessions; s; s = s->next) {
    if (audout_session_pump(s, now)) kernel_event_signal(s->buffer_event);
    if (s->last_state_ns == 0 || now - s->last_state_ns >= state_line_ns) {
      log_printf(1, "audout: state=%s queued=%d released=%d played=%llu peak=%.5f unreadable=%u volume=%.3f\n",
                 s->started ? "started" : "stopped", s->queued, s->released_count,
                 static_cast<unsigned long long>(s->played), s->peak, s->unreadable, s->volume);
      s->last_state_ns = now;
      s->peak = 0.0f;
    }
  }
  host_unlock(&audio_session_lock);
}

void audout_pump_frontend() { audout_pump(); }

void audout_timer_thread(void*) {
  for (;;) {
    audout_pump();
    host_sleep_ns(timer_period_ns);
  }
}

void audout_reset_for_test() {
  host_lock(&audio_session_lock);
  sessions = nullptr;
  host_unlock(&audio_session_lock);
}
