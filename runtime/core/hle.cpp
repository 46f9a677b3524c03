// Guest symbols from the modules' dynamic sections, the hooks installed over
// them in the dispatch table, and the symbolizer.
#include "core/hle.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/memory.h"
#include "core/recompiled_code.h"
#include "host/crash.h"
#include "host/format.h"
#include "host/host.h"
#include "host/log.h"

namespace {

constexpr u32 mod0_magic = 0x30444F4D;  // "MOD0"
constexpr u64 dt_pltrelsz = 2, dt_hash = 4, dt_strtab = 5, dt_symtab = 6, dt_rela = 7, dt_relasz = 8, dt_jmprel = 23;
constexpr u32 max_dynamic_entries = 256;
constexpr u64 elf_symbol_size = 24;
constexpr u32 install_name_limit = 512;

std::vector<GuestSymbol> table;
std::atomic<const GuestSymbol*> published{nullptr};
std::atomic<u32> published_count{0};
std::atomic<bool> built{false};
std::mutex build_lock;
u64 string_tables[hle_max_modules];
u64 module_ends[hle_max_modules];

struct HleHook {
  u64 address;
  GuestFunction replaced;
};
HleHook hooks[hle_max_hooks];
u32 hook_count = 0;

// Recursive for the guest thread (its context) that holds it.
HostLock heap_lock = {PTHREAD_MUTEX_INITIALIZER};
std::atomic<GuestContext*> heap_owner{nullptr};
u32 heap_depth = 0;

std::atomic<bool> support_told{false};
std::atomic<bool> controller_told{false};

template <typename T>
bool read_value(u64 base, u64 end, u64 address, T* out) {
  return hle_read_inside(base, end, address, out, sizeof(T));
}

void load_module(const GuestModule& m, u32 index, std::vector<GuestSymbol>& out) {
  HleDynamic d;
  if (!hle_read_dynamic(m, &d) || !d.has_symtab || !d.has_strtab) return;
  const u64 size = d.end - d.base;
  u64 count = 0;
  if (d.has_hash) {
    u32 chains = 0;
    if (d.hash <= size && read_value(d.base, d.end, d.base + d.hash + 4, &chains)) count = chains;
  } else if (d.symtab < d.strtab) {
    count = (d.strtab - d.symtab) / elf_symbol_size;
  }
  if (count > hle_max_symbols_per_module || d.symtab > size) count = 0;
  // The table must lie inside the module and be mapped; a count that runs
  // past the module's end is cut there.
  const u64 symbols = d.base + d.symtab;
  count = std::min(count, (d.end - symbols) / elf_symbol_size);
  if (count < 2 || !mem_mapped_pointer(symbols, count * elf_symbol_size)) return;
  string_tables[index] = d.base + d.strtab;
  module_ends[index] = d.end;
  const u8* p = mem_host_pointer(symbols);
  for (u64 i = 1; i < count; i++) {
    const u8* s = p + i * elf_symbol_size;
    u32 name;
    u16 section;
    u64 value;
    std::memcpy(&name, s, 4);
    std::memcpy(&section, s + 6, 2);
    std::memcpy(&value, s + 8, 8);
    if (value != 0 && section != 0) out.push_back({d.base + value, name, index});
  }
}

void publish(std::vector<GuestSymbol>&& symbols) {
  std::sort(symbols.begin(), symbols.end(), [](const GuestSymbol& a, const GuestSymbol& b) { return a.address < b.address; });
  table = std::move(symbols);
  published_count.store(0, std::memory_order_release);
  published.store(table.data(), std::memory_order_release);
  published_count.store(static_cast<u32>(table.size()), std::memory_order_release);
  built.store(true, std::memory_order_release);
}

bool contains(const char* text, const char* part) { return std::strstr(text, part) != nullptr; }

bool in_code(u64 address) { return address >= code_start && address < code_end && (address & 3) == 0; }

void** entry_of(u64 address) { return &dispatch_table[(address - code_start) / 4]; }

void return_zero(GuestContext* ctx) {
  ctx->x[0] = 0;
  ctx->pc = ctx->x[30];
}

}  // namespace

bool hle_read_inside(u64 base, u64 end, u64 address, void* out, u64 size) {
  return address >= base && address <= end && size <= end - address && mem_read_checked(address, out, size) == size;
}

