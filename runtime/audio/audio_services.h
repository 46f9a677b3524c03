#pragma once
// The game's audio services: "audren:u" (audio renderers and the audio
// device), "audout:u" and "audin:u" (PCM16 output sessions) and "hwopus"
// (Opus decoders), with the renderer's 5 ms event ticker. Every handler runs
// on the calling guest thread inside the default float mode.
#include "audio/audio.h"
#include "host/types.h"
#include "ipc/ipc.h"

// ---- Factories the service set-up registers ----

IpcService* audren_open_service();  // "audren:u"
IpcService* audout_open_service();  // "audout:u" and "audin:u"
IpcService* hwopus_open_service();  // "hwopus"

// ---- Handlers ----

u32 audren_handler(IpcService* service, IpcRequest* request);
u32 audio_renderer_handler(IpcService* service, IpcRequest* request);  // IAudioRenderer
u32 audio_device_handler(IpcService* service, IpcRequest* request);    // IAudioDevice
u32 audout_handler(IpcService* service, IpcRequest* request);
u32 audio_out_handler(IpcService* service, IpcRequest* request);  // IAudioOut
u32 hwopus_handler(IpcService* service, IpcRequest* request);
u32 hwopus_decoder_handler(IpcService* service, IpcRequest* request);  // IHardwareOpusDecoder

// ---- The audio renderer's update ----

// The update and the mixer's destroy live above the services (audio/audren);
// start-up fills these. A null entry answers 0 and frees nothing.
struct AudioRendererHooks {
  u32 (*request_update)(AudioRenderer* renderer, const AudioRendererBuffers& buffers);
  void (*mixer_free)(AudioRenderer* renderer);
};
void audio_set_renderer_hooks(const AudioRendererHooks& hooks);

// ---- The renderer's ticker ----

// What the ticker reads and calls; the thread uses the guest clock, the
// platform's sleep and the "audio renderer" event.
struct AudrenTickerHooks {
  u64 (*now_ns)();
  void (*sleep_ns)(i64 ns);
  void (*signal)();
};
// One 5 ms period: waits (1 ms at most per sleep, signalling at every step
// while the renderer is behind) until `next` + 5 ms, signals, and restarts
// the schedule from now when it fell more than 50 ms behind. Answers the
// next period's start.
u64 audren_ticker_period(u64 next, const AudrenTickerHooks& hooks);
// The thread: periods for ever.
void audren_event_thread(void* unused);
