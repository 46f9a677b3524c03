/*
 * Gives each test a zeroed channel and fresh surface, target and clear state, helpers that
 * describe targets in registers, and a texture read-back. The register helpers write through the
 * channel that SetUp allocates, so they need SetUp to have finished. They only store words;
 * rendering starts when a test calls a draw or clear, and the read-back follows that. TearDown
 * resets shared GL and cache state so that one test does not affect the next.
 */
#pragma once
// Targets, state and clears on llvmpipe: a channel whose registers the test
// writes, the flat GPU address space, and read-backs of the targets' textures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "gl/gl_api.h"
#include "renderer/cache/cache.h"
#include "renderer/cache/counters.h"
#include "renderer/cache/surface.h"
#include "renderer/draw/clear.h"
#include "renderer/draw/draw.h"
#include "renderer/draw/targets.h"
#include "support/gl_recorder.h"
#include "support/gpu_flat_memory.h"
#include "support/renderer_objects.h"

inline constexpr u32 fmt_rgba8 = 0xD5, fmt_rgba8i = 0xD8, fmt_rgba8ui = 0xD9, fmt_d24s8 = 0x14,
                     fmt_d32f = 0x0A;
inline constexpr u32 layout_pitch = 0x1000;

class DrawTest : public testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from this function alone, so a derived SetUp must check IsSkipped() before
    // touching the channel.
    if (!testgl::renderer_objects_up()) GTEST_SKIP() << "no OpenGL 4.3 context";
    ASSERT_TRUE(flatmem::setup());
    gpu_surface_table_reset_for_test();
    gpu_targets_reset_for_test();
    gpu_clear_reset_for_test();
    gpu_render_scale_set_for_test(1.0f);
    renderer_counters = {};
    channel.reset(new GpuChannel());
    std::memset(channel.get(), 0, sizeof(GpuChannel));
    regs()[0x4E] = regs()[0x556] = 1;  // render enable: both predicates true
    for (const char* name : {"ABL_NO_CLEARMERGE", "ABL_DEPTH_REGS", "ABL_NO_ORIGIN"}) unsetenv(name);
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, when there may be no context to call.
    if (!testgl::renderer_objects_up()) return;
    glrec::restore();
    gl_api.glDisable(GL_SCISSOR_TEST);
    gl_api.glColorMaski(0, 1, 1, 1, 1);
    gpu_surface_table_reset_for_test();
    gpu_targets_reset_for_test();
    gpu_render_scale_set_for_test(1.0f);
    flatmem::teardown();
  }

  u32* regs() { return channel->maxwell3d; }
  // Copies the bit pattern: 1.0f is stored as 0x3F800000, where an assignment would convert it to
  // 1.
  void set_float(u32 index, float f) { std::memcpy(&regs()[index], &f, 4); }

  // Register block `block` describes a colour target.
  void colour_target(u32 block, u64 address, u32 width, u32 height, u32 format, u32 tile = layout_pitch) {
    u32* r = regs() + 0x200 + 16 * block;
    r[0] = static_cast<u32>(address >> 32);
    r[1] = static_cast<u32>(address);
    r[2] = width;
    r[3] = height;
    r[4] = format;
    r[5] = tile;
    r[6] = 1;
  }
  // Count and the map: target i uses block map[i].
  void target_control(u32 count, std::initializer_list<u32> map = {}) {
    u32 v = count, i = 0;
    // The count sits in the low bits and each map entry takes three bits from bit 4: count 2 with
    // map {0, 1} gives 2 | 1 << 7 = 0x82.
    for (u32 b : map) v |= b << (4 + 3 * i++);
    regs()[0x487] = v;
  }
  void depth_target(u64 address, u32 width, u32 height, u32 format) {
    regs()[0x54E] = 1;
    regs()[0x3F8] = static_cast<u32>(address >> 32);
    regs()[0x3F9] = static_cast<u32>(address);
    regs()[0x3FA] = format;
    regs()[0x3FB] = layout_pitch;
    regs()[0x48A] = width;
    regs()[0x48B] = height;
  }
  // A 64 x 32 RGBA8 target with a viewport over it and every channel written.
  void one_target() {
    colour_target(0, flatmem::flat_va, 64, 32, fmt_rgba8);
    target_control(1);
    // Half sizes serve as scale and offset, so x from -1 to 1 covers 0 to 64 and y covers 0 to 32.
    set_float(0x280, 32);
    set_float(0x281, 16);
    set_float(0x283, 32);
    set_float(0x284, 16);
    regs()[0x680] = 0x1111;
  }
  void clear_colour(float r, float g, float b, float a) {
    set_float(0x360, r);
    set_float(0x361, g);
    set_float(0x362, b);
    set_float(0x363, a);
  }

  // Level 0 of a target, rows bottom first.
  static std::vector<u32> pixels(const Surface* s, GLenum format = GL_RGBA, GLenum type = GL_UNSIGNED_BYTE) {
    // Room for four words a pixel, the integer case, because glGetTexImage does not check the
    // vector's size. A 64 x 32 RGBA8 read allocates 8192 words and is trimmed to 2048 below.
    std::vector<u32> out(size_t{gpu_surface_scaled_width(s)} * gpu_surface_scaled_height(s) * 4);
    gl_api.glBindTexture(GL_TEXTURE_2D, s->gl_texture);
    gl_api.glPixelStorei(GL_PACK_ALIGNMENT, 1);
    gl_api.glGetTexImage(GL_TEXTURE_2D, 0, format, type, out.data());
    out.resize(size_t{gpu_surface_scaled_width(s)} * gpu_surface_scaled_height(s) *
               (format == GL_RGBA_INTEGER ? 4 : 1));
    return out;
  }

  std::unique_ptr<GpuChannel> channel;
};
