// The compute engine: its registers, inline uploads, reports and launches,
// which hand the job description to the renderer; with the setting `diag`
// the first programs are saved for inspection.
#include <cstdio>
#include <cstring>
#include <vector>

#include "host/host.h"
#include "host/log.h"
#include "host/paths.h"
#include "core/settings.h"
#include "gpu/engines/engines.h"
#include "gpu/gpu.h"
#include "gpu/gpu_memory.h"

namespace {

constexpr u32 qmd_bytes = 256;
constexpr u32 program_dump_bytes = 0x10000;

// Addresses of the programs already saved; only the first recorded_count entries are valid.
u64 recorded[gpu_compute_diag_max];
u32 recorded_count = 0;

// A file that cannot be opened is skipped silently, and an existing one is overwritten. Number 1
// with the name qmd gives c01_qmd.bin.
void save(const char* name, u32 n, const void* bytes, u64 size) {
  char path[1400];
  std::snprintf(path, sizeof path, "%scaptures/compute/c%02u_%s.bin", exe_dir, n, name);
  FILE* f = std::fopen(path, "wbe");
  if (!f) return;
  std::fwrite(bytes, 1, size, f);
  std::fclose(f);
}

void save_gpu_range(const char* name, u32 n, u64 va, u64 size) {
  std::vector<u8> bytes(size);
  gpu_read(va, bytes.data(), size);
  save(name, n, bytes.data(), size);
}

// Saves a program once, keyed by its address, and stops for good when the array is full. The
// address is recorded before the files are written, so a failed save is not tried again.
void diagnose(const u32* qmd, u64 program) {
  for (u32 i = 0; i < recorded_count; i++)
    if (recorded[i] == program) return;
  if (recorded_count >= gpu_compute_diag_max) return;
  recorded[recorded_count++] = program;
  const u32 n = recorded_count;
  char path[1400];
  std::snprintf(path, sizeof path, "%scaptures", exe_dir);
  host_mkdir(path);
  std::snprintf(path, sizeof path, "%scaptures/compute", exe_dir);
  host_mkdir(path);
  save("qmd", n, qmd, qmd_bytes);
  save_gpu_range("cs", n, program, program_dump_bytes);
  const u32 mask = qmd[20] & 0xFF;
  for (u32 i = 0; i < 8; i++) {
    if (!(mask & (1u << i))) continue;
    // Each buffer takes two words: the low 32 address bits, then a word with the high 8 bits at
    // the bottom and the size from bit 15 up.
    const u64 address = static_cast<u64>(qmd[30 + 2 * i] & 0xFF) << 32 | qmd[29 + 2 * i];
    u32 size = qmd[30 + 2 * i] >> 15;
    // A size of zero or above 64 KiB is replaced by 64 KiB, which bounds the temporary buffer.
    if (size == 0 || size > 0x10000) size = 0x10000;
    char name[8];
    std::snprintf(name, sizeof name, "cb%u", i);
    save_gpu_range(name, n, address, size);
  }
  log_printf(1, "compute %u: grid %ux%ux%u, block %ux%ux%u, shared %u bytes, cbufs %02x (saved in captures/compute)\n",
             n, qmd[12] & 0x7FFFFFFF, qmd[13] & 0xFFFF, qmd[13] >> 16, qmd[18] >> 16, qmd[19] & 0xFFFF,
             qmd[19] >> 16, qmd[17] & 0x3FFFF, mask);
}

// The compute_launch hook runs before the job description is read from GPU memory, and the
// dispatch hook gets the local copy, which lives only until this function returns.
void launch(GpuChannel* channel) {
  const u32* r = channel->compute;
  gpu_count(gpu_counters.compute_launches);
  const GpuRendererHooks& hooks = gpu_renderer_hooks();
  const bool renderer = gpu_renderer_is_active();
  if (renderer && hooks.compute_launch) hooks.compute_launch();
  u32 qmd[qmd_bytes / 4];
  // The register holds the address in units of 256 bytes: 0x1234 means 0x123400.
  gpu_read(static_cast<u64>(r[0x0AD]) * 256, qmd, qmd_bytes);
  const u64 code_base = static_cast<u64>(r[0x582]) << 32 | r[0x583];
  if (renderer && hooks.compute_dispatch) hooks.compute_dispatch(channel, reinterpret_cast<const u8*>(qmd), code_base);
  if (std::atomic_ref<i32>(settings.diag).load(std::memory_order_relaxed)) diagnose(qmd, code_base + qmd[8]);
}

}  // namespace

// The value is stored before the switch, so the handlers find it among the registers. Four
// registers also trigger work; the others only keep their value until a trigger reads them.
void gpu_compute_method(GpuChannel* channel, u32 m, u32 v, u32) {
  m &= 0xFFF;
  channel->compute[m] = v;
  switch (m) {
    case 0x06C:
      gpu_upload_begin(channel, channel->compute, 0x60);
      break;
    case 0x06D:
      gpu_upload_data(channel, v);
      break;
    case 0x0AF:
      launch(channel);
      break;
    case 0x6C3:
      gpu_report_semaphore(channel, channel->compute, 0x6C0, v);
      break;
    default:
      break;
  }
}

void gpu_compute_reset_for_test() {
  // Resetting the count is what empties the list, since lookups stop there.
  recorded_count = 0;
  std::memset(recorded, 0, sizeof recorded);
}
