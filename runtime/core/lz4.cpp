// One LZ4 block (no frame), decoded straight into guest memory. The output
// is what a byte-by-byte copy gives, so overlapping matches repeat; the wide
// copies only run where both buffers have room for their overshoot.
#include <cstring>

#include "core/module_loader.h"

namespace {

inline void copy8(u8* dst, const u8* src) { __builtin_memcpy(dst, src, 8); }
inline void copy16(u8* dst, const u8* src) { __builtin_memcpy(dst, src, 16); }

// Adds the extension bytes of a length of 15 (each 255 continues); false
// when the input ends before the last one.
inline bool read_length(const u8*& ip, const u8* iend, u64& length) {
  u8 byte;
  do {
    if (ip == iend) return false;
    byte = *ip++;
    length += byte;
  } while (byte == 255);
  return true;
}

// Copies `length` bytes from op - offset to op as a byte-wise copy would.
// The caller has checked that [op, op + length) fits in the output.
inline void copy_match(u8* op, u64 offset, u64 length, const u8* oend) {
  const u8* match = op - offset;
  u8* const end = op + length;
  if (static_cast<u64>(oend - end) >= 16) {
    // Up to 15 bytes of overshoot land in the output's own room and are
    // overwritten by what follows.
    if (offset >= 16) {
      do {
        copy16(op, match);
        op += 16;
        match += 16;
      } while (op < end);
      return;
    }
    // A short period: lay down 16 bytes, then copy 16 at a time from the
    // nearest multiple of the period that is 16 or more back.
    if (offset >= 8) {
      copy8(op, match);
      copy8(op + 8, match + 8);
    } else {
      for (int i = 0; i < 8; i++) op[i] = match[i];
      static constexpr u8 period_8[8] = {0, 8, 8, 9, 8, 10, 12, 14};
      copy8(op + 8, op + 8 - period_8[offset]);
    }
    static constexpr u8 period_16[16] = {0, 16, 16, 18, 16, 20, 18, 21, 16, 18, 20, 22, 24, 26, 28, 30};
    const u8 step = period_16[offset];
    for (op += 16; op < end; op += 16) copy16(op, op - step);
    return;
  }
  while (op < end) *op++ = *match++;
}

}  // namespace

i64 loader_lz4_decompress(const u8* src, u64 src_size, u8* dst, u64 capacity) {
  const u8* ip = src;
  const u8* const iend = src + src_size;
  u8* op = dst;
  u8* const oend = dst + capacity;

  for (;;) {
    if (ip == iend) return -1;
    const u8 token = *ip++;
    u64 literals = token >> 4;
    if (literals == 15 && !read_length(ip, iend, literals)) return -1;
    if (literals <= 16 && iend - ip >= 16 && oend - op >= 16) {
      // A short run with room on both sides: one wide copy.
      copy16(op, ip);
    } else {
      if (literals > static_cast<u64>(iend - ip) || literals > static_cast<u64>(oend - op)) return -1;
      std::memcpy(op, ip, literals);
    }
    op += literals;
    ip += literals;
    if (ip == iend) return op - dst;

    if (iend - ip < 2) return -1;
    const u64 offset = u64{ip[0]} | u64{ip[1]} << 8;
    ip += 2;
    u64 length = token & 15;
    if (length == 15 && !read_length(ip, iend, length)) return -1;
    length += 4;
    // Offset 0 would copy a byte not written yet.
    if (offset == 0 || offset > static_cast<u64>(op - dst)) return -1;
    if (length > static_cast<u64>(oend - op)) return -1;
    if (length <= 32 && offset >= 16 && oend - op >= 32) {
      // The common short match: two wide copies, each from bytes already final.
      copy16(op, op - offset);
      copy16(op + 16, op + 16 - offset);
    } else {
      copy_match(op, offset, length, oend);
    }
    op += length;
    if (ip == iend) return op - dst;
  }
}
