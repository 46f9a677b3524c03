#pragma once
// GL sampler objects from Maxwell sampler headers (TscEntry), shared by
// identical headers. GPU thread only.
#include "host/types.h"

// The 8 words of a sampler header as the binding adjusted them, and whether
// sRGB decoding is skipped.
struct SamplerRequest {
  u32 words[8];
  i32 skip_srgb_decode;
};

inline constexpr u32 textures_sampler_slots = 4096;
inline constexpr u32 textures_sampler_entries = 1024;
// Samplers past the remembered ones: the oldest is deleted when full.
inline constexpr u32 textures_sampler_overflow = 256;

u32 textures_sampler_get(const SamplerRequest* request);
u32 gl_sampler_wrap_mode(u32 code);
u32 textures_sampler_key(const u32 words[8]);

// Tests: every sampler deleted, the tables empty.
void textures_samplers_reset_for_test();
