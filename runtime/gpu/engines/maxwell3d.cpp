// The 3D engine: its register file, draw batching, macro calls, CPU clears,
// report semaphores and constant buffers.
#include <algorithm>
#include <cstring>

#include "host/log.h"
#include "core/memory.h"
#include "gpu/engines/engines.h"
#include "gpu/gpfifo.h"
#include "gpu/gpu.h"
#include "gpu/gpu_memory.h"

// Index of the current instance. draw_begin raises, keeps or clears it, and draw_end takes it plus
// one as the instance count.
u32 gpu_instance_counter = 0;

namespace {

// Bound on the wait in report operation 1, which spins with the command-processor lock held.
constexpr i64 report_wait_limit_ns = 1'000'000'000;

struct LogCounters {
  u32 report;
  u32 occlusion;
};
LogCounters logged = {};

// One register in eight from 0x904: 0x904, 0x90C, 0x914, 0x91C and 0x924, which become stages 0 to
// 4.
bool is_bind_register(u32 m) { return m >= 0x904 && m <= 0x924 && ((m - 0x904) & 7) == 0; }

// Whether writing v over `current` must hand on the pending draw first.
bool flushes_pending_draw(u32 m, u32 v, u32 current) {
  // Writes here have an effect even when the value repeats, such as a clear, a report or an upload
  // word, so comparing with the old value would not be enough.
  switch (m) {
    case 0x045:
    case 0x046:
    case 0x047:
    case 0x048:
    case 0x06C:
    case 0x06D:
    case 0x0B2:
    case 0x674:
    case 0x6C3:
      return true;
    // Draw parameters and the end of a draw leave the pending draw alone: it holds its own copies,
    // and draw_end compares them to decide on a merge.
    case 0x35D:
    case 0x35E:
    case 0x585:
    case 0x5F7:
    case 0x5F8:
      return false;
    case 0x586:
      // A begin with bit 26 may extend the pending draw; any other begin starts a new one.
      return (v & (1u << 26)) == 0;
    default:
      break;
  }
  if ((m >= 0x8E4 && m <= 0x8F3) || is_bind_register(m)) return true;
  // Rewriting a register with the value it already has changes no state, so redundant writes do
  // not break up a batch.
  return v != current;
}

// Turns the registers into a draw and holds it back instead of drawing at once. Repeats of the
// same geometry, one instance apiece, thus reach the renderer as a single instanced draw once
// something flushes them.
void draw_end(GpuChannel* channel) {
  u32* r = channel->maxwell3d;
  const u32 begin = r[0x586];
  // A nonzero index count selects an indexed draw. This relies on both counts being cleared at the
  // end of the previous one.
  const i32 indexed = r[0x5F8] != 0;
  const u32 first = indexed ? r[0x5F7] : r[0x35D];
  const u32 count = indexed ? r[0x5F8] : r[0x35E];
  const i32 base_vertex = indexed ? static_cast<i32>(r[0x50D]) : 0;
  const u32 base_instance = r[0x50E];
  const u32 topology = begin & 0xFFFF;
  PendingDraw& d = gpu_pending_draw;
  // Everything but the instance count has to match. Three identical draws, the first begun with
  // neither bit 26 nor bit 27 and the next two with bit 26, leave the counter at 0, 1 and 2 and
  // the pending draw at 1, 2 and then 3 instances.
  if (d.pending && d.channel == channel && (begin & (1u << 26)) && d.indexed == indexed && d.topology == topology &&
      d.first == first && d.count == count && d.base_vertex == base_vertex && d.base_instance == base_instance) {
    d.instances = gpu_instance_counter + 1;
    gpu_count(gpu_counters.merged_draws);
  } else {
    gpu_flush_pending_draw();
    d = {1, indexed, channel, topology, first, count, base_vertex, base_instance, gpu_instance_counter + 1};
  }
  // Without this, a stale index count would make a later non-indexed draw look indexed.
  r[0x5F8] = 0;
  r[0x35E] = 0;
}

// Bit 26 moves on to the next instance, bit 27 stays on the current one, and neither starts again
// at 0. Bit 26 wins if both are set.
void draw_begin(u32 v) {
  if (v & (1u << 26))
    gpu_instance_counter += 1;
  else if (!(v & (1u << 27)))
    gpu_instance_counter = 0;
}

// Collects macro parameters until the last word of the method batch, then runs the macro. The
// state lives in the channel, so a call can span several command entries.
void macro_method(GpuChannel* channel, u32 m, u32 v, u32 last) {
  if (!channel->macro_active) {
    channel->macro_active = 1;
    // Two methods belong to a macro: 0xE00 and 0xE01 give macro 0, 0xE02 and 0xE03 give macro 1.
    // The first word settles the number for the whole call.
    channel->macro_number = (m - 0xE00) >> 1;
    channel->macro_parameter_count = 0;
  }
  // Parameters beyond the array's size are dropped, and the call still goes ahead.
  if (channel->macro_parameter_count < gpu_macro_parameter_max)
    channel->macro_parameters[channel->macro_parameter_count++] = v;
  if (last) {
    // Cleared before the call because the macro's own sends can come back to this function and
    // must begin a new call.
    channel->macro_active = 0;
    mme_call_macro(channel, channel->macro_number, channel->macro_parameters, channel->macro_parameter_count);
    channel->macro_parameter_count = 0;
  }
}

u8 unorm8(u32 bits) {
  float c;
  std::memcpy(&c, &bits, 4);
  if (!(c > 0.0f)) c = 0.0f;  // NaN too
  if (c > 1.0f) c = 1.0f;
  // Adding a half rounds to nearest: 0.5 gives 128 and 1.0 gives 255.
  return static_cast<u8>(c * 255.0f + 0.5f);
}

// Copies into mapped GPU pages, bypassing the write log.
void write_unlogged(u64 va, const u8* src, u64 size) {
  while (size) {
    // A piece ends at the page boundary, since neighbouring GPU pages can map to separate memory:
    // 16 bytes at 0x1FF8 become two pieces of 8.
    const u64 piece = std::min(gpu_page_size - (va & 0xFFF), size);
    // An unmapped page is skipped, yet the positions still advance, so later bytes land at their
    // own addresses.
    if (const u64 g = gpu_mmu_translate(va)) std::memcpy(mem_host_pointer(g), src, piece);
    va += piece;
    src += piece;
    size -= piece;
  }
}

// Both halves go out in one 16-byte write, so a renderer that holds semaphore writes takes or
// declines them together.
void report_write_pair(u64 va, u64 first, u64 second) {
  u8 bytes[16];
  std::memcpy(bytes, &first, 8);
  std::memcpy(bytes + 8, &second, 8);
  gpu_semaphore_write(va, bytes, 16);
}

}  // namespace

