#pragma once
// What the command processor keeps per channel and what the renderer reads in
// place: the channel record with every engine's register file, the batched
// draw and the 2D engine's surface record.
#include "host/types.h"

inline constexpr u32 gpu_class_3d = 0xB197;
inline constexpr u32 gpu_class_compute = 0xB1C0;
inline constexpr u32 gpu_class_i2m = 0xA140;
inline constexpr u32 gpu_class_2d = 0x902D;
inline constexpr u32 gpu_class_dma = 0xB0B5;

inline constexpr u32 gpu_channel_max = 64;
inline constexpr u32 gpu_mme_code_words = 0x2000;
inline constexpr u32 gpu_mme_start_entries = 256;
inline constexpr u32 gpu_macro_parameter_max = 0x10000;

// Indexed by method: the last value the command stream wrote there.
using Maxwell3dRegs = u32[0x1000];
using ComputeRegs = u32[0x1000];

// An inline upload into GPU memory in progress (3D, compute and I2M share it).
struct InlineUpload {
  u8* data;  // grows, never shrinks
  u32 capacity;
  u32 expected;  // bytes
  u32 received;
  u32 line_length;
  u32 line_count;
  u32 pitch;
  u32 bh;
  u64 destination;
  u32 linear;
  u32 bd;
  u32 width;  // bytes
  u32 height;
  u32 x;  // bytes
  u32 y;
  u32 z;
};

// The method batch in progress; it may span GPFIFO entries and submissions.
struct GpuParserState {
  u32 mode;
  u32 subchannel;
  u32 method;
  u32 count;
  u32 done;
};

struct GpuChannel {
  u32 key;  // the syncpoint id that submits into it
  u32 classes[8];  // engine class bound to each subchannel
  u32 channel_methods[0x40];
  Maxwell3dRegs maxwell3d;
  ComputeRegs compute;
  u32 fermi2d[0x400];
  u32 dma[0x200];
  u32 i2m[0x80];
  InlineUpload upload;
  GpuParserState parser;
  u32 mme_code[gpu_mme_code_words];
  u32 mme_start[gpu_mme_start_entries];
  u32 mme_code_pointer;   // next code word
  u32 mme_start_pointer;  // next start-table entry
  u32 macro_parameters[gpu_macro_parameter_max];
  u32 macro_parameter_count;
  u32 macro_active;
  u32 macro_number;
};

// The one batched draw of the process.
struct PendingDraw {
  i32 pending;
  i32 indexed;
  GpuChannel* channel;
  u32 topology;
  u32 first;
  u32 count;
  i32 base_vertex;
  u32 base_instance;
  u32 instances;
};
extern PendingDraw gpu_pending_draw;

// One 2D-engine surface, read from ten consecutive registers.
struct Fermi2dSurface {
  u32 format;
  u32 linear;  // not 0: pitch-linear
  u32 bh;
  u32 depth;
  u32 layer;
  u32 pitch;
  u32 width;  // pixels
  u32 height;
  u64 address;
};
