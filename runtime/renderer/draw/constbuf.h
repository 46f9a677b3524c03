#pragma once
// Constant and storage buffers of draws: the guest's constant-bank bindings
// per channel (the shader cache reads the active table too), the uploads of
// the banks a program reads into uniform or storage buffers (a persistent
// ring in four fenced quarters, else one buffer per stage and bank), the
// global-memory ranges bound as storage buffers and their write-back after
// the draw. GPU thread only.
#include "gpu/gpu_channel.h"
#include "host/types.h"

struct ShaderEntry;
struct ShaderInfo;

inline constexpr u32 cb_stages = 5;
inline constexpr u32 cb_banks = 18;
inline constexpr u32 cb_channel_tables = 16;
inline constexpr u32 cb_bank_max = 0x10000;

struct ConstBufTable {
  u64 address[cb_stages][cb_banks];  // 0 unbound
  u32 size[cb_stages][cb_banks];
};

struct ConstBufChannelTable {
  u32 channel_key;
  u32 used;
  ConstBufTable table;
};

struct ConstBufBindings {
  ConstBufTable active;
  i32 owner;  // key of the channel the active table belongs to, -1 none
  ConstBufChannelTable channels[cb_channel_tables];
};
extern ConstBufBindings gpu_cb_bindings;

// The bind method 0x904 + 8 x stage.
void gpu_constbuf_bind(GpuChannel* channel, u32 stage, u32 word);
// The channel's table: found by key, else the first free one zeroed, else
// the last one, which every further channel shares.
ConstBufTable* gpu_cb_channel_table(GpuChannel* channel);
// Makes the channel's table the active one.
void gpu_cb_select_channel(GpuChannel* channel);
// ABL_SHARED_CB: every channel writes the active table (read once).
i32 gpu_shared_cb_mode();
// The shader cache's reader of the active table.
i32 gpu_cb_active_binding(u32 row, u32 index, u64* address, u32* size);

// ---- Sizes and binding points ----

// Bytes uploaded of a bank and the zeros after them.
struct BankSize {
  u32 size;
  u32 pad;
};
// From the table's size (0 reads 16) and the program's own (0: none),
// both at most 64 KiB.
BankSize gpu_constbuf_bank_size(u32 table_size, u32 program_size);
// 0 vertex, 1 fragment, 2 the others.
u32 gpu_stage_group(u32 stage);
inline u32 gpu_constbuf_ubo_binding(u32 stage, u32 bank) { return gpu_stage_group(stage) * cb_banks + bank; }
// A demoted bank's storage binding, or -1 past the stage's demoted limit.
i32 gpu_constbuf_ssbo_binding(u32 stage, const ShaderInfo& info, u32 bank);
inline u32 gpu_global_binding(u32 stage, u32 i) { return gpu_stage_group(stage) * 8 + i; }

// The write-mark table of a stage: word b the first mask word of buffer b,
// word 16 + b its size in words, the masks from word 32 on.
inline constexpr u32 wmark_header_words = 32;
struct WmarkLayout {
  u32 first[8];
  u32 words[8];
  u32 total;  // words of the table
};
// sizes: bytes of each buffer; written: 1 for buffers written back.
WmarkLayout gpu_wmark_layout(const u32* sizes, const u8* written, u32 count);

// ---- Uploads ----

// The ring (unless ABL_NO_UBO_RING), set up once at GL start-up.
void gpu_setup_constbuf_ring();
i32 gpu_constbuf_ring_on();
inline constexpr u32 cb_ring_size = 0x2000000;
// The ring offset of a new slice of n bytes.
u32 gpu_constbuf_ring_alloc(u32 n);
// Uploads and binds every bank the stage's program reads.
void gpu_bind_uniform_buffers(u32 stage, const ShaderEntry* entry);
// After other code bound its own buffers at these points.
void gpu_constbuf_forget_bindings();

// The ring's entry points, looked up by name; tests may script them.
struct ConstRingApi {
  void (*buffer_storage)(u32 target, i64 size, const void* data, u32 flags);
  void* (*map_buffer_range)(u32 target, i64 offset, i64 length, u32 access);
  void* (*fence_sync)(u32 condition, u32 flags);
  u32 (*client_wait_sync)(void* sync, u32 flags, u64 timeout);
  void (*delete_sync)(void* sync);
};
extern ConstRingApi gpu_ring_api;

// ---- Storage buffers ----

inline constexpr u32 storage_per_stage = 8;
inline constexpr u32 storage_size_max = 0x1000000;
inline constexpr u32 writeback_max = 24;
struct WritebackEntry {
  u32 buffer;
  u64 address;
  u32 size;
  u32 mask_first;
  u32 group;
};
// Empties the write-back list (before a draw binds).
void gpu_storage_reset_writeback();
void gpu_bind_storage_buffers(u32 stage, const ShaderEntry* entry);
// After the draw calls: the written buffers back into guest memory.
void gpu_draw_writeback();
u32 gpu_writeback_count();

// Tests: tables, ring, memos and cached switches back at their start (the
// ring's GL objects are left to the context).
void gpu_constbuf_reset_for_test();
