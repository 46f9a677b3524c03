#pragma once
// The game's modules (NSO and NRO files of the exefs folder) mapped into
// guest memory at the addresses the code module was translated for.
#include "core/code_module.h"
#include "host/types.h"

// Every module of module_descriptor whose kind is not 2, in order; -1 at the
// first failure (logged), else 0. `data_dir` ends in "/".
i32 loader_load_modules(const char* data_dir);

// 0; -1 not found, not mappable, unknown format or LZ4 error; -2 build id differs.
i32 loader_load_module(const GuestModule* module, const char* data_dir);

// The whole file in a new buffer (release with free), or null when it cannot
// be opened or read whole; an empty file gives a 1-byte buffer and size 0.
u8* loader_read_file(const char* path, u64* size);

// File layouts shared with ro's NRO loading.
inline constexpr u32 nso_magic = 0x304F534E;  // "NSO0"
inline constexpr u32 nro_magic = 0x304F524E;  // "NRO0"
inline constexpr u32 nro_magic_offset = 0x10;
inline constexpr u32 nro_image_size_offset = 0x18;
inline constexpr u32 module_build_id_offset = 0x40;  // NSO and NRO
