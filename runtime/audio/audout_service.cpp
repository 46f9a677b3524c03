// "audout:u" and "audin:u", and IAudioOut on the session it owns.
#include <atomic>
#include <cmath>
#include <cstring>

#include "audio/audio_services.h"
#include "audio/audout.h"
#include "core/guest_clock.h"
#include "host/log.h"
#include "kernel/kernel.h"

namespace {

constexpr char device_out[] = "DeviceOut";  // written with its terminating zero
constexpr u64 block_ns = audio_quantum_ns;

// One counter for each command number, shared by all sessions.
std::atomic<i32> commands_logged[16];

AudioOutSession* session_of(IpcService* service) { return static_cast<AudioOutSession*>(service->state); }

void write_device_name(IpcRequest* r) {
  u64 address = 0, size = 0;
  ipc_get_out_buffer(r, 0, &address, &size);
  // A buffer that is not there counts as absent.
  if (address != 0 && size >= sizeof device_out) ipc_copy_to_guest(address, device_out, sizeof device_out);
}

// The destroy hook takes the session out of the pumps' list when the service object goes.
// audout_session_init takes audio_session_lock itself, so this must not be called with the lock
// held; audout_handler does not take it.
IpcService* open_session(i32 channels) {
  IpcService* service = ipc_service_create("IAudioOut", audio_out_handler, sizeof(AudioOutSession));
  service->destroy = [](IpcService* s) { audout_session_free(session_of(s)); };
  audout_session_init(session_of(service), channels);
  return service;
}

// Commands 0 and 2 answer a list of one device name; 1 and 3 open a session. The pushes build the
// answer in order, so they cannot be rearranged.
__attribute__((noinline)) u32 audout_command(IpcService* service, IpcRequest* r) {
  switch (r->command) {
    case 0:
    case 2:
      write_device_name(r);
      hle_push_u32(r, 1);
      return 0;
    case 1:
    case 3: {
      write_device_name(r);
      // Only the low 16 bits count: 0, 1 and 2 give stereo, and 3 or more gives 6 channels.
      const i32 channels = (hle_read_u32(r, 4) & 0xFFFF) > 2 ? 6 : 2;
      hle_push_u32(r, 48000);
      hle_push_u32(r, static_cast<u32>(channels));
      hle_push_u32(r, 2);  // PCM16
      hle_push_u32(r, 1);  // stopped
      ipc_push_out_object(r, open_session(channels));
      return 0;
    }
    default: return ipc_answer_empty(service, r);
  }
}

// record[1], record[2] and record[3] are address, capacity and size. An all-zero record fails the
// append's checks, so a missing one is answered with an error and never queued.
u32 append(AudioOutSession* s, IpcRequest* r) {
  u64 address = 0, size = 0;
  ipc_get_in_buffer(r, 0, &address, &size);
  u64 record[4] = {};
  // The record as the game laid it out; one that is not there reads as zeros.
  if (address == 0 || size < sizeof record || !ipc_copy_from_guest(record, address, sizeof record))
    std::memset(record, 0, sizeof record);
  return audout_session_append(s, hle_read_u64(r, 0), record[1], record[2], record[3], clock_now_ns());
}

void get_released(AudioOutSession* s, IpcRequest* r) {
  // Pumping first lets buffers that have come due since the last pump be part of this answer.
  if (audout_session_pump(s, clock_now_ns())) kernel_event_signal(s->buffer_event);
  u64 address = 0, size = 0;
  ipc_get_out_buffer(r, 0, &address, &size);
  u32 taken = 0;
  // A tag takes 8 bytes, so a buffer of 20 bytes has room for 2.
  const u64 room = size / 8;
  if (address != 0 && room > 0) {
    const u32 count = room < static_cast<u64>(s->released_count) ? static_cast<u32>(room)
                                                                  : static_cast<u32>(s->released_count);
    // Zeroed because with nothing released one tag is still written, and the game then reads 0
    // there.
    u64 tags[audout_max_buffers] = {};
    std::memcpy(tags, s->released, sizeof(u64) * count);
    // Tags leave the list only once the game's buffer has them.
    if (ipc_copy_to_guest(address, tags, sizeof(u64) * (count ? count : 1)))
      taken = audout_session_take_released(s, tags, count);
  }
  hle_push_u32(r, taken);
}

// Runs with audio_session_lock held by audio_out_handler, as the session functions called here
// require.
__attribute__((noinline)) u32 session_command(AudioOutSession* s, IpcRequest* r) {
  switch (r->command) {
    // 0 is started and 1 is stopped, the same values as the state pushed on opening.
    case 0: hle_push_u32(r, s->started ? 0 : 1); return 0;
    case 1:
      s->started = 1;
      log_printf(1, "audout: START (%d buffers)\n", s->queued);
      // Buffers appended while stopped got no deadline, so the first block is scheduled here.
      // Starting a session that is already scheduled leaves its timing alone.
      if (s->queued > 0 && s->deadline == 0) s->deadline = clock_now_ns() + block_ns;
      return 0;
    case 2:
      log_printf(1, "audout: STOP\n");
      s->started = 0;
      // The queue and the position in its head are kept, so a later start goes on from the same
      // frame.
      s->deadline = 0;
      return 0;
    case 3:
    case 7: return append(s, r);
    // This is the event the pumps signal when buffers are released.
    case 4: ipc_push_copy_handle(r, hle_handle_create(&s->buffer_event->header)); return 0;
    case 5:
    case 8: get_released(s, r); return 0;
    // Searches the queued buffers only; a tag that has moved to the released list is no longer
    // found.
    case 6: {
      const u64 tag = hle_read_u64(r, 0);
      u8 found = 0;
      for (i32 i = 0; i < s->queued; i++)
        if (s->queue[i].tag == tag) found = 1;
      hle_push_u8(r, found);
      return 0;
    }
    case 9: hle_push_u32(r, static_cast<u32>(s->queued)); return 0;
    case 10: hle_push_u64(r, s->played); return 0;
    // Hands queued buffers back unplayed, as far as the released list has room: with 30 queued and
    // 10 released, 22 move and 8 stay queued. The answer tells whether anything was queued
    // beforehand.
    case 11: {
      const bool any = s->queued > 0;
      while (s->queued > 0 && s->released_count < static_cast<i32>(audout_max_buffers))
        audout_session_release_head(s);
      s->deadline = 0;
      if (any) kernel_event_signal(s->buffer_event);
      hle_push_u8(r, any ? 1 : 0);
      return 0;
    }
    case 12: {
      const u32 bits = hle_read_u32(r, 0);
      float v;
      std::memcpy(&v, &bits, sizeof v);
      // NaN, either infinity and negative values all become 0; only finite values above 16 are cut
      // to 16.
      if (!std::isfinite(v) || !(v > 0.0f)) v = 0.0f;
      s->volume = v > 16.0f ? 16.0f : v;
      return 0;
    }
    case 13: {
      u32 bits;
      std::memcpy(&bits, &s->volume, sizeof bits);
      hle_push_u32(r, bits);
      return 0;
    }
    // An unknown command succeeds with nothing pushed.
    default: return 0;
  }
}

}  // namespace

IpcService* audout_open_service() { return ipc_service_create("audout:u", audout_handler, 0); }

u32 audout_handler(IpcService* service, IpcRequest* r) {
  return audio_fp_scope([&] { return audout_command(service, r); });
}

u32 audio_out_handler(IpcService* service, IpcRequest* r) {
  return audio_fp_scope([&] {
    AudioOutSession* s = session_of(service);
    // Held for the whole command, because the timer thread and the main loop's tick pump the same
    // queue.
    host_lock(&audio_session_lock);
    // The range test comes first, as it keeps the index inside the 16 counters.
    if (r->command < 16 && commands_logged[r->command].fetch_add(1) < 2)
      log_printf(1, "audout: command %u queued=%d started=%d\n", r->command, s->queued, s->started);
    const u32 result = session_command(s, r);
    host_unlock(&audio_session_lock);
    return result;
  });
}
