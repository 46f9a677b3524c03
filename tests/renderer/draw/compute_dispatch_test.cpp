// gpu_compute_dispatch on llvmpipe: launches from descriptors in the flat GPU
// memory, programs from hand-written GLSL (global buffer n at binding n, the
// written-bits table at the count) and from the real translator on an
// assembled program; their output back in guest memory after the submit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "gl/gl_api.h"
#include "gpu/gpu.h"
#include "gpu/gpu_channel.h"
#include "gpu/gpu_memory.h"
#include "renderer/cache/buffer_cache.h"
#include "renderer/cache/compute_output.h"
#include "renderer/cache/counters.h"
#include "renderer/draw/compute.h"
#include "core/settings.h"
#include "support/gpu_flat_memory.h"
#include "support/host_test_dir.h"
#include "support/log_capture.h"
#include "support/odd_words_program.h"
#include "../cache/textures_fixture.h"
#include "renderer/cache/samplers.h"
#include "renderer/cache/views.h"
#include "support/renderer_objects.h"

namespace {

// Tests describe a launch in a Qmd, put descriptors and code bytes into guest memory, and set
// next_text and next_info to what the translator is to return. launch() passes these to
// gpu_compute_dispatch, which reaches stand_in when it has no program for that code and block
// size. Output stays on the GPU side until submit_end() or a read that waits for it, so most
// checks of guest memory follow one of the two. The fixture resets the global caches, hooks and
// environment switches around each test, because they outlive the fixture object.
constexpr u64 code_va = flatmem::flat_va, qmd_va = flatmem::flat_va + 0x20000, cb0_va = flatmem::flat_va + 0x30000,
              cb1_va = flatmem::flat_va + 0x40000, out_va = flatmem::flat_va + 0x100000,
              second_va = flatmem::flat_va + 0x200000;
// Byte offset inside constant buffer 0 where a global buffer's address and size lie. The memory
// written by descriptor() and the offsets in next_info must agree on it. The test with two buffers
// puts its second entry 16 bytes further, at 0x120.
constexpr u32 descriptor_at = 0x110;

// The translator stand-in: the test's text and what it says of it.
std::string next_text;
// Read at the moment of translation, so a test must change it before the launch that first meets a
// program; a launch served from the program cache never looks at it.
ShaderInfo next_info;
int translations = 0;

// Stands in for the translator: counts the call, replaces the caller's info with next_info and
// returns a heap copy of next_text, so the global string stays with the test. An empty text
// becomes a null return, the case of a translation that yields nothing.
char* stand_in(const u8*, i32, ShaderInfo* info, ShaderCbReader) {
  translations++;
  // The inputs arrive in the same struct that receives the results. They are set aside here and
  // put back after the assignment, which would otherwise wipe what the caller passed in.
  const ShaderInputs in = info->in;
  *info = next_info;
  info->in = in;
  return next_text.empty() ? nullptr : strdup(next_text.c_str());
}

// Sets the bit of word w in buffer b's part of the table. Entry b holds where that buffer's mask
// starts and entry 16 + b how many words it may mark; a w at or past that limit sets nothing. For
// w = 37 the bit is number 5 (37 & 31) of the mask's word 1 (37 >> 5). The OR is atomic because up
// to 32 invocations share one mask word.
const char* mark_helper =
    "void abl_wmark(uint b, uint w){ if(w < abl_wm.d[16u+b]) atomicOr(abl_wm.d[abl_wm.d[b] + (w>>5u)], 1u << (w&31u)); }\n";

// Invocation i writes 3i + 1 into word 2i + 1 of global buffer 0.
std::string odd_words_text(u32 block) {
  // The block size is fixed in the text, so it has to match the block_x of the Qmd it is launched
  // with. Invocation 18, for example, writes 55 into word 37 and marks that word; the even words
  // are neither written nor marked.
  return "#version 430 core\nlayout(local_size_x=" + std::to_string(block) +
         ") in;\n"
         "layout(std430, binding=0) buffer G0 { uint d[]; } g0;\n"
         "layout(std430, binding=1) buffer ABL_WM { uint d[]; } abl_wm;\n" +
         mark_helper +
         "void main(){ uint i = gl_GlobalInvocationID.x; g0.d[2u*i+1u] = 3u*i+1u; abl_wmark(0u, 2u*i+1u); }\n";
}
// Describes odd_words_text to the dispatcher. gbuf_written and used_cbufs are bit masks: bit 0
// stands for global buffer 0 in the first and for constant buffer 0 in the second.
ShaderInfo one_written_buffer() {
  ShaderInfo i = {};
  i.global_memory_used = 1;
  i.gbuf_count = 1;
  i.gbuf_offsets[0] = descriptor_at;
  i.gbuf_written = 1;
  i.used_cbufs = 1;
  return i;
}

// A launch descriptor built by hand, holding just the fields these tests vary; all other words
// stay zero. Grid y and z share word 13, block x sits in the upper half of word 18, and block y
// and z share word 19, each in 16 bits.
struct Qmd {
  u32 w[64] = {};
  // Grid y and z are fixed at 1, so a launch runs grid_x * block_x * block_y * block_z
  // invocations. Constant buffer 0 is bound here because the global buffer's descriptor is read
  // from it.
  Qmd(u32 grid_x, u32 block_x, u32 block_y = 1, u32 block_z = 1, u32 shared = 0) {
    w[12] = grid_x;
    w[13] = 1 | 1u << 16;
    w[17] = shared;
    w[18] = block_x << 16;
    w[19] = block_y | block_z << 16;
    constant_buffer(0, cb0_va, 0x1000);
  }
  // Sets the buffer's valid bit and packs its address and size into two words: the low 32 address
  // bits, then 8 high bits with the size from bit 15 up. Size 0x1000 becomes 0x8000000 in the
  // second word. A size must fit in 17 bits, and a second call for the same index replaces the
  // first binding.
  Qmd& constant_buffer(u32 i, u64 va, u32 size) {
    w[20] |= 1u << i;
    w[29 + 2 * i] = static_cast<u32>(va);
    w[30 + 2 * i] = static_cast<u32>(va >> 32 & 0xFF) | size << 15;
    return *this;
  }
};

class ComputeDispatchTest : public testing::Test {
 protected:
  // These caches are global and the tests reuse the same guest addresses, so a surface left by one
  // test could otherwise be found by the next.
  static void textures_reset() {
    gpu_surface_table_reset_for_test();
    textures_cache_reset_for_test();
    textures_upload_reset_for_test();
    textures_samplers_reset_for_test();
    textures_views_reset_for_test();
  }
  void SetUp() override {
    if (!testgl::renderer_objects_up()) GTEST_SKIP() << "no OpenGL 4.3 context";
    ASSERT_TRUE(flatmem::setup());
    // A switch set in the shell that runs the tests, or left by an earlier one, would change which
    // path a launch takes. They are cleared before the dispatcher is reset and before anything is
    // launched.
    for (const char* name : {"ABL_NO_COMPUTE", "ABL_CS_SYNC", "ABL_CS_FULL_COPY", "ABL_CS_NO_GPUCOPY"}) unsetenv(name);
    gpu_compute_dispatch_reset_for_test();
    textures_reset();
    gpu_set_renderer_hooks({});
    // The test's thread poses as the GPU thread, on which reads of pending output wait and copies
    // on the GPU are allowed.
    gpu_compute_set_hooks({.on_gpu_thread = [] { return 1; }, .syncpoint_increment = nullptr, .now_ns = nullptr});
    gpu_compute_output_set_hooks(gpu_compute_output_hooks());
    // Installed after the dispatcher's reset, the order that FailedProgramsAreNeverRetried repeats
    // when it resets between its cases.
    gpu_compute_set_translator(stand_in);
    // Zeroed so that tests can compare gpu_reuse_count with an absolute number.
    renderer_counters = {};
    translations = 0;
    next_text = odd_words_text(64);
    next_info = one_written_buffer();
    channel.reset(new GpuChannel());
    // Registers a test does not set read as zero; the texture test fills in the few it needs.
    std::memset(channel.get(), 0, sizeof(GpuChannel));
    // 256 words are exactly enough for the usual grid of 2 with blocks of 64: invocation 127, the
    // last, writes word 255.
    descriptor(cb0_va + descriptor_at, out_va, 256 * 4);
    std::memset(flatmem::host(code_va), 0x11, 64);  // code the stand-in ignores, hashed into the key
  }
  // GoogleTest calls this even when SetUp skipped the test, hence the repeated check: without a
  // context neither the GL caches nor the flat memory were set up.
  void TearDown() override {
    if (!testgl::renderer_objects_up()) return;
    gpu_compute_dispatch_reset_for_test();
    textures_reset();
    gpu_compute_set_hooks({});
    gpu_compute_output_set_hooks({});
    for (const char* name : {"ABL_NO_COMPUTE", "ABL_CS_SYNC", "ABL_CS_FULL_COPY", "ABL_CS_NO_GPUCOPY"})
      unsetenv(name);
    flatmem::teardown();
  }

