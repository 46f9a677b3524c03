#pragma once
// The LZ4 block decoder the game's NSO segments are unpacked with.
#include "host/types.h"

// Decodes one LZ4 block into dst; the number of bytes produced, or -1 when
// the block would read outside [src, src + src_size) or write past capacity.
i64 loader_lz4_decompress(const u8* src, u64 src_size, u8* dst, u64 capacity);
