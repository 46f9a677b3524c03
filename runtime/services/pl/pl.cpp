// pl: the shared font memory and its commands.
#include "services/pl/pl.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/memory.h"
#include "host/log.h"
#include "host/paths.h"
#include "kernel/kernel.h"

// Builds one block of shared memory holding the six fonts and tells callers where each one lies in
// it. pl_handler calls fonts() before it looks at the command, so the first request of either
// service loads the fonts and later ones reuse them. That load runs once through pl_load_fonts,
// which tries the data folder for each type, falls back to a system font and records offsets and
// sizes in font_table. The commands then answer from that table or hand out the block itself.
const char* const pl_font_names[pl_font_count] = {
    "FontStandard", "FontChineseSimplified", "FontExtendedChineseSimplified", "FontChineseTraditional",
    "FontKorean",   "FontNintendoExtended",
};

// The length 3 is repeated in system_font_count and in pl_set_system_fonts_for_test, so a change
// to this list must reach both.
const char* const pl_debian_system_fonts[3] = {
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf",
    "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf",
};

namespace {

// Two words: one yields the key, the other the claimed data size. Font data starts right after
// them.
constexpr u32 scrambled_header_size = 8;

struct FontFile {
  std::unique_ptr<u8[]> bytes;  // the file, then 4 zero bytes for the last partial word
  u64 size = 0;
  bool too_big = false;  // found, but larger than the block: never read
};

// A regular, non-empty file read whole; one larger than `limit` only flagged.
bool read_font_file(const char* path, u64 limit, FontFile* file) {
  // True does not imply readable bytes: for a file over the limit, `bytes` stays null, so callers
  // test too_big before touching them.
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return false;
  file->size = static_cast<u64>(st.st_size);
  if (file->size > limit) {
    file->too_big = true;
    return true;
  }
  FILE* f = std::fopen(path, "rbe");
  if (!f) return false;
  // The spare zero bytes keep load_le32 inside the allocation at the tail: in a 10-byte file the
  // word at 8 covers bytes 8 to 11, and the last two read as zero.
  file->bytes.reset(new u8[file->size + 4]());
  const bool whole = std::fread(file->bytes.get(), 1, file->size, f) == file->size;
  std::fclose(f);
  if (!whole) file->bytes.reset();
  return whole;
}

// memcpy because `p` need not be aligned for a u32.
u32 load_le32(const u8* p) {
  u32 v;
  std::memcpy(&v, p, 4);
  return v;
}
void store_be32(u8* p, u32 v) {
  v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}

// The first candidate that reads as a single-face TrueType font.
bool find_system_font(const PlFontSources& sources, u64 limit, FontFile* file) {
  static constexpr u8 truetype_version[4] = {0x00, 0x01, 0x00, 0x00};
  for (u32 i = 0; i < sources.system_font_count; i++) {
    FontFile candidate;
    // The order of the tests matters: too_big and the length are ruled out before memcmp, which
    // needs four bytes in memory.
    if (!read_font_file(sources.system_fonts[i], limit, &candidate) || candidate.too_big || candidate.size < 4 ||
        std::memcmp(candidate.bytes.get(), truetype_version, 4) != 0)
      continue;
    log_printf(1, "pl: system font -> %s\n", sources.system_fonts[i]);
    *file = std::move(candidate);
    return true;
  }
  return false;
}

// The font of one type from the data folder: the scrambled form first.
bool find_game_font(const PlFontSources& sources, const char* name, u64 limit, FontFile* file, bool* scrambled) {
  char path[1400];
  for (const bool bfttf : {true, false}) {
    const int n = std::snprintf(path, sizeof path, "%sfonts/%s.%s", sources.data_dir, name, bfttf ? "bfttf" : "ttf");
    // A path cut short by snprintf would name some other file, so that form is skipped.
    if (n < 0 || static_cast<u64>(n) >= sizeof path) continue;
    FontFile found;
    if (!read_font_file(path, limit, &found)) continue;
    // data_size_of reads both header words, so a shorter file must not get through; the loop goes
    // on to the ".ttf" form. An oversized file does get through and counts as found, which keeps
    // the system font from replacing it.
    if (bfttf && !found.too_big && found.size < scrambled_header_size) {
      log_printf(0, "pl: %s is too short for a scrambled font; skipped\n", path);
      continue;
    }
    log_printf(1, "pl: %s <- %s\n", name, path);
    *file = std::move(found);
    *scrambled = bfttf;
    return true;
  }
  return false;
}

// The data size of a font file once placed.
u32 data_size_of(const FontFile& file, bool scrambled) {
  // The first word XORed with pl_file_key gives the key, and the second word XORed with that key
  // and byte-swapped gives the claimed size. The claim is capped by what the file holds: in a
  // 1008-byte file, 1000 bytes follow the header, so a claim of 996 stands and a claim of 5000
  // becomes 1000.
  if (!scrambled) return static_cast<u32>(file.size);
  const u32 key = load_le32(file.bytes.get()) ^ pl_file_key;
  const u32 claimed = __builtin_bswap32(load_le32(file.bytes.get() + 4) ^ key);
  const u64 held = file.size - scrambled_header_size;
  return claimed < held ? claimed : static_cast<u32>(held);
}

// Loading little-endian and storing big-endian reverses the bytes of each decoded word. Whole
// words are written, so 11 file bytes leave 3 after the header but write 4; the caller reserves
// space in whole words for this.
void place(u8* out, const FontFile& file, bool scrambled) {
  if (!scrambled) {
    std::memcpy(out, file.bytes.get(), file.size);
    return;
  }
  const u32 key = load_le32(file.bytes.get()) ^ pl_file_key;
  for (u64 at = scrambled_header_size; at < file.size; at += 4, out += 4)
    store_be32(out, load_le32(file.bytes.get() + at) ^ key);
}

// ---- The service's block ----

std::once_flag* fonts_once = new std::once_flag;
SharedMemory* font_memory = nullptr;
// Written inside call_once and read without a lock: each request passes through fonts() first, so
// the finished table is visible to it.
PlFontTable font_table = {};
const char* const* system_fonts = pl_debian_system_fonts;
u32 system_font_count = 3;

// Threads arriving during the first load wait in call_once until the block and the table are both
// filled.
SharedMemory* fonts() {
  std::call_once(*fonts_once, [] {
    SharedMemory* shmem = kernel_shmem_create(pl_font_memory_size, "font");
    kernel_object_retain(&shmem->header);  // kept for the process
    pl_load_fonts(shmem->backing, shmem->size, {data_dir, system_fonts, system_font_count}, &font_table);
    font_memory = shmem;
  });
  return font_memory;
}

// A type outside 0 to 5 is answered as type 0, which keeps the table index in range.
u32 font_type(const IpcRequest* r) {
  const u32 type = hle_read_u32(r, 0);
  return type < pl_font_count ? type : 0;
}

// Each of the three lists into its buffer, as many entries as fit.
u32 fonts_in_order(IpcRequest* r) {
  u32 types[pl_font_count];
  for (u32 i = 0; i < pl_font_count; i++) types[i] = i;
  const u32* lists[3] = {types, font_table.offsets, font_table.sizes};
  for (i32 b = 0; b < 3; b++) {
    u64 address, size;
    ipc_get_out_buffer(r, b, &address, &size);
    // A 10-byte buffer takes two entries. The count in the reply stays six however few were
    // copied.
    const u64 n = size / 4 < pl_font_count ? size / 4 : pl_font_count;
    if (!ipc_copy_to_guest(address, lists[b], n * 4)) return result_invalid_address;
  }
  hle_push_u8(r, 1);  // loaded
  // Pads the one-byte flag so that the count lands at offset 4.
  const u8 padding[3] = {};
  hle_push_bytes(r, padding, sizeof padding);
  hle_push_u32(r, pl_font_count);
  return 0;
}

}  // namespace