  // Writes the three words a program's global buffer is found by: address low, address high, size
  // in bytes. This goes straight into guest memory, so it must happen before the launch that reads
  // it.
  static void descriptor(u64 at, u64 va, u32 size) {
    const u32 d[3] = {static_cast<u32>(va), static_cast<u32>(va >> 32), size};
    std::memcpy(flatmem::host(at), d, sizeof d);
  }
  // Returns with the output still pending. A test that looks at guest memory right after it sees
  // the old contents.
  void launch(const Qmd& q) { gpu_compute_dispatch(channel.get(), reinterpret_cast<const u8*>(q.w), code_va); }
  // The end of the submit and the poll that finds the fence signalled.
  static void submit_end() {
    // Sync has to come first: it closes the set of outputs collected so far and fences it, and the
    // finish then brings that set into guest memory.
    gpu_compute_sync();
    gpu_compute_readback_finish(1);
  }
  static u32 word(u64 va) {
    u32 w;
    std::memcpy(&w, flatmem::host(va), 4);
    return w;
  }
  // Marks the even words alone, each with its own index: word 6 becomes 0x5E000006. The odd words,
  // which belong to the program, are left as they are.
  static void fill_sentinels(u64 va, u32 words) {
    for (u32 i = 0; i < words; i += 2) {
      const u32 s = 0x5E000000 | i;
      std::memcpy(flatmem::host(va + 4 * i), &s, 4);
    }
  }
  // Checks both halves of each pair and returns the number of mismatches, so a broken run gives
  // one failure and not thousands. For invocation 5, word 11 must be 16 and word 10 must still be
  // the sentinel 0x5E00000A.
  static u32 odd_words_wrong(u64 va, u32 invocations) {
    u32 wrong = 0;
    for (u32 i = 0; i < invocations; i++) {
      wrong += word(va + 8 * i + 4) != 3 * i + 1;
      wrong += word(va + 8 * i) != (0x5E000000 | 2 * i);
    }
    return wrong;
  }

