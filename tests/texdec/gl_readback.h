#pragma once
// The driver as a reference decoder: upload compressed blocks, read RGBA8 back.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace testgl {

// Uploads `size` bytes of blocks as a width x height image of the compressed
// `internal_format` and reads level 0 back as GL_RGBA / GL_UNSIGNED_BYTE.
// False when there is no context or the driver refused the upload.
bool decode_compressed(unsigned internal_format, const void* data, std::size_t size, int width,
                       int height, std::vector<std::uint8_t>& rgba);

}  // namespace testgl
