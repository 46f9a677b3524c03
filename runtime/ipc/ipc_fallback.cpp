// The fallback answers and their log limits, and the trace ring.
#include <cstdio>
#include <cstring>

#include "host/log.h"
#include "ipc/ipc.h"
#include "ipc/ipc_internal.h"

namespace {

// Names are copied in: a generic service's name lives in its state and goes
// with it, while its pair must stay findable.
struct LoggedPair {
  char name[32];
  u32 command;
  u32 count;
};

template <i32 Capacity>
struct PairTable {
  LoggedPair pairs[Capacity];
  i32 length;

  // The pair's entry, recorded with count 0 when new; null when the table is full.
  LoggedPair* find_or_add(const char* name, u32 command) {
    for (i32 i = 0; i < length; i++)
      if (pairs[i].command == command && std::strncmp(pairs[i].name, name, sizeof pairs[i].name - 1) == 0)
        return &pairs[i];
    if (length == Capacity) return nullptr;
    LoggedPair* p = &pairs[length++];
    std::snprintf(p->name, sizeof p->name, "%s", name);
    p->command = command;
    p->count = 0;
    return p;
  }
};

// Every limiter table sits under one lock: the logging path only.
HostLock limiter_lock = {PTHREAD_MUTEX_INITIALIZER};
PairTable<512> stub_table;
PairTable<96> empty_table;
PairTable<96> refusal_table;

// True the first time a pair enters the table.
template <i32 Capacity>
bool first_time(PairTable<Capacity>& table, const char* name, u32 command) {
  host_lock(&limiter_lock);
  LoggedPair* p = table.find_or_add(name, command);
  const bool first = p && p->count++ == 0;
  host_unlock(&limiter_lock);
  return first;
}

const char* name_of(const IpcService* service) { return service && service->name ? service->name : "?"; }

// ---- The trace ring ----
// Slots are written and read in relaxed 64-bit words: a reader on another
// thread may see a line half replaced, never a torn word.
constexpr u32 trace_words = ipc_trace_line_size / 8;
std::atomic<u64> trace_slots[ipc_trace_slots][trace_words];
std::atomic<u32> trace_next{0};

}  // namespace

i32 ipc_stub_should_log(const char* name, u32 command) {
  host_lock(&limiter_lock);
  LoggedPair* p = stub_table.find_or_add(name, command);
  const bool allow = !p || ++p->count <= 3;
  host_unlock(&limiter_lock);
  return allow;
}

u32 ipc_stub_handler(IpcService* service, IpcRequest* request) {
  if (ipc_stub_should_log(name_of(service), request->command))
    log_printf(1, "  [stub] %s cmd %u -> ok\n", name_of(service), request->command);
  return 0;
}

u32 ipc_answer_empty(IpcService* service, IpcRequest* request) {
  if (first_time(empty_table, name_of(service), request->command))
    log_printf(1, "ipc: %s cmd %u answered empty\n", name_of(service), request->command);
  return 0;
}

IpcService* hle_empty_service(const char* name) { return ipc_service_create(name, ipc_answer_empty, 0); }

bool ipc_reply_refusal_first(const char* name, u32 command) { return first_time(refusal_table, name, command); }

void ipc_fallback_reset_for_test() {
  host_lock(&limiter_lock);
  stub_table.length = 0;
  empty_table.length = 0;
  refusal_table.length = 0;
  host_unlock(&limiter_lock);
}

void ipc_trace_add(const char* name, u32 command, const IpcRequest* request, u32 result) {
  char line[ipc_trace_line_size] = {};
  std::snprintf(line, sizeof line, "%s cmd %u (in %x %x) -> %x", name, command, hle_read_u32(request, 0),
                hle_read_u32(request, 4), result);
  const u32 slot = trace_next.fetch_add(1, std::memory_order_relaxed) % ipc_trace_slots;
  for (u32 i = 0; i < trace_words; i++) {
    u64 word;
    std::memcpy(&word, line + 8 * i, 8);
    trace_slots[slot][i].store(word, std::memory_order_relaxed);
  }
}

u32 ipc_trace_count() { return trace_next.load(std::memory_order_relaxed); }

void ipc_trace_read(u32 slot, char out[ipc_trace_line_size]) {
  for (u32 i = 0; i < trace_words; i++) {
    const u64 word = trace_slots[slot % ipc_trace_slots][i].load(std::memory_order_relaxed);
    std::memcpy(out + 8 * i, &word, 8);
  }
  out[ipc_trace_line_size - 1] = 0;
}