  std::unique_ptr<GpuChannel> channel;
};

// Two groups of 64 give 128 invocations over 256 words. The sentinels are written after the
// launch, so they survive only if the write-back honours the mask and leaves unmarked words alone.
TEST_F(ComputeDispatchTest, OutputReachesMemoryAfterTheSubmitAndCpuWordsStay) {
  launch(Qmd(2, 64));
  // The guest writes its words while the launch runs.
  fill_sentinels(out_va, 256);
  EXPECT_EQ(word(out_va + 4), 0u) << "nothing in memory before the submit ends";
  EXPECT_EQ(gpu_compute_output_pending(), 1);
  submit_end();
  EXPECT_EQ(odd_words_wrong(out_va, 128), 0u);
  EXPECT_EQ(gpu_compute_state_for_test().dispatches, 1u);
}

// A DMA copy in the same submit reads through gpu_read on the GPU thread.
TEST_F(ComputeDispatchTest, AReadOnTheGpuThreadInTheSameSubmitSeesTheOutput) {
  // Through these two hooks gpu_read32 learns that output is pending and waits for it. SetUp
  // installs an empty set, with which a read would return whatever memory holds.
  GpuRendererHooks hooks = {};
  hooks.compute_output_pending = gpu_compute_output_pending;
  hooks.compute_wait_overlap = gpu_compute_wait_overlap;
  gpu_set_renderer_hooks(hooks);
  launch(Qmd(2, 64));
  // Invocation 100 stores 3 * 100 + 1 in word 201, at byte 804. No submit_end() came before, so it
  // is this read that makes the dispatcher finish the output, counted as one wait.
  EXPECT_EQ(gpu_read32(out_va + 8 * 100 + 4), 301u);
  EXPECT_EQ(gpu_compute_state_for_test().waits, 1u);
  EXPECT_EQ(gpu_compute_output_pending(), 0);
  // TearDown does not clear the renderer hooks, so the test takes out its own.
  gpu_set_renderer_hooks({});
}

TEST_F(ComputeDispatchTest, TheTranslatorsProgramWritesTheOddWords) {
  gpu_compute_set_translator(nullptr);
  // The same store by the translator: the program the sample game launches.
  const std::vector<u8> code = mxasm::odd_words_compute_program();
  std::memcpy(flatmem::host(code_va), code.data(), code.size());
  // The fixture's descriptor covers 256 words; 64 groups of 64 make 4096 invocations, which need
  // 8192.
  descriptor(cb0_va + descriptor_at, out_va, 8192 * 4);
  fill_sentinels(out_va, 8192);
  LogCapture log;
  launch(Qmd(64, 64));
  submit_end();
  EXPECT_EQ(odd_words_wrong(out_va, 4096), 0u);
  EXPECT_NE(log.text().find("ready: block 64x1x1, 1 global buffers, 0 textures"), std::string::npos) << log.text();
}

// Full copy ignores the written-bits mask. The sentinel put into word 0 after the launch is
// therefore overwritten by the GPU's older zero, the loss that the mask prevents in the default
// mode.
TEST_F(ComputeDispatchTest, FullCopyWritesTheWholeBuffer) {
  setenv("ABL_CS_FULL_COPY", "1", 1);
  launch(Qmd(2, 64));
  fill_sentinels(out_va, 256);
  submit_end();
  EXPECT_EQ(word(out_va), 0u) << "the GPU's copy of word 0, read before the guest wrote it";
  EXPECT_EQ(word(out_va + 4), 1u);
}

// Each descriptor has one side of zero, and then grid z is made zero as well. The translation
// count staying at 0 shows that such a launch is dropped before its code is looked at.
TEST_F(ComputeDispatchTest, AZeroDimensionIgnoresTheLaunch) {
  for (Qmd q : {Qmd(0, 64), Qmd(1, 0), Qmd(1, 64, 0), Qmd(1, 64, 1, 0)}) {
    launch(q);
    q.w[13] = 1;  // grid z 0
    launch(q);
  }
  EXPECT_EQ(translations, 0);
  EXPECT_EQ(gpu_compute_state_for_test().dispatches, 0u);
}

// The code bytes are the same in all three launches, so a key made of them alone would reuse the
// 64-wide program. Block 32 needs a second translation and the third launch finds it cached. Two
// groups of 32 still reach invocation 63, which writes 190 into word 127.
TEST_F(ComputeDispatchTest, AnotherBlockSizeIsAnotherProgram) {
  launch(Qmd(1, 64));
  next_text = odd_words_text(32);
  launch(Qmd(2, 32));
  launch(Qmd(2, 32));
  EXPECT_EQ(translations, 2);
  submit_end();
  EXPECT_EQ(word(out_va + 8 * 63 + 4), 3u * 63 + 1);
}

// A failure is remembered under the program's key. The second launch is still counted as skipped,
// but it neither calls the translator nor logs again, so a game launching a bad program each frame
// does not pay for it each time.
TEST_F(ComputeDispatchTest, FailedProgramsAreNeverRetried) {
  struct Case {
    const char* name;
    std::string text;
    u32 untranslated;
    const char* line;
  };
  for (const Case& c : {Case{"no text", "", 0, "not translated (0 instructions"},
                        Case{"untranslated instructions", odd_words_text(64), 2, "not translated (2 instructions"},
                        Case{"a text the driver refuses", "#version 430 core\nvoid main(){ nonsense; }\n", 0,
                             "failed to compile"}}) {
    SCOPED_TRACE(c.name);
    // The cases share code bytes and block size, and so one key. Without this reset the second
    // case would meet the failure remembered from the first.
    gpu_compute_dispatch_reset_for_test();
    gpu_compute_set_translator(stand_in);
    translations = 0;
    next_text = c.text;
    next_info = one_written_buffer();
    next_info.untranslated_count = c.untranslated;
    LogCapture log;
    launch(Qmd(1, 64));
    launch(Qmd(1, 64));
    EXPECT_EQ(translations, 1);
    EXPECT_EQ(gpu_compute_state_for_test().skipped, 2u);
    EXPECT_EQ(gpu_compute_state_for_test().dispatches, 0u);
    EXPECT_EQ(occurrences(log.text(), c.line), 1) << log.text();
  }
}

TEST_F(ComputeDispatchTest, LaunchesPastTheDriversLimitsAreRefusedBeforeAnyProgram) {
  const ComputeLimits& limits = gpu_compute_limits();
  ASSERT_GE(limits.shared_bytes, 1024u);
  struct Case {
    const char* name;
    Qmd qmd;
    const char* line;
  };
  // Each case breaks a different limit. 65535 is the largest side a 16-bit descriptor field can
  // hold. The third case keeps every side within its own limit and goes over by the product of the
  // sides, which has a limit of its own.
  const Case cases[] = {
      {"shared memory past the driver's", Qmd(1, 64, 1, 1, limits.shared_bytes + 4),
       "compute: launch refused: block 64x1x1 grid 1x1x1 shared"},
      {"the largest block", Qmd(1, 65535, 65535, 65535), "block 65535x65535x65535 grid 1x1x1 shared 0 exceeds"},
      {"too many invocations in allowed sides", Qmd(1, limits.block[0], limits.block[1], 2), "launch refused"},
      {"a grid past the driver's", Qmd(limits.grid[0] + 1, 64), "launch refused"},
  };
  LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter runs on through the cases, so each one is compared with the value just before
    // its launch.
    const u64 refused = gpu_compute_state_for_test().refused;
    launch(c.qmd);
    EXPECT_EQ(gpu_compute_state_for_test().refused, refused + 1);
    EXPECT_NE(log.text().find(c.line), std::string::npos) << log.text();
  }
  EXPECT_EQ(translations, 0);
  // A refused launch leaves no entry in the program cache under its key.
  EXPECT_EQ(gpu_compute_program_find(gpu_compute_key(flatmem::host(code_va), gpu_compute_decode_qmd(cases[0].qmd.w, code_va))),
            nullptr);
}

