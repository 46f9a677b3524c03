// gpu_draw on an unchanged state with programs from hand-written GLSL: the
// path's own cost (draws queued, the driver flushed every 256), draws into a
// 64 x 64 target finished one by one, and constant-ring upload bytes.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <memory>

#include "gl/gl_api.h"
#include "gpu/gpu_memory.h"
#include "renderer/cache/buffer_cache.h"
#include "renderer/draw/constbuf.h"
#include "renderer/draw/draw.h"
#include "renderer/draw/targets.h"
#include "renderer/draw/vertex.h"
#include "support/gpu_flat_memory.h"
#include "support/renderer_objects.h"
#include "support/shader_provider.h"

namespace {

// The render target begins at flat_va itself; the vertices sit 2 MiB further on and the constant
// bank 128 KiB after them.
constexpr u64 bank = flatmem::flat_va + 0x220000, vertices = flatmem::flat_va + 0x200000;
// The buffer cache is given the address of this counter. Nothing here advances it, so all draws
// fall in the same submit.
std::atomic<u32> submits{1};

// Builds a channel by writing its registers directly; the caller owns it. set_up() must have
// succeeded first, because the vertices are stored through flatmem::host.
std::unique_ptr<GpuChannel> drawing_channel() {
  std::unique_ptr<GpuChannel> c(new GpuChannel());
  // Registers not written below stay zero.
  std::memset(c.get(), 0, sizeof(GpuChannel));
  u32* r = c->maxwell3d;
  const u64 va = flatmem::flat_va;
  const u32 block[7] = {static_cast<u32>(va >> 32), static_cast<u32>(va), 64, 64, 0xD5, 0x1000, 1};
  std::memcpy(r + 0x200, block, sizeof block);
  r[0x487] = 1;
  r[0x680] = 0x1111;
  r[0x4E] = r[0x556] = 1;
  // Half the target's size as both scale and offset: clip x of -1 lands on 32 - 32 = 0 and 1 on 32
  // + 32 = 64, so the whole target is covered.
  const float viewport[6] = {32, 32, 0.5f, 32, 32, 0.5f};
  std::memcpy(r + 0x280, viewport, sizeof viewport);
  // 0x1000 here and 0x2000 below must match the addresses under which set_up() adds the two
  // programs.
  r[0x811] = 0x1000;
  r[0x850] = 1;
  r[0x851] = 0x2000;
  // One oversized triangle covers the clip square: its long edge, x + y = 2, passes through the
  // corner (1, 1).
  const float xy[6] = {-1, -1, 3, -1, -1, 3};
  std::memcpy(flatmem::host(vertices), xy, sizeof xy);
  r[0x458] = 0x04u << 21 | 7u << 27;
  r[0x700] = 8 | 1u << 12;
  r[0x701] = static_cast<u32>(vertices >> 32);
  r[0x702] = static_cast<u32>(vertices);
  // The limit is the address of the last byte, not one past it: three vertices of 8 bytes are 24
  // bytes, so + 23.
  r[0x7C0] = static_cast<u32>((vertices + 23) >> 32);
  r[0x7C1] = static_cast<u32>(vertices + 23);
  r[0x8E0] = 4096;
  r[0x8E1] = static_cast<u32>(bank >> 32);
  r[0x8E2] = static_cast<u32>(bank);
  // The bind follows the size and address registers because they describe the bank it binds.
  gpu_constbuf_bind(c.get(), 4, 1 | 1u << 4);
  return c;
}

bool set_up() {
  // The set-up runs once for all benchmarks here, and a failure is remembered too.
  static const bool ready = [] {
    if (!testgl::renderer_objects_up() || !flatmem::setup()) return false;
    gpu_buffer_cache_set_submit_counter(&submits);
    gpu_setup_constbuf_ring();
    testshader::install();
    ShaderInfo vs = {};
    vs.attributes_read = 1;
    ShaderInfo fs = {};
    // A bit mask: 2 is bit 1, so bank 1 is used, and its 4096 bytes are the shader's 256 vec4 of
    // 16 bytes.
    fs.used_cbufs = 2;
    fs.used_sizes[1] = 4096;
    const bool ok =
        !testshader::add(0x1000, 0, "#version 440 core\nlayout(location=0) in vec4 p;\nvoid main(){ gl_Position = p; }\n",
                         vs)
             ->failed &&
        !testshader::add(0x2000, 4,
                         "#version 440 core\nlayout(std140, binding=19) uniform C { vec4 d[256]; } c;\n"
                         "out vec4 o;\nvoid main(){ o = c.d[0]; }\n",
                         fs)
             ->failed;
    return ok;
  }();
  return ready;
}

void BM_DrawUnchangedPath(benchmark::State& state) {
  if (!set_up()) {
    state.SkipWithError("no OpenGL 4.3 context");
    return;
  }
  auto c = drawing_channel();
  u32 n = 0;
  for (auto _ : state) {
    gpu_draw(c.get(), 0, 4, 0, 3, 0, 0, 1);
    // Finishing now and then bounds the queued work, and its cost is spread over 256 draws.
    if (++n % 256 == 0) gl_api.glFinish();
  }
  gl_api.glFinish();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DrawUnchangedPath)->Unit(benchmark::kNanosecond);

void BM_DrawInto64x64(benchmark::State& state) {
  if (!set_up()) {
    state.SkipWithError("no OpenGL 4.3 context");
    return;
  }
  auto c = drawing_channel();
  for (auto _ : state) {
    gpu_draw(c.get(), 0, 4, 0, 3, 0, 0, 1);
    // A finish after each draw puts the rasterizing of its 64 x 64 pixels into the measured time.
    gl_api.glFinish();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DrawInto64x64)->Unit(benchmark::kMicrosecond);

// A 4 KiB bank the guest rewrites before every draw's upload.
void BM_RingUpload4KiB(benchmark::State& state) {
  if (!set_up() || !gpu_constbuf_ring_on()) {
    state.SkipWithError("no constant ring");
    return;
  }
  auto c = drawing_channel();
  // The uniform bind below takes no channel, so the channel has to be selected beforehand.
  gpu_cb_select_channel(c.get());
  const ShaderEntry* fs = testshader::find(0x2000);
  u32 n = 0;
  for (auto _ : state) {
    // Stands for the guest's write: the bytes stay the same, but the bank counts as changed, so
    // the bind cannot rely on an earlier upload.
    gpu_mark_written(bank, 4096);
    gpu_bind_uniform_buffers(4, fs);
    if (++n % 1024 == 0) gl_api.glFinish();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4096);
}
BENCHMARK(BM_RingUpload4KiB)->Unit(benchmark::kNanosecond);

}  // namespace
