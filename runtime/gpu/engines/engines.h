#pragma once
// The engines the command processor routes methods to, each with its register
// file in the channel: 3D (with the inline upload that compute and I2M share,
// and the report semaphore that compute shares), compute, inline-to-memory,
// 2D, DMA copy, and the 3D engine's macro interpreter. All of it runs under
// the command-processor lock.
#include "host/types.h"
#include "gpu/gpu_channel.h"

// ---- 3D ----
void gpu_maxwell3d_method(GpuChannel* channel, u32 method, u32 value, u32 last);
// With the renderer, its draw; without, only counted.
void gpu_draw_flush(GpuChannel* channel, i32 indexed, u32 topology, u32 first, u32 count, i32 base_vertex,
                    u32 base_instance, u32 instances);
// Method 0x674: the renderer's clear, else the colour targets filled in memory.
void gpu_clear_cpu(GpuChannel* channel, u32 value);
u32 gpu_clear_bytes_per_pixel(u32 format);
// The report block at regs[base..base + 3]; value is what was written to base + 3.
void gpu_report_semaphore(GpuChannel* channel, const u32* regs, u32 base, u32 value);
void gpu_report_spin_backoff(u32* counter);
void gpu_cb_data(GpuChannel* channel, u32 value);
void gpu_maxwell3d_cb_bind(GpuChannel* channel, u32 stage, u32 value);
// Process-wide, raised by draw begins with bit 26.
extern u32 gpu_instance_counter;

// ---- Inline upload (the block at regs[base..base + 13]) ----
void gpu_upload_begin(GpuChannel* channel, const u32* regs, u32 base);
void gpu_upload_data(GpuChannel* channel, u32 value);

// ---- Compute, inline-to-memory ----
void gpu_compute_method(GpuChannel* channel, u32 method, u32 value, u32 last);
void gpu_i2m_method(GpuChannel* channel, u32 method, u32 value);
inline constexpr u32 gpu_compute_diag_max = 32;

// ---- 2D ----
void gpu_fermi2d_method(GpuChannel* channel, u32 method, u32 value);
void gpu_fermi2d_surface(const u32* regs, u32 first, Fermi2dSurface* out);
u32 gpu_fermi2d_bytes_per_pixel(u32 format);
i32 gpu_fermi2d_blit_gpu(const Fermi2dSurface* source, const Fermi2dSurface* destination, u32 x0, u32 y0,
                         u32 width, u32 height, double source_x, double source_y, double du_dx, double dv_dy);
// CPU blits and clears stop at the hardware's largest surface.
inline constexpr u32 gpu_cpu_extent_max = 16384;

// ---- DMA copy ----
void dma_method(GpuChannel* channel, u32 method, u32 value);
// The host address of a whole block-linear surface when it lies contiguous in
// guest memory and is at most 256 MiB, with its size; null otherwise, and
// always with ABL_DMA_SLOW in the environment.
u8* dma_fast_pointer(u64 va, u64 row_bytes, u32 height, u32 bh, u32 z, u32 bd, u64* size);
// Records a range written through a fast pointer.
void dma_notify_written(u64 va, u64 size);
inline constexpr u64 dma_line_max = 0x10000000;

// ---- Macro interpreter ----
inline constexpr u32 mme_step_max = 5'000'000;
inline constexpr u32 mme_nesting_max = 8;
void mme_call_macro(GpuChannel* channel, u32 macro, const u32* parameters, u32 count);

// Tests only: the engines' one-time log lines, diagnostics and switches back
// at their start.
void gpu_maxwell3d_reset_for_test();
void gpu_upload_reset_for_test();
void gpu_compute_reset_for_test();
void dma_reset_for_test();
void mme_reset_for_test();
inline void gpu_engines_reset_for_test() {
  gpu_maxwell3d_reset_for_test();
  gpu_upload_reset_for_test();
  gpu_compute_reset_for_test();
  dma_reset_for_test();
  mme_reset_for_test();
}
