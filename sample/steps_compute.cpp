// A compute launch as a game makes one: the program, its constant buffer
// with the global buffer's descriptor and the launch descriptor in the
// command buffer, the guest's own words in the same buffer; a semaphore
// release after the launch; then the fence. The fence
// must not come before the GPU's words are in memory, and the words the
// program did not write must keep what the guest wrote. A launch with a
// block no GPU runs is refused.
#include <cstring>

#include "guest_nvdrv.h"
#include "sample_shaders.h"
#include "steps.h"
#include "steps_gpu.h"

namespace sample {
namespace {

// Inside the command buffer, past what the other GPU steps use.
constexpr u64 code_offset = 0xE0000;   // the launch reads 64 KiB from here
constexpr u64 output_offset = 0xF0000;  // 8192 words
constexpr u64 cb0_offset = 0xF8000;
constexpr u64 qmd_offset = 0xF8400, huge_qmd_offset = 0xF8500;
constexpr u64 release_offset = 0x100;  // in the semaphore page
constexpr u32 words = 8192, invocations = 4096, release_value = 0xC0DE;

u32 get32(GuestContext* ctx, u64 address) {
  u32 v;
  std::memcpy(&v, guest(ctx, address), 4);
  return v;
}
void put32(GuestContext* ctx, u64 address, u32 v) { std::memcpy(guest(ctx, address), &v, 4); }

struct Words {
  GuestContext* ctx;
  u64 base;
  u32 count = 0;
  void word(u32 w) { put32(ctx, base + 4 * count++, w); }
  void incrementing(u32 sub, u32 method, std::initializer_list<u32> values) {
    word(method_header(1, sub, method, static_cast<u32>(values.size())));
    for (u32 v : values) word(v);
  }
};

// A launch descriptor: grid x 1 x 1 of blocks bx x by x bz, constant buffer 0.
void write_qmd(GuestContext* ctx, u64 at, u32 grid, u32 bx, u32 by, u32 bz, u64 cb0_va) {
  std::memset(guest(ctx, at), 0, 256);
  put32(ctx, at + 4 * 8, static_cast<u32>(code_offset));  // from the code base: the command buffer
  put32(ctx, at + 4 * 12, grid);
  put32(ctx, at + 4 * 13, 1 | 1u << 16);
  put32(ctx, at + 4 * 18, bx << 16);
  put32(ctx, at + 4 * 19, by | bz << 16);
  put32(ctx, at + 4 * 20, 1);
  put32(ctx, at + 4 * 29, lo(cb0_va));
  put32(ctx, at + 4 * 30, (hi(cb0_va) & 0xFF) | 0x200u << 15);
}

}  // namespace

void step_gpu_compute(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  const GpuSession s = gpu_session();
  if (!s.renderer) {
    next_step(ctx, pc);
    return;
  }
  const u64 output = s.command_address + output_offset, output_va = s.command_va + output_offset;
  for (u32 i = 0; i < sizeof odd_words_compute_words / 4; i++)
    put32(ctx, s.command_address + code_offset + 4 * i, odd_words_compute_words[i]);
  std::memset(guest(ctx, output), 0, words * 4);
  std::memset(guest(ctx, s.command_address + cb0_offset), 0, 0x200);
  const u32 descriptor[3] = {lo(output_va), hi(output_va), words * 4};
  std::memcpy(guest(ctx, s.command_address + cb0_offset + 0x110), descriptor, sizeof descriptor);
  write_qmd(ctx, s.command_address + qmd_offset, invocations / 64, 64, 1, 1, s.command_va + cb0_offset);
  write_qmd(ctx, s.command_address + huge_qmd_offset, 1, 65535, 65535, 65535, s.command_va + cb0_offset);
  put32(ctx, s.semaphore_address + release_offset, 0);

  Words pb{ctx, s.command_address};
  pb.incrementing(1, 0, {0xB1C0});
  pb.incrementing(1, 0x582, {hi(s.command_va), lo(s.command_va)});
  pb.incrementing(1, 0xAD, {static_cast<u32>((s.command_va + qmd_offset) >> 8)});
  pb.incrementing(1, 0xAF, {0});
  pb.incrementing(1, 0xAD, {static_cast<u32>((s.command_va + huge_qmd_offset) >> 8)});
  pb.incrementing(1, 0xAF, {0});
  const u64 release = s.semaphore_va + release_offset;
  pb.incrementing(0, 0x4, {hi(release), lo(release), release_value, 0x01000002});
  // The guest's own words go in while the GPU thread runs the submit; the
  // fence wait comes after them.
  // The guest's own words go in just before the submit: written while the
  // GPU thread reads the buffer for the launch, they would race with that read.
  for (u32 i = 0; i < invocations; i++) put32(ctx, output + 8 * i, 0x5E000000 | i);
  u32 id = 0, fence = 0;
  const bool ran = gpu_submit_commands(ctx, pb.count, &id, &fence) && gpu_wait_fence(ctx, id, fence);
  u32 from_gpu = 0, sentinels = 0;
  for (u32 i = 0; i < invocations; i++) {
    from_gpu += get32(ctx, output + 8 * i + 4) == 3 * i + 1;
    sentinels += get32(ctx, output + 8 * i) == (0x5E000000 | i);
  }
  const bool released = get32(ctx, s.semaphore_address + release_offset) == release_value;
  if (!check(ctx, {{ran && released && from_gpu == invocations && sentinels == invocations,
                    "compute: 4096 words from the GPU, 4096 sentinels kept, seen after the fence"}}))
    return;
  next_step(ctx, pc);
}

}  // namespace sample
