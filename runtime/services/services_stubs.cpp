// Stand-ins until the system services land.
#include "services/services.h"

volatile u32 present_count = 0;
HostLock present_lock;

void hle_services_init() {}
void hid_init() {}
void fs_register_services() {}
void vi_init() {}
void pl_register_services() {}
void fs_romfs_init() {}
void hid_update(const ControllerState&) {}
void vi_vsync_tick() {}
