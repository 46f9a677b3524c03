#pragma once
// What the two halves of the texture binding share inside the draw folder.
#include <cstdlib>

#include "host/types.h"

// 1 once a slot was bound with its own texture or a depth copy of it.
i32 gpu_binding_texture_bound();
// The word at a byte offset of a bound constant bank of a stage; 0 for an
// unbound bank or an offset outside any bank (offsets come from the guest's
// programs).
i32 gpu_bank_word(u32 stage, u32 bank, i64 offset, u32* out);
void gpu_handles_reset_for_test();

// A switch tested for presence once; `cached` starts at -1.
inline i32 gpu_binding_switch(i32& cached, const char* name) {
  if (cached < 0) cached = std::getenv(name) ? 1 : 0;
  return cached;
}
