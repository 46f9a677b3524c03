#pragma once
// The system services: registration at start-up and the main loop's ticks.
#include "core/controller.h"
#include "host/host.h"
#include "host/types.h"

void hle_services_init();
void hid_init();
void fs_register_services();
void vi_init();
void pl_register_services();
void fs_romfs_init();
// Writes the frontend's controller state into hid's shared memory.
void hid_update(const ControllerState& controller);
// Signals vi's "vsync" event.
void vi_vsync_tick();
// Frames presented so far (vi).
extern volatile u32 present_count;
// Guards vi's CPU conversion buffer; start-up initialises it.
extern HostLock present_lock;
