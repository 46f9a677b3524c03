#pragma once
// The service manager "sm:", through which the game turns a name into a
// session; the fallback object for names nobody serves; and the long-lived
// events the service set-up creates for the families that hand them out.
#include "ipc/ipc.h"
#include "kernel/kernel.h"

// "sm:"'s factory and command handler.
IpcService* sm_open_service();
u32 sm_handler(IpcService* service, IpcRequest* request);

// An object for a service name the runtime does not know: every command
// succeeds without data. It carries the name the game asked for (15
// characters kept) in its own state.
IpcService* hle_generic_service(const char* name);
u32 hle_generic_handler(IpcService* service, IpcRequest* request);

// Created unsignaled by hle_services_init and retained once more, so no
// handle close frees them.
extern KernelEvent* hle_event_applet_msg;      // "applet msg": an applet message is queued
extern KernelEvent* hle_event_launchable;      // "launchable": signaled at start-up
extern KernelEvent* hle_event_res_change;      // "res change"
extern KernelEvent* hle_event_audio_renderer;  // "audio renderer"