TEST_F(ComputeDispatchTest, ASecondLaunchReadsTheFirstsOutputOnTheGpu) {
  launch(Qmd(2, 64));
  // The second doubles each word of the first's buffer into its own.
  const u64 second_cb0 = cb0_va + 0x1000;
  descriptor(second_cb0 + descriptor_at, out_va, 256 * 4);
  descriptor(second_cb0 + descriptor_at + 16, second_va, 256 * 4);
  next_text =
      "#version 430 core\nlayout(local_size_x=64) in;\n"
      "layout(std430, binding=0) readonly buffer G0 { uint d[]; } g0;\n"
      "layout(std430, binding=1) buffer G1 { uint d[]; } g1;\n"
      "layout(std430, binding=2) buffer ABL_WM { uint d[]; } abl_wm;\n" +
      std::string(mark_helper) +
      "void main(){ uint i = gl_GlobalInvocationID.x; g1.d[i] = 2u*g0.d[i]; abl_wmark(1u, i); }\n";
  // Two global buffers move the written-bits table to binding 2. The value 2 in gbuf_written is
  // bit 1: buffer 1 is written, buffer 0 merely read.
  next_info.gbuf_count = 2;
  next_info.gbuf_offsets[1] = descriptor_at + 16;
  next_info.gbuf_written = 2;
  // Different code bytes give a different key. With the old ones and the same block size, the
  // cache would hand back the first program and next_text would never be used.
  std::memset(flatmem::host(code_va), 0x22, 64);
  Qmd second(4, 64);
  second.constant_buffer(0, second_cb0, 0x1000);
  launch(second);
  // The first output is not in guest memory yet, so a plain upload from there would feed zeros to
  // the second program. The reuse count shows that the data came from the pending copy instead.
  EXPECT_EQ(renderer_counters.gpu_reuse_count, 1u);
  EXPECT_EQ(gpu_compute_state_for_test().waits, 0u) << "no wait for the first's output";
  submit_end();
  // Word 5 was written by invocation 2 as 7 and is doubled to 14. Word 4 is even, so the first
  // program left it at zero.
  EXPECT_EQ(word(second_va + 4 * 5), 2u * (3 * 2 + 1));
  EXPECT_EQ(word(second_va + 4 * 4), 0u);
}

