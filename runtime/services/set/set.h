#pragma once
// "set" and "set:sys": the console's language, region, firmware version and
// device name, as a game reads them at start-up.
#include "ipc/ipc.h"

// The language codes, index = the setting `language` (mod the count).
inline constexpr u32 set_language_count = 18;
extern const char* const set_language_codes[set_language_count];
// A code as the console answers it: its characters from the lowest byte up.
u64 set_language_code(u32 index);
// The code of the `language` setting now.
u64 set_current_language_code();

// The 256-byte firmware version record (12.1.0).
inline constexpr u32 set_firmware_record_size = 256;
void set_firmware_record(u8 (&record)[set_firmware_record_size]);

IpcService* set_open_service();
IpcService* set_sys_open_service();
u32 set_handler(IpcService* service, IpcRequest* request);
u32 set_sys_handler(IpcService* service, IpcRequest* request);
