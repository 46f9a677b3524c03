#pragma once
// "pl:u" and "pl:s": the console's shared fonts, six TrueType fonts in one
// block of shared memory ("font"), read once from the game's data folder,
// else one system font that every missing type shares.
#include "ipc/ipc.h"

inline constexpr u64 pl_font_memory_size = 0x1100000;  // 17 MiB
inline constexpr u32 pl_font_count = 6;
// In type order: the block's order and every answer's.
extern const char* const pl_font_names[pl_font_count];

// The console's shared-font format: each font in the block follows a header
// of two big-endian words, the format's magic 0x36F81A1E and the font's size,
// both XORed with the key 0x49621806; a ".bfttf" file's first word, XORed
// with 0x1A879BD9, gives the key of the rest of that file.
inline constexpr u32 pl_size_key = 0x49621806;
inline constexpr u32 pl_header_magic = 0x36F81A1E ^ pl_size_key;
inline constexpr u32 pl_file_key = 0x1A879BD9;

// Where each font's data lies in the block (0 and 0 for a font not placed).
struct PlFontTable {
  u32 sizes[pl_font_count];
  u32 offsets[pl_font_count];
};

struct PlFontSources {
  const char* data_dir;             // fonts come from "<data_dir>fonts/<Name>.bfttf" or ".ttf"
  const char* const* system_fonts;  // the fallback's candidates, in order
  u32 system_font_count;
};
// Debian's: DejaVu Sans, Liberation Sans, Droid Sans Fallback.
extern const char* const pl_debian_system_fonts[3];

// Fills the zeroed `buffer` of `capacity` bytes with the six fonts.
void pl_load_fonts(u8* buffer, u64 capacity, const PlFontSources& sources, PlFontTable* table);

// Registers both names (start-up, after nvdrv).
void pl_register_services();
IpcService* pl_open_service();
u32 pl_handler(IpcService* service, IpcRequest* request);

// Tests only: the system fonts the service falls back to (null: Debian's),
// and a block built again on the next request.
void pl_set_system_fonts_for_test(const char* const* paths, u32 count);
void pl_reset_for_test();