void gpu_maxwell3d_method(GpuChannel* channel, u32 m, u32 v, u32 last) {
  // Macro calls are not stored in the register file. They need no flush here, because the macro's
  // sends return through this function and are checked one by one.
  if (m >= 0xE00) {
    macro_method(channel, m, v, last);
    return;
  }
  u32* r = channel->maxwell3d;
  // The pending draw belongs to the state before this write, so it has to go out before the
  // register changes.
  if (gpu_pending_draw.pending &&
      (gpu_pending_draw.channel != channel || flushes_pending_draw(m, v, r[m])))
    gpu_flush_pending_draw();
  r[m] = v;
  switch (m) {
    case 0x045:
      channel->mme_code_pointer = v;
      return;
    case 0x046:
      // The mask wraps the upload pointer within code memory, and the increment lets a run of
      // writes to this one method fill consecutive words.
      channel->mme_code[channel->mme_code_pointer & (gpu_mme_code_words - 1)] = v;
      channel->mme_code_pointer += 1;
      return;
    case 0x047:
      channel->mme_start_pointer = v;
      return;
    case 0x048:
      channel->mme_start[channel->mme_start_pointer & (gpu_mme_start_entries - 1)] = v;
      channel->mme_start_pointer += 1;
      return;
    case 0x06C:
      gpu_upload_begin(channel, r, 0x60);
      return;
    case 0x06D:
      gpu_upload_data(channel, v);
      return;
    case 0x0B2:
      // Bit 20 requests the increment; without it the write is merely stored.
      if (v & (1u << 20)) gpu_command_syncpoint_increment(v & 0xFFFF);
      return;
    case 0x585:
      draw_end(channel);
      return;
    case 0x586:
      draw_begin(v);
      return;
    case 0x674:
      gpu_clear_cpu(channel, v);
      return;
    case 0x6C3:
      gpu_report_semaphore(channel, r, 0x6C0, v);
      return;
    default:
      break;
  }
  // All sixteen registers of this range feed the same data stream. The position comes from the
  // offset in 0x8E3, not from which register was written.
  if (m >= 0x8E4 && m <= 0x8F3)
    gpu_cb_data(channel, v);
  else if (is_bind_register(m))
    gpu_maxwell3d_cb_bind(channel, (m - 0x904) >> 3, v);
}

