#pragma once
// NRO files written into the caller's buffer: the header's fields for any
// layout, and the sample game's "subsdk0" image whole. The data generator
// writes the file with it, the sample compares its mapped module with it, and
// the loader's tests build their NROs with it.
#include <cstring>

#include "sample_layout.h"

namespace sample {

struct NroHeader {
  u32 image_size;  // the length the file gives itself
  u32 text_offset;
  u32 text_size;
  u32 rodata_offset;
  u32 rodata_size;
  u32 data_offset;
  u32 data_size;
  u32 bss_size;
  u8 build_id[32];
};

// Every field lies before this offset (the loader reads no further).
inline constexpr u32 nro_fields_end = 0x60;
// The header's room at the start of the image, where text begins.
inline constexpr u32 nro_header_size = 0x80;

// Writes "NRO0" and the fields at their offsets into out[0, 0x60); the bytes
// between the fields keep what they held.
inline void nro_write_header(u8* out, const NroHeader& h) {
  const auto put32 = [out](u32 at, u32 value) { std::memcpy(out + at, &value, 4); };
  std::memcpy(out + 0x10, "NRO0", 4);
  put32(0x18, h.image_size);
  put32(0x20, h.text_offset);
  put32(0x24, h.text_size);
  put32(0x28, h.rodata_offset);
  put32(0x2C, h.rodata_size);
  put32(0x30, h.data_offset);
  put32(0x34, h.data_size);
  put32(0x38, h.bss_size);
  std::memcpy(out + 0x40, h.build_id, sizeof h.build_id);
}

// The header of an image with the sample's segments, `image_size` long.
inline NroHeader nro_sample_header(u32 image_size, u32 bss_size, u8 (*build_id_byte)(int)) {
  NroHeader h{};
  h.image_size = image_size;
  h.text_offset = nro_text_offset;
  h.text_size = nro_text_size;
  h.rodata_offset = nro_rodata_offset;
  h.rodata_size = nro_rodata_size;
  h.data_offset = nro_data_offset;
  h.data_size = image_size - nro_data_offset;
  h.bss_size = bss_size;
  for (int i = 0; i < 32; i++) h.build_id[i] = build_id_byte(i);
  return h;
}

// The sample's "subsdk0": one image from offset 0 (the header inside text),
// shorter than its module. Bytes written: nro_image_size, or 0 (nothing
// written) when `capacity` is smaller.
inline u64 nro_write_sample(u8* out, u64 capacity) {
  if (capacity < nro_image_size) return 0;
  std::memset(out, 0, nro_image_size);
  for (u32 at = nro_header_size; at < nro_text_size; at += 4) {
    const u32 word = text_word(at / 4);
    std::memcpy(out + at, &word, 4);
  }
  for (u32 i = 0; i < nro_rodata_size; i++) out[nro_rodata_offset + i] = nro_rodata_byte(i);
  for (u32 i = 0; i < nro_image_size - nro_data_offset; i++) out[nro_data_offset + i] = data_byte(i);
  nro_write_header(out, nro_sample_header(nro_image_size, nro_size - nro_image_size, nro_build_id_byte));
  return nro_image_size;
}

// The same image padded with zeros to a whole page, as ro takes one, with
// `bss_size` bytes of bss after it and a build id of its own. Bytes written:
// the padded size, or 0 (nothing written) when `capacity` is smaller.
inline u64 nro_write_paged(u8* out, u64 capacity, u32 bss_size, u8 (*build_id_byte)(int)) {
  constexpr u32 paged_size = (nro_image_size + 0xFFF) & ~0xFFFu;
  if (capacity < paged_size) return 0;
  nro_write_sample(out, capacity);
  std::memset(out + nro_image_size, 0, paged_size - nro_image_size);
  nro_write_header(out, nro_sample_header(paged_size, bss_size, build_id_byte));
  return paged_size;
}

}  // namespace sample
