#include "gpu/gpu_hash.h"

#include <bit>
#include <cstring>

#include "gpu/gpu_memory.h"

namespace {

constexpr u64 fnv_prime = 0x100000001B3ull;

u64 load_word(const u8* p) {
  u64 w;
  std::memcpy(&w, p, 8);
  return w;  // the host is little-endian, as the guest
}

}  // namespace

u64 gpu_hash64(const void* data, u64 length, u32 sparse) {
  const u8* bytes = static_cast<const u8*>(data);
  const u64 n = length / 8;
  const u64 s = (sparse != 0 && n > 8192) ? 16 : 1;
  u64 a = 0x9E3779B97F4A7C15ull;
  u64 b = 0xC2B2AE3D27D4EB4Full;
  u64 c = 0x165667B19E3779F9ull;
  u64 d = 0x27D4EB2F165667C5ull;
  u64 i = 0;
  for (; i + 3 * s < n; i += 4 * s) {
    a = (a ^ load_word(bytes + 8 * i)) * fnv_prime;
    b = (b ^ load_word(bytes + 8 * (i + s))) * fnv_prime;
    c = (c ^ load_word(bytes + 8 * (i + 2 * s))) * fnv_prime;
    d = (d ^ load_word(bytes + 8 * (i + 3 * s))) * fnv_prime;
  }
  for (; i < n; i += s) a = (a ^ load_word(bytes + 8 * i)) * fnv_prime;
  for (u64 k = 8 * n; k < length; ++k) b = (b ^ bytes[k]) * fnv_prime;
  // Rotated, not shifted: a multiply only carries upward, so a change in a
  // lane's top bits stays there and a shift would drop it (a float's sign).
  return a ^ std::rotl(b, 1) ^ std::rotl(c, 2) ^ std::rotl(d, 3) ^ length;
}

u64 gpu_memory_sample_hash(u64 va, u64 size) {
  constexpr u64 whole_limit = 2176;
  u8 buffer[whole_limit];
  if (size <= whole_limit) {
    gpu_read(va, buffer, size);
    return gpu_hash64(buffer, size, 7);
  }
  gpu_read(va, buffer, 64);
  gpu_read(va + size - 64, buffer + 64, 64);
  const u64 step = (size - 32) / 62;
  for (u64 k = 0; k < 62; ++k) gpu_read(va + k * step, buffer + 128 + 32 * k, 32);
  return gpu_hash64(buffer, 128 + 62 * 32, 7);
}
