#pragma once
// The "nvdrv" service: the device files the game opens by path, the decoding
// and buffering of their ioctls, and the devices behind them: nvmap (buffer
// objects over guest memory), the GPU address space, the control, GPU-control
// and channel devices, and the host1x video channels (nvdec, vic).
//
// Everything runs on the calling guest thread inside the IPC handler; several
// guest threads may be inside at once. Devices get the ioctl's arguments in a
// buffer of at least nvdrv_ioctl_stack_bytes, so fixed offsets never leave it;
// `size` says how much of it the game gave. An extra buffer is a guest range,
// reached only through the checked buffer copy.
#include <atomic>

#include "host/types.h"
#include "ipc/ipc.h"

// nv result words answered to Ioctl (5, a wait that timed out, is in gpu/syncpoints.h).
inline constexpr u32 nv_result_ok = 0;
inline constexpr u32 nv_result_refused = 1;
inline constexpr u32 nv_result_no_memory = 6;
inline constexpr u32 nv_result_not_open = 8;

inline constexpr u32 nvdrv_file_count = 256;
inline constexpr u32 nvmap_handle_count = 8192;
inline constexpr u64 nvdrv_ioctl_stack_bytes = 0x4000;
inline constexpr u64 nvdrv_ioctl_max_bytes = 0x4000000;

// File kinds, by the exact path opened.
inline constexpr u32 nvdrv_kind_free = 0;
inline constexpr u32 nvdrv_kind_nvmap = 1;         // "/dev/nvmap"
inline constexpr u32 nvdrv_kind_as_gpu = 2;        // "/dev/nvhost-as-gpu"
inline constexpr u32 nvdrv_kind_ctrl = 3;          // "/dev/nvhost-ctrl"
inline constexpr u32 nvdrv_kind_ctrl_gpu = 4;      // "/dev/nvhost-ctrl-gpu"
inline constexpr u32 nvdrv_kind_channel = 5;       // "/dev/nvhost-gpu"
inline constexpr u32 nvdrv_kind_nvdec = 6;         // "/dev/nvhost-nvdec"
inline constexpr u32 nvdrv_kind_vic = 7;           // "/dev/nvhost-vic"
inline constexpr u32 nvdrv_kind_other = 8;         // any other path

// One open device file; fd = slot index, slot 0 is never handed out.
struct NvdrvFile {
  std::atomic<u32> kind;
  std::atomic<u32> syncpoint;  // a channel's, 0 until it needs one
  u64 user_data;
  u32 classes[8];
  u32 class_count;
};

// A guest range the request gave besides the ioctl buffer; {0, 0} for none.
struct NvExtraBuffer {
  u64 address;
  u64 size;
};

// ---- The service ----

// Registers "nvdrv", "nvdrv:a", "nvdrv:s" and "nvdrv:t" and gives the event
// slots the kernel's event operations. Start-up, before the game runs.
void nvdrv_init();
IpcService* nvdrv_open_service();
u32 nvdrv_handler(IpcService* service, IpcRequest* request);
// The open file of fd, or null.
NvdrvFile* nvdrv_file(u32 fd);

// ---- nvmap ----

u32 nvmap_ioctl(u32 cmd, u8* buffer, u64 size);
// Lookups for vi and the video channels; no lock. 0 for handles past the table.
u64 nvmap_handle_address(u32 handle);
u32 nvmap_handle_size(u32 handle);
// 1 from Create to Free.
u32 nvmap_handle_valid(u32 handle);
// The valid handle whose id is `id`, else 0.
u32 nvmap_handle_from_id(u32 id);
// The handle with that id, else `value` itself while it names a record, else 0.
u32 nvmap_handle_by_id(u32 value);
// The address of nvmap_handle_by_id(value).
u64 nvmap_address_by_id(u32 value);

// ---- The GPU address space ----

u32 nvdrv_as_gpu_ioctl(u32 cmd, u8* buffer, u64 size, NvExtraBuffer extra);
// Log2 of the big page size: 16 or 17.
u32 nvdrv_big_page_shift();
// Buffer mappings recorded by MapBufferEx and not unmapped.
u64 nvdrv_as_mapping_count();

// ---- Control, GPU control and channels ----

u32 nvdrv_ctrl_ioctl(u32 cmd, u8* buffer, u64 size);
u32 nvdrv_ctrl_gpu_ioctl(u32 cmd, u8* buffer, u64 size, NvExtraBuffer extra);
u32 nvdrv_channel_ioctl(NvdrvFile* file, u32 cmd, u8* buffer, u64 size, NvExtraBuffer extra);
inline constexpr u32 gpu_characteristics_size = 160;
// The GetCharacteristics record.
const u8* nvdrv_gpu_characteristics();

// ---- host1x video ----

u32 video_channel_ioctl(u32 is_vic, u32 cmd, u8* buffer, u64 size);

// Tests only: every table, counter, one-time log line and syncpoint back at
// its start, and the event operations installed again.
void nvdrv_reset_for_test();
