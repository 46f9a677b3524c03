// "audren:u", IAudioRenderer and IAudioDevice, and the renderer's ticker.
#include <atomic>
#include <cstring>

#include "audio/audio_services.h"
#include "core/guest_clock.h"
#include "host/host.h"
#include "kernel/kernel.h"
#include "services/sm/sm.h"

// While nonzero, the ticker signals the renderer event at each wake-up and not just once per
// quantum. One flag serves all renderers.
std::atomic<i32> audren_behind{0};

namespace {

constexpr u64 ms = 1'000'000;
constexpr u64 ticker_lag_limit_ns = 50 * ms;
constexpr u32 parameter_size = 52;
constexpr char device_name[] = "AudioTvOutput";

// Both hooks may be null. Callers load the pointer once into a local, so the test and the call see
// the same value.
std::atomic<u32 (*)(AudioRenderer*, const AudioRendererBuffers&)> request_update_hook{nullptr};
std::atomic<void (*)(AudioRenderer*)> mixer_free_hook{nullptr};

void signal_renderer_event() {
  if (hle_event_audio_renderer) kernel_event_signal(hle_event_audio_renderer);
}

AudioRenderer* renderer_of(IpcService* service) { return static_cast<AudioRenderer*>(service->state); }

void renderer_destroy(IpcService* service) {
  if (auto free_mixer = mixer_free_hook.load()) free_mixer(renderer_of(service));
}

// The renderer lives in the service's own state block, and its first three parameter words are
// kept as separate fields for commands 0 to 2.
IpcService* open_renderer(const IpcRequest* r) {
  IpcService* service = ipc_service_create("IAudioRenderer", audio_renderer_handler, sizeof(AudioRenderer));
  service->destroy = renderer_destroy;
  AudioRenderer* renderer = renderer_of(service);
  // At most 52 bytes are copied; a shorter request copies only what it has.
  const u32 n = r->data_size < parameter_size ? r->data_size : parameter_size;
  if (r->data) std::memcpy(renderer->parameter, r->data, n);
  renderer->sample_rate = hle_read_u32(r, 0);
  renderer->sample_count = hle_read_u32(r, 4);
  renderer->mix_buffer_count = hle_read_u32(r, 8);
  renderer->state = 1;
  return service;
}

IpcService* open_device() { return ipc_service_create("IAudioDevice", audio_device_handler, 0); }

__attribute__((noinline)) u32 renderer_command(IpcService* service, IpcRequest* r) {
  AudioRenderer* renderer = renderer_of(service);
  switch (r->command) {
    case 0: hle_push_u32(r, renderer->sample_rate); return 0;
    case 1: hle_push_u32(r, renderer->sample_count); return 0;
    case 2: hle_push_u32(r, renderer->mix_buffer_count); return 0;
    case 3: hle_push_u32(r, static_cast<u32>(renderer->state)); return 0;
    case 4:
    // The update is passed on with the guest addresses and sizes of its first input and output
    // buffers, and the hook's result becomes the command's result. With no hook installed it
    // succeeds without doing anything.
    case 10: {
      AudioRendererBuffers buffers{};
      ipc_get_in_buffer(r, 0, &buffers.input_address, &buffers.input_size);
      ipc_get_out_buffer(r, 0, &buffers.output_address, &buffers.output_size);
      auto update = request_update_hook.load();
      return update ? update(renderer, buffers) : 0;
    }
    case 5:
      renderer->state = 0;
      renderer->deadline_ns = 0;
      return 0;
    case 6:
      renderer->state = 1;
      renderer->deadline_ns = 0;
      // Starting drops a leftover behind flag, so the ticker returns to one signal per quantum.
      audren_set_behind(0);
      return 0;
    case 7:
      // Without the event the command still succeeds, but no handle is pushed.
      if (hle_event_audio_renderer) ipc_push_copy_handle(r, hle_handle_create(&hle_event_audio_renderer->header));
      return 0;
    case 8:
    case 9: return 0;
    case 11: hle_push_u32(r, 0); return 0;
    default: return ipc_answer_empty(service, r);
  }
}

// Carries the name through the callback's void pointer, since the lambda below captures nothing.
struct NameWrite {
  const char* name;
  u64 length;
};

__attribute__((noinline)) u32 device_command(IpcService*, IpcRequest* r) {
  u64 address = 0, size = 0;
  ipc_get_out_buffer(r, 0, &address, &size);
  switch (r->command) {
    case 0:
    case 6: {
      // The name goes out as one zero-padded 256-byte entry, and the reply is the number of
      // entries written. A buffer smaller than that gets nothing and the count is 0.
      u8 name[256] = {};
      std::memcpy(name, device_name, sizeof device_name - 1);
      // A buffer that is not there counts as absent.
      const bool written = address != 0 && size >= sizeof name && ipc_copy_to_guest(address, name, sizeof name);
      hle_push_u32(r, written ? 1 : 0);
      return 0;
    }
    case 2:
    case 8: hle_push_u32(r, 0x3F800000); return 0;  // 1.0f
    case 3:
    case 10:
    case 13:
      if (address != 0) {
        NameWrite w{device_name, sizeof device_name - 1};
        ipc_with_guest_buffer(
            address, size,
            [](u8* host, u64 n, void* arg) {
              const NameWrite* w = static_cast<const NameWrite*>(arg);
              std::memset(host, 0, n);
              // The name is cut to fit: 8 bytes receive "AudioTvO" with no terminator, while 14 or
              // more leave at least one zero after its 13 characters.
              std::memcpy(host, w->name, w->length < n ? w->length : n);
            },
            &w);
      }
      return 0;
    case 4:
    case 11:
    case 12: {
      // Each call makes a new event that starts out signaled, so a wait made right away finds it
      // set.
      KernelEvent* event = kernel_event_create("audio device", 0);
      event->signaled = 1;
      ipc_push_copy_handle(r, hle_handle_create(&event->header));
      return 0;
    }
    case 5: hle_push_u32(r, 2); return 0;
    default: return 0;
  }
}

__attribute__((noinline)) u32 audren_command(IpcService* service, IpcRequest* r) {
  switch (r->command) {
    case 0: ipc_push_out_object(r, open_renderer(r)); return 0;
    case 1: {
      // Work buffer size from three counts in the parameter. Counts of 2, 24 and 1 give 2048 +
      // 12288 + 2048 + 278528 = 294912. Widening before the multiplication keeps large counts from
      // wrapping at 32 bits.
      const u64 size = static_cast<u64>(hle_read_u32(r, 16)) * 1024 + static_cast<u64>(hle_read_u32(r, 20)) * 512 +
                       static_cast<u64>(hle_read_u32(r, 28)) * 2048 + 0x44000;
      hle_push_u64(r, size);
      return 0;
    }
    case 2:
    case 4: ipc_push_out_object(r, open_device()); return 0;
    default: return ipc_answer_empty(service, r);
  }
}

}  // namespace

