#pragma once
// ASTC (LDR) blocks to RGBA8 on the CPU, for drivers that cannot take ASTC.
// Texels are 32-bit words with red in the lowest byte. Bad blocks decode to
// magenta; nothing is ever reported. Safe from any number of threads.
#include <cstdint>

// Largest tile a block decodes into (12x12).
constexpr int kAstcMaxTexels = 144;

// Decodes block rows [first_row, end_row) of a width x height image whose
// blocks lie row after row, ceil(width / block_width) blocks per row, into
// `out` (width x height texels, tightly packed). Texels past the right and
// bottom edges are not written; rows past the image are ignored. Calls on
// disjoint row ranges write disjoint texels. Block dimensions outside 4..12
// write nothing.
void textures_astc_decode_rows(const std::uint8_t* blocks, std::uint32_t width, std::uint32_t height,
                               int block_width, int block_height, std::uint32_t* out,
                               std::uint32_t first_row, std::uint32_t end_row);

// Decodes one 16-byte block into a block_width x block_height row-major tile.
// Block dimensions outside 4..12 write nothing.
void textures_astc_decode_block(const std::uint8_t* block, int block_width, int block_height,
                                std::uint32_t* tile);
