#pragma once
// What both image builders share: little-endian fields and bucket links.
#include <cstring>
#include <vector>

#include <string_view>

#include "host/types.h"

inline void fs_put32(std::vector<u8>& b, u64 at, u32 v) { std::memcpy(b.data() + at, &v, 4); }
inline void fs_put64(std::vector<u8>& b, u64 at, u64 v) { std::memcpy(b.data() + at, &v, 8); }
inline u32 fs_get32(const std::vector<u8>& b, u64 at) {
  u32 v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
// `to` is a power of two.
inline u64 fs_align(u64 v, u64 to) { return (v + to - 1) & ~(to - 1); }

// Links the entry at `entry_offset` of its table (its next-in-bucket field at
// image offset `next_field_at`) at the head of its bucket.
void fs_romfs_link_bucket(std::vector<u8>& image, u64 table, u32 buckets, u32 parent, std::string_view name,
                          u64 next_field_at, u32 entry_offset);
