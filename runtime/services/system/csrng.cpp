// csrng: random bytes from one process-wide generator.
#include <atomic>

#include "core/memory.h"
#include "services/system/system.h"

namespace {

std::atomic<u64> state{csrng_seed};

// Each shift-and-xor can be undone, so a nonzero state never becomes zero. Zero would map to
// itself and stop the sequence.
u64 step(u64 s) {
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}

}  // namespace

u8 csrng_next_byte() {
  u64 old = state.load(std::memory_order_relaxed), next;
  do {
    // A failed exchange reloads old, so next has to be computed again. Threads that race therefore
    // take different steps instead of returning the same one.
    next = step(old);
  } while (!state.compare_exchange_weak(old, next, std::memory_order_relaxed));
  return static_cast<u8>(next);
}

void csrng_reset_for_test() { state.store(csrng_seed); }

IpcService* csrng_open_service() { return ipc_service_create("csrng", csrng_handler, 0); }

u32 csrng_handler(IpcService*, IpcRequest* r) {
  // Other commands succeed without advancing the generator.
  if (r->command != 0) return 0;
  u64 address, size;  // GenerateRandomBytes
  ipc_get_out_buffer(r, 0, &address, &size);
  const bool written = ipc_generate_to_guest(
      address, size,
      [](u8* chunk, u64 n, void*) {
        for (u64 i = 0; i < n; i++) chunk[i] = csrng_next_byte();
      },
      nullptr);
  return written ? 0 : result_invalid_address;
}
