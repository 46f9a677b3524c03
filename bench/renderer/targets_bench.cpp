// Render-target set-up and fixed-function state on an unchanged state (the
// cost of every draw whose registers did not move), and a 1280x720 clear
// shown from its render target, on llvmpipe.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "gl/gl_api.h"
#include "renderer/cache/surface.h"
#include "renderer/draw/clear.h"
#include "renderer/draw/targets.h"
#include "renderer/present/present.h"
#include "support/gpu_flat_memory.h"
#include "support/renderer_objects.h"

namespace {

// Returns a channel, owned by the caller, with just the registers for one colour target at flat_va
// and a viewport over all of it; the rest are zero.
std::unique_ptr<GpuChannel> channel_with_target(u32 width, u32 height) {
  std::unique_ptr<GpuChannel> c(new GpuChannel());
  std::memset(c.get(), 0, sizeof(GpuChannel));
  u32* r = c->maxwell3d;
  const u64 va = flatmem::flat_va;
  // Seven consecutive registers: the address with its high word first, then the size.
  const u32 block[7] = {static_cast<u32>(va >> 32), static_cast<u32>(va), width, height, 0xD5, 4 << 4, 1};
  std::memcpy(r + 0x200, block, sizeof block);
  r[0x487] = 1;
  r[0x680] = 0x1111;
  // Half the size is both scale and offset: for a width of 1280, clip x of -1 lands on 640 - 640 =
  // 0 and 1 on 1280.
  const float viewport[6] = {width / 2.0f, height / 2.0f, 0.5f, width / 2.0f, height / 2.0f, 0.5f};
  std::memcpy(r + 0x280, viewport, sizeof viewport);
  return c;
}

bool set_up() {
  static const bool ready = testgl::renderer_objects_up() && gpu_present_program_create() == 1 && flatmem::setup();
  return ready;
}

void BM_TargetsAndStateUnchanged(benchmark::State& state) {
  if (!set_up()) {
    state.SkipWithError("no OpenGL 4.3 context");
    return;
  }
  auto channel = channel_with_target(1280, 720);
  // The first pass runs untimed, so the loop sees only registers that have not changed since the
  // last call.
  gpu_rt_setup(channel.get());
  gpu_state_apply(channel.get());
  for (auto _ : state) {
    gpu_rt_setup(channel.get());
    gpu_state_apply(channel.get());
  }
}
BENCHMARK(BM_TargetsAndStateUnchanged)->Unit(benchmark::kNanosecond);

void BM_ClearAndPresent(benchmark::State& state) {
  if (!set_up()) {
    state.SkipWithError("no OpenGL 4.3 context");
    return;
  }
  testgl::use_as_window(1280, 720);
  // The library may call this function several times while it looks for an iteration count; the
  // static makes the texture and framebuffer only once.
  static GLuint window = 0;
  if (!window) {
    gl_api.glGenTextures(1, &window);
    gl_api.glBindTexture(GL_TEXTURE_2D, window);
    gl_api.glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, 1280, 720);
    gl_api.glGenFramebuffers(1, &gpu_present_target);
    gl_api.glBindFramebuffer(GL_FRAMEBUFFER, gpu_present_target);
    gl_api.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, window, 0);
  }
  auto channel = channel_with_target(1280, 720);
  float colour = 0;
  for (auto _ : state) {
    // The value changes on every iteration, so no clear repeats the one before it; once past 1 it
    // starts again at 0.
    colour = colour > 1 ? 0 : colour + 0.01f;
    // The register holds the float's bit pattern, so the bytes are copied, not converted.
    std::memcpy(&channel->maxwell3d[0x360], &colour, 4);
    gpu_clear(channel.get(), 0x3C);
    if (!gpu_present(flatmem::arena, 1280, 720)) {
      state.SkipWithError("the target was not found");
      return;
    }
    // Without the finish, the loop would time the queueing of the commands rather than their
    // execution.
    gl_api.glFinish();
  }
}
BENCHMARK(BM_ClearAndPresent)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