// The buffer cache takes output still on its way from the staging copy.
TEST_F(ComputeDispatchTest, TheBufferCacheCopiesPendingOutputOnTheGpu) {
  launch(Qmd(2, 64));
  // Asks for the same range the launch wrote while its output is still pending, with no submit in
  // between.
  const u32 buffer = gpu_buffer_get(GL_SHADER_STORAGE_BUFFER, out_va, 256 * 4);
  ASSERT_NE(buffer, 0u);
  EXPECT_EQ(renderer_counters.gpu_reuse_count, 1u);
  EXPECT_EQ(word(out_va + 4), 0u) << "guest memory not written yet";
  u32 words[4] = {};
  gl_api.glBindBuffer(GL_COPY_READ_BUFFER, buffer);
  gl_api.glGetBufferSubData(GL_COPY_READ_BUFFER, 0, sizeof words, words);
  EXPECT_EQ(words[1], 1u);
  EXPECT_EQ(words[3], 4u);
  // Neither SetUp nor TearDown calls this reset, so the test drops the buffer it had cached.
  gpu_buffer_cache_reset_for_test();
}

TEST_F(ComputeDispatchTest, ConstantBufferOneIsBoundAt37) {
  const u32 value = 0xC0FFEE;
  std::memcpy(flatmem::host(cb1_va + 16), &value, 4);
  next_text =
      "#version 430 core\nlayout(local_size_x=1) in;\n"
      "layout(std140, binding=37) uniform CB1 { uvec4 d[4096]; } cb1;\n"
      "layout(std430, binding=0) buffer G0 { uint d[]; } g0;\n"
      "void main(){ g0.d[0] = cb1.d[1].x; g0.d[1] = cb1.d[2].x; }\n";
  // Bits 0 and 1: the program uses constant buffers 0 and 1.
  next_info.used_cbufs = 3;
  Qmd q(1, 1);
  q.constant_buffer(1, cb1_va, 0x20);  // 32 bytes: word 8 on reads as zero
  // The shader's d[2] starts at byte 32, exactly the bound size. Filling guest memory there with
  // ones makes a copy that runs past the size visible, as the result must be zero.
  std::memset(flatmem::host(cb1_va + 32), 0xFF, 16);
  // This text marks no words, so the masked write-back would leave its results out of guest
  // memory.
  setenv("ABL_CS_FULL_COPY", "1", 1);
  launch(q);
  submit_end();
  EXPECT_EQ(word(out_va), value);
  EXPECT_EQ(word(out_va + 4), 0u) << "past the launch buffer's size";
}

