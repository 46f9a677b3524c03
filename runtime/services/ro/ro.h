#pragma once
// "ldr:ro" and "ro:1": NRO modules the game loads at run time, placed at the
// base they were translated for when the code module knows them, else in free
// memory above the translated code.
#include "ipc/ipc.h"

inline constexpr u32 ro_result_refused = 2070;

IpcService* ro_open_service();
u32 ro_handler(IpcService* service, IpcRequest* request);

// Maps the NRO of `size` bytes at `address` with `bss_size` zeroed bytes
// after it: the guest address, or 0 when the image is refused or no place
// can be had.
u64 ro_load_nro(u64 address, u64 size, u64 bss_size);
// Unmaps the module ro mapped at `address`; false when there is none.
bool ro_unload_nro(u64 address);

// Test hook: forgets every recorded module (without unmapping).
void ro_reset_for_test();