void gpu_draw_flush(GpuChannel* channel, i32 indexed, u32 topology, u32 first, u32 count, i32 base_vertex,
                    u32 base_instance, u32 instances) {
  // The renderer receives the channel along with the draw's own values, so this must run before
  // later register writes. That is why the method handler flushes first.
  const GpuRendererHooks& hooks = gpu_renderer_hooks();
  if (hooks.draw && gpu_renderer_is_active())
    hooks.draw(channel, indexed, topology, first, count, base_vertex, base_instance, instances);
  else if (hooks.count_draw)
    hooks.count_draw();
}

u32 gpu_clear_bytes_per_pixel(u32 format) {
  switch (format) {
    case 0xC0:
      return 16;
    case 0xC6:
    case 0xC8:
    case 0xCA:
    case 0xCB:
    case 0xCC:
    case 0xCE:
      return 8;
    case 0xDA:
    case 0xDB:
    case 0xDC:
    case 0xDD:
    case 0xDE:
    case 0xE9:
      return 2;
    case 0xE8:
    case 0xF3:
      return 1;
    default:
      return 4;
  }
}

void gpu_clear_cpu(GpuChannel* channel, u32 v) {
  if (auto clear = gpu_renderer_hooks().clear; clear && gpu_renderer_is_active()) {
    clear(channel, v);
    return;
  }
  // None of bits 2 to 5 set, as in the value 3, means no colour target is asked for.
  if ((v & 0x3C) == 0) return;
  const u32* r = channel->maxwell3d;
  // Bits 6 to 9 pick the target, with 16 registers apiece: the value 0x7C picks target 1, at
  // 0x210.
  const u32* rt = r + 0x200 + 16 * ((v >> 6) & 0xF);
  const u64 address = static_cast<u64>(rt[0]) << 32 | rt[1];
  const u32 width = rt[2];
  const u32 format = rt[4];
  const u32 tile = rt[5];
  if (address == 0 || width == 0 || rt[3] == 0) return;
  const u32 height = std::min(rt[3], gpu_cpu_extent_max);
  const u32 bpp = gpu_clear_bytes_per_pixel(format);
  u8 pixel[16] = {};
  if (bpp == 4) {
    for (u32 i = 0; i < 4; i++) pixel[i] = unorm8(r[0x360 + i]);
    // These two formats keep blue in the first byte, so red and blue change places.
    if (format == 0xCF || format == 0xD0) std::swap(pixel[0], pixel[2]);
  }

  if (tile & (1u << 12)) {
    // Linear: the width register is the row pitch in bytes.
    u8* p = gpu_pointer(address, static_cast<u64>(width) * height);
    if (!p) return;
    // The pitch is divided back into pixels: 0x1400 bytes at 4 bytes per pixel make 1280.
    const u64 pixels = std::min<u64>(width / bpp, gpu_cpu_extent_max);
    for (u64 y = 0; y < height; y++) {
      u8* row = p + y * width;
      for (u64 x = 0; x < pixels; x++) std::memcpy(row + x * bpp, pixel, bpp);
    }
    return;
  }

  const u32 bh = (tile >> 4) & 0xF;
  if (!gpu_pointer(address, 1)) return;
  const u32 row_bytes = std::min(width, gpu_cpu_extent_max) * bpp;
  // Sized for the widest row, 16384 pixels of 16 bytes. That is 256 KiB, large for a stack, and
  // sharing one static buffer relies on the command-processor lock.
  static u8 row[gpu_cpu_extent_max * 16];
  for (u32 o = 0; o < row_bytes; o += bpp) std::memcpy(row + o, pixel, bpp);
  // A surface contiguous in guest memory takes direct stores; the same bytes.
  u8* surface = gpu_pointer(address, gpu_block_linear_size(row_bytes, height, bh));
  for (u32 y = 0; y < height; y++) {
    // Steps of 16 from offset 0 stay aligned, so a piece is contiguous in the block-linear layout.
    // The last one is shorter when the row is not a multiple of 16.
    for (u32 o = 0; o < row_bytes; o += 16) {
      const u64 offset = gpu_block_linear_offset(o, y, 0, row_bytes, height, bh, 0);
      const u32 piece = std::min(16u, row_bytes - o);
      if (surface)
        std::memcpy(surface + offset, row + o, piece);
      else
        write_unlogged(address + offset, row + o, piece);
    }
  }
}