TEST_F(ComputeDispatchTest, LaunchBufferWordsInsideTheirSizeOnly) {
  Qmd q(1, 64);
  q.constant_buffer(2, cb1_va, 8);
  q.constant_buffer(3, cb1_va, 0);  // 0 reads as 64 KiB
  const u32 words[2] = {0xA, 0xB};
  std::memcpy(flatmem::host(cb1_va), words, sizeof words);
  // gpu_compute_cb_read answers from the constant buffers of the launch, so one has to be made
  // before the look-ups.
  launch(q);
  struct Case {
    u32 index, offset;
    i32 known;
    u32 value;
  };
  // Offset 8 is the first byte past buffer 2. Offset 0xFFFFFFFE plus 4 wraps to 2 in 32 bits, so a
  // careless end check would accept it. 0xFFFC is the last word of a 64 KiB buffer. Indices 4 and
  // 8 were never bound.
  for (const Case& c : {Case{2, 4, 1, 0xB}, Case{2, 8, 0, 0}, Case{2, 0xFFFFFFFE, 0, 0}, Case{3, 0xFFFC, 1, 0},
                        Case{4, 0, 0, 0}, Case{8, 0, 0, 0}}) {
    u32 out = 0;
    EXPECT_EQ(gpu_compute_cb_read(c.index, c.offset, &out), c.known) << c.index << " " << c.offset;
    EXPECT_EQ(out, c.value);
  }
}

