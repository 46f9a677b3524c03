// The checked buffer copy: the one way a handler reaches a guest range.
#include <cstring>

#include "core/memory.h"
#include "ipc/ipc.h"

bool ipc_with_guest_buffer(u64 address, u64 size, IpcGuestBufferFn fn, void* arg) {
  if (size == 0) return true;
  u8* host = mem_guest_pointer(address, size);
  if (!host) return false;
  // Held across the copy: an unmap on another thread waits for it.
  host_lock(&mem_region_lock);
  const bool mapped = mem_range_is_mapped(address, size);
  if (mapped) fn(host, size, arg);
  host_unlock(&mem_region_lock);
  return mapped;
}

namespace {
struct Copy {
  void* to;
  const void* from;
};
}  // namespace

bool ipc_copy_from_guest(void* destination, u64 address, u64 size) {
  Copy c{destination, nullptr};
  return ipc_with_guest_buffer(
      address, size, [](u8* host, u64 n, void* arg) { std::memcpy(static_cast<Copy*>(arg)->to, host, n); }, &c);
}

bool ipc_copy_to_guest(u64 address, const void* source, u64 size) {
  Copy c{nullptr, source};
  return ipc_with_guest_buffer(
      address, size, [](u8* host, u64 n, void* arg) { std::memcpy(host, static_cast<Copy*>(arg)->from, n); }, &c);
}
