#pragma once
// The render-target dump (F5, and the `diag` setting's timed dumps): the
// average colour and a reduced picture of the 16 colour targets used last;
// and the diagnostics mode of the draw path, which stamps each target with
// the fragment program that wrote it and saves the code of those that write
// small targets. GPU thread only.
#include "host/types.h"

struct GpuChannel;
struct Surface;
struct SurfaceTable;
struct ShaderEntry;

inline constexpr u32 gpu_dump_targets_max = 16;
inline constexpr u32 gpu_dump_picture_width = 480;
inline constexpr u32 gpu_dump_size_max = 8192;

// The dump work item: log lines and "captures/rt_<dump>_<i>_<address>_<w>x<h>.ppm".
void gpu_dump_render_targets();
u32 gpu_dump_number();

// Up to 16 colour targets (neither depth nor integer) with the highest
// used_frame, in the table's order of discovery; a tie keeps the listed one.
u32 gpu_dump_select(const SurfaceTable& table, Surface* out[gpu_dump_targets_max]);
// The picture of a W x H read-back: every step-th pixel, at most 480 wide.
struct DumpPicture {
  u32 step, width, height;
};
DumpPicture gpu_dump_picture_size(u32 width, u32 height);
// Sums of R, G, B and A and the pixels whose R + G + B is above 12.
struct DumpPixelStats {
  u64 sum[4];
  u64 non_black;
};
DumpPixelStats gpu_dump_pixel_stats(const u8* rgba, u64 pixels);
// A binary PPM of the picture, top row first from a read-back that starts at
// the bottom; alpha dropped. 0 when the file cannot be opened.
i32 gpu_dump_write_picture(const char* path, const u8* rgba, u32 width, u32 height);

// ---- Diagnostics mode ----

inline constexpr u32 gpu_diag_saved_max = 64;
inline constexpr u32 gpu_diag_code_bytes = 0x10000;
inline constexpr u32 gpu_diag_small_target = 256;

// For every draw while `diag` is on, after the targets were set up.
void gpu_diag_rt_writers(GpuChannel* channel, const ShaderEntry* fragment, u64 code_base);
u32 gpu_diag_saved_count();

// Tests: the dump number and the saved keys back at 0.
void gpu_dump_reset_for_test();