// A texture on unit 64 through the compute registers' pools, with its class
// and bytes in abl_tc / abl_tb, and an image the launch writes.
TEST_F(ComputeDispatchTest, TexturesAndImagesComeFromTheComputePools) {
  constexpr u64 tic_va = flatmem::flat_va + 0x50000, tsc_va = flatmem::flat_va + 0x51000,
                texels_va = flatmem::flat_va + 0x52000, image_va = flatmem::flat_va + 0x60000;
  textest::Tic texels{texels_va, 8, 8};
  texels.block_linear = false;
  // Eight texels of 4 bytes make a row of 32 bytes, so the linear texture has no padding and texel
  // (x, y) is word 8y + x.
  texels.pitch = 32;
  texels.word0 |= 2u << 19 | 3u << 22 | 4u << 25 | 5u << 28;  // red, green, blue, alpha
  textest::Tic image = texels;
  image.address = image_va;
  const TicEntry entries[2] = {texels.entry(), image.entry()};
  std::memcpy(flatmem::host(tic_va + 32), entries, sizeof entries);  // indices 1 and 2
  // Each texel carries its own index in the red byte, so the value fetched tells which texel was
  // read.
  for (u32 i = 0; i < 64; i++) {
    const u32 texel = 0xFF000000 | i;
    std::memcpy(flatmem::host(texels_va + 4 * i), &texel, 4);
  }
  u32* r = channel->compute;
  // The pool addresses are split into high and low registers. The tests' handles are plain pool
  // indices, and register 0x982 is left at bank 0, where they are stored.
  r[0x55D] = static_cast<u32>(tic_va >> 32);
  r[0x55E] = static_cast<u32>(tic_va);
  r[0x557] = static_cast<u32>(tsc_va >> 32);
  r[0x558] = static_cast<u32>(tsc_va);
  r[0x982] = 0;
  const u32 handles[2] = {1, 2};  // words 0x20 and 0x21 of bank 0
  std::memcpy(flatmem::host(cb0_va + 0x80), handles, sizeof handles);
  next_text =
      "#version 430 core\nlayout(local_size_x=1) in;\n"
      "layout(binding=64) uniform sampler2D tex0;\n"
      "layout(binding=0, rgba8) writeonly uniform image2D img0;\n"
      "layout(std430, binding=0) buffer G0 { uint d[]; } g0;\n"
      "uniform int abl_ic[8];\nuniform int abl_tc[32];\nuniform int abl_ib[8];\nuniform int abl_tb[32];\n"
      "void main(){ g0.d[0] = packUnorm4x8(texelFetch(tex0, ivec2(3, 2), 0)); g0.d[1] = uint(abl_tc[0]);\n"
      "  g0.d[2] = uint(abl_tb[0]); g0.d[3] = uint(abl_ic[0]); g0.d[4] = uint(abl_tb[1]);\n"
      "  imageStore(img0, ivec2(5, 6), vec4(0.0, 1.0, 0.0, 1.0)); }\n";
  next_info.texture_count = 1;
  next_info.textures[0] = {};
  // Handle offsets count words, not bytes: 0x20 is byte 0x80 of the constant buffer, where the
  // handles were copied.
  next_info.textures[0].handle_offset = 0x20;
  next_info.textures[0].dimension = 1;
  next_info.image_count = 1;
  next_info.images[0] = {};
  next_info.images[0].handle_offset = 0x21;
  next_info.images[0].type = 3;
  // The text has no written-bits table, so its five results need the unmasked copy.
  setenv("ABL_CS_FULL_COPY", "1", 1);
  LogCapture log;
  launch(Qmd(1, 1));
  submit_end();
  EXPECT_EQ(word(out_va), 0xFF000000u | (2 * 8 + 3)) << "texel (3, 2)";
  EXPECT_EQ(word(out_va + 4), 2u) << "8-bit unorm class";
  EXPECT_EQ(word(out_va + 8), 4u);
  EXPECT_EQ(word(out_va + 12), 2u) << "the image's class";
  EXPECT_EQ(word(out_va + 16), 4u) << "an unused slot reads 4 bytes";
  // The image's result is checked in its GL texture, found through the same descriptor the launch
  // used. Being marked as written by the GPU is what tells it apart from a surface merely uploaded
  // from memory.
  Surface* written = textures_get_for_tic(&entries[1]);
  ASSERT_NE(written, nullptr);
  EXPECT_EQ(written->gpu_written, 1);
  EXPECT_GE(written->write_count, 1u);
  std::vector<u32> pixels(64);
  gl_api.glBindTexture(GL_TEXTURE_2D, written->gl_texture);
  gl_api.glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  // The store at (5, 6) lands at index 53. Green and alpha at full give bytes 00 FF 00 FF, read as
  // 0xFF00FF00 in little-endian order.
  EXPECT_EQ(pixels[6 * 8 + 5], 0xFF00FF00u);
  EXPECT_NE(log.text().find("compute: writes image 8x8x1 at 4060000"), std::string::npos) << log.text();
}

