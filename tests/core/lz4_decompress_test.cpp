// loader_lz4_decompress against liblz4: blocks liblz4 makes decode to the same
// bytes, hostile blocks stay inside their buffers, and the malformed cases
// each fail on their own.
#include <lz4.h>
#include <lz4hc.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/lz4.h"
#include "support/guarded_buffer.h"

namespace {

using Bytes = std::vector<u8>;

Bytes random_bytes(u64 n, u32 seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (u8& x : b) x = static_cast<u8>(rng());
  return b;
}

// Words from a small vocabulary with numbers between: what game data and
// code mostly look like to a compressor (many short and long matches).
Bytes repetitive_bytes(u64 n, u32 seed) {
  static const char* const words[] = {"texture", "model", "  ", "\0\0\0\0", "sound", "level_", "\xff\xff"};
  std::mt19937 rng(seed);
  Bytes b;
  while (b.size() < n) {
    const char* w = words[rng() % 7];
    const u64 len = w[0] ? std::char_traits<char>::length(w) : 4;
    b.insert(b.end(), w, w + len);
    if (rng() % 4 == 0) b.push_back(static_cast<u8>(rng()));
    if (rng() % 50 == 0) b.insert(b.end(), rng() % 300, static_cast<u8>(rng() % 3));  // runs
  }
  b.resize(n);
  return b;
}

Bytes compress(const Bytes& in, bool hc) {
  Bytes out(static_cast<u64>(LZ4_compressBound(static_cast<int>(in.size()))));
  const char* src = reinterpret_cast<const char*>(in.data());
  char* dst = reinterpret_cast<char*>(out.data());
  const int n = hc ? LZ4_compress_HC(src, dst, static_cast<int>(in.size()), static_cast<int>(out.size()), 9)
                   : LZ4_compress_default(src, dst, static_cast<int>(in.size()), static_cast<int>(out.size()));
  EXPECT_GT(n, 0);
  out.resize(static_cast<u64>(n));
  return out;
}

// Decodes from a guarded copy of the block into a guarded output.
i64 decode_guarded(const Bytes& block, u64 capacity, GuardedBuffer::Side side, Bytes* out = nullptr) {
  GuardedBuffer src(block.size(), side);
  src.fill(block.data(), block.size());
  GuardedBuffer dst(capacity, side);
  const i64 n = loader_lz4_decompress(src.data(), block.size(), dst.data(), capacity);
  if (out && n >= 0) out->assign(dst.data(), dst.data() + n);
  return n;
}

TEST(Lz4Decompress, BlocksOfLiblz4DecodeToTheSameBytes) {
  struct Input {
    const char* name;
    Bytes data;
  };
  const Input inputs[] = {
      {"empty", {}},
      {"one byte", {0x42}},
      {"random 13", random_bytes(13, 1)},
      {"random 4 KiB", random_bytes(4096, 2)},
      {"random 300 KiB", random_bytes(300 * 1024, 3)},
      {"zeros 1 MiB", Bytes(1 << 20, 0)},
      {"repetitive 17", repetitive_bytes(17, 4)},
      {"repetitive 64 KiB", repetitive_bytes(65536, 5)},
      {"repetitive 1 MiB", repetitive_bytes(1 << 20, 6)},
  };
  for (const Input& in : inputs) {
    for (bool hc : {false, true}) {
      SCOPED_TRACE(std::string(in.name) + (hc ? " HC" : " default"));
      const Bytes block = compress(in.data, hc);
      for (auto side : {GuardedBuffer::guard_after, GuardedBuffer::guard_before}) {
        Bytes out;
        ASSERT_EQ(decode_guarded(block, in.data.size(), side, &out), static_cast<i64>(in.data.size()));
        EXPECT_TRUE(out == in.data);
      }
      // One byte less room than the data needs is refused.
      if (!in.data.empty()) {
        EXPECT_EQ(decode_guarded(block, in.data.size() - 1, GuardedBuffer::guard_after), -1);
      }
    }
  }
}

// Every match offset and length against a byte-by-byte copy, with and
// without room after the match: the wide copies must give the same output.
TEST(Lz4Decompress, OverlappingMatchesRepeatTheirPeriod) {
  for (u32 offset = 1; offset <= 20; offset++) {
    for (u32 length = 4; length <= 80; length += 3) {
      Bytes block;
      block.push_back(static_cast<u8>((offset < 15 ? offset : 15) << 4 | (length - 4 < 15 ? length - 4 : 15)));
      if (offset >= 15) block.push_back(static_cast<u8>(offset - 15));
      for (u32 i = 0; i < offset; i++) block.push_back(static_cast<u8>('a' + i));
      block.push_back(static_cast<u8>(offset));
      block.push_back(0);
      if (length - 4 >= 15) block.push_back(static_cast<u8>(length - 4 - 15));
      Bytes expected(block.begin() + 1 + (offset >= 15), block.begin() + 1 + (offset >= 15) + offset);
      for (u32 i = 0; i < length; i++) expected.push_back(expected[expected.size() - offset]);
      for (u64 slack : {0, 7, 64}) {
        SCOPED_TRACE("offset " + std::to_string(offset) + " length " + std::to_string(length) + " slack " +
                     std::to_string(slack));
        Bytes out;
        ASSERT_EQ(decode_guarded(block, expected.size() + slack, GuardedBuffer::guard_after, &out),
                  static_cast<i64>(expected.size()));
        EXPECT_TRUE(out == expected);
      }
    }
  }
}

TEST(Lz4Decompress, MalformedBlocksAreRefused) {
  // 15 + 255 + 30 = 300 literals.
  const std::string x300(300, 'x');
  Bytes long_run(3 + 300, 'x');
  long_run[0] = 0xF0;
  long_run[1] = 0xFF;
  long_run[2] = 30;
  struct Case {
    const char* name;
    Bytes block;
    u64 capacity;
    i64 result;
    std::string output;
  };
  const Case cases[] = {
      {"empty input has no token", {}, 16, -1, ""},
      {"lone empty token is an empty block", {0x00}, 16, 0, ""},
      {"literals ending the input", {0x30, 'a', 'b', 'c'}, 16, 3, "abc"},
      {"match offset 0", {0x10, 'a', 0x00, 0x00}, 16, -1, ""},
      {"match offset past the output", {0x10, 'a', 0x02, 0x00}, 16, -1, ""},
      {"literals past the input", {0x50, 'a', 'b', 'c'}, 16, -1, ""},
      {"literals past the capacity", {0x30, 'a', 'b', 'c'}, 2, -1, ""},
      {"literal length cut before its extension", {0xF0}, 64, -1, ""},
      {"literal length cut inside its extension", {0xF0, 0xFF}, 600, -1, ""},
      {"offset cut after one byte", {0x10, 'a', 0x01}, 16, -1, ""},
      {"match length cut before its extension", {0x1F, 'a', 0x01, 0x00}, 64, -1, ""},
      {"match past the capacity", {0x10, 'a', 0x01, 0x00}, 4, -1, ""},
      // liblz4 refuses a block that ends on a match; this decoder completes it.
      {"block ending right after a match", {0x10, 'a', 0x01, 0x00}, 5, 5, "aaaaa"},
      {"match repeating a two-byte period", {0x23, 'a', 'b', 0x02, 0x00, 0x00}, 16, 9, "ababababa"},
      {"long literal run through extensions", long_run, 300, 300, x300},
      {"long literal run one short of the input", Bytes(long_run.begin(), long_run.end() - 1), 300, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out;
    EXPECT_EQ(decode_guarded(c.block, c.capacity, GuardedBuffer::guard_after, &out), c.result);
    if (c.result >= 0) {
      EXPECT_EQ(std::string(out.begin(), out.end()), c.output);
    }
  }
}

// A short sequence that fills the output to the last byte, with input left
// after it: however wide its copies, none may reach past the capacity. What
// follows asks for more room, so the block is refused.
TEST(Lz4Decompress, SequencesEndingAtTheCapacityWriteNothingPastIt) {
  for (u32 literals : {0u, 5u, 14u}) {
    for (u32 length : {4u, 11u, 18u}) {
      for (u32 offset : {1u, 3u, 8u, 13u, 16u, 40u}) {
        // 40 literals and a 4-byte match give the offsets something to reach.
        Bytes block = {0xF0, 25};
        for (u32 i = 0; i < 40; i++) block.push_back(static_cast<u8>('a' + i % 26));
        block.insert(block.end(), {40, 0});
        block.push_back(static_cast<u8>(literals << 4 | (length - 4)));
        block.insert(block.end(), literals, 'l');
        block.insert(block.end(), {static_cast<u8>(offset), 0});
        block.insert(block.end(), {0xF0, 16});
        block.insert(block.end(), 31, 'x');
        SCOPED_TRACE("literals " + std::to_string(literals) + " length " + std::to_string(length) + " offset " +
                     std::to_string(offset));
        EXPECT_EQ(decode_guarded(block, 44 + literals + length, GuardedBuffer::guard_after), -1);
      }
    }
  }
}

// True when some sequence of the block has match offset 0. liblz4 1.9.4
// accepts those and copies from the byte being written; this decoder refuses
// them, so they are left out of the comparison.
bool has_zero_offset(const Bytes& block) {
  u64 i = 0;
  auto length = [&](u64 n) {
    if (n != 15) return n;
    while (i < block.size()) {
      const u8 b = block[i++];
      n += b;
      if (b != 255) break;
    }
    return n;
  };
  while (i < block.size()) {
    const u8 token = block[i++];
    i += length(token >> 4);
    if (i + 2 > block.size()) return false;
    if (block[i] == 0 && block[i + 1] == 0) return true;
    i += 2;
    length(token & 15);
  }
  return false;
}

// Mutated and cut blocks: the guard pages turn any stray access into a crash;
// whenever liblz4 accepts the block, the output is the same as its output.
TEST(Lz4Decompress, MutatedBlocksStayInsideTheirBuffers) {
  std::mt19937 rng(77);
  const Bytes sources[] = {repetitive_bytes(3000, 8), random_bytes(700, 9), Bytes(2000, 7)};
  int agreed = 0;
  for (const Bytes& source : sources) {
    for (bool hc : {false, true}) {
      const Bytes original = compress(source, hc);
      for (int round = 0; round < 400; round++) {
        Bytes block = original;
        const int flips = 1 + static_cast<int>(rng() % 4);
        for (int f = 0; f < flips; f++) block[rng() % block.size()] = static_cast<u8>(rng());
        if (rng() % 4 == 0) block.resize(rng() % block.size());
        const u64 capacity = rng() % 2 ? source.size() : rng() % (source.size() + 64);
        const auto side = round % 2 ? GuardedBuffer::guard_after : GuardedBuffer::guard_before;
        Bytes ours;
        const i64 n = decode_guarded(block, capacity, side, &ours);
        ASSERT_LE(n, static_cast<i64>(capacity));

        Bytes theirs(capacity);
        const int m = LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()),
                                          reinterpret_cast<char*>(theirs.data()), static_cast<int>(block.size()),
                                          static_cast<int>(capacity));
        if (m >= 0 && !has_zero_offset(block)) {
          ASSERT_EQ(n, m) << "round " << round;
          theirs.resize(static_cast<u64>(m));
          ASSERT_TRUE(ours == theirs) << "round " << round;
          agreed++;
        }
      }
    }
  }
  // The mutations must leave some blocks valid, or the comparison tests nothing.
  EXPECT_GT(agreed, 50);
}

}  // namespace
