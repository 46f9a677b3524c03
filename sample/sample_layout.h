#pragma once
// What the sample game's code module and its data generator agree on: where
// each module lives, its build id and the bytes every segment holds.
#include "host/types.h"

namespace sample {

// The game's program id; the music variant takes the id of the title whose
// menu music the runtime plays itself.
#ifdef SAMPLE_MUSIC
inline constexpr u64 program_id = 0x0100D3A7052C4000ull;
#else
inline constexpr u64 program_id = 0x0100AB1000000000ull;
#endif

// "main": an NSO with LZ4 text and rodata, a raw data segment and bss.
inline constexpr u64 main_base = 0x8000000;
inline constexpr u64 main_size = 0x10000;
inline constexpr u32 main_text_offset = 0x0000;
inline constexpr u32 main_text_size = 0x4000;
inline constexpr u32 main_rodata_offset = 0x4000;
inline constexpr u32 main_rodata_size = 0x2000;
inline constexpr u32 main_data_offset = 0x6000;
inline constexpr u32 main_data_file_size = 0x1000;  // bss follows up to main_size
// The last page of main's bss holds the words the game's threads share
// (mutexes, counters, queues); the rest of the bss must read as zero.
inline constexpr u64 shared_offset = 0xF000;
inline constexpr u64 shared_address = main_base + shared_offset;

// "subsdk0": a kind-1 NRO whose file ends before its module does.
inline constexpr u64 nro_base = 0x8100000;
inline constexpr u64 nro_size = 0x4000;
inline constexpr u32 nro_text_offset = 0x0000;  // includes the 0x80-byte header
inline constexpr u32 nro_text_size = 0x2000;
inline constexpr u32 nro_rodata_offset = 0x2000;
inline constexpr u32 nro_rodata_size = 0x1000;
inline constexpr u32 nro_data_offset = 0x3000;
inline constexpr u32 nro_image_size = 0x3800;  // 0x3800..0x4000 stays zero

// "ro_module": the game loads it through ro at run time, from an NRO it
// writes into its heap (the sample NRO's bytes padded to a page, with a build
// id of its own); the code module lists it as a kind-2 module, translated for
// this base, with one function at the start of its text.
inline constexpr u64 ro_module_base = 0x8200000;
inline constexpr u32 ro_image_size = 0x4000;
inline constexpr u32 ro_bss_size = 0x3000;
inline constexpr u64 ro_module_size = ro_image_size + ro_bss_size;
inline u8 ro_build_id_byte(int i) { return static_cast<u8>(0xA0 + i); }

inline constexpr u32 npdm_system_resource_size = 0x1900000;  // 25 MiB

inline constexpr char rodata_marker[] = "ABL-SAMPLE-RODATA";
inline constexpr char data_marker[] = "ABL-SAMPLE-DATA";
inline constexpr char nro_marker[] = "ABL-SAMPLE-NRO";

// Main's rodata: the marker and its bytes, then from main_dynamic_area the
// MOD0 header, the dynamic section and the dynamic symbols
// (module_symbols.h). Word 1 of text is the offset of the MOD0 header.
inline constexpr u32 main_dynamic_area = 0x1000;  // from the start of rodata
inline constexpr u32 main_mod0_offset = main_rodata_offset + main_dynamic_area;  // from the module's base

// The library functions main's symbols name, each a translated function of
// the sample: two heap functions the runtime runs under its heap lock, and
// the controller applet it answers itself.
inline constexpr u64 heap_try_alloc_address = main_base + 0x3800;
inline constexpr u64 heap_free_address = main_base + 0x3810;
inline constexpr u64 controller_support_address = main_base + 0x3820;

// Build ids: main's bytes are 0x10 + i, the NRO's 0x80 + i.
inline u8 main_build_id_byte(int i) { return static_cast<u8>(0x10 + i); }
inline u8 nro_build_id_byte(int i) { return static_cast<u8>(0x80 + i); }

// Text: AArch64 NOPs with every 64th word numbered, so a misplaced block shows.
inline u32 text_word(u32 index) { return index % 64 == 0 ? 0xAB000000u | index : 0xD503201Fu; }
// Main's text: the same, with the module header's MOD0 offset in word 1.
inline u32 main_text_word(u32 index) { return index == 1 ? main_mod0_offset : text_word(index); }
// Byte i of rodata and data after their markers.
inline u8 rodata_byte(u32 i) { return static_cast<u8>(i * 7); }
inline u8 data_byte(u32 i) { return static_cast<u8>(i * 13 + 5); }

// Byte i of a segment that starts with a marker (its terminating zero included).
template <u32 N>
inline u8 marked_byte(const char (&marker)[N], u8 (*rest)(u32), u32 i) {
  return i < N ? static_cast<u8>(marker[i]) : rest(i);
}
inline u8 main_rodata_byte(u32 i) { return marked_byte(rodata_marker, rodata_byte, i); }
inline u8 main_data_byte(u32 i) { return marked_byte(data_marker, data_byte, i); }
inline u8 nro_rodata_byte(u32 i) { return marked_byte(nro_marker, rodata_byte, i); }

// The RomFS: the generator writes these files into "romfs.bin" (or into a
// "romfs" folder), the game finds them through the image's hash tables as a
// game does. Named files first, then "/many/f00.bin" .. "/many/f19.bin",
// enough entries to chain in the buckets.
struct RomfsFile {
  const char* path;
  u32 size;
};
inline constexpr RomfsFile romfs_named_files[] = {
    {"/dir/file.bin", 3000}, {"/a/b/c/d/deep.bin", 100}, {"/top.txt", 5}, {"/dir/empty.bin", 0}};
inline constexpr u32 romfs_named_count = sizeof romfs_named_files / sizeof romfs_named_files[0];
inline constexpr u32 romfs_many_count = 20;
inline constexpr u32 romfs_many_size = 48;
inline constexpr u32 romfs_file_count = romfs_named_count + romfs_many_count;
inline constexpr u32 romfs_folder_count = 7;  // the root, a, a/b, a/b/c, a/b/c/d, dir, many

// File i's path and size, and its byte at offset n.
inline void romfs_path(u32 i, char (&out)[32]) {
  if (i < romfs_named_count) {
    u32 n = 0;
    for (const char* p = romfs_named_files[i].path; *p && n + 1 < sizeof out; p++) out[n++] = *p;
    out[n] = 0;
    return;
  }
  const u32 k = i - romfs_named_count;
  const char many[] = "/many/f00.bin";
  for (u32 n = 0; n < sizeof many; n++) out[n] = many[n];
  out[7] = static_cast<char>('0' + k / 10);
  out[8] = static_cast<char>('0' + k % 10);
}
inline u32 romfs_size(u32 i) { return i < romfs_named_count ? romfs_named_files[i].size : romfs_many_size; }
inline u8 romfs_byte(u32 i, u32 n) { return static_cast<u8>(n * 11 + i * 29 + (n >> 8) + 3); }

// The music variant's RomFS also holds the title's menu music: a stereo tone
// in the title's Opus container, looping over its first half second.
inline constexpr char romfs_music_path[] = "/audio/menu.opus";
inline constexpr u32 music_tone_hz = 300;
inline constexpr i16 music_tone_amplitude = 8192;  // a quarter of full scale
inline constexpr u32 music_loop_end = 24000;

// What the game saves in its user save data.
inline constexpr char save_text[] = "Ambrelune sample save, slot 1: level 7 reached\n";

}  // namespace sample