void pl_load_fonts(u8* buffer, u64 capacity, const PlFontSources& sources, PlFontTable* table) {
  *table = {};
  FontFile system_font;
  // The system font is searched for at most once and placed at most once; after that, each type
  // without its own file gets the same offset and size.
  bool system_tried = false, system_found = false, system_placed = false;
  u32 system_offset = 0, system_size = 0;
  u64 offset = 0;
  for (u32 i = 0; i < pl_font_count; i++) {
    const char* name = pl_font_names[i];
    FontFile own;
    bool scrambled = false;
    const FontFile* file = &own;
    const bool found = find_game_font(sources, name, capacity, &own, &scrambled);
    if (!found) {
      if (system_placed) {
        table->offsets[i] = system_offset;
        table->sizes[i] = system_size;
        continue;
      }
      if (!system_tried) {
        system_tried = true;
        system_found = find_system_font(sources, capacity, &system_font);
      }
      if (!system_found) {
        log_printf(0, "pl: no TTF font found; system text will not be shown\n");
        break;
      }
      file = &system_font;
    }
    // Room is counted in whole words plus the 8-byte header: a 10-byte file takes 12 + 8 = 20
    // bytes.
    const u64 words = (file->size + 3) / 4;
    // too_big comes first, as such a file has no bytes to place. Skipping leaves `offset` alone,
    // so a smaller font later can still fit.
    if (file->too_big || capacity < offset + words * 4 + 8) {
      log_printf(0, "pl: font %s does not fit\n", name);
      continue;
    }
    const u32 size = data_size_of(*file, scrambled);
    store_be32(buffer + offset, pl_header_magic);
    store_be32(buffer + offset + 4, size ^ pl_size_key);
    place(buffer + offset + 8, *file, scrambled);
    // The offset points at the data; its header lies in the 8 bytes before.
    table->offsets[i] = static_cast<u32>(offset + 8);
    table->sizes[i] = size;
    if (!found) {
      system_placed = true;
      system_offset = table->offsets[i];
      system_size = size;
    }
    // Rounds the next header up to 16 bytes: after that 20-byte entry at 0 it goes to 32, and its
    // data to 40.
    offset = (offset + words * 4 + 8 + 15) & ~u64{15};
  }
}