void hle_read_text(u64 address, u64 end, char* out, u64 capacity) {
  if (capacity == 0) return;
  out[0] = '\0';
  if (address >= end) return;
  const u64 n = mem_read_checked(address, out, std::min(capacity - 1, end - address));
  out[n] = '\0';
}

bool hle_read_dynamic(const GuestModule& m, HleDynamic* d) {
  *d = HleDynamic{};
  const u64 base = m.base;
  if (base == 0 || m.size == 0 || m.size > guest_space_size || base > guest_space_size - m.size) return false;
  if (mem_query(base).state == mem_state_free) return false;
  const u64 end = base + m.size;
  u32 mod0_offset = 0, magic = 0;
  i32 dynamic_offset = 0;
  if (!read_value(base, end, base + 4, &mod0_offset)) return false;
  const u64 mod0 = base + mod0_offset;
  if (!read_value(base, end, mod0, &magic) || magic != mod0_magic) return false;
  if (!read_value(base, end, mod0 + 4, &dynamic_offset)) return false;
  const u64 dynamic = mod0 + static_cast<u64>(static_cast<i64>(dynamic_offset));
  d->base = base;
  d->end = end;
  for (u32 i = 0; i < max_dynamic_entries; i++) {
    u64 entry[2];
    if (!hle_read_inside(base, end, dynamic + 16 * u64{i}, entry, sizeof entry) || entry[0] == 0) break;
    switch (entry[0]) {
      case dt_pltrelsz: d->pltrelsz = entry[1]; break;
      case dt_hash: d->hash = entry[1], d->has_hash = true; break;
      case dt_strtab: d->strtab = entry[1], d->has_strtab = true; break;
      case dt_symtab: d->symtab = entry[1], d->has_symtab = true; break;
      case dt_rela: d->rela = entry[1]; break;
      case dt_relasz: d->relasz = entry[1]; break;
      case dt_jmprel: d->jmprel = entry[1]; break;
      default: break;
    }
  }
  return true;
}

void hle_load_symbols_of(const GuestModule* modules, u32 count) {
  std::lock_guard<std::mutex> hold(build_lock);
  std::memset(string_tables, 0, sizeof string_tables);
  std::memset(module_ends, 0, sizeof module_ends);
  std::vector<GuestSymbol> symbols;
  for (u32 i = 0; modules && i < count && i < hle_max_modules; i++) load_module(modules[i], i, symbols);
  publish(std::move(symbols));
}

void hle_load_guest_symbols() {
  if (built.load(std::memory_order_acquire) || host_on_crash_thread()) return;
  {
    std::lock_guard<std::mutex> hold(build_lock);
    if (built.load(std::memory_order_relaxed)) return;
  }
  const ModuleDescriptor* d = module_descriptor;
  hle_load_symbols_of(d ? d->modules : nullptr, d ? d->module_count : 0);
}

const GuestSymbol* hle_symbols(u32* count) {
  const u32 n = published_count.load(std::memory_order_acquire);
  *count = n;
  return n ? published.load(std::memory_order_acquire) : nullptr;
}

void hle_symbol_name(const GuestSymbol& symbol, char* out, u64 capacity) {
  if (capacity == 0) return;
  out[0] = '\0';
  if (symbol.module >= hle_max_modules || !string_tables[symbol.module]) return;
  const u64 start = string_tables[symbol.module] + symbol.name_offset;
  if (start >= string_tables[symbol.module]) hle_read_text(start, module_ends[symbol.module], out, capacity);
}

int hle_symbol_compare(const void* a, const void* b) {
  const u64 x = static_cast<const GuestSymbol*>(a)->address, y = static_cast<const GuestSymbol*>(b)->address;
  return x < y ? -1 : x > y ? 1 : 0;
}

bool hle_is_heap_function(const char* name) {
  if (std::strncmp(name, "_ZN4sead7ExpHeap", 16) != 0 && std::strncmp(name, "_ZNK4sead7ExpHeap", 17) != 0) return false;
  for (const char* fragment : hle_heap_hook_names)
    if (contains(name, fragment)) return true;
  return false;
}

