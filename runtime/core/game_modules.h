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

// The fields of an NRO header that loading reads.
struct LoaderNroHeader {
  u32 image_size;
  u32 text_offset, text_size;
  u32 rodata_offset, rodata_size;
  u32 data_offset;
  u8 build_id[32];
};
inline constexpr u64 nro_header_read_size = module_build_id_offset + 32;
// The header of an image of `size` bytes at `bytes`: false without the magic
// or room for the fields.
bool loader_read_nro_header(const u8* bytes, u64 size, LoaderNroHeader* header);

// The states of a module's text (read-execute), rodata (read-only) and data
// (read-write, up to base + size), each kept inside [base, base + size).
void loader_set_segments(u64 base, u64 size, u64 text_offset, u64 text_size, u64 rodata_offset, u64 rodata_size,
                         u64 data_offset);
