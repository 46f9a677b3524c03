#pragma once
// Storage: the game's RomFS, save data, the SD card and system data, served
// through "fsp-srv" (with "fsp-pr" and "fsp-ldr", which answer everything).
#include "host/types.h"

struct IpcRequest;
struct IpcService;

// Registers "fsp-srv", "fsp-pr" and "fsp-ldr"; start-up calls it while the
// services are registered.
void fs_register_services();
// The services' factories and command handlers.
IpcService* fsp_srv_open_service();
u32 fsp_srv_handler(IpcService* service, IpcRequest* request);
IpcService* fsp_pr_open_service();
u32 fsp_pr_handler(IpcService* service, IpcRequest* request);

// Chooses the RomFS source once, after the services are registered: the
// image "<data_dir>romfs.bin" (kept open), else the folder "<data_dir>romfs"
// (metadata built in memory, file data read on demand), else none with a
// warning for the player.
void fs_romfs_init();

// Whole-file reads from a "romfs" folder are offered to background music,
// which sits above this library: start-up fills the hook. It receives the
// file's path inside the RomFS (beginning with "/"), the bytes and their
// count, under the RomFS lock and, for a read into guest memory, the guest
// memory lock: it copies what it keeps and takes neither lock itself.
using FsMusicHook = void (*)(const char* path, const u8* bytes, u64 size);
void fs_set_music_hook(FsMusicHook hook);