void hle_install() {
  if (std::getenv("ABL_NO_HLE")) return;
  hle_load_guest_symbols();
  const bool heap_group = !std::getenv("ABL_NO_HEAP_LOCK");
  u32 count = 0;
  const GuestSymbol* symbols = hle_symbols(&count);
  char name[install_name_limit];
  for (u32 i = 0; i < count; i++) {
    const u64 a = symbols[i].address;
    hle_symbol_name(symbols[i], name, sizeof name);
    if (heap_group && hle_is_heap_function(name) && in_code(a) && hook_count < hle_max_hooks) {
      void** entry = entry_of(a);
      if (!*entry || *entry == reinterpret_cast<void*>(hle_sead_ExpHeap_locked)) continue;
      hooks[hook_count++] = {a, reinterpret_cast<GuestFunction>(*entry)};
      *entry = reinterpret_cast<void*>(hle_sead_ExpHeap_locked);
    } else if (std::strncmp(name, "_ZN2nn3hid", 10) == 0 && contains(name, "ShowController") && in_code(a)) {
      const bool support = contains(name, "ShowControllerSupport") && contains(name, "ControllerSupportResultInfo");
      *entry_of(a) = reinterpret_cast<void*>(support ? hle_ShowControllerSupport : hle_ShowController);
      log_printf(1, "hle: %s at %llx\n", name, static_cast<unsigned long long>(a));
    }
  }
  if (hook_count > 0)
    log_printf(1,
               "hle: %d sead::ExpHeap functions run under one lock (threads that share a core on the switch run at "
               "once here)\n",
               static_cast<int>(hook_count));
}

u32 hle_heap_hook_count() { return hook_count; }

void hle_sead_ExpHeap_locked(GuestContext* ctx, u64 pc) {
  GuestFunction replaced = nullptr;
  for (u32 i = 0; i < hook_count && !replaced; i++)
    if (hooks[i].address == pc) replaced = hooks[i].replaced;
  if (!replaced) return return_zero(ctx);
  // Only this thread can have stored its own context as the owner.
  if (heap_owner.load(std::memory_order_relaxed) == ctx) {
    heap_depth++;
  } else {
    host_lock(&heap_lock);
    heap_owner.store(ctx, std::memory_order_relaxed);
    heap_depth = 1;
  }
  replaced(ctx, pc);
  if (--heap_depth == 0) {
    heap_owner.store(nullptr, std::memory_order_relaxed);
    host_unlock(&heap_lock);
  }
}

void hle_ShowControllerSupport(GuestContext* ctx, u64) {
  const u64 info = ctx->x[0];
  // The result information: one player, the first controller. Written only
  // where the game's pointer names mapped memory.
  if (info > 0x7FFFFFF && info < 0x2000000000ull) {
    const MemoryRegion r = mem_query(info);
    if (mem_region_readable(r) && (r.permission & 2) && mem_range_inside(info, 8, r.base, r.size)) mem_write64(info, 1);
  }
  if (!support_told.exchange(true))
    log_printf(1, "hid: ShowControllerSupport answered by the runtime (1 player, controller 1)\n");
  return_zero(ctx);
}

void hle_ShowController(GuestContext* ctx, u64) {
  if (!controller_told.exchange(true)) log_printf(1, "hid: controller applet call answered by the runtime (ok)\n");
  return_zero(ctx);
}

const char* hle_symbolize(u64 address) {
  thread_local char buffers[4][200];
  thread_local u32 next = 0;
  char* out = buffers[next++ & 3];
  out[0] = '\0';
  hle_load_guest_symbols();
  u32 count = 0;
  const GuestSymbol* symbols = hle_symbols(&count);
  if (!symbols) return out;
  // The last symbol at or below the address.
  u32 low = 0, high = count;
  while (low < high) {
    const u32 mid = low + (high - low) / 2;
    if (symbols[mid].address <= address)
      low = mid + 1;
    else
      high = mid;
  }
  if (low == 0) return out;
  const GuestSymbol& s = symbols[low - 1];
  if (address - s.address > 0x20000) return out;
  char name[151];
  hle_symbol_name(s, name, sizeof name);
  host_format(out, 200, " <%s+%llx>", name, static_cast<unsigned long long>(address - s.address));
  return out;
}

void hle_reset_for_test() {
  std::lock_guard<std::mutex> hold(build_lock);
  published_count.store(0);
  published.store(nullptr);
  table.clear();
  built.store(false);
  std::memset(string_tables, 0, sizeof string_tables);
  std::memset(module_ends, 0, sizeof module_ends);
  hook_count = 0;
  support_told.store(false);
  controller_told.store(false);
}
