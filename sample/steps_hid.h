#pragma once
// Where the hid steps map hid's memory, for the frame loop that reads it.
#include "host/types.h"

namespace sample {

inline constexpr u64 hid_shared_address = 0x504000000;  // clear of the system steps' memories
// hid_shared_address once the hid steps mapped it, else 0.
extern u64 hid_mapped;

}  // namespace sample
