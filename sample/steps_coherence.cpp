// Render targets and guest memory kept in step around the CPU's copies, as a
// game sees it: a 1280x720 target cleared and patterned by DMA, read back
// through DMA byte by byte (and twice more, as a game that reads a target
// every frame does); a 2D-engine copy from it into a second target; and a
// third target the DMA engine copies the CPU's bytes over, read back. The
// same checks hold whether the renderer or the CPU does the work.
#include <cstring>

#include "guest_calls.h"
#include "guest_gpu.h"
#include "guest_nvdrv.h"
#include "steps.h"

namespace sample {
namespace {

constexpr u64 args = heap_address;  // ioctl arguments
constexpr u64 heap_size = 0xC00000;
// One nvmap buffer over the rest of the heap holds everything the GPU reaches.
constexpr u64 buffer = heap_address + 0x100000;
constexpr u32 buffer_size = 0xA00000;
constexpr u64 commands = 0x000000;
constexpr u64 target_a = 0x020000, a_out = 0x400000;  // 1280x720, and its pitch copy
constexpr u64 target_b = 0x800000, b_out = 0x840000;  // 256x128
constexpr u64 target_c = 0x880000, staging = 0x8C0000, c_out = 0x900000;

constexpr u32 width = 1280, height = 720, bh = 4;
constexpr u32 small_w = 256, small_h = 128;
constexpr u32 pattern_w = 64, pattern_h = 32, pattern_x = 100, pattern_y = 50;
constexpr u32 copy_w = 128, copy_h = 64, copy_sx = 80, copy_sy = 40, copy_dx = 16, copy_dy = 8;
constexpr u32 colour_a = 0xFF336699, colour_b = 0xFF00FF00, colour_c = 0xFF0000FF;

u32 sm = 0, handle = 0;
NvdrvDevices gpu;
u64 va = 0;  // the buffer's GPU address

u32 get32(GuestContext* ctx, u64 address) {
  u32 v;
  std::memcpy(&v, guest(ctx, address), 4);
  return v;
}
void put32(GuestContext* ctx, u64 address, u32 v) { std::memcpy(guest(ctx, address), &v, 4); }
u32 arg(GuestContext* ctx, u64 offset) { return get32(ctx, args + offset); }
void set_arg(GuestContext* ctx, u64 offset, u32 v) { put32(ctx, args + offset, v); }
void clear_args(GuestContext* ctx) { std::memset(guest(ctx, args), 0, 64); }

u32 ioctl(GuestContext* ctx, u32 fd, u32 cmd, u32 size) { return nvdrv_ioctl(ctx, gpu, fd, cmd, size); }

// The command words of one submission, from the start of the buffer.
struct Commands {
  GuestContext* ctx;
  u32 count = 0;
  void word(u32 w) { put32(ctx, buffer + commands + 4 * count++, w); }
  void methods(u32 sub, u32 method, std::initializer_list<u32> values) {
    word(method_header(1, sub, method, static_cast<u32>(values.size())));
    for (u32 v : values) word(v);
  }
  void clear_target(u64 offset, u32 w, u32 h, u32 colour) {
    methods(0, 0x200, {hi(va + offset), lo(va + offset), w, h, 0xD5, bh << 4, 1});
    methods(0, 0x487, {1});
    const float c[4] = {(colour & 0xFF) / 255.0f, (colour >> 8 & 0xFF) / 255.0f, (colour >> 16 & 0xFF) / 255.0f,
                        (colour >> 24) / 255.0f};
    u32 bits[4];
    std::memcpy(bits, c, sizeof bits);
    methods(0, 0x360, {bits[0], bits[1], bits[2], bits[3]});
    word(method_header(4, 0, 0x674, 0x3C));
  }
  // DMA of w x h RGBA8 pixels from pitch rows into a block-linear target at (x, y).
  void pitch_into_target(u64 from, u64 target, u32 target_w, u32 target_h, u32 w, u32 h, u32 x, u32 y) {
    methods(4, 0x100, {hi(va + from), lo(va + from), hi(va + target), lo(va + target), w * 4, 0, w, h});
    methods(4, 0x1C2, {3u << 16, bh << 4, target_w, target_h, 1, 0, y << 16 | x});
    methods(4, 0xC0, {1u << 7 | 1u << 9 | 1u << 10});  // pitch source, lines, remap
  }
  // DMA of a whole block-linear target into pitch rows.
  void target_into_pitch(u64 target, u32 w, u32 h, u64 to) {
    methods(4, 0x100, {hi(va + target), lo(va + target), hi(va + to), lo(va + to), w * 4, w * 4, w, h});
    methods(4, 0x1C2, {3u << 16});
    methods(4, 0x1CA, {bh << 4, w, h, 1, 0, 0});
    methods(4, 0xC0, {1u << 8 | 1u << 9 | 1u << 10});  // pitch destination, lines, remap
  }
};

// Submits the words with two increments and waits for their fence.
bool run(GuestContext* ctx, const Commands& c) {
  clear_args(ctx);
  set_arg(ctx, 8, 1);
  set_arg(ctx, 12, 2);
  const u64 entry = gpfifo_entry(va + commands, c.count);
  set_arg(ctx, 24, lo(entry));
  set_arg(ctx, 28, hi(entry));
  if (ioctl(ctx, gpu.channel, nv_cmd(3, 0x48, 8, 32), 32) != 0) return false;
  const u32 id = arg(ctx, 16), fence = arg(ctx, 20);
  clear_args(ctx);
  set_arg(ctx, 0, id);
  set_arg(ctx, 4, fence);
  set_arg(ctx, 8, 2000);
  return ioctl(ctx, gpu.ctrl, nv_cmd(3, 0, 22, 16), 16) == 0;
}

u32 pattern(u32 x, u32 y) { return 0xFF000000 | (y * 7) << 16 | (x * 3) << 8 | (x ^ y); }
u32 expected_a(u32 x, u32 y) {
  const bool in = x >= pattern_x && x < pattern_x + pattern_w && y >= pattern_y && y < pattern_y + pattern_h;
  return in ? pattern(x - pattern_x, y - pattern_y) : colour_a;
}
u32 expected_b(u32 x, u32 y) {
  const bool in = x >= copy_dx && x < copy_dx + copy_w && y >= copy_dy && y < copy_dy + copy_h;
  return in ? expected_a(copy_sx + x - copy_dx, copy_sy + y - copy_dy) : colour_b;
}
u32 cpu_bytes(u32 x, u32 y) { return 0xFF000000 | ((x * 0x010101) ^ (y << 12)); }

// Bytes of the pitch copy at `offset` that differ from `expected`.
template <typename Expected>
u64 wrong_bytes(GuestContext* ctx, u64 offset, u32 w, u32 h, Expected expected) {
  u64 wrong = 0;
  for (u32 y = 0; y < h; y++)
    for (u32 x = 0; x < w; x++) {
      const u32 got = get32(ctx, buffer + offset + 4 * (u64{y} * w + x)), want = expected(x, y);
      if (got == want) continue;
      for (u32 b = 0; b < 4; b++) wrong += (got >> 8 * b & 0xFF) != (want >> 8 * b & 0xFF);
    }
  return wrong;
}

u32 step_count();

void step_coherence_open(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  if (!connect_sm(ctx, &sm)) {
    say(ctx, "ok no \"sm:\" port: the render-target coherence steps are skipped");
    ctx->pc = pc + step_stride * step_count();
    return;
  }
  const bool heap = call(ctx, svc_set_heap_size, 0, heap_size) == 0 && ctx->x[1] == heap_address;
  const bool opened = nvdrv_open_devices(ctx, sm, args, &gpu);
  const auto io = [ctx](u32 fd, u32 cmd, u32 n) { return ioctl(ctx, fd, cmd, n); };
  handle = nvmap_buffer(ctx, io, args, gpu.nvmap, buffer_size, buffer, 0x20000);
  clear_args(ctx);
  const bool space = ioctl(ctx, gpu.as, nv_cmd(1, 0x41, 9, 40), 40) == 0;
  clear_args(ctx);
  set_arg(ctx, 8, handle);
  set_arg(ctx, 12, 0x20000);
  const bool mapped = ioctl(ctx, gpu.as, nv_cmd(3, 0x41, 6, 40), 40) == 0;
  va = u64{arg(ctx, 36)} << 32 | arg(ctx, 32);
  const bool channel = nvdrv_channel(ctx, gpu);
  if (!check(ctx, {{heap && opened, "coherence: a heap, a session of nvdrv and its four devices"},
                   {handle && space && mapped && va && channel,
                    "coherence: one nvmap buffer in the GPU's address space, a channel"}}))
    return;
  next_step(ctx, pc);
}

// Target A cleared, a pattern copied into it by DMA, then the whole target
// read back through DMA three times over: the last two as a game reading a
// target every frame, which the renderer may answer from a copy a frame or
// two old; the target did not change, so every byte still matches.
void step_coherence_writeback(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  for (u32 y = 0; y < pattern_h; y++)
    for (u32 x = 0; x < pattern_w; x++) put32(ctx, buffer + staging + 4 * (y * pattern_w + x), pattern(x, y));
  std::memset(guest(ctx, buffer + a_out), 0, u64{width} * height * 4);
  Commands c{ctx};
  const u32 classes[] = {0xB197, 0xB1C0, 0xA140, 0x902D, 0xB0B5};
  for (u32 sub = 0; sub < 5; sub++) c.methods(sub, 0, {classes[sub]});
  c.methods(0, 0x4E, {1});
  c.methods(0, 0x556, {1});
  c.clear_target(target_a, width, height, colour_a);
  c.pitch_into_target(staging, target_a, width, height, pattern_w, pattern_h, pattern_x, pattern_y);
  c.target_into_pitch(target_a, width, height, a_out);
  const bool ran = run(ctx, c);
  const u64 wrong = wrong_bytes(ctx, a_out, width, height, expected_a);
  bool again = true;
  u64 wrong_again = 0;
  for (u32 i = 0; i < 2; i++) {
    std::memset(guest(ctx, buffer + a_out), 0, u64{width} * height * 4);
    Commands read{ctx};
    read.target_into_pitch(target_a, width, height, a_out);
    again = again && run(ctx, read);
    wrong_again += wrong_bytes(ctx, a_out, width, height, expected_a);
  }
  if (!check(ctx, {{ran && wrong == 0, "write-back: render target read through DMA, 3686400 bytes as drawn"},
                   {again && wrong_again == 0, "write-back: read twice more, every byte the same"}}))
    return;
  next_step(ctx, pc);
}

// A 2D-engine copy at one step per pixel from A into target B.
void step_coherence_2d(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  Commands c{ctx};
  c.clear_target(target_b, small_w, small_h, colour_b);
  const u64 a = va + target_a, b = va + target_b;
  c.methods(3, 0x80, {0xD5, 0, bh << 4, 1, 0, 0, small_w, small_h, hi(b), lo(b)});
  c.methods(3, 0x8C, {0xD5, 0, bh << 4, 1, 0, 0, width, height, hi(a), lo(a)});
  c.methods(3, 0x223, {1});
  c.methods(3, 0x22C, {copy_dx, copy_dy, copy_w, copy_h, 0, 1, 0, 1, 0, copy_sx, 0, copy_sy});
  c.target_into_pitch(target_b, small_w, small_h, b_out);
  const bool ran = run(ctx, c);
  if (!check(ctx, {{ran && wrong_bytes(ctx, b_out, small_w, small_h, expected_b) == 0,
                    "2D: a 128x64 copy between two render targets, read back through DMA"}}))
    return;
  next_step(ctx, pc);
}

// Target C cleared, the CPU's bytes copied over all of it by DMA, read back.
void step_coherence_reload(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  for (u32 y = 0; y < small_h; y++)
    for (u32 x = 0; x < small_w; x++) put32(ctx, buffer + staging + 4 * (y * small_w + x), cpu_bytes(x, y));
  Commands c{ctx};
  c.clear_target(target_c, small_w, small_h, colour_c);
  c.pitch_into_target(staging, target_c, small_w, small_h, small_w, small_h, 0, 0);
  c.target_into_pitch(target_c, small_w, small_h, c_out);
  const bool ran = run(ctx, c);
  if (!check(ctx, {{ran && wrong_bytes(ctx, c_out, small_w, small_h, cpu_bytes) == 0,
                    "reload: CPU bytes copied over a render target are what it holds"}}))
    return;
  next_step(ctx, pc);
}

void step_coherence_close(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  bool closed = true;
  for (const u32 fd : {gpu.nvmap, gpu.as, gpu.ctrl, gpu.channel})
    closed = closed && succeeded(send(ctx, gpu.session, cmif(2, &fd, 4)));
  const bool handles = call(ctx, svc_close_handle, gpu.session) == 0 && call(ctx, svc_close_handle, sm) == 0;
  if (!check(ctx, {{closed && handles && call(ctx, svc_set_heap_size, 0, 0) == 0,
                    "coherence: the devices and sessions closed, the heap given back"}}))
    return;
  next_step(ctx, pc);
}

const GuestFunction steps[] = {step_coherence_open, step_coherence_writeback, step_coherence_2d,
                               step_coherence_reload, step_coherence_close};

u32 step_count() { return sizeof steps / sizeof steps[0]; }

}  // namespace

constinit const StepGroup coherence_steps = step_group(steps);

}  // namespace sample
