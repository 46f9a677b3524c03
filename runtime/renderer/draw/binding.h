#pragma once
// Textures, samplers and images of a draw: texture handles read from the
// constant banks (with a repair for handles read from the wrong bank), a
// per-frame memo in front of the texture cache, and the binding of every
// slot of a stage onto its block of 32 texture units, with multi-bind and
// memos of what each block holds. GPU thread only, no locks.
#include <GL/glcorearb.h>

#include "host/types.h"
#include "renderer/cache/textures.h"

struct GpuChannel;
struct ShaderEntry;
struct ShaderTextureSlot;
struct Surface;

// ---- Handles ----

// A texture handle: bits 0-19 index the texture headers, 20-31 the sampler
// headers. `bank` is the handle-bank register's value (0x982); a bindless
// slot names its own. Banks past 17 and unbound banks give 0.
u32 gpu_texture_handle_read(u32 stage, u32 bank, const ShaderTextureSlot* slot);
// A handle past the header limit read before any texture was bound: the
// same offset in another bank (or stage) that holds a valid one, learned
// once for the run.
u32 gpu_texture_handle_repair(u32 stage, u32 bank, u32 byte_offset, u32 handle);
// 1 when the handle's header is within the limit and not empty.
i32 gpu_tic_entry_valid(u32 handle);
// The header pool the handles index, remembered for the two above.
void gpu_texture_pool_set(u64 tic_pool, u32 limit);

// ---- The lookup memo ----

// The surface of a texture header, decided once per header and frame.
Surface* textures_lookup(const TicEntry* tic);
u32 textures_lookup_index(const u32 words[8]);
void textures_lookup_memo_clear();

// ---- Binding ----

// The textures and samplers a stage's program samples (stage 0 vertex on
// units 0-31, 4 fragment on 32-63, others on 64-95).
void gpu_bind_textures(GpuChannel* channel, u32 stage, const ShaderEntry* entry);

// The same for a caller with its own registers and handle reader
// (compute): `count` slots onto units first_unit + i, first_unit a multiple
// of 32 (each block of 32 units has its multi-bind memo). Handles are read
// slot by slot, as the binding goes.
struct TextureUnitRequest {
  u32 stage;  // for the reports: 0, 3, 4, or 5 for compute
  u64 shader_key;
  const ShaderTextureSlot* slots;
  u32 (*read_handle)(void* user, u32 slot);
  void* user;
  u32 count;  // at most 32 are bound
  u64 tic_pool;
  u32 tic_limit;
  u64 tsc_pool;
  u32 first_unit;
  u32 bank_register;          // where non-bindless handles came from (report)
  const u64* bank_addresses;  // the stage's 18 constant banks (report); may be null
  Surface** surfaces;         // when given: each slot's texture, null for none
};
void gpu_bind_texture_units(const TextureUnitRequest& request);

// The fragment program's images on image units 0-7: 1 when one was bound.
i32 gpu_bind_fragment_images(GpuChannel* channel, const ShaderEntry* entry);

// The swizzle a slot gets: the header's four sources (word 0), then the
// fixes of alpha-less formats, render targets stored with red and blue
// exchanged, and depth read as red.
void gpu_texture_swizzle(u32 word0, const Surface* tex, u32 out[4]);
// The target a slot samples: dimension 1 2D, 2 3D, 3 cube (0 is 2D).
u32 gpu_slot_target(const ShaderTextureSlot* slot);

// ---- Multi-bind ----

// Once at GL start-up: glBindTextures / glBindSamplers when the driver has
// more than 64 units, with its last unit kept as the scratch unit.
void gpu_setup_multibind();
i32 gpu_multibind_on();
// The scratch unit, -1 without multi-bind.
i32 gpu_scratch_unit();
// Forgets what the unit blocks hold and selects the scratch unit again
// (the cache calls it through its reset_units hook).
void gpu_texture_units_reset();

struct GpuMultiBindApi {
  PFNGLBINDTEXTURESPROC bind_textures;
  PFNGLBINDSAMPLERSPROC bind_samplers;
};
// Set by gpu_setup_multibind; tests may script it.
extern GpuMultiBindApi gpu_multibind_api;

i32 gpu_no_lod_rt();
i32 gpu_old_rt_swizzle();

// Tests: memos, repair state, log counters and cached switches back at
// their start; multi-bind off.
void gpu_binding_reset_for_test();
