// ASTC LDR decoding. The format's fixed tables (block modes, trit and quint
// packing, unquantization) are built at compile time; the tables that depend on
// the footprint (weight infill, partition maps) are built once per footprint on
// first use and kept, so a block decode allocates nothing and takes no lock.
#include "texdec/astc.h"

#include <array>
#include <cstring>
#include <mutex>

namespace {

using u8 = std::uint8_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using u128 = unsigned __int128;

// Packed form of the error colour. decode_block gives HDR partitions endpoints of the same value
// (255, 0, 255, 255), so a change here has to be made there too.
constexpr u32 kMagenta = 0xFFFF00FFu;  // (255, 0, 255, 255), red lowest

// ---------------------------------------------------------------------------
// Quantization levels: ranges 2 to 256 as bits plus an optional trit or quint.

struct Level {
  // A symbol of the level takes 2^bits values, times 3 with a trit or 5 with a quint; no level has
  // both. {3, 1, 0} gives 8 x 3 = 24 values.
  u8 bits, trits, quints;
};

// Sorted by rising range, and the position is the level number used by every table below.
// make_colour_levels scans down from 20 and takes the first fit as the finest level, so the order
// matters.
constexpr Level kLevels[21] = {
    {1, 0, 0}, {0, 1, 0}, {2, 0, 0}, {0, 0, 1}, {1, 1, 0}, {3, 0, 0}, {1, 0, 1},
    {2, 1, 0}, {4, 0, 0}, {2, 0, 1}, {3, 1, 0}, {5, 0, 0}, {3, 0, 1}, {4, 1, 0},
    {6, 0, 0}, {4, 0, 1}, {5, 1, 0}, {7, 0, 0}, {5, 0, 1}, {6, 1, 0}, {8, 0, 0},
};
constexpr int kLevelRange6 = 4;  // lowest level with a colour unquantization

// Encoded length of `count` symbols. A partly filled trit or quint group is charged only for the
// bits it needs, rounded up: six values at level 4 take 6 x 1 + (48 + 4) / 5 = 16 bits, not two
// whole groups.
constexpr int ise_bits(int level, int count) {
  const Level& l = kLevels[level];
  int bits = count * l.bits;
  if (l.trits) bits += (8 * count + 4) / 5;
  if (l.quints) bits += (7 * count + 2) / 3;
  return bits;
}

// Five trits packed in 8 bits, unpacked two bits per trit.
constexpr std::array<std::uint16_t, 256> make_trits() {
  // There are 243 trit combinations for 256 codes, so some codes decode to the same trits, and
  // every byte read from a block has a valid entry.
  std::array<std::uint16_t, 256> table{};
  for (unsigned t = 0; t < 256; ++t) {
    auto bit = [t](int i) { return (t >> i) & 1u; };
    unsigned c, t0, t1, t2, t3, t4;
    // Three set bits flag t3 = t4 = 2; the top three bits of the code then move down to fill bits
    // 2 to 4 of c. For t = 0x1C, c is 0, so the trits are 0, 0, 0, 2, 2 and the entry is 2 << 6 |
    // 2 << 8 = 640.
    if (((t >> 2) & 7) == 7) {
      c = ((t >> 5) & 7) << 2 | (t & 3);
      t4 = 2;
      t3 = 2;
    } else {
      c = t & 31;
      if (((t >> 5) & 3) == 3) {
        t4 = 2;
        t3 = bit(7);
      } else {
        t4 = bit(7);
        t3 = (t >> 5) & 3;
      }
    }
    auto cb = [c](int i) { return (c >> i) & 1u; };
    if ((c & 3) == 3) {
      t2 = 2;
      t1 = cb(4);
      // The low bit is dropped when the high bit is set, which keeps the trit at 2 or below. The
      // final & 1u removes the upper ones that ~ leaves behind.
      t0 = cb(3) << 1 | (cb(2) & ~cb(3) & 1u);
    } else if (((c >> 2) & 3) == 3) {
      t2 = 2;
      t1 = 2;
      t0 = c & 3;
    } else {
      t2 = cb(4);
      t1 = (c >> 2) & 3;
      t0 = cb(1) << 1 | (cb(0) & ~cb(1) & 1u);
    }
    table[t] = static_cast<std::uint16_t>(t0 | t1 << 2 | t2 << 4 | t3 << 6 | t4 << 8);
  }
  return table;
}

// Three quints packed in 7 bits, unpacked three bits per quint.
constexpr std::array<std::uint16_t, 128> make_quints() {
  std::array<std::uint16_t, 128> table{};
  for (unsigned q = 0; q < 128; ++q) {
    auto bit = [q](int i) { return (q >> i) & 1u; };
    unsigned q0, q1, q2;
    // This pattern marks q0 = q1 = 4. It has to be tested before the looser check on bits 1 and 2
    // below, which it would also satisfy.
    if (((q >> 1) & 3) == 3 && ((q >> 5) & 3) == 0) {
      q2 = bit(0) << 2 | (bit(4) & ~bit(0) & 1u) << 1 | (bit(3) & ~bit(0) & 1u);
      q1 = 4;
      q0 = 4;
    } else {
      unsigned c;
      if (((q >> 1) & 3) == 3) {
        q2 = 4;
        // Bits 5 and 6 are not both zero here, so their inverse is at most 2 and c & 7 is at most
        // 5. In the other branch bits 1 and 2 are not both set, with the same result: 5 is the
        // marker for q1 = 4 and q0 stays within 0..4.
        c = ((q >> 3) & 3) << 3 | (~(q >> 5) & 3) << 1 | bit(0);
      } else {
        q2 = (q >> 5) & 3;
        c = q & 31;
      }
      if ((c & 7) == 5) {
        q1 = 4;
        q0 = (c >> 3) & 3;
      } else {
        q1 = (c >> 3) & 3;
        q0 = c & 7;
      }
    }
    table[q] = static_cast<std::uint16_t>(q0 | q1 << 3 | q2 << 6);
  }
  return table;
}

constexpr auto kTrits = make_trits();
constexpr auto kQuints = make_quints();

// Repeats the n-bit value v to fill `width` bits, most significant first.
constexpr unsigned replicate(unsigned v, int n, int width) {
  // For v = 5, n = 3 and width 8 the loop builds 101101101, nine bits, and the final shift drops
  // one to give 10110110 = 182. n must be at least 1 or the loop would not end.
  unsigned r = 0;
  int have = 0;
  while (have < width) {
    r = r << n | v;
    have += n;
  }
  return r >> (have - width);
}

// Unquantized values are indexed by symbol = (trit or quint) << bits | low bits.
constexpr std::array<std::array<u8, 256>, 21> make_colour_unquant() {
  std::array<std::array<u8, 256>, 21> table{};
  // Lower levels keep zero entries. They are not looked up, because make_colour_levels reports
  // them as -1.
  for (int level = kLevelRange6; level < 21; ++level) {
    const Level& l = kLevels[level];
    const int n = l.bits;
    const unsigned digits = l.trits ? 3 : l.quints ? 5 : 1;
    for (unsigned d = 0; d < digits; ++d) {
      for (unsigned m = 0; m < (1u << n); ++m) {
        const unsigned symbol = d << n | m;
        if (digits == 1) {
          table[level][symbol] = static_cast<u8>(replicate(m, n, 8));
          continue;
        }
        // The low bit of the symbol picks the half of the scale: when set, the XOR mirrors the
        // 9-bit value, so symbols count up from 0 and down from 255 in pairs. At level 4 symbols 0
        // to 5 become 0, 255, 51, 204, 102, 153.
        const unsigned a = (m & 1) ? 0x1FF : 0;
        const unsigned x = m >> 1;
        unsigned b = 0, c = 0;
        if (l.trits) {
          switch (n) {
            case 1: c = 204; break;
            case 2: b = x * 0x116; c = 93; break;
            case 3: b = x << 7 | x << 2 | x; c = 44; break;
            case 4: b = x << 6 | x; c = 22; break;
            case 5: b = x << 5 | x >> 2; c = 11; break;
            default: b = x << 4 | x >> 4; c = 5; break;
          }
        } else {
          switch (n) {
            case 1: c = 113; break;
            case 2: b = x * 0x10C; c = 54; break;
            case 3: b = x << 7 | x << 1 | x >> 1; c = 26; break;
            case 4: b = x << 6 | x >> 1; c = 13; break;
            default: b = x << 5 | x >> 3; c = 6; break;
          }
        }
        unsigned t = (d * c + b) ^ a;
        // t >> 2 supplies the low seven bits and the mirror mask supplies the top one. Level 4,
        // symbol 3: 204 ^ 511 = 307, 307 >> 2 = 76, and 128 | 76 = 204.
        table[level][symbol] = static_cast<u8>((a & 0x80) | t >> 2);
      }
    }
  }
  return table;
}

// Weight levels are the first 12 (ranges 2 to 32); results are 0..64.
constexpr std::array<std::array<u8, 32>, 12> make_weight_unquant() {
  std::array<std::array<u8, 32>, 12> table{};
  for (int level = 0; level < 12; ++level) {
    const Level& l = kLevels[level];
    const int n = l.bits;
    const unsigned digits = l.trits ? 3 : l.quints ? 5 : 1;
    for (unsigned d = 0; d < digits; ++d) {
      for (unsigned m = 0; m < (1u << n); ++m) {
        unsigned t;
        if (digits == 1) {
          t = replicate(m, n, 6);
        } else if (n == 0) {
          // Levels 1 and 3 have no plain bits, so there is no low bit to mirror on and the values
          // are listed directly.
          constexpr u8 kTrit0[3] = {0, 32, 63};
          constexpr u8 kQuint0[5] = {0, 16, 32, 47, 63};
          t = l.trits ? kTrit0[d] : kQuint0[d];
        } else {
          // The same mirroring as for colours, in seven bits. With one trit and one bit, d = 1
          // gives 50 >> 2 = 12 for m = 0, and 0x20 | (50 ^ 127) >> 2 = 51 for m = 1, which the
          // last step turns into 52 = 64 - 12.
          const unsigned a = (m & 1) ? 0x7F : 0;
          const unsigned x = m >> 1;
          unsigned b = 0, c = 0;
          if (l.trits) {
            switch (n) {
              case 1: c = 50; break;
              case 2: b = x * 0x45; c = 23; break;
              default: b = x << 5 | x; c = 11; break;
            }
          } else {
            switch (n) {
              case 1: c = 28; break;
              default: b = x * 0x42; c = 13; break;
            }
          }
          t = (d * c + b) ^ a;
          t = (a & 0x20) | t >> 2;
        }
        // Stretches 0..63 to 0..64 by skipping 33. The top weight becomes 64, so 64 - w reaches 0
        // and a texel can take the second endpoint exactly.
        table[level][d << n | m] = static_cast<u8>(t > 32 ? t + 1 : t);
      }
    }
  }
  return table;
}

constexpr auto kColourUnquant = make_colour_unquant();

// Colour quantization for a value count (up to 18) and the bits left for the
// values: the highest level that fits, or -1 when none does or the best one
// is below range 6, which has no colour unquantization.
constexpr std::array<std::array<std::int8_t, 128>, 19> make_colour_levels() {
  std::array<std::array<std::int8_t, 128>, 19> table{};
  for (int count = 0; count < 19; ++count) {
    for (int bits = 0; bits < 128; ++bits) {
      // Eight values in 56 bits: levels 20, 19 and 18 need 64, 61 and 59 bits, so the scan stops
      // at level 17 with exactly 56. If not even level 0 fits, it stops at -1.
      int level = 20;
      while (level >= 0 && ise_bits(level, count) > bits) --level;
      table[count][bits] = static_cast<std::int8_t>(level < kLevelRange6 ? -1 : level);
    }
  }
  return table;
}

constexpr auto kColourLevels = make_colour_levels();
constexpr auto kWeightUnquant = make_weight_unquant();

// ---------------------------------------------------------------------------
// Block modes (bits 0-10), independent of the footprint. A grid width of 0
// marks an error block in every footprint.

struct BlockMode {
  u8 grid_w, grid_h;
  // 0 or 1. It is used as a number too: as a shift that doubles the symbol count and as the plane
  // count minus one.
  u8 dual;
  u8 weight_level;
  // Encoded length of all weights. decode_block subtracts it from 128 to find the fields that sit
  // just below the weights, and from the room left for colours.
  u8 weight_bits;
};

// The low two bits choose between two layouts of grid size and range. For m = 0x53, a = 2 and b =
// 0 give a 4 x 4 grid, range 7 with `high` clear gives level 5, and 16 symbols of 3 bits take 48
// bits.
constexpr BlockMode decode_block_mode(unsigned m) {
  const unsigned a = (m >> 5) & 3, b = (m >> 7) & 3;
  unsigned high = (m >> 9) & 1, dual = (m >> 10) & 1;
  unsigned range, w, h;
  if (m & 3) {
    range = (m & 3) << 1 | ((m >> 4) & 1);
    switch ((m >> 2) & 3) {
      case 0: w = b + 4; h = a + 2; break;
      case 1: w = b + 8; h = a + 2; break;
      case 2: w = a + 2; h = b + 8; break;
      default:
        if (m & 0x100) {
          w = ((m >> 7) & 1) + 2;
          h = a + 2;
        } else {
          w = a + 2;
          h = ((m >> 7) & 1) + 6;
        }
        break;
    }
  } else {
    range = ((m >> 1) & 6) | ((m >> 4) & 1);
    switch (b) {
      case 0: w = 12; h = a + 2; break;
      case 1: w = a + 2; h = 12; break;
      case 2:
        w = a + 6;
        h = ((m >> 9) & 3) + 6;
        // Bits 9 and 10 hold the height in this layout, so the values already read from them as
        // range and dual flags must be cleared.
        high = 0;
        dual = 0;
        break;
      default:
        // The void-extent pattern 0x1FC also ends here with a = 3, which is why decode_block tests
        // for it before looking at the mode table.
        if (a >= 2) return {};
        w = a ? 10 : 6;
        h = a ? 6 : 10;
        break;
    }
  }
  if (range < 2) return {};
  // `range` runs from 2 to 7 and `high` selects the upper six levels, so the level falls in 0..11,
  // the span covered by the weight unquantization table.
  const int level = static_cast<int>(range - 2 + 6 * high);
  // The product is formed before the shift, so a dual-plane grid counts two symbols per point. The
  // limit of 64 symbols is what the grid and symbol buffers in decode_block are sized for.
  const int count = static_cast<int>(w * h << dual);
  if (count > 64) return {};
  const int bits = ise_bits(level, count);
  if (bits < 24 || bits > 96) return {};
  return {static_cast<u8>(w), static_cast<u8>(h), static_cast<u8>(dual), static_cast<u8>(level),
          static_cast<u8>(bits)};
}

constexpr std::array<BlockMode, 2048> make_block_modes() {
  std::array<BlockMode, 2048> table{};
  for (unsigned m = 0; m < 2048; ++m) table[m] = decode_block_mode(m);
  return table;
}

constexpr auto kBlockModes = make_block_modes();

// ---------------------------------------------------------------------------
// Footprint tables.

struct InfillTexel {
  u8 index[4];   // grid points p00, p01, p10, p11 (clamped into the grid)
  u8 weight[4];  // w00, w01, w10, w11, summing to 16
};

// Filled by build_footprint, then only read through const references. The static table in
// footprint() holds each one for the life of the process, so nothing here frees the arrays.
struct Footprint {
  int width = 0, height = 0, texels = 0;
  // By grid width and height; null when the grid maps one point per texel or
  // no block mode of this footprint uses it.
  InfillTexel* infill[13][13] = {};
  bool identity[13][13] = {};
  // Partition of each texel for partition counts 2..4 and each of the 1024
  // partition indices: [count - 2][index][texel].
  u8* partitions = nullptr;
};

// Depends on 32-bit unsigned wraparound in the shifts, sums and the subtraction. The steps and
// their order are fixed by the format; another order would assign texels to other partitions.
u32 partition_hash(u32 p) {
  p ^= p >> 15;
  p -= p << 17;
  p += p << 7;
  p += p << 4;
  p ^= p >> 5;
  p += p << 16;
  p ^= p >> 7;
  p ^= p >> 3;
  p ^= p << 6;
  p ^= p >> 17;
  return p;
}

// The standard's partition selection for a 2D texel (z = 0).
int select_partition(int seed, int x, int y, int count, bool small_block) {
  if (small_block) {
    x <<= 1;
    y <<= 1;
  }
  // Mixes the count into the hash so that one index gives a different pattern for 2, 3 and 4
  // partitions. Adding multiples of 1024 leaves bits 0 and 1, tested below, as they were in the
  // index.
  seed += (count - 1) * 1024;
  const u32 rnum = partition_hash(static_cast<u32>(seed));
  unsigned s[8];
  for (int i = 0; i < 8; ++i) s[i] = (rnum >> (4 * i)) & 0xF;
  for (unsigned& v : s) v *= v;
  int sh1, sh2;
  if (seed & 1) {
    sh1 = (seed & 2) ? 4 : 5;
    sh2 = count == 3 ? 6 : 5;
  } else {
    sh1 = count == 3 ? 6 : 5;
    sh2 = (seed & 2) ? 4 : 5;
  }
  // Even entries multiply x and odd entries multiply y, so each axis gets its own shift.
  for (int i = 0; i < 8; ++i) s[i] >>= (i & 1) ? sh2 : sh1;
  // With z = 0 the z seeds (9 to 12) drop out.
  int a = static_cast<int>((s[0] * x + s[1] * y + (rnum >> 14)) & 0x3F);
  int b = static_cast<int>((s[2] * x + s[3] * y + (rnum >> 10)) & 0x3F);
  int c = static_cast<int>((s[4] * x + s[5] * y + (rnum >> 6)) & 0x3F);
  int d = static_cast<int>((s[6] * x + s[7] * y + (rnum >> 2)) & 0x3F);
  // Zeroing the unused sums and comparing with >= keeps the result below count. With two
  // partitions, failing the first test means b > a >= 0, so the second one must pass; ties go to
  // the lower partition.
  if (count < 4) d = 0;
  if (count < 3) c = 0;
  if (a >= b && a >= c && a >= d) return 0;
  if (b >= c && b >= d) return 1;
  if (c >= d) return 2;
  return 3;
}

// Both sizes must be at least 2, since the step computation divides by size - 1; the public entry
// points allow 4 to 12. The caller takes ownership of the result.
Footprint* build_footprint(int bw, int bh) {
  auto* fp = new Footprint;
  fp->width = bw;
  fp->height = bh;
  fp->texels = bw * bh;
  // Rounded step that spreads the texels over 0..1024. For bw = 6 it is 1027 / 5 = 205, so the
  // last texel lies at 1025, and with gw = 4 that gives gs = (1025 x 3 + 32) >> 6 = 48: grid point
  // 3, fraction 0.
  const int ds = (1024 + bw / 2) / (bw - 1);
  const int dt = (1024 + bh / 2) / (bh - 1);
  for (int gw = 2; gw <= bw; ++gw) {
    for (int gh = 2; gh <= bh; ++gh) {
      // decode_block_mode rejects such grids as well, so no accepted mode can reach the entry left
      // null here.
      if (gw * gh > 64) continue;
      auto* cells = new InfillTexel[fp->texels];
      bool identity = gw == bw && gh == bh;
      for (int t = 0; t < bh; ++t) {
        for (int s = 0; s < bw; ++s) {
          const int gs = (ds * s * (gw - 1) + 32) >> 6;
          const int gt = (dt * t * (gh - 1) + 32) >> 6;
          const int js = gs >> 4, fs = gs & 15, jt = gt >> 4, ft = gt & 15;
          const int w11 = (fs * ft + 8) >> 4;
          InfillTexel& cell = cells[t * bw + s];
          // At the last grid point the fraction is 0, so the right or lower neighbour has weight
          // 0. Its index is still read by the infill loop, so it must stay inside the grid.
          const int js1 = js + 1 < gw ? js + 1 : gw - 1;
          const int jt1 = jt + 1 < gh ? jt + 1 : gh - 1;
          cell.index[0] = static_cast<u8>(jt * gw + js);
          cell.index[1] = static_cast<u8>(jt * gw + js1);
          cell.index[2] = static_cast<u8>(jt1 * gw + js);
          cell.index[3] = static_cast<u8>(jt1 * gw + js1);
          // w11 is the rounded product of the fractions, and the other three are derived from it
          // so that the sum is exactly 16. With fs = ft = 8, w11 is 4 and all four weights are 4.
          cell.weight[0] = static_cast<u8>(16 - fs - ft + w11);
          cell.weight[1] = static_cast<u8>(fs - w11);
          cell.weight[2] = static_cast<u8>(ft - w11);
          cell.weight[3] = static_cast<u8>(w11);
          // Equal sizes alone don't prove a one-to-one mapping. For bw = gw = 11 the step is 102
          // and the last column gives gs = (102 x 10 x 10 + 32) >> 6 = 159, point 9 with fraction
          // 15, so that grid still needs its infill table.
          if (cell.index[0] != t * gw + s || cell.weight[0] != 16) identity = false;
        }
      }
      if (identity) {
        delete[] cells;
        fp->identity[gw][gh] = true;
      } else {
        fp->infill[gw][gh] = cells;
      }
    }
  }
  // True for 4 x 4, 5 x 4, 5 x 5, 6 x 5 and other footprints of up to 30 texels, whose coordinates
  // are doubled before the partition is selected.
  const bool small_block = fp->texels < 31;
  fp->partitions = new u8[3 * 1024 * fp->texels];
  u8* out = fp->partitions;
  // The nesting fixes the layout that decode_block indexes: count, then partition index, then
  // texels row by row.
  for (int count = 2; count <= 4; ++count) {
    for (int seed = 0; seed < 1024; ++seed) {
      for (int y = 0; y < bh; ++y) {
        for (int x = 0; x < bw; ++x) {
          *out++ = static_cast<u8>(select_partition(seed, x, y, count, small_block));
        }
      }
    }
  }
  return fp;
}

// Sizes must already be checked to lie in 4..12, as they index the tables directly. Concurrent
// first callers for one footprint wait until its build is done; other footprints have their own
// flag.
const Footprint& footprint(int bw, int bh) {
  static std::once_flag once[9][9];
  static Footprint* table[9][9];
  std::call_once(once[bw - 4][bh - 4], [bw, bh] { table[bw - 4][bh - 4] = build_footprint(bw, bh); });
  return *table[bw - 4][bh - 4];
}

// ---------------------------------------------------------------------------
// Bit access.

inline u64 bit_reverse64(u64 x) {
  x = ((x >> 1) & 0x5555555555555555ull) | ((x & 0x5555555555555555ull) << 1);
  x = ((x >> 2) & 0x3333333333333333ull) | ((x & 0x3333333333333333ull) << 2);
  x = ((x >> 4) & 0x0F0F0F0F0F0F0F0Full) | ((x & 0x0F0F0F0F0F0F0F0Full) << 4);
  return __builtin_bswap64(x);
}

inline unsigned field(u128 v, int pos, int n) {
  return static_cast<unsigned>(v >> pos) & ((1u << n) - 1);
}

// n may be 0, as for levels made of a bare trit or quint; the mask is then 0 and so is the result.
inline unsigned field64(u64 v, int pos, int n) { return static_cast<unsigned>(v >> pos) & ((1u << n) - 1); }

inline u128 low_bits(u128 v, int n) {
  // Shifting a 128-bit value by 128 is undefined, so the full width is handled apart.
  return n >= 128 ? v : v & ((static_cast<u128>(1) << n) - 1);
}

// Decodes `count` integer-sequence symbols of `level` from bit 0 of `data`, in
// which every bit past the encoded length is zero. `out` has room for the
// count rounded up to a whole trit or quint group.
void ise_decode(u128 data, int level, int count, u8* out) {
  const Level& l = kLevels[level];
  const int n = l.bits;
  if (l.trits) {
    // A group of five is at most 38 bits, so one 64-bit window holds it.
    const int group = 8 + 5 * n;
    for (int i = 0, pos = 0; i < count; i += 5, pos += group) {
      // Past the last full group the shift may reach the end of the data.
      const u64 g = pos < 128 ? static_cast<u64>(data >> pos) : 0;
      // The packed trit byte is spread between the plain bits of the five symbols. With n = 3 the
      // group has 23 bits: plain bits start at 0, 5, 10, 14 and 19, and trit bits sit at 3-4, 8-9,
      // 13, 17-18 and 22.
      const unsigned t = field64(g, n, 2) | field64(g, 2 * n + 2, 2) << 2 | field64(g, 3 * n + 4, 1) << 4 |
                         field64(g, 4 * n + 5, 2) << 5 | field64(g, 5 * n + 7, 1) << 7;
      const unsigned trits = kTrits[t];
      out[i] = static_cast<u8>((trits & 3) << n | field64(g, 0, n));
      out[i + 1] = static_cast<u8>(((trits >> 2) & 3) << n | field64(g, n + 2, n));
      out[i + 2] = static_cast<u8>(((trits >> 4) & 3) << n | field64(g, 2 * n + 4, n));
      out[i + 3] = static_cast<u8>(((trits >> 6) & 3) << n | field64(g, 3 * n + 5, n));
      out[i + 4] = static_cast<u8>((trits >> 8) << n | field64(g, 4 * n + 7, n));
    }
  } else if (l.quints) {
    // Three symbols share seven quint bits, split 3, 2 and 2 after each symbol's plain bits.
    const int group = 7 + 3 * n;
    for (int i = 0, pos = 0; i < count; i += 3, pos += group) {
      const u64 g = pos < 128 ? static_cast<u64>(data >> pos) : 0;
      const unsigned q = field64(g, n, 3) | field64(g, 2 * n + 3, 2) << 3 | field64(g, 3 * n + 5, 2) << 5;
      const unsigned quints = kQuints[q];
      out[i] = static_cast<u8>((quints & 7) << n | field64(g, 0, n));
      out[i + 1] = static_cast<u8>(((quints >> 3) & 7) << n | field64(g, n + 3, n));
      out[i + 2] = static_cast<u8>((quints >> 6) << n | field64(g, 2 * n + 5, n));
    }
  } else {
    const u64 mask = (1u << n) - 1, low = static_cast<u64>(data);
    int i = 0;
    // Symbols that lie wholly in the low 64 bits avoid the wider shift. At n = 5 symbol 12 covers
    // bits 60 to 64, so the second loop takes over there.
    for (; i < count && (i + 1) * n <= 64; ++i) out[i] = static_cast<u8>((low >> (i * n)) & mask);
    for (; i < count; ++i) out[i] = static_cast<u8>(static_cast<u64>(data >> (i * n)) & mask);
  }
}

// ---------------------------------------------------------------------------
// Colour endpoints.

struct Endpoints {
  // Kept as int because the offset modes pass through negative values and values above 255 before
  // they are clamped.
  int e0[4], e1[4];  // red, green, blue, alpha, 0..255
};

inline int clamp255(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

// The top bit of `a` moves into the base `b`; `a` becomes a signed 6-bit offset.
inline void bit_transfer_signed(int& a, int& b) {
  // b must be updated first, as the next line overwrites the top bit of a. With a = 229 and b =
  // 80, b becomes 40 | 128 = 168 and a becomes 50, which has its sign bit set and so ends as -14.
  b = (b >> 1) | (a & 0x80);
  a = (a >> 1) & 0x3F;
  if (a & 0x20) a -= 0x40;
}

inline void set4(int* e, int r, int g, int b, int a) {
  e[0] = r;
  e[1] = g;
  e[2] = b;
  e[3] = a;
}

inline void blue_contract(int* e, int r, int g, int b, int a) {
  set4(e, (r + b) >> 1, (g + b) >> 1, b, a);
}

// Decodes one partition's endpoints; false for the HDR modes.
bool decode_endpoints(int mode, const u8* values, Endpoints& ep) {
  int v[8];
  // The upper two bits of the mode give its class, and classes 0 to 3 use 2, 4, 6 and 8 values.
  // decode_block applies the same formula when it counts values and steps past them.
  for (int i = 0; i < 2 * (mode >> 2) + 2; ++i) v[i] = values[i];
  int* e0 = ep.e0;
  int* e1 = ep.e1;
  switch (mode) {
    case 0:
      set4(e0, v[0], v[0], v[0], 255);
      set4(e1, v[1], v[1], v[1], 255);
      return true;
    case 1: {
      // A base and an offset: v[1] lends its top two bits to the base and keeps six as the offset.
      // v[0] = 200 and v[1] = 69 give l0 = 50 | 64 = 114 and l1 = 119.
      const int l0 = (v[0] >> 2) | (v[1] & 0xC0);
      const int l1 = l0 + (v[1] & 0x3F) > 255 ? 255 : l0 + (v[1] & 0x3F);
      set4(e0, l0, l0, l0, 255);
      set4(e1, l1, l1, l1, 255);
      return true;
    }
    case 4:
      set4(e0, v[0], v[0], v[0], v[2]);
      set4(e1, v[1], v[1], v[1], v[3]);
      return true;
    case 5:
      bit_transfer_signed(v[1], v[0]);
      bit_transfer_signed(v[3], v[2]);
      set4(e0, v[0], v[0], v[0], v[2]);
      set4(e1, v[0] + v[1], v[0] + v[1], v[0] + v[1], v[2] + v[3]);
      break;
    case 6:
      // The stored colour is the second endpoint and the first is that colour scaled by v[3] /
      // 256: 200 with a scale of 128 gives 100.
      set4(e0, v[0] * v[3] >> 8, v[1] * v[3] >> 8, v[2] * v[3] >> 8, 255);
      set4(e1, v[0], v[1], v[2], 255);
      return true;
    case 8:
      // The order of the two sums carries a flag without a stored bit. When the second colour is
      // the darker by sum, the endpoints are swapped and blue-contracted.
      if (v[1] + v[3] + v[5] >= v[0] + v[2] + v[4]) {
        set4(e0, v[0], v[2], v[4], 255);
        set4(e1, v[1], v[3], v[5], 255);
      } else {
        blue_contract(e0, v[1], v[3], v[5], 255);
        blue_contract(e1, v[0], v[2], v[4], 255);
      }
      return true;
    case 9:
    case 13:
      bit_transfer_signed(v[1], v[0]);
      bit_transfer_signed(v[3], v[2]);
      bit_transfer_signed(v[5], v[4]);
      if (mode == 9) {
        // Opaque alpha with a zero offset lets the RGB mode share the code of the RGBA mode below.
        v[6] = 255;
        v[7] = 0;
      } else {
        bit_transfer_signed(v[7], v[6]);
      }
      // The sign of the summed offsets plays the part that comparing the sums plays in modes 8 and
      // 12, including the swap of endpoints.
      if (v[1] + v[3] + v[5] >= 0) {
        set4(e0, v[0], v[2], v[4], v[6]);
        set4(e1, v[0] + v[1], v[2] + v[3], v[4] + v[5], v[6] + v[7]);
      } else {
        blue_contract(e0, v[0] + v[1], v[2] + v[3], v[4] + v[5], v[6] + v[7]);
        blue_contract(e1, v[0], v[2], v[4], v[6]);
      }
      break;
    case 10:
      set4(e0, v[0] * v[3] >> 8, v[1] * v[3] >> 8, v[2] * v[3] >> 8, v[4]);
      set4(e1, v[0], v[1], v[2], v[5]);
      return true;
    case 12:
      if (v[1] + v[3] + v[5] >= v[0] + v[2] + v[4]) {
        set4(e0, v[0], v[2], v[4], v[6]);
        set4(e1, v[1], v[3], v[5], v[7]);
      } else {
        blue_contract(e0, v[1], v[3], v[5], v[7]);
        blue_contract(e1, v[0], v[2], v[4], v[6]);
      }
      return true;
    default:
      // Reached by modes 2, 3, 7, 11, 14 and 15; the endpoints are left unset, and the caller
      // fills them in.
      return false;
  }
  // Only the offset modes 5, 9 and 13 come here. Adding a signed offset can leave 0..255; the
  // other modes return earlier with values already in range.
  for (int c = 0; c < 4; ++c) {
    e0[c] = clamp255(e0[c]);
    e1[c] = clamp255(e1[c]);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Block decoding.

void fill(u32* dst, std::size_t stride, int bw, int bh, u32 colour) {
  for (int y = 0; y < bh; ++y) {
    for (int x = 0; x < bw; ++x) dst[y * stride + x] = colour;
  }
}

// Writes every texel of the block from its interpolated 16-bit lanes
// e0 x (64 - w) + e1 x w (at most 16320 each, so the lanes never carry), which
// `lanes` gives for texel index t in partition p.
template <typename Lanes>
inline void write_texels(const Footprint& fp, u32* dst, std::size_t stride, const u8* part, Lanes lanes) {
  constexpr u64 kLow8 = 0x00FF00FF00FF00FFull;
  for (int y = 0, t = 0; y < fp.height; ++y) {
    u32* row = dst + y * stride;
    for (int x = 0; x < fp.width; ++x, ++t) {
      u64 i = lanes(t, part ? part[t] : 0);
      // Per lane (i x 257 + 32) >> 14, that is the x257 expansion, the
      // rounding shift by 6 and the truncation to the top byte, as
      // (i + ((i + 32) >> 8)) >> 6.
      i += ((i + 0x0020002000200020ull) >> 8) & kLow8;
      i = (i >> 6) & kLow8;
      // Closes the gaps between lanes: red and green end up in bytes 0 and 1, blue and alpha in
      // bytes 4 and 5, and the next line moves the latter pair down to bytes 2 and 3.
      i |= i >> 8;
      row[x] = static_cast<u32>((i & 0xFFFF) | ((i >> 16) & 0xFFFF0000));
    }
  }
}

// Decodes one block into dst (row stride in texels).
void decode_block(const Footprint& fp, const u8* src, u32* dst, std::size_t stride) {
  const int bw = fp.width, bh = fp.height;
  u64 lo, hi;
  // memcpy lets src have any alignment. The bit positions below assume a little-endian host, where
  // bit 0 of the block is bit 0 of its first byte.
  std::memcpy(&lo, src, 8);
  std::memcpy(&hi, src + 8, 8);
  const u128 block = static_cast<u128>(hi) << 64 | lo;

  if ((lo & 0x1FF) == 0x1FC) {
    // Void extent: the top byte of each 16-bit channel; the rest is not examined.
    const u32 colour = static_cast<u32>((hi >> 8) & 0xFF) | static_cast<u32>((hi >> 24) & 0xFF) << 8 |
                       static_cast<u32>((hi >> 40) & 0xFF) << 16 | static_cast<u32>((hi >> 56) & 0xFF) << 24;
    fill(dst, stride, bw, bh, colour);
    return;
  }

  const BlockMode mode = kBlockModes[lo & 0x7FF];
  const int partitions = static_cast<int>((lo >> 11) & 3) + 1;
  // The grid checks also guard the footprint tables: past this point the grid fits the footprint,
  // so it has either an infill table or the identity flag.
  if (mode.grid_w == 0 || mode.grid_w > bw || mode.grid_h > bh || (partitions == 4 && mode.dual)) {
    fill(dst, stride, bw, bh, kMagenta);
    return;
  }

  // Endpoint modes.
  int modes[4];
  int colour_start, extra_bits = 0;
  unsigned partition_index = 0;
  if (partitions == 1) {
    modes[0] = static_cast<int>((lo >> 13) & 15);
    colour_start = 17;
  } else {
    partition_index = static_cast<unsigned>((lo >> 13) & 0x3FF);
    unsigned cem = static_cast<unsigned>((lo >> 23) & 0x3F);
    // 11 mode bits, 2 for the partition count, 10 for the partition index and 6 for endpoint modes
    // come first.
    colour_start = 29;
    if ((cem & 3) == 0) {
      for (int p = 0; p < partitions; ++p) modes[p] = static_cast<int>(cem >> 2);
    } else {
      // Separate modes need 2 + 3 x partitions bits. Six are in the fixed field, and the other 2,
      // 5 or 8 lie directly below the weights.
      extra_bits = 3 * partitions - 4;
      cem |= field(block, 128 - mode.weight_bits - extra_bits, extra_bits) << 6;
      // The low two bits give a base class, and each partition adds one class bit and two mode
      // bits. For two partitions and cem = 0x4A the base is 1, so the modes are 1 << 2 | 0 = 4 and
      // 2 << 2 | 1 = 9.
      const int base = static_cast<int>(cem & 3) - 1;
      for (int p = 0; p < partitions; ++p) {
        const int cls = base + static_cast<int>((cem >> (2 + p)) & 1);
        const int m = static_cast<int>((cem >> (2 + partitions + 2 * p)) & 3);
        modes[p] = cls << 2 | m;
      }
    }
  }

  int value_count = 0;
  for (int p = 0; p < partitions; ++p) value_count += 2 * (modes[p] >> 2) + 2;
  // Colours get whatever lies between the header and the fields stacked down from the top:
  // weights, extra mode bits and the 2-bit plane selector.
  const int colour_bits = 128 - mode.weight_bits - colour_start - extra_bits - (mode.dual ? 2 : 0);
  // Must come before the level lookup, as both numbers index its table. Four partitions of 8
  // values would ask for 32.
  if (value_count > 18 || colour_bits <= 0) {
    fill(dst, stride, bw, bh, kMagenta);
    return;
  }
  const int level = kColourLevels[value_count][colour_bits];
  if (level < 0) {
    fill(dst, stride, bw, bh, kMagenta);
    return;
  }

  // 18 values rounded up to a whole group of five trits.
  u8 values[20];
  // Bits above the colour data belong to other fields, and ise_decode needs zeros past the end, so
  // they are masked off.
  ise_decode(low_bits(block >> colour_start, ise_bits(level, value_count)), level, value_count, values);
  for (int i = 0; i < value_count; ++i) values[i] = kColourUnquant[level][values[i]];

  // Endpoints per partition as four 16-bit lanes, red lowest; HDR partitions
  // are magenta.
  u64 e0[4], e1[4];
  const u8* v = values;
  for (int p = 0; p < partitions; ++p) {
    Endpoints ep;
    if (!decode_endpoints(modes[p], v, ep)) {
      // With both endpoints equal, every weight yields magenta. The values are still stepped over
      // below, so later partitions read their own.
      set4(ep.e0, 255, 0, 255, 255);
      set4(ep.e1, 255, 0, 255, 255);
    }
    v += 2 * (modes[p] >> 2) + 2;
    e0[p] = e1[p] = 0;
    for (int c = 0; c < 4; ++c) {
      e0[p] |= static_cast<u64>(ep.e0[c]) << (16 * c);
      e1[p] |= static_cast<u64>(ep.e1[c]) << (16 * c);
    }
  }

  // Weights, read from the top of the block downwards.
  const u128 reversed = static_cast<u128>(bit_reverse64(lo)) << 64 | bit_reverse64(hi);
  const int grid_count = mode.grid_w * mode.grid_h;
  // Up to 64 symbols, which whole groups round up to 65 with trits or 66 with quints.
  u8 symbols[72];
  ise_decode(low_bits(reversed, mode.weight_bits), mode.weight_level, grid_count << mode.dual, symbols);
  const u8* unquant = kWeightUnquant[mode.weight_level].data();
  u8 grid[2][64];
  if (mode.dual) {
    for (int i = 0; i < grid_count; ++i) {
      // The two planes alternate symbol by symbol in the stream.
      grid[0][i] = unquant[symbols[2 * i]];
      grid[1][i] = unquant[symbols[2 * i + 1]];
    }
  } else {
    for (int i = 0; i < grid_count; ++i) grid[0][i] = unquant[symbols[i]];
  }

  const int planes = mode.dual + 1;
  u8 weights[2][kAstcMaxTexels];
  const u8* texel_weights[2];
  if (fp.identity[mode.grid_w][mode.grid_h]) {
    texel_weights[0] = grid[0];
    texel_weights[1] = grid[1];
  } else {
    const InfillTexel* cells = fp.infill[mode.grid_w][mode.grid_h];
    for (int plane = 0; plane < planes; ++plane) {
      const u8* g = grid[plane];
      for (int t = 0; t < fp.texels; ++t) {
        const InfillTexel& c = cells[t];
        // The four weights sum to 16, so adding 8 and shifting by 4 rounds to nearest and the
        // result stays within 0..64.
        weights[plane][t] = static_cast<u8>((g[c.index[0]] * c.weight[0] + g[c.index[1]] * c.weight[1] +
                                             g[c.index[2]] * c.weight[2] + g[c.index[3]] * c.weight[3] + 8) >>
                                            4);
      }
      texel_weights[plane] = weights[plane];
    }
  }
  const u8* part =
      partitions == 1 ? nullptr : fp.partitions + ((partitions - 2) * 1024 + partition_index) * fp.texels;
  if (mode.dual) {
    // The selected channel takes the plane-1 weight: its lanes are split off.
    const int selected = static_cast<int>(field(block, 128 - mode.weight_bits - extra_bits - 2, 2));
    const u64 lane = 0xFFFFull << (16 * selected);
    u64 s0[4], s1[4];
    for (int p = 0; p < partitions; ++p) {
      s0[p] = e0[p] & lane;
      s1[p] = e1[p] & lane;
      // Clearing the selected lane here lets the two weighted sums be added without overlap: each
      // lane gets its value from one plane only.
      e0[p] &= ~lane;
      e1[p] &= ~lane;
    }
    write_texels(fp, dst, stride, part, [&](int t, int p) {
      const u64 w = texel_weights[0][t], w1 = texel_weights[1][t];
      return e0[p] * (64 - w) + e1[p] * w + s0[p] * (64 - w1) + s1[p] * w1;
    });
  } else {
    write_texels(fp, dst, stride, part, [&](int t, int p) {
      const u64 w = texel_weights[0][t];
      return e0[p] * (64 - w) + e1[p] * w;
    });
  }
}

bool valid_dimensions(int bw, int bh) { return bw >= 4 && bw <= 12 && bh >= 4 && bh <= 12; }

}  // namespace

// Writes block_width x block_height texels to tile, row by row with no gap. An unsupported size
// leaves tile untouched.
void textures_astc_decode_block(const std::uint8_t* block, int block_width, int block_height,
                                std::uint32_t* tile) {
  if (!valid_dimensions(block_width, block_height)) return;
  decode_block(footprint(block_width, block_height), block, tile, static_cast<std::size_t>(block_width));
}

// first_row and end_row count rows of blocks, end excluded, while blocks and out point to the
// start of the whole image. Calls with separate row ranges therefore write separate texels.
void textures_astc_decode_rows(const std::uint8_t* blocks, std::uint32_t width, std::uint32_t height,
                               int block_width, int block_height, std::uint32_t* out,
                               std::uint32_t first_row, std::uint32_t end_row) {
  if (!valid_dimensions(block_width, block_height) || width == 0 || height == 0) return;
  const Footprint& fp = footprint(block_width, block_height);
  const u32 bw = static_cast<u32>(block_width), bh = static_cast<u32>(block_height);
  // Widened first: the dimensions come from the game's texture headers.
  const std::size_t blocks_x = (static_cast<std::size_t>(width) + bw - 1) / bw;
  const u32 rows = static_cast<u32>((static_cast<std::size_t>(height) + bh - 1) / bh);
  // Besides bounding the reads, this keeps y0 below height, so the unsigned subtraction for h
  // can't wrap.
  if (end_row > rows) end_row = rows;
  u32 tile[kAstcMaxTexels];
  for (u32 i = first_row; i < end_row; ++i) {
    const u8* src = blocks + i * blocks_x * 16;
    const u32 y0 = i * bh;
    // Visible part of the block row: with height 10 and bh = 4, row 2 starts at 8 and keeps 2
    // lines.
    const u32 h = height - y0 < bh ? height - y0 : bh;
    for (std::size_t j = 0; j < blocks_x; ++j, src += 16) {
      const u32 x0 = static_cast<u32>(j) * bw;
      const u32 w = width - x0 < bw ? width - x0 : bw;
      u32* dst = out + static_cast<std::size_t>(y0) * width + x0;
      if (w == bw && h == bh) {
        decode_block(fp, src, dst, width);
        continue;
      }
      // Edge blocks go through a tile and are clipped.
      decode_block(fp, src, tile, bw);
      // The tile is packed at bw texels per row and the image at width, so each visible row is
      // copied on its own; w * 4 is its size in bytes.
      for (u32 y = 0; y < h; ++y) std::memcpy(dst + static_cast<std::size_t>(y) * width, tile + y * bw, w * 4);
    }
  }
}
