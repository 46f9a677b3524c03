#pragma once
// The hash of the image shown last (F3 and the timed run) and its PPM file.
// gpu_present_hash itself is declared with the captures (capture.h).
#include <cstddef>

#include "host/types.h"

inline constexpr u64 gpu_present_hash_basis = 0x14650FB0739D0383ull;
inline constexpr u32 gpu_present_hash_empty_width = 1280;
inline constexpr u32 gpu_present_hash_empty_height = 720;

// Over RGBA8 rows as read back (lowest row first): with lowest_first the rows
// in that order, else from the last row back; one step per pixel with alpha
// taken as 255.
u64 gpu_image_hash(const u8* rgba, u32 width, u32 height, i32 lowest_first);
// "P6" with the rows in the hash's order; 0 when the file cannot be written.
i32 gpu_image_write_ppm(const char* path, const u8* rgba, u32 width, u32 height, i32 lowest_first);
// The size gpu_present_hash reads: last_present's, at the current scale for a
// render target, 1280 x 720 when nothing was shown.
void gpu_present_hash_size(u32* width, u32* height);
