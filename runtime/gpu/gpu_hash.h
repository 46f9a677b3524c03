#pragma once
// The content hash every cache compares guest memory by. Stable from run to
// run: pack and binary file names are made from it.
#include "host/types.h"

// Four lanes of xor-then-multiply by the FNV-1a prime over little-endian
// words; the tail bytes go into the second lane. With `sparse` non-zero and
// more than 8192 words, only every 16th word is read (the tail always is).
u64 gpu_hash64(const void* data, u64 length, u32 sparse);

// A cheap hash of a large GPU range: the whole range up to 2176 bytes, else
// its first and last 64 bytes and 62 samples of 32 bytes spread over it.
// Unmapped pages read as zeros.
u64 gpu_memory_sample_hash(u64 va, u64 size);