void pl_register_services() {
  sm_register_service("pl:u", pl_open_service);
  sm_register_service("pl:s", pl_open_service);
}

IpcService* pl_open_service() { return ipc_service_create("pl:u", pl_handler, 0); }

u32 pl_handler(IpcService* service, IpcRequest* r) {
  SharedMemory* memory = fonts();
  switch (r->command) {
    case 0:  // RequestLoad
      // Nothing is left to do, since fonts() has finished loading by now.
      return 0;
    case 1:  // GetLoadState
      hle_push_u32(r, 1);
      return 0;
    case 2:  // GetSize
      hle_push_u32(r, font_table.sizes[font_type(r)]);
      return 0;
    case 3:  // GetSharedMemoryAddressOffset
      hle_push_u32(r, font_table.offsets[font_type(r)]);
      return 0;
    case 4:  // GetSharedMemoryNativeHandle
      ipc_push_copy_handle(r, hle_handle_create(&memory->header));
      return 0;
    case 5:  // GetSharedFontInOrderOfPriority: always the type order
    case 6:
      return fonts_in_order(r);
    default:
      return ipc_stub_handler(service, r);
  }
}

// fonts() reads these only while building the block, so a change after the first request needs
// pl_reset_for_test to take effect. With null paths, `count` is ignored.
void pl_set_system_fonts_for_test(const char* const* paths, u32 count) {
  system_fonts = paths ? paths : pl_debian_system_fonts;
  system_font_count = paths ? count : 3;
}

void pl_reset_for_test() {
  // A std::once_flag cannot be rearmed, so a new one replaces it. The release below gives back the
  // reference that fonts() retained.
  fonts_once = new std::once_flag;
  if (font_memory) kernel_object_release(&font_memory->header);
  font_memory = nullptr;
  font_table = {};
}