void gpu_report_semaphore(GpuChannel*, const u32* regs, u32 base, u32 v) {
  // Translates the three-bit field at bit 9 into the operation numbers of gpu_semaphore_reduce: 0
  // becomes 5, an addition, and 1 becomes 0, a minimum.
  static constexpr u32 reductions[8] = {5, 0, 1, 6, 7, 3, 4, 2};
  const u64 va = static_cast<u64>(regs[base] & 0xFF) << 32 | regs[base + 1];
  const u32 payload = regs[base + 2];
  const u32 op = v & 3;
  if (gpu_log_first(logged.report, 24))
    log_printf(1, "gpu: report semaphore op %u at %llx payload %x (word %x, now %x)\n", op,
               static_cast<unsigned long long>(va), payload, v, gpu_semaphore_read(va));
  switch (op) {
    case 0:
      // Bit 3 takes precedence and combines the payload with memory. Failing that, bit 4 or bit 28
      // writes just the 4-byte payload; with neither, 16 bytes go out, payload first and timestamp
      // second.
      if (v & (1u << 3))
        gpu_semaphore_reduce_or_hold(va, reductions[(v >> 9) & 7], payload, (v >> 17) & 1);
      else if (v & (1u << 4 | 1u << 28))
        gpu_semaphore_write(va, &payload, 4);
      else
        report_write_pair(va, payload, gpu_timestamp());
      break;
    case 1: {
      gpu_command_before_wait();
      // If the payload has not appeared by the deadline, the wait ends without a message and the
      // command stream goes on.
      const u64 deadline = host_time_ns() + report_wait_limit_ns;
      u32 spins = 0;
      while (gpu_semaphore_read(va) != payload && host_time_ns() < deadline) gpu_report_spin_backoff(&spins);
      break;
    }
    case 2: {
      const u32 type = (v >> 23) & 0x1F;
      // Type 1 is derived from the renderer's draw count, three per draw, or 0 without the hook.
      // Type 0 reports 0 and the remaining types a fixed 1000.
      const u64 value = type == 0   ? 0
                        : type == 1 ? (gpu_renderer_hooks().draw_count ? 3 * gpu_renderer_hooks().draw_count() : 0)
                                    : 1000;
      if ((type == 2 || type == 21 || type == 23) && gpu_log_first(logged.occlusion, 1))
        log_printf(1, "gpu: the game reads occlusion queries (counter %u)\n", type);
      // Bit 28 selects the short form: the low 32 bits and no timestamp.
      if (v & (1u << 28)) {
        const u32 low = static_cast<u32>(value);
        gpu_semaphore_write(va, &low, 4);
      } else {
        report_write_pair(va, value, gpu_timestamp());
      }
      break;
    }
    default:
      break;
  }
}

void gpu_report_spin_backoff(u32* counter) { gpu_spin_backoff(counter); }

void gpu_cb_data(GpuChannel* channel, u32 v) {
  u32* r = channel->maxwell3d;
  // The sum is taken in 64 bits, so a carry out of the low address word reaches the high one.
  gpu_write32((static_cast<u64>(r[0x8E1]) << 32) + r[0x8E2] + r[0x8E3], v);
  // Moves on by one word, so a run of data writes fills consecutive words. It changes the register
  // directly, after the data write has already flushed any pending draw.
  r[0x8E3] += 4;
}

void gpu_maxwell3d_cb_bind(GpuChannel* channel, u32 stage, u32 v) {
  // Without an active renderer the binding lives on only as the stored register value.
  if (auto bind = gpu_renderer_hooks().constbuf_bind; bind && gpu_renderer_is_active()) bind(channel, stage, v);
}

void gpu_maxwell3d_reset_for_test() { logged = {}; }
