// One LZ4 block (no frame), decoded straight into guest memory. The output
// is what a byte-by-byte copy gives, so overlapping matches repeat; the wide
// copies only run where both buffers have room for their overshoot.
#include <cstring>

#include "core/lz4.h"

namespace {

inline void copy8(u8* dst, const u8* src) { __builtin_memcpy(dst, src, 8); }
inline void copy16(u8* dst, const u8* src) { __builtin_memcpy(dst, src, 16); }

// Room a sequence of the fast path needs: a token, up to 14 literals read 16
// wide and a 2-byte offset on the input; 16 literal bytes, then a match of
// up to 18 bytes on the output.
constexpr u64 fast_input_room = 32;
constexpr u64 fast_output_room = 64;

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

inline u64 load8(const u8* src) {
  u64 v;
  __builtin_memcpy(&v, src, 8);
  return v;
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
    // A short period: the 16 bytes it repeats are built in registers and
    // stored a whole number of periods apart, so no store waits on the
    // load of one just made.
    u64 lo;
    u64 hi;
    if (offset < 8) {
      // The bytes past op that the load takes in are masked off.
      static constexpr u64 low_bytes[8] = {0, 0xFF, 0xFFFF, 0xFFFFFF, 0xFFFFFFFF, 0xFFFFFFFFFF, 0xFFFFFFFFFFFF,
                                           0xFFFFFFFFFFFFFF};
      static constexpr u64 repeat[8] = {0,
                                        0x0101010101010101,
                                        0x0001000100010001,
                                        0x0001000001000001,
                                        0x0000000100000001,
                                        0x0000010000000001,
                                        0x0001000000000001,
                                        0x0100000000000001};
      lo = (load8(match) & low_bytes[offset]) * repeat[offset];
      const u64 skip = 8 % offset;  // where the period stands at byte 8
      hi = lo >> (8 * skip) | lo << (8 * (offset - skip));
    } else {
      lo = load8(match);
      hi = offset == 8 ? lo : load8(op - 8) >> (8 * (16 - offset)) | lo << (8 * (offset - 8));
    }
    static constexpr u8 stride[16] = {0, 16, 16, 15, 16, 15, 12, 14, 16, 9, 10, 11, 12, 13, 14, 15};
    const u64 step = stride[offset];
    do {
      __builtin_memcpy(op, &lo, 8);
      __builtin_memcpy(op + 8, &hi, 8);
      op += step;
    } while (op < end);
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
    u8 token;
    u64 literals;
    u64 offset;
    u64 length;
    if (static_cast<u64>(iend - ip) >= fast_input_room && static_cast<u64>(oend - op) >= fast_output_room) {
      token = *ip++;
      literals = token >> 4;
      if (literals == 15) goto long_literals;
      // The common sequence: no bound of either buffer is near, so fixed
      // wide copies serve, and the block cannot end inside it.
      copy16(op, ip);
      op += literals;
      ip += literals;
      offset = u64{ip[0]} | u64{ip[1]} << 8;
      ip += 2;
      // Offset 0 (it would copy a byte not written yet) wraps round and
      // fails with the offsets past the output.
      if (offset - 1 >= static_cast<u64>(op - dst)) return -1;
      length = token & 15;
      if (length == 15 || offset < 8) goto match;
      // Up to 18 bytes from 8 or more back, in steps of 8, 8 and 2: each
      // reads only bytes already final. (A third step of 8, or steps of 16,
      // measured slower.)
      copy8(op, op - offset);
      copy8(op + 8, op + 8 - offset);
      __builtin_memcpy(op + 16, op + 16 - offset, 2);
      op += length + 4;
      continue;
    }

    if (ip == iend) return -1;
    token = *ip++;
    literals = token >> 4;
    if (literals == 15) {
    long_literals:
      if (!read_length(ip, iend, literals)) return -1;
    }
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
    offset = u64{ip[0]} | u64{ip[1]} << 8;
    ip += 2;
    if (offset - 1 >= static_cast<u64>(op - dst)) return -1;
    length = token & 15;
  match:
    if (length == 15 && !read_length(ip, iend, length)) return -1;
    length += 4;
    if (length > static_cast<u64>(oend - op)) return -1;
    copy_match(op, offset, length, oend);
    op += length;
    if (ip == iend) return op - dst;
  }
}
