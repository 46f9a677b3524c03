#pragma once
// BC1-BC7 block decoders into RGBA8. Pure functions: no state, no allocation,
// so row bands of one image may be decoded on different threads by calling
// textures_decode_bcn on a sub-image.
//
// Blocks are 4x4 texels, ceil(width / 4) per row, ceil(height / 4) rows; the
// caller provides that many blocks (8 bytes each for BC1 and BC4, 16 for the
// rest).
#include <cstdint>

// Format codes of textures_decode_bcn.
enum : std::int32_t {
  TEXTURES_BCN_BC1 = 2,
  TEXTURES_BCN_BC2 = 3,
  TEXTURES_BCN_BC3 = 4,
  TEXTURES_BCN_BC4 = 5,
  TEXTURES_BCN_BC5 = 6,
  TEXTURES_BCN_BC7 = 7,
  TEXTURES_BCN_BC6H = 8,
};

// Decodes a width x height image into tightly packed texels with red in the
// lowest byte and returns 1. For any other format code, fills the width x
// height texels of out with 0 and returns 0.
std::int32_t textures_decode_bcn(std::int32_t format, const std::uint8_t* blocks, int width,
                                 int height, std::uint32_t* out);

// Image decoders: texels as 0xAARRGGBB (blue in the lowest byte);
// textures_decode_bcn swaps them to red-lowest afterwards.
void textures_bc1_image(const std::uint8_t* blocks, int width, int height, std::uint32_t* out);
void textures_bc3_image(const std::uint8_t* blocks, int width, int height, std::uint32_t* out);
void textures_bc4_image(const std::uint8_t* blocks, int width, int height, std::uint32_t* out);
void textures_bc5_image(const std::uint8_t* blocks, int width, int height, std::uint32_t* out);
void textures_bc6h_image(const std::uint8_t* blocks, int width, int height, std::uint32_t* out);
void textures_bc7_image(const std::uint8_t* blocks, int width, int height, std::uint32_t* out);

// Copies a 16-texel tile to texel (x, y) of a width x height image, leaving
// out texels past the right and bottom edges.
void textures_copy_block(const std::uint32_t* tile, int x, int y, int width, int height,
                         std::uint32_t* out);

// Block decoders, one block into a 16-texel row-major tile. All but BC2 give
// 0xAARRGGBB; BC2 gives red in the lowest byte.
void textures_bc1_block(const std::uint8_t* block, std::uint32_t* tile);
void textures_bc2_block(const std::uint8_t* block, std::uint32_t* tile);
// Writes the 8-byte alpha block's values into the byte lane at `shift` (0, 8,
// 16 or 24) of every tile texel, keeping the other lanes.
void textures_bc_alpha_block(const std::uint8_t* block, std::uint32_t* tile, int shift);
void textures_bc6h_block(const std::uint8_t* block, std::uint32_t* tile);
void textures_bc7_block(const std::uint8_t* block, std::uint32_t* tile);