// With `diag` an untranslated program is saved whole, 16 at most; with
// ABL_DUMP_SHADERS every text goes beside them.
TEST_F(ComputeDispatchTest, FailedProgramsAreSavedWithDiagAndTextsWithDumpShaders) {
  HostTestDir dir;
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  // The saved files go to paths relative to the working directory, so the test moves into its own
  // directory and returns before that directory object is destroyed.
  ASSERT_EQ(chdir(dir.path.c_str()), 0);
  const i32 saved_diag = settings.diag;
  settings.diag = 1;
  setenv("ABL_DUMP_SHADERS", "1", 1);
  next_info.untranslated_count = 1;
  // Each fill byte gives another key, so there are 18 distinct failures, two more than may be
  // saved.
  for (u32 i = 0; i < 18; i++) {
    std::memset(flatmem::host(code_va), static_cast<int>(i + 1), 64);
    launch(Qmd(1, 64));
  }
  settings.diag = saved_diag;
  unsetenv("ABL_DUMP_SHADERS");
  int saved = 0, texts = 0;
  // Refills the code with the same bytes to recompute each key, and with it the file names. The
  // first byte of a saved file is its fill value, which proves that the right program was stored
  // under that name.
  for (u32 i = 0; i < 18; i++) {
    std::memset(flatmem::host(code_va), static_cast<int>(i + 1), 64);
    const u64 key = gpu_compute_key(flatmem::host(code_va), gpu_compute_decode_qmd(Qmd(1, 64).w, code_va));
    char name[64];
    std::snprintf(name, sizeof name, "captures/failed/%016llx_cs.bin", static_cast<unsigned long long>(key));
    const std::string bin = host_test_read_file(dir / name);
    if (bin != "<missing>") {
      saved++;
      EXPECT_EQ(bin.size(), compute_code_bytes);
      EXPECT_EQ(static_cast<u8>(bin[0]), i + 1);
    }
    std::snprintf(name, sizeof name, "shader_%016llx_cs.glsl", static_cast<unsigned long long>(key));
    texts += host_test_read_file(dir / name) == next_text;
  }
  ASSERT_EQ(chdir(previous), 0);
  EXPECT_EQ(saved, 16);
  EXPECT_EQ(texts, 18);
}

// While a frame is traced: the launch's lines, and its text beside the
// trace once.
TEST_F(ComputeDispatchTest, ATracedLaunchWritesItsLinesAndItsTextOnce) {
  HostTestDir dir;
  FILE* text = std::fopen((dir / "trace.txt").c_str(), "w+");
  ASSERT_NE(text, nullptr);
  const std::string folder = dir.path.substr(0, dir.path.size() - 1);
  gpu_trace_sink_set(text, folder.c_str());
  launch(Qmd(2, 64));
  ComputeProgram* p =
      gpu_compute_program_find(gpu_compute_key(flatmem::host(code_va), gpu_compute_decode_qmd(Qmd(2, 64).w, code_va)));
  ASSERT_NE(p, nullptr);
  char name[64];
  std::snprintf(name, sizeof name, "cs_%016llx.glsl", static_cast<unsigned long long>(p->key));
  EXPECT_EQ(host_test_read_file(dir / name), next_text);
  // Removing the file makes a second write detectable: if the next launch wrote the text again,
  // the file would be back.
  std::remove((dir / name).c_str());
  launch(Qmd(2, 64));
  EXPECT_EQ(host_test_read_file(dir / name), "<missing>") << "once per trace";
  // The sink must let go of the stream before it is closed, or a later launch would write to a
  // closed file. Closing also flushes the lines that are read back next.
  gpu_trace_sink_set(nullptr, nullptr);
  std::fclose(text);
  const std::string lines = host_test_read_file(dir / "trace.txt");
  char line[128];
  std::snprintf(line, sizeof line, "COMPUTE %016llx grid 2x1x1 block 64x1x1 buffers 1 (writes 1)\n",
                static_cast<unsigned long long>(p->key));
  // Unlike the text, the lines are written for each launch, so two launches give two copies.
  // Addresses and sizes are in hexadecimal: 400 is the 1024 bytes of the buffer.
  EXPECT_EQ(occurrences(lines, line), 2) << lines;
  EXPECT_EQ(occurrences(lines, "  buffer 0: 4100000 size 400 (written)\n"), 2) << lines;
}

// The switch stops a launch before translation, and nothing is queued for guest memory.
TEST_F(ComputeDispatchTest, NoComputeSkipsEveryLaunch) {
  setenv("ABL_NO_COMPUTE", "1", 1);
  launch(Qmd(1, 64));
  EXPECT_EQ(translations, 0);
  EXPECT_EQ(gpu_compute_output_pending(), 0);
}

}  // namespace
