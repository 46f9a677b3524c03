#pragma once
// The system services: their set-up at start-up and the main loop's ticks.
// Families of services live in services/<family>/; this folder sets them up
// in the registry's order, with stand-ins for families that have not landed.
#include "core/controller.h"
#include "host/host.h"
#include "host/types.h"
#include "ipc/ipc.h"
#include "services/am/am.h"
#include "services/hid/hid.h"
#include "services/vi/vi.h"

// What the set-up starts for audio, which sits above the services: start-up
// fills these before hle_services_init. The names of a null factory get no
// object of their own: sm answers them with its generic service.
struct ServicesAudioHooks {
  void (*init)();                      // audio_init: the output device, its ring and worker
  HostLock* session_lock;              // audio_session_lock, initialised here
  HostThreadFn renderer_event_thread;  // audren_event_thread
  HostThreadFn output_timer_thread;    // audout_timer_thread
  IpcFactory audren_open_service;
  IpcFactory audout_open_service;
  IpcFactory hwopus_open_service;
};
void services_set_audio_hooks(const ServicesAudioHooks& hooks);

// The service layer's start-up: audio, the long-lived events, the first
// applet messages, then the registry's first 64 names.
void hle_services_init();
// The later rows of the registry, in this order after hle_services_init:
// hid_init (services/hid/hid.h), fs_register_services (services/fs/fs.h),
// vi_init (services/vi/vi.h), nvdrv_init (gpu/nvdrv/nvdrv.h) and
// pl_register_services (services/pl/pl.h), which comes last.

