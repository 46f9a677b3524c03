#pragma once
// The surface table: one record per render target or texture read from guest
// memory, keyed by GPU address in hashed chains. Only the fields presentation
// reads are here yet; the surface cache fills the table.
#include "host/types.h"

struct Surface {
  Surface* next;  // the chain
  u64 gpu_address;
  u32 width;
  u32 height;
  u32 format_key;
  i32 is_render_target;
  u32 used_frame;  // frame_counter when last drawn to or shown
  u32 gl_texture;
};

inline constexpr u32 surface_chain_count = 4096;

struct SurfaceTable {
  Surface* chains[surface_chain_count];
  // Frame items taken by the GPU thread, shown or skipped.
  u32 frame_counter;
};
extern SurfaceTable surface_table;
