#pragma once
// What the two halves of the texture binding share inside the draw folder.
#include "host/types.h"

// 1 once a slot was bound with its own texture or a depth copy of it.
i32 gpu_binding_texture_bound();
void gpu_handles_reset_for_test();