void audio_set_renderer_hooks(const AudioRendererHooks& hooks) {
  request_update_hook.store(hooks.request_update);
  mixer_free_hook.store(hooks.mixer_free);
}

// The flag is stored before the signal, and raising it signals at once, so a waiter need not sit
// out the ticker's current sleep.
void audren_set_behind(i32 flag) {
  audren_behind.store(flag);
  if (flag) signal_renderer_event();
}

IpcService* audren_open_service() { return ipc_service_create("audren:u", audren_handler, 0); }

u32 audren_handler(IpcService* service, IpcRequest* r) {
  return audio_fp_scope([&] { return audren_command(service, r); });
}

u32 audio_renderer_handler(IpcService* service, IpcRequest* r) {
  return audio_fp_scope([&] { return renderer_command(service, r); });
}

u32 audio_device_handler(IpcService* service, IpcRequest* r) {
  return audio_fp_scope([&] { return device_command(service, r); });
}

// Waits out one quantum, signals, and returns the base for the next call. The deadline is counted
// from the previous deadline and not from the current time, so oversleeping does not add up.
u64 audren_ticker_period(u64 next, const AudrenTickerHooks& hooks) {
  next += audio_quantum_ns;
  u64 now;
  while ((now = hooks.now_ns()) < next) {
    if (audren_behind.load(std::memory_order_relaxed)) hooks.signal();
    const u64 wait = next - now;
    // Sleeps are capped at 1 ms so that a raised behind flag is noticed soon, even early in a
    // quantum.
    hooks.sleep_ns(static_cast<i64>(wait < ms ? wait : ms));
  }
  hooks.signal();
  // After a short delay, say 20 ms, the next calls return at once until the missed periods are
  // made up. Past 50 ms the backlog is dropped and timing restarts from now, which avoids a long
  // burst of signals.
  if (now - next > ticker_lag_limit_ns) next = now;
  return next;
}

void audren_event_thread(void*) {
  const AudrenTickerHooks hooks = {clock_now_ns, host_sleep_ns, signal_renderer_event};
  u64 next = clock_now_ns();
  for (;;) next = audren_ticker_period(next, hooks);
}
