// Fills and copies of guest ranges of any size, chunk by chunk over the
// checked buffer copy.
#include <algorithm>
#include <cstring>

#include "ipc/ipc.h"

namespace {

bool is_mapped(u64 address, u64 size) {
  return ipc_with_guest_buffer(
      address, size, [](u8*, u64, void*) {}, nullptr);
}

}  // namespace

bool ipc_generate_to_guest(u64 address, u64 size, IpcChunkFn fn, void* arg) {
  if (!is_mapped(address, size)) return false;
  u8 chunk[ipc_chunk_size];
  for (u64 done = 0; done < size;) {
    const u64 n = std::min(size - done, ipc_chunk_size);
    fn(chunk, n, arg);
    // An unmap on another thread between chunks ends the copy there.
    if (!ipc_copy_to_guest(address + done, chunk, n)) return false;
    done += n;
  }
  return true;
}

bool ipc_fill_guest(u64 address, u64 size, u8 value) {
  return ipc_generate_to_guest(
      address, size, [](u8* chunk, u64 n, void* arg) { std::memset(chunk, *static_cast<u8*>(arg), n); }, &value);
}

bool ipc_write_guest_padded(u64 address, u64 size, const void* bytes, u64 length) {
  struct Source {
    const u8* bytes;
    u64 left;
  } source{static_cast<const u8*>(bytes), length};
  return ipc_generate_to_guest(
      address, size,
      [](u8* chunk, u64 n, void* arg) {
        auto* s = static_cast<Source*>(arg);
        const u64 take = std::min(n, s->left);
        if (take) std::memcpy(chunk, s->bytes, take);
        std::memset(chunk + take, 0, n - take);
        s->bytes += take;
        s->left -= take;
      },
      &source);
}

bool ipc_move_in_guest(u64 destination, u64 source, u64 size) {
  if (!is_mapped(source, size) || !is_mapped(destination, size)) return false;
  u8 chunk[ipc_chunk_size];
  // Back to front when the destination starts inside the source, so no
  // chunk overwrites source bytes not yet copied.
  const bool backward = destination > source && destination - source < size;
  for (u64 done = 0; done < size;) {
    const u64 n = std::min(size - done, ipc_chunk_size);
    const u64 at = backward ? size - done - n : done;
    if (!ipc_copy_from_guest(chunk, source + at, n) || !ipc_copy_to_guest(destination + at, chunk, n)) return false;
    done += n;
  }
  return true;
}
