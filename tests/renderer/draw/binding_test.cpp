// Texture binding: handles and their repair over flat GPU memory, the lookup
// memo, the swizzle table; on llvmpipe the units, bind cases and memos
// through the recording GlApi, and real sampling through the samplers made.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "draw_fixture.h"
#include "renderer/cache/samplers.h"
#include "renderer/cache/textures.h"
#include "renderer/cache/views.h"
#include "renderer/cache/textures_fixture.h"
#include "renderer/draw/binding.h"
#include "renderer/draw/constbuf.h"
#include "shaders/cache.h"
#include "support/log_capture.h"

namespace {

using textest::Tic;

// A header is 32 bytes, so the 4096 from here end at +0x20000, well short of the sampler pool.
constexpr u64 tic_pool = flatmem::flat_va + 0x800000;
// Past the 4096 headers the missing-texture report scans.
constexpr u64 tsc_pool = flatmem::flat_va + 0x900000;
// Leaves room for 18 banks of 0x400 bytes per stage, so handles written for one stage are not seen
// by another.
constexpr u64 banks = flatmem::flat_va + 0x920000;
constexpr u64 textures_at = flatmem::flat_va + 0x100000;

// Bank 2 of stage 4 is number 4 * 18 + 2 = 74, at banks + 0x12800.
u64 bank_at(u32 stage, u32 bank) { return banks + (u64{stage} * 18 + bank) * 0x400; }

// Only sets the address in the binding table; the words in the bank are written separately and may
// be written before or after.
void bind_bank(u32 stage, u32 bank) { gpu_cb_bindings.active.address[stage][bank] = bank_at(stage, bank); }

void put_word(u64 va, u32 value) { std::memcpy(flatmem::host(va), &value, 4); }

void put_tic(u32 index, const TicEntry& e) { std::memcpy(flatmem::host(tic_pool + u64{index} * 32), e.words, 32); }

// The header at `index` as the pool holds it.
const TicEntry& tic_at(u32 index) {
  // One static entry is shared by all calls, so the reference holds a given header only until the
  // next call; use it at once or copy it.
  static TicEntry e;
  std::memcpy(e.words, flatmem::host(tic_pool + u64{index} * 32), 32);
  return e;
}

// Word 0's swizzle sources red, green, blue, alpha.
constexpr u32 identity_sources = 2u << 19 | 3u << 22 | 4u << 25 | 5u << 28;
// The sources count as 0 for zero, 2 to 5 for red to alpha, and 6 or 7 for one; the identity puts
// 2, 3, 4, 5 at bits 19, 22, 25 and 28.
constexpr u32 rgba8 = textest::rgba8 | identity_sources;
constexpr u32 r32f = 0x0F | 7u << 7 | identity_sources;

// A header no cache decodes but that counts as present.
void put_marker_tic(u32 index) { put_word(tic_pool + u64{index} * 32 + 4, 0x1000); }

// The offset counts 32-bit words, so offset 2 is read at byte 8 of the bank. Dimension 1 is a 2D
// texture, 2 a 3D one and 3 a cube.
ShaderTextureSlot plain_slot(i32 offset, u8 dimension = 1) {
  ShaderTextureSlot s = {};
  s.handle_offset = offset;
  s.dimension = dimension;
  return s;
}

// Handles without GL: flat memory and the constant-bank table.
class Handles : public testing::Test {
 protected:
  // Flat memory has to be up first because every pool and bank lies in it; the tables and counters
  // are then emptied so that the counts start at zero.
  void SetUp() override {
    ASSERT_TRUE(flatmem::setup());
    gpu_binding_reset_for_test();
    gpu_cb_bindings = {};
    renderer_counters = {};
    gpu_surface_table_reset_for_test();
  }
  void TearDown() override {
    // The switches are removed before the reset, so a test that stopped early leaves none of them
    // behind for the next.
    unsetenv("ABL_NO_HANDLE_FIX");
    unsetenv("ABL_NO_TEX_MEMO");
    gpu_binding_reset_for_test();
    gpu_cb_bindings = {};
    flatmem::teardown();
  }
};

// A handle holds the texture header's index in its low 20 bits and the sampler header's above
// them. A split sampler has the two halves in different banks, and the read joins them.
TEST_F(Handles, TheBankComesFromTheSlotOrTheRegisterAndSplitSamplersAreJoined) {
  for (u32 b : {2u, 5u, 7u}) bind_bank(4, b);
  put_word(bank_at(4, 2) + 8, 0x00300011);
  put_word(bank_at(4, 5) + 8, 0x00000022);
  put_word(bank_at(4, 7) + 12, 0x00500000);
  ShaderTextureSlot bindless = plain_slot(2);
  bindless.bindless = 1;
  bindless.cbuf_index = 5;
  ShaderTextureSlot split = bindless;
  split.separate_sampler = 1;
  // Bank 5 gives 0x22 and bank 7, word 3, gives 0x00500000; together they are 0x00500022.
  split.sampler_buffer = 7;
  split.sampler_offset = 3;
  ShaderTextureSlot split_past = split;
  // 18 is one past the last bank. Only the sampler half is lost then; the texture half from bank 5
  // is still returned.
  split_past.sampler_buffer = 18;
  ShaderTextureSlot negative = plain_slot(-1);
  struct Case {
    const char* what;
    u32 bank_register;
    const ShaderTextureSlot* slot;
    u32 handle;
  };
  const ShaderTextureSlot at2 = plain_slot(2);
  // A register value of 0x22 masked with 0x1F is 2, so it reads bank 2, while 18 survives the mask
  // and is refused as past the table. Unusable banks and offsets give handle 0.
  const Case cases[] = {
      {"register bank", 2, &at2, 0x00300011},
      {"register bank masked to 5 bits", 0x22, &at2, 0x00300011},
      {"bank past 17", 18, &at2, 0},
      {"unbound bank", 3, &at2, 0},
      {"bindless bank, register ignored", 2, &bindless, 0x22},
      {"split sampler", 2, &split, 0x00500022},
      {"split sampler in a bank past 17", 2, &split_past, 0x22},
      {"offset before the bank", 2, &negative, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(gpu_texture_handle_read(4, c.bank_register, c.slot), c.handle) << c.what;
}

// The game's handles sit in bank 3 while the bank register names bank 1.
class HandleRepair : public Handles {
 protected:
  // Sets a limit of 16 and writes handles 0x40 and 0x41 in the bank the register names, so each
  // read starts out of range; the usable 5 and 6 wait at the same offsets in bank 3.
  void SetUp() override {
    Handles::SetUp();
    gpu_texture_pool_set(tic_pool, 16);
    for (u32 b : {1u, 3u}) bind_bank(4, b);
    put_word(bank_at(4, 1) + 8, 0x40);  // past the limit
    put_word(bank_at(4, 1) + 12, 0x41);
    put_word(bank_at(4, 3) + 8, 5);
    put_word(bank_at(4, 3) + 12, 6);
    // The repair must find a header that is present behind a candidate handle, so 5 and 6 get a
    // non-empty one.
    put_marker_tic(5);
    put_marker_tic(6);
  }
  // Reads as stage 4 with the register on bank 1; `word` is the handle's word offset in the bank.
  u32 read(u32 word) {
    const ShaderTextureSlot s = plain_slot(static_cast<i32>(word));
    return gpu_texture_handle_read(4, 1, &s);
  }
};

TEST_F(HandleRepair, AHandlePastTheLimitLearnsBankThreeOfTheSameStage) {
  LogCapture log;
  // 0x40 is past the limit of 16, so the same byte offset, 8, is tried in bank 3, where 5 is in
  // range and its header is present.
  EXPECT_EQ(read(2), 5u);
  const std::string text = log.text();
  EXPECT_NE(text.find("gpu: texture handle 40 at bank 1+0x8 is outside the TIC pool (limit 10); constant banks of "
                      "stage 4:\n"),
            std::string::npos)
      << text;
  // Stage 4 has banks 1 and 3 bound and no others.
  EXPECT_EQ(occurrences(text, "   bank  "), 2) << "one dump line per bound bank";
  EXPECT_NE(text.find("gpu: texture handles found in constant bank 3 instead of 1 (handle 5): using that bank\n"),
            std::string::npos);
  // Later handles past the limit come from bank 3 at their own offsets.
  EXPECT_EQ(read(3), 6u);
  // A handle inside the limit is left alone.
  put_word(bank_at(4, 1) + 16, 7);
  // Header 7 is empty, but 7 is below the limit. The limit alone decides whether a handle is
  // repaired, so a learned bank does not replace handles that are in range.
  EXPECT_EQ(read(4), 7u);
  // A learned bank with nothing valid at the offset gives the handle as read.
  put_word(bank_at(4, 1) + 20, 0x42);
  EXPECT_EQ(read(5), 0x42u);
  // Reads 2, 3 and 5 were all past the limit, yet the report and its dump appear once.
  EXPECT_EQ(occurrences(log.text(), "outside the TIC pool"), 1);
}

TEST_F(HandleRepair, AnotherStagesBankIsTheSecondPlaceToLook) {
  // With bank 3 of stage 4 unbound the first place to look is gone, which leaves bank 1, the
  // register's own number, in stage 0.
  gpu_cb_bindings.active.address[4][3] = 0;
  bind_bank(0, 1);
  put_word(bank_at(0, 1) + 8, 6);
  LogCapture log;
  EXPECT_EQ(read(2), 6u);
  EXPECT_NE(log.text().find("gpu: texture handles found in bank 1 of stage 0 instead of stage 4 (handle 6): using "
                            "it\n"),
            std::string::npos)
      << log.text();
  // Learned for stage 0 itself: a vertex read uses it too.
  put_word(bank_at(0, 1) + 12, 5);
  EXPECT_EQ(read(3), 5u);
}

// Covers two ways of leaving handles as they were read: the environment switch, and giving up
// after a fixed number of failed searches so that a hopeless case does not search on every read.
TEST_F(HandleRepair, NothingIsLearnedWithTheSwitchOrAfterSixtyFourFruitlessAttempts) {
  setenv("ABL_NO_HANDLE_FIX", "1", 1);
  EXPECT_EQ(read(2), 0x40u);
  // The reset makes the switch be looked at again and also drops the pool settings, so the pool
  // has to be set once more below.
  gpu_binding_reset_for_test();
  unsetenv("ABL_NO_HANDLE_FIX");
  gpu_texture_pool_set(tic_pool, 16);
  gpu_cb_bindings.active.address[4][3] = 0;
  // With bank 3 unbound and no bank of stage 0 bound, each of these searches fails and uses up one
  // attempt.
  for (int i = 0; i < 64; i++) EXPECT_EQ(read(2), 0x40u);
  // Bank 3 now holds the handles, but the repair has given up.
  bind_bank(4, 3);
  // The same read would have given 5 before the attempts ran out.
  EXPECT_EQ(read(2), 0x40u);
  EXPECT_EQ(read(2), 0x40u);
}

// Two lookups of one header in the same frame and epoch cost one real lookup. A change of either
// counter, a different header or a clear of the memo must each cost another.
TEST_F(Handles, TheLookupMemoHitsWithinAFrameAndEpochOnly) {
  // Unknown format: the cache decides null, which is remembered too.
  Tic t = {.address = textures_at, .width = 8, .height = 8, .word0 = 0x7F};
  const TicEntry e = t.entry();
  EXPECT_EQ(textures_lookup(&e), nullptr);
  EXPECT_EQ(textures_lookup(&e), nullptr);
  // A null result is stored like any other: the first call missed and the second was answered from
  // the memo.
  EXPECT_EQ(renderer_counters.texture_lookups_missed, 1u);
  EXPECT_EQ(renderer_counters.texture_lookups_reused, 1u);
  // Raising the surface epoch and then the frame counter makes one miss each, taking the total
  // from 1 to 3.
  surface_table.surface_epoch++;
  textures_lookup(&e);
  surface_table.frame_counter++;
  textures_lookup(&e);
  EXPECT_EQ(renderer_counters.texture_lookups_missed, 3u);
  TicEntry other = e;
  // Both headers land in the same memo slot, so only comparing all the words tells them apart;
  // trusting the index would return the wrong texture.
  other.words[6] = 1;  // outside the index, inside the comparison
  ASSERT_EQ(textures_lookup_index(other.words), textures_lookup_index(e.words));
  textures_lookup(&other);
  EXPECT_EQ(renderer_counters.texture_lookups_missed, 4u);
  textures_lookup_memo_clear();
  textures_lookup(&other);
  EXPECT_EQ(renderer_counters.texture_lookups_missed, 5u);
  // With the memo switched off both lookups miss, 5 + 2 = 7, and the reuse count stays at the
  // single hit from the start.
  setenv("ABL_NO_TEX_MEMO", "1", 1);
  gpu_binding_reset_for_test();
  textures_lookup(&other);
  textures_lookup(&other);
  EXPECT_EQ(renderer_counters.texture_lookups_missed, 7u);
  EXPECT_EQ(renderer_counters.texture_lookups_reused, 1u);
}

// Checks the pure tables without GL: header sources and surface give GL swizzle values, and the
// slot's dimension and array flag give a GL target.
TEST(BindingTables, SwizzleAndTargets) {
  const auto word0 = [](u32 x, u32 y, u32 z, u32 w) { return x << 19 | y << 22 | z << 25 | w << 28; };
  Surface memory = {};
  memory.format_key = 0x08;
  Surface bgra_target = {};
  bgra_target.is_render_target = 1;
  // Key 0xCF marks the target whose red and blue are exchanged. The exchange applies after the
  // header's sources are resolved, so source 4, blue, ends up as GL_RED.
  bgra_target.format_key = 0xCF;
  Surface rgba_target = bgra_target;
  rgba_target.format_key = 0xD5;
  Surface alpha_less = {};
  alpha_less.format_key = 0x73;
  Surface depth = {};
  // For a depth format the header's sources are ignored, even the constant one in this case's
  // word, and all four outputs read red.
  depth.format.is_depth = 1;
  struct Case {
    const char* what;
    const Surface* tex;
    u32 word0;
    u32 want[4];
  };
  const u32 identity = word0(2, 3, 4, 5);
  const Case cases[] = {
      {"identity", &memory, identity, {GL_RED, GL_GREEN, GL_BLUE, GL_ALPHA}},
      {"zero, one and reordered sources", &memory, word0(0, 7, 5, 2), {GL_ZERO, GL_ONE, GL_ALPHA, GL_RED}},
      {"0xCF target exchanges red and blue", &bgra_target, identity, {GL_BLUE, GL_GREEN, GL_RED, GL_ALPHA}},
      {"...wherever they appear", &bgra_target, word0(4, 4, 6, 2), {GL_RED, GL_RED, GL_ONE, GL_BLUE}},
      {"other targets keep theirs", &rgba_target, word0(4, 3, 2, 5), {GL_BLUE, GL_GREEN, GL_RED, GL_ALPHA}},
      {"format 0x73 has no alpha", &alpha_less, identity, {GL_RED, GL_GREEN, GL_BLUE, GL_ONE}},
      {"depth reads red", &depth, word0(3, 4, 5, 6), {GL_RED, GL_RED, GL_RED, GL_RED}},
  };
  for (const Case& c : cases) {
    u32 out[4];
    gpu_texture_swizzle(c.word0, c.tex, out);
    // Compared as vectors so that a failure prints all four channels at once.
    EXPECT_EQ(std::vector<u32>(out, out + 4), std::vector<u32>(c.want, c.want + 4)) << c.what;
  }
  // The old rule: targets sample unswizzled unless a source is a constant.
  setenv("ABL_OLD_RT_SWIZZLE", "1", 1);
  gpu_binding_reset_for_test();
  u32 out[4];
  // No source is a constant, so the target's swizzle stays the identity and the first channel is
  // red although the header asks for source 4.
  gpu_texture_swizzle(word0(4, 3, 2, 5), &bgra_target, out);
  EXPECT_EQ(out[0], static_cast<u32>(GL_RED));
  // Source 6 is the constant one, which brings the header's sources back into force. Source 4 is
  // then plain blue, without the exchange the current rule would make for 0xCF.
  gpu_texture_swizzle(word0(4, 3, 2, 6), &bgra_target, out);
  EXPECT_EQ(out[0], static_cast<u32>(GL_BLUE));
  unsetenv("ABL_OLD_RT_SWIZZLE");
  // The rule in force outlives the environment variable, so a reset has to follow for later tests
  // to see the current one.
  gpu_binding_reset_for_test();

  struct Target {
    u8 dimension, array;
    u32 want;
  };
  // Dimensions 0 and 1 both give a 2D target; the array flag picks the array form for 2D and cube.
  for (const Target& t : {Target{0, 0, GL_TEXTURE_2D}, Target{1, 0, GL_TEXTURE_2D}, Target{1, 1, GL_TEXTURE_2D_ARRAY},
                          Target{2, 0, GL_TEXTURE_3D}, Target{3, 0, GL_TEXTURE_CUBE_MAP},
                          Target{3, 1, GL_TEXTURE_CUBE_MAP_ARRAY}}) {
    ShaderTextureSlot s = {};
    s.dimension = t.dimension;
    s.array = t.array;
    EXPECT_EQ(gpu_slot_target(&s), t.want) << int{t.dimension} << "/" << int{t.array};
  }
}

// ---- On llvmpipe ----

// TSC words: filters in word 1, the LOD range in word 2.
struct Tsc {
  // Three-bit wrap codes for u and v; zero is repeat.
  u32 wrap_u = 0, wrap_v = 0;
  // Filter 1 is nearest and 2 linear; for mips 1 means none, 2 nearest and 3 linear. The defaults
  // give plain nearest sampling of level 0.
  u32 mag = 1, min = 1, mip = 1;
  u32 compare = 0, function = 0;
  // LODs are fixed point with 8 fraction bits, so 15 << 8 is level 15.0 and the default range
  // restricts nothing.
  u32 min_lod = 0, max_lod = 15 << 8;
  float border[4] = {};
  void put(u32 index) const {
    u32 w[8] = {};
    w[0] = wrap_u | wrap_v << 3 | compare << 9 | function << 10;
    w[1] = mag | min << 4 | mip << 6;
    // Two 12-bit fields side by side; a range pinned to level 2 gives 0x200 | 0x200 << 12 =
    // 0x200200.
    w[2] = min_lod | max_lod << 12;
    // The border colour's four floats take words 4 to 7.
    std::memcpy(w + 4, border, 16);
    std::memcpy(flatmem::host(tsc_pool + u64{index} * 32), w, 32);
  }
};

// Binds through the real draw path on llvmpipe. A test writes headers into the pools, points the
// entry's slots at them with slot(), calls bind(), and then checks units, counters, recorded calls
// or sampled pixels.
class BindingGl : public DrawTest {
 protected:
  void SetUp() override {
    DrawTest::SetUp();
    if (IsSkipped()) return;
    // Has to come before the banks are bound below, as it empties the constant-bank table.
    reset();
    // Saved before the entry points are replaced, so TearDown puts back what the process had.
    saved_optional = gpu_optional;
    gpu_optional.texture_view = testgl::fn<PFNGLTEXTUREVIEWPROC>("glTextureView");
    gpu_optional.copy_image_sub_data = testgl::fn<PFNGLCOPYIMAGESUBDATAPROC>("glCopyImageSubData");
    gpu_optional.clear_tex_image = testgl::fn<PFNGLCLEARTEXIMAGEPROC>("glClearTexImage");
    // Connects the texture cache to the binding code's own memory of units and lookups, so a
    // change in the cache can make both be forgotten.
    textures_set_cache_hooks({.reset_units = gpu_texture_units_reset, .lookup_memo_clear = textures_lookup_memo_clear});
    // Each pool address is split over two registers, high half first; 0x55F holds the last usable
    // header index, which makes 4096 headers.
    regs()[0x557] = static_cast<u32>(tsc_pool >> 32);
    regs()[0x558] = static_cast<u32>(tsc_pool);
    regs()[0x55D] = static_cast<u32>(tic_pool >> 32);
    regs()[0x55E] = static_cast<u32>(tic_pool);
    regs()[0x55F] = 0xFFF;
    // Names bank 2 as the one the handles are read from, matching the bank that slot() writes and
    // that is bound here for stages 0, 3 and 4.
    regs()[0x982] = 2;
    for (u32 stage : {0u, 3u, 4u}) bind_bank(stage, 2);
    entry = {};
    entry.key = 0xABCD;
  }
  void TearDown() override {
    // After a skip nothing was saved, and restoring would overwrite the entry points with an empty
    // set.
    if (testgl::renderer_objects_up()) {
      reset();
      gpu_optional = saved_optional;
      textures_set_cache_hooks({});
      gl_api.glActiveTexture(GL_TEXTURE0);
    }
    DrawTest::TearDown();
  }
  // Clears the units, samplers, views and cached textures together, since the binding code's memos
  // refer to objects owned by the others.
  static void reset() {
    gpu_binding_reset_for_test();
    textures_samplers_reset_for_test();
    textures_views_reset_for_test();
    textures_cache_reset_for_test();
    gpu_cb_bindings = {};
  }
  // Slot i of the entry reads handle word i of bank 2.
  void slot(u32 i, u32 tic_index, u32 tsc_index, ShaderTextureSlot s = plain_slot(0)) {
    // The slot is taken by value and its offset replaced, so a caller's own offset has no effect.
    s.handle_offset = static_cast<i32>(i);
    entry.info.textures[i] = s;
    // The count only grows here; a test that wants fewer slots lowers it by hand.
    entry.info.texture_count = std::max(entry.info.texture_count, i + 1);
    // slot(1, 2, 1) writes 0x00100002 into word 1: texture header 2, sampler header 1. All three
    // stages get the same word, so one entry can be bound for any of them.
    for (u32 stage : {0u, 3u, 4u}) put_word(bank_at(stage, 2) + 4 * i, tic_index | tsc_index << 20);
  }
  // A 4 x 4 (or w x h) block-linear RGBA8 texture of one colour per level.
  static Tic texture(u64 address, std::initializer_list<u32> level_colours, u32 width = 4, u32 height = 4) {
    FormatInfo f;
    gpu_format_info_color(&f, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 4);
    u64 at = address;
    u32 level = 0;
    for (u32 colour : level_colours) {
      // Each level's size in block-linear layout includes its padding, and the next level starts
      // right after it. This is also where the cache has to look for it.
      const u64 size = gpu_block_linear_size(width, height, 1, &f, 0, 0, level++, nullptr);
      // The whole level is filled, padding included, so the order of texels within the blocks does
      // not matter.
      for (u64 b = 0; b < size; b += 4) std::memcpy(flatmem::host(at + b), &colour, 4);
      at += size;
    }
    return {.address = address, .width = width, .height = height, .word0 = rgba8, .levels = level};
  }
  // Draws two pixels whose colour is the GLSL `expression` over `t`, a
  // sampler of `type` on unit 32 (the fragment stage's slot 0), and reads them.
  std::vector<u32> sample(const char* type, const char* expression) {
    // Binding 32 is the first unit of the fragment stage, so the shader reads exactly what bind()
    // left there, sampler object included.
    const std::string fragment = std::string("#version 430\nlayout(binding = 32) uniform ") + type +
                                 " t;\nout vec4 c;\nvoid main() { c = " + expression + "; }\n";
    // One triangle with corners (-1,-1), (3,-1) and (-1,3) covers the whole viewport and needs no
    // vertex buffer.
    static const char* vertex =
        "#version 430\nvoid main() { gl_Position = vec4(gl_VertexID == 1 ? 3.0 : -1.0, gl_VertexID == 2 ? 3.0 : -1.0, "
        "0.0, 1.0); }\n";
    const GLuint program = gpu_build_program(vertex, fragment.c_str());
    EXPECT_NE(program, 0u);
    GLuint out = 0, fbo = 0;
    gl_api.glGenTextures(1, &out);
    // Unit 190 lies beyond the blocks the stages use, so creating the output texture does not
    // replace a binding under test.
    gl_api.glActiveTexture(GL_TEXTURE0 + 190);
    gl_api.glBindTexture(GL_TEXTURE_2D, out);
    gl_api.glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, 2, 1);
    gl_api.glGenFramebuffers(1, &fbo);
    gl_api.glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    gl_api.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, out, 0);
    gl_api.glViewport(0, 0, 2, 1);
    // State left over from earlier work could cut off or blend the two pixels, so all that matters
    // is set explicitly.
    gl_api.glDisable(GL_SCISSOR_TEST);
    gl_api.glDisable(GL_BLEND);
    gl_api.glDisable(GL_DEPTH_TEST);
    gl_api.glDisable(GL_CULL_FACE);
    gl_api.glColorMaski(0, 1, 1, 1, 1);
    gl_api.glUseProgram(program);
    gl_api.glBindVertexArray(gpu_objects.blit_vertex_array);
    gl_api.glDrawArrays(GL_TRIANGLES, 0, 3);
    // Two pixels let one draw test two coordinates, told apart by gl_FragCoord.x < 1.0. Read as
    // little-endian words they are 0xAABBGGRR, so opaque red is 0xFF0000FF.
    std::vector<u32> pixels(2);
    gl_api.glReadPixels(0, 0, 2, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    gl_api.glUseProgram(0);
    gl_api.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    gl_api.glDeleteFramebuffers(1, &fbo);
    gl_api.glDeleteTextures(1, &out);
    gl_api.glDeleteProgram(program);
    // The program was changed and deleted without the draw path knowing, and its remembered name
    // may be stale or given out again.
    gpu_forget_bound_program();
    return pixels;
  }
  // The fragment stage is 4, whose slots go to units 32 to 63.
  void bind() { gpu_bind_textures(channel.get(), 4, &entry); }
  void multibind_on() {
    gpu_setup_multibind();
    ASSERT_TRUE(gpu_multibind_on());
    // The real functions are kept before being wrapped; each wrapper records the call by first
    // unit and count and then makes it, so GL state stays true.
    real_multibind = gpu_multibind_api;
    gpu_multibind_api.bind_textures = [](GLuint first, GLsizei count, const GLuint* names) {
      glrec::calls.push_back("glBindTextures(" + std::to_string(first) + "," + std::to_string(count) + ")");
      real_multibind.bind_textures(first, count, names);
    };
    gpu_multibind_api.bind_samplers = [](GLuint first, GLsizei count, const GLuint* names) {
      glrec::calls.push_back("glBindSamplers(" + std::to_string(first) + "," + std::to_string(count) + ")");
      real_multibind.bind_samplers(first, count, names);
    };
  }
  static GLint sampler_param(GLuint sampler, GLenum name) {
    GLint v = 0;
    testgl::fn<PFNGLGETSAMPLERPARAMETERIVPROC>("glGetSamplerParameteriv")(sampler, name, &v);
    return v;
  }
  // Leaves `unit` as the active one, so a test that cares about the active unit must ask for it
  // before calling this.
  static GLint bound_on(u32 unit, GLenum binding) {
    GLint v = 0;
    gl_api.glActiveTexture(GL_TEXTURE0 + unit);
    gl_api.glGetIntegerv(binding, &v);
    return v;
  }

  ShaderEntry entry;
  GpuOptionalEntryPoints saved_optional = {};
  // Static because the wrappers are plain function pointers and cannot reach a fixture object.
  static inline GpuMultiBindApi real_multibind = {};
};

// One bind of six slots goes through the different outcomes: a plain texture, a placeholder, the
// colour table, a cube view, a mismatch that binds nothing and a texture created on the way.
TEST_F(BindingGl, EachStageBindsItsBlockOfUnitsAndTheCasesCountApart) {
  const Tic plain = texture(textures_at, {0xFF0000FFu});
  put_tic(1, plain.entry());
  Tic volume = texture(textures_at + 0x10000, {0xFF00FF00u});
  volume.type = 2;
  volume.depth = 2;
  put_tic(2, volume.entry());
  Tic layers = texture(textures_at + 0x20000, {0xFFFF0000u});
  // Type 5 is a 2D array. Its six layers are just enough to be seen as one cube.
  layers.type = 5;
  layers.depth = 6;
  put_tic(3, layers.entry());
  Tsc{}.put(0);
  slot(0, 1, 0);                    // 2D memory texture
  slot(1, 9, 0);                    // empty header: placeholder
  slot(2, 9, 0, plain_slot(0, 2));  // 3D, missing: colour table
  slot(3, 3, 0, plain_slot(0, 3));  // cube from six layers: a view
  slot(4, 2, 0);                    // 2D slot, 3D texture: nothing
  put_tic(4, texture(textures_at + 0x30000, {0xFF00FFFFu}).entry());
  slot(5, 4, 0);  // made while binding: its upload must not land on slot 4's unit
  LogCapture log;
  glrec::install();
  bind();
  EXPECT_EQ(glrec::count("glActiveTexture(" + std::to_string(GL_TEXTURE0 + 32) + ")"), 1);
  EXPECT_EQ(glrec::count("glBindSampler(32,"), 1);
  // Unit 36 still gets its sampler although the mismatched 3D texture leaves it without a texture.
  EXPECT_EQ(glrec::count("glBindSampler(36,"), 1);
  glrec::restore();
  const Surface* tex = textures_lookup(&tic_at(1));
  ASSERT_NE(tex, nullptr);
  EXPECT_EQ(bound_on(32, GL_TEXTURE_BINDING_2D), static_cast<GLint>(tex->gl_texture));
  EXPECT_EQ(bound_on(36, GL_TEXTURE_BINDING_2D), 0) << "slot 4 gets nothing";
  EXPECT_EQ(bound_on(37, GL_TEXTURE_BINDING_2D), static_cast<GLint>(textures_lookup(&tic_at(4))->gl_texture));
  EXPECT_EQ(bound_on(33, GL_TEXTURE_BINDING_2D), static_cast<GLint>(textures_placeholder(GL_TEXTURE_2D)));
  EXPECT_NE(bound_on(34, GL_TEXTURE_BINDING_3D), 0);
  const Surface* cube_source = textures_lookup(&tic_at(3));
  ASSERT_NE(cube_source, nullptr);
  // The array cannot be bound to the cube target under its own name, so what the unit holds is the
  // view made from it.
  EXPECT_EQ(bound_on(35, GL_TEXTURE_BINDING_CUBE_MAP), static_cast<GLint>(cube_source->view_texture));
  // Slots 0 and 5 are the plain hits and slot 1 the missing one. With the two mismatches that
  // makes five for six slots, so the cube view of slot 3 is not counted as a plain hit.
  EXPECT_EQ(renderer_counters.textures_ok, 2u);
  EXPECT_EQ(renderer_counters.textures_null, 1u);
  const std::string text = log.text();
  EXPECT_EQ(renderer_counters.textures_type_mismatch, 2u) << "the colour table and the 3D texture";
  EXPECT_NE(text.find("gpu: texture slot 1 of shader 000000000000abcd (stage 4) has no texture: handle 9 from cbuf 2+0x4 "
                      "(cbuf at " +
                      [] {
                        char b[32];
                        std::snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(bank_at(4, 2)));
                        return std::string(b);
                      }() +
                      ", mapped)"),
            std::string::npos)
      << text;
  // Headers 1 to 4 were written above; header 9, which two slots ask for, was not.
  EXPECT_NE(text.find("      4 of the first 4096 TIC entries are non-zero\n"), std::string::npos);
  // In hex, de1 is GL_TEXTURE_2D and 806f GL_TEXTURE_3D.
  EXPECT_NE(text.find("gpu: texture 4x4x2 TIC type 2 does not match the shader sampler (wants de1, has 806f)\n"),
            std::string::npos);
  EXPECT_NE(text.find("using a identity LUT"), std::string::npos);

  // The vertex stage binds units 0-31, the others 64-95.
  entry.info.texture_count = 1;
  glrec::install();
  gpu_bind_textures(channel.get(), 0, &entry);
  gpu_bind_textures(channel.get(), 3, &entry);
  EXPECT_EQ(glrec::count("glBindSampler(0,"), 1);
  EXPECT_EQ(glrec::count("glBindSampler(64,"), 1);
  glrec::restore();
  // One plain slot for each of the two stages raises the earlier 2 to 4.
  EXPECT_EQ(renderer_counters.textures_ok, 4u);
  // Each missing-texture pair is reported once.
  entry.info.texture_count = 2;
  // Slot 1 is missing again in this bind, but the report was already made for this shader and
  // slot.
  bind();
  EXPECT_EQ(occurrences(log.text(), "has no texture"), 1);
}

// Compute's form: its own pools and handle reader, units 64 on.
TEST_F(BindingGl, TheComputeFormBindsFromItsOwnPoolsAndHandles) {
  const u64 own_pool = tic_pool + 0x40000;
  const TicEntry e = texture(textures_at, {0xFF0000FFu}).entry();
  // Header 3 is written to the separate pool only; in the graphics pool it is empty, so a bind
  // that read the wrong pool would find no texture.
  std::memcpy(flatmem::host(own_pool + 3 * 32), e.words, 32);
  Tsc{}.put(0);
  const ShaderTextureSlot slots[2] = {plain_slot(0), plain_slot(1)};
  // Static so that the captureless reader below can use it. Handle 3 is the header just written,
  // and 7 is an empty one.
  static const u32 handles[2] = {3, 7};
  Surface* surfaces[2] = {};
  TextureUnitRequest r = {};
  r.stage = 5;
  r.slots = slots;
  r.read_handle = [](void*, u32 i) { return handles[i]; };
  r.count = 2;
  r.tic_pool = own_pool;
  r.tic_limit = 0xFFF;
  r.tsc_pool = tsc_pool;
  r.first_unit = 64;
  r.surfaces = surfaces;
  gpu_bind_texture_units(r);
  // The request also reports what was found for each slot: the surface, or null where the
  // placeholder was bound.
  ASSERT_NE(surfaces[0], nullptr);
  EXPECT_EQ(surfaces[1], nullptr);
  EXPECT_EQ(bound_on(64, GL_TEXTURE_BINDING_2D), static_cast<GLint>(surfaces[0]->gl_texture));
  EXPECT_EQ(bound_on(65, GL_TEXTURE_BINDING_2D), static_cast<GLint>(textures_placeholder(GL_TEXTURE_2D)));
  EXPECT_NE(bound_on(64, GL_SAMPLER_BINDING), 0);
}

// With multi-bind a stage's textures go in one call and its samplers in another, and each block is
// remembered separately. The steps below change one thing at a time to see which call comes back.
TEST_F(BindingGl, WithMultiBindUnchangedBlocksCostNoCall) {
  multibind_on();
  GLint units = 0, active = 0;
  gl_api.glGetIntegerv(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS, &units);
  gl_api.glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
  // Set-up reserves the last unit as scratch and leaves it active, away from the blocks the stages
  // use.
  EXPECT_EQ(gpu_scratch_unit(), units - 1);
  EXPECT_EQ(active, static_cast<GLint>(GL_TEXTURE0) + units - 1);
  put_tic(1, texture(textures_at, {0xFF0000FFu}).entry());
  put_tic(2, texture(textures_at + 0x10000, {0xFF00FF00u}).entry());
  Tsc{}.put(0);
  Tsc linear;
  linear.mag = linear.min = 2;
  linear.put(1);
  slot(0, 1, 0);
  slot(1, 2, 0);
  glrec::install();
  bind();
  EXPECT_EQ(glrec::count("glBindTextures(32,2)"), 1);
  EXPECT_EQ(glrec::count("glBindSamplers(32,2)"), 1);
  glrec::calls.clear();
  bind();
  // The message is evaluated only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(glrec::calls.empty()) << glrec::calls.front();
  EXPECT_EQ(renderer_counters.same_textures, 1u);
  // Another sampler header: only the samplers go again.
  slot(1, 2, 1);
  // The list is still empty from the bind before, so these counts belong to this bind alone.
  bind();
  EXPECT_EQ(glrec::count("glBindTextures"), 0);
  EXPECT_EQ(glrec::count("glBindSamplers(32,2)"), 1);
  // Other code bound textures: the block is bound again.
  glrec::calls.clear();
  textures_reset_units();
  bind();
  EXPECT_EQ(glrec::count("glBindTextures(32,2)"), 1);
  EXPECT_EQ(glrec::count("glBindSamplers(32,2)"), 1);
  glrec::restore();
  EXPECT_EQ(bound_on(33, GL_TEXTURE_BINDING_2D), static_cast<GLint>(textures_lookup(&tic_at(2))->gl_texture));
}

// A view replaced by one of another target and then by a cube again is
// bound again (a driver may even hand the deleted view's name back, which the
// block's memo must not take for the texture it holds).
TEST_F(BindingGl, AReplacedViewIsBoundAgainUnderMultiBind) {
  // The wrapped functions still reach GL, so the units can be queried for what is really bound.
  multibind_on();
  Tic layers = texture(textures_at, {0xFFFF0000u});
  layers.type = 5;
  layers.depth = 6;
  put_tic(1, layers.entry());
  Tsc{}.put(0);
  slot(0, 1, 0, plain_slot(0, 3));
  bind();
  Surface* tex = textures_lookup(&tic_at(1));
  ASSERT_NE(tex, nullptr);
  const u32 first_view = tex->view_texture;
  ASSERT_NE(first_view, 0u);
  // Other code reads it as 2D, then the draw as a cube again.
  ASSERT_NE(textures_view(tex, GL_TEXTURE_2D), 0u);
  bind();
  // The bind has turned the view back into a cube, and the unit must hold the name of this new
  // view.
  EXPECT_EQ(tex->view_target, static_cast<u32>(GL_TEXTURE_CUBE_MAP));
  EXPECT_EQ(bound_on(32, GL_TEXTURE_BINDING_CUBE_MAP), static_cast<GLint>(tex->view_texture))
      << "first view " << first_view;
}

// The sampler object depends on more than the header: the slot's shadow flag and the texture's
// format change it too, so one header can give several samplers.
TEST_F(BindingGl, SamplerHeadersAreAdjustedToTheSlotAndTexture) {
  put_tic(1, Tic{.address = textures_at, .width = 4, .height = 4, .word0 = r32f}.entry());
  Tic integer = texture(textures_at + 0x10000, {0x01020304u});
  integer.word0 = 0x08 | 4u << 7 | identity_sources;  // unsigned integer RGBA8
  put_tic(2, integer.entry());
  Tsc on_less;  // compare on with "less"
  on_less.compare = 1;
  on_less.function = 1;
  on_less.mag = on_less.min = 2;
  on_less.mip = 3;
  on_less.put(0);
  Tsc off;
  off.put(1);
  ShaderTextureSlot shadow = plain_slot(0);
  shadow.shadow = 1;
  // Sampler header 0 has compare on and header 1 has it off; each of the first two slots uses the
  // one that contradicts it.
  slot(0, 1, 1, shadow);  // compare off in the header: turned on, less or equal
  slot(1, 1, 0);          // compare on, not a shadow slot: off
  slot(2, 2, 0);          // integer: nearest, no mips
  bind();
  const auto sampler_of = [](u32 unit) { return static_cast<GLuint>(bound_on(unit, GL_SAMPLER_BINDING)); };
  EXPECT_EQ(sampler_param(sampler_of(32), GL_TEXTURE_COMPARE_MODE), GL_COMPARE_REF_TO_TEXTURE);
  EXPECT_EQ(sampler_param(sampler_of(32), GL_TEXTURE_COMPARE_FUNC), GL_LEQUAL);
  EXPECT_EQ(sampler_param(sampler_of(33), GL_TEXTURE_COMPARE_MODE), GL_NONE);
  // Filter 2 with mip 3 passes through unchanged, so only the compare mode was altered for this
  // slot.
  EXPECT_EQ(sampler_param(sampler_of(33), GL_TEXTURE_MIN_FILTER), GL_LINEAR_MIPMAP_LINEAR);
  // The same header 0 as the slot before. GL treats an integer texture with linear filtering as
  // incomplete, so the filters have to drop to nearest.
  EXPECT_EQ(sampler_param(sampler_of(34), GL_TEXTURE_MIN_FILTER), GL_NEAREST);
  EXPECT_EQ(sampler_param(sampler_of(34), GL_TEXTURE_MAG_FILTER), GL_NEAREST);
  // The shadow slot sampled the R32F texture's depth copy.
  const Surface* r = textures_lookup(&tic_at(1));
  ASSERT_NE(r, nullptr);
  EXPECT_NE(r->depth_copy, 0u);
  // GL defines shadow comparison for depth formats only, so the unit gets the depth copy and not
  // the R32F texture.
  EXPECT_EQ(bound_on(32, GL_TEXTURE_BINDING_2D), static_cast<GLint>(r->depth_copy));

  // One header, an sRGB target read by a header without the sRGB bit and a
  // plain texture: two samplers, the first skipping the decode.
  const u64 srgb_at = textures_at + 0x20000;
  gpu_rt_get(srgb_at, 4, 4, 0xD6, 0, 0)->gpu_written = 1;
  put_tic(4, Tic{.address = srgb_at, .width = 4, .height = 4, .word0 = rgba8}.entry());
  // Back to zero so that the two slot() calls leave a count of 2, without the integer slot from
  // above.
  entry.info.texture_count = 0;
  slot(0, 4, 1);
  slot(1, 1, 1);
  bind();
  const Surface* stored = textures_lookup(&tic_at(4));
  ASSERT_NE(stored, nullptr);
  ASSERT_EQ(stored->format.internal_format, static_cast<u32>(GL_SRGB8_ALPHA8));
  EXPECT_NE(sampler_of(32), sampler_of(33));
  // 0x8A48 is GL_TEXTURE_SRGB_DECODE_EXT, 0x8A4A skips the decode and 0x8A49 keeps it. Both slots
  // use sampler header 1, so the textures alone make the difference.
  EXPECT_EQ(sampler_param(sampler_of(32), 0x8A48), 0x8A4A);
  EXPECT_EQ(sampler_param(sampler_of(33), 0x8A48), 0x8A49);
}

// The swizzle is state of the texture object, so setting it at every bind would cost a call per
// slot; it is compared with what the texture already has.
TEST_F(BindingGl, TheSwizzleIsSetOnlyWhenItChanges) {
  put_tic(1, texture(textures_at, {0xFF0000FFu}).entry());
  Tsc{}.put(0);
  slot(0, 1, 0);
  glrec::install();
  bind();
  bind();
  EXPECT_EQ(glrec::count("glTexParameteriv"), 0) << "identity, as made";
  TicEntry swapped = texture(textures_at, {0xFF0000FFu}).entry();
  // The low 19 bits keep the format; the new sources are blue, green, red and one.
  swapped.words[0] = (swapped.words[0] & 0x7FFFF) | 4u << 19 | 3u << 22 | 2u << 25 | 6u << 28;
  put_tic(1, swapped);
  glrec::calls.clear();
  bind();
  bind();
  // Two binds, one call on GL_TEXTURE_2D (3553): the second finds the swizzle in place.
  EXPECT_EQ(glrec::count("glTexParameteriv(3553,"), 1);
  glrec::restore();
}

TEST_F(BindingGl, WrapModesSampleWhereTheHeaderSays) {
  // Texels 0-3 along u; sampled at u = -0.375 and 1.375.
  const u32 texels[4] = {0xFF000010u, 0xFF000020u, 0xFF000030u, 0xFF000040u};
  std::memcpy(flatmem::host(textures_at), texels, sizeof texels);
  put_tic(1, Tic{.address = textures_at, .width = 4, .height = 1, .word0 = rgba8}.entry());
  slot(0, 1, 0);
  struct Case {
    const char* what;
    u32 code;
    u32 left, right;
  };
  const u32 border = 0xFF00FF00u;
  // With four texels, -0.375 falls on texel -2 and 1.375 on texel 5. Repeat turns these into 2 and
  // 1, mirrored repeat into 1 and 2, and mirror once reflects -2 to 1 but clamps 5 to 3.
  const Case cases[] = {
      {"repeat", 0, texels[2], texels[1]},
      {"mirrored repeat", 1, texels[1], texels[2]},
      {"clamp to edge", 2, texels[0], texels[3]},
      {"clamp to border", 3, border, border},
      {"mirror once, clamp to edge", 5, texels[1], texels[3]},
  };
  for (const Case& c : cases) {
    Tsc t;
    t.wrap_u = c.code;
    t.border[1] = t.border[3] = 1.0f;
    // Each pass rewrites the same sampler header, so the bind must notice the header's new
    // contents and not just its unchanged index.
    t.put(0);
    bind();
    const std::vector<u32> p = sample("sampler2D", "texture(t, vec2(gl_FragCoord.x < 1.0 ? -0.375 : 1.375, 0.5))");
    EXPECT_EQ(p[0], c.left) << c.what;
    EXPECT_EQ(p[1], c.right) << c.what;
  }
}

TEST_F(BindingGl, MipFiltersChooseAndBlendLevels) {
  put_tic(1, texture(textures_at, {0xFF0000FFu, 0xFFFF0000u, 0xFF00FF00u}).entry());
  slot(0, 1, 0);
  struct Case {
    const char* what;
    u32 mip;
    u32 want;
  };
  // At LOD 0.75 nearest picks level 1. Linear mixes a quarter of red with three quarters of blue:
  // 0.25 * 255 is about 0x40 and 0.75 * 255 about 0xBF, hence 0xFFBF0040.
  const Case cases[] = {
      {"no mips: level 0", 1, 0xFF0000FFu},
      {"nearest: level 1", 2, 0xFFFF0000u},
      {"linear: a quarter of level 0", 3, 0xFFBF0040u},
  };
  for (const Case& c : cases) {
    Tsc t;
    t.min = t.mag = 2;
    t.mip = c.mip;
    t.put(0);
    bind();
    const u32 got = sample("sampler2D", "textureLod(t, vec2(0.5), 0.75)")[0];
    // Channels are compared one by one with a tolerance of 2, which leaves room for rounding in
    // the level blend.
    for (u32 shift : {0u, 8u, 16u, 24u})
      EXPECT_NEAR(static_cast<int>((got >> shift) & 0xFF), static_cast<int>((c.want >> shift) & 0xFF), 2) << c.what;
  }
}

TEST_F(BindingGl, SamplingShowsTheSwizzle) {
  Tsc{}.put(0);
  // A 0xCF target holding red reads blue through an identity header.
  const u64 at = textures_at + 0x40000;
  Surface* target = gpu_rt_get(at, 4, 4, 0xCF, 0, 0);
  // Red is uploaded straight into the GL texture; the exchange for 0xCF then moves it to the blue
  // output, giving 0xFFFF0000.
  const std::vector<u32> red(16, 0xFF0000FFu);
  gl_api.glBindTexture(GL_TEXTURE_2D, target->gl_texture);
  gl_api.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 4, 4, GL_RGBA, GL_UNSIGNED_BYTE, red.data());
  target->gpu_written = 1;
  put_tic(1, Tic{.address = at, .width = 4, .height = 4, .word0 = rgba8}.entry());
  slot(0, 1, 0);
  bind();
  EXPECT_EQ(sample("sampler2D", "texture(t, vec2(0.5))")[0], 0xFFFF0000u);
  // A memory texture read as (green, zero, one, red).
  put_tic(2, [] {
    TicEntry e = texture(textures_at, {0x80402010u}).entry();
    // The texel 0x80402010 has red 0x10 and green 0x20, so (green, zero, one, red) reads back as
    // 0x10FF0020.
    e.words[0] = (e.words[0] & 0x7FFFF) | 3u << 19 | 0u << 22 | 6u << 25 | 2u << 28;
    return e;
  }());
  slot(0, 2, 0);
  bind();
  EXPECT_EQ(sample("sampler2D", "texture(t, vec2(0.5))")[0], 0x10FF0020u);
}

// Samples the result of two adjustments together: the compare mode turned on for a shadow slot,
// and the depth copy of an R32F texture.
TEST_F(BindingGl, AShadowSlotWithCompareOffComparesLessOrEqual) {
  // A 4 x 4 R32F texture of 0.5 everywhere: its whole GOB holds the value.
  const float half = 0.5f;
  for (u32 i = 0; i < 128; i++) std::memcpy(flatmem::host(textures_at + i * 4), &half, 4);
  put_tic(1, Tic{.address = textures_at, .width = 4, .height = 4, .word0 = r32f}.entry());
  Tsc{}.put(0);
  ShaderTextureSlot shadow = plain_slot(0);
  shadow.shadow = 1;
  slot(0, 1, 0, shadow);
  bind();
  // The two pixels use references on either side of the stored 0.5, and vec4 spreads the
  // comparison's 1 or 0 over all channels.
  const std::vector<u32> p =
      sample("sampler2DShadow", "vec4(texture(t, vec3(0.5, 0.5, gl_FragCoord.x < 1.0 ? 0.25 : 0.75)))");
  EXPECT_EQ(p[0], 0xFFFFFFFFu) << "0.25 <= 0.5";
  EXPECT_EQ(p[1], 0u) << "0.75 > 0.5";
}

// Everything a repair needs is present: a handle past the limit in bank 2, and in bank 3 the
// handle 1, whose header exists. The earlier successful bind alone keeps it from being learned.
TEST_F(BindingGl, AHandleRepairIsNotLearnedAfterAFirstBind) {
  put_tic(1, texture(textures_at, {0xFF0000FFu}).entry());
  Tsc{}.put(0);
  slot(0, 1, 0);
  bind();
  EXPECT_EQ(renderer_counters.textures_ok, 1u);
  // The limit drops to 4, so 0x40 is out of range while header 1 stays inside.
  gpu_texture_pool_set(tic_pool, 4);
  bind_bank(4, 3);
  put_word(bank_at(4, 3), 1);
  put_word(bank_at(4, 2), 0x40);
  LogCapture log;
  const ShaderTextureSlot s = plain_slot(0);
  EXPECT_EQ(gpu_texture_handle_read(4, 2, &s), 0x40u);
  EXPECT_EQ(log.text().find("outside the TIC pool"), std::string::npos);
}

TEST_F(BindingGl, ALevelPinnedSamplerReadsThatLevelsOwnTarget) {
  FormatInfo format;
  gpu_format_info_color(&format, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 4);
  const u64 a = textures_at + 0x80000;
  u64 offset[4] = {};
  // Adds up the level sizes so that offset[m] is where level m of the 64 x 64 chain begins in
  // memory.
  for (u32 m = 0; m < 3; m++) offset[m + 1] = offset[m] + gpu_block_linear_size(64, 64, 1, &format, 3, 0, m, nullptr);
  Surface* level[3];
  for (u32 m = 0; m < 3; m++) {
    // Levels of 64, 32 and 16 pixels are each made a render target of their own, at the address
    // the chain's header implies for that level.
    level[m] = gpu_rt_get(a + offset[m], 64 >> m, 64 >> m, 0xD5, 3 << 4, 0);
    level[m]->gpu_written = 1;
    level[m]->write_count = 1;
  }
  put_tic(1, Tic{.address = a, .width = 64, .height = 64, .word0 = rgba8, .levels = 3, .bh = 3}.entry());
  Tsc pinned;
  // Minimum and maximum are both 2.0, so the sampler can read no level but the third.
  pinned.min_lod = pinned.max_lod = 2 << 8;
  pinned.put(0);
  slot(0, 1, 0);
  LogCapture log;
  bind();
  const Surface* chain = textures_lookup(&tic_at(1));
  ASSERT_NE(chain, nullptr);
  ASSERT_GT(chain->levels, 1u);
  // Drawn contents of level 2 are in its own target, so that texture is bound in place of the
  // chain.
  EXPECT_EQ(bound_on(32, GL_TEXTURE_BINDING_2D), static_cast<GLint>(level[2]->gl_texture));
  const GLint sampler = bound_on(32, GL_SAMPLER_BINDING);
  GLfloat lod = -1;
  testgl::fn<PFNGLGETSAMPLERPARAMETERFVPROC>("glGetSamplerParameterfv")(static_cast<GLuint>(sampler),
                                                                           GL_TEXTURE_MAX_LOD, &lod);
  // The bound target has a single level, so the pinned LOD of 2 has to become 0 in the sampler.
  EXPECT_EQ(lod, 0.0f);
  EXPECT_NE(log.text().find("gpu: mip 2 of 64x64 read from its own render target (sampler pinned to that level)\n"),
            std::string::npos)
      << log.text();
  // With the switch the chain itself is bound.
  setenv("ABL_NO_LOD_RT", "1", 1);
  // The switch takes effect only after the reset, which also drops the remembered binding.
  gpu_binding_reset_for_test();
  bind();
  EXPECT_EQ(bound_on(32, GL_TEXTURE_BINDING_2D), static_cast<GLint>(chain->gl_texture));
  unsetenv("ABL_NO_LOD_RT");
}

// Images find their textures through handles in bank 2 just as samplers do, but binding one for
// writing also marks the texture as written by the GPU.
TEST_F(BindingGl, FragmentImagesBindWritableLevels) {
  put_tic(1, texture(textures_at, {0xFF0000FFu}).entry());
  entry.info.image_count = 2;
  entry.info.images[0] = {0, 3, 0, 0};
  entry.info.images[1] = {1, 4, 0, 0};
  put_word(bank_at(4, 2), 1);
  put_word(bank_at(4, 2) + 4, 9);  // an empty header
  glrec::install();
  // The return value counts the images that found a texture; the one with the empty header does
  // not count.
  EXPECT_EQ(gpu_bind_fragment_images(channel.get(), &entry), 1);
  Surface* tex = textures_lookup(&tic_at(1));
  ASSERT_NE(tex, nullptr);
  // Unit, texture, level 0, not layered, layer 0, then 35001, which is GL_WRITE_ONLY, and the
  // format.
  EXPECT_EQ(glrec::count("glBindImageTexture(0," + std::to_string(tex->gl_texture) + ",0,0,0,35001," +
                         std::to_string(GL_RGBA8) + ")"),
            1);
  // The empty header still gets a call, with texture 0, so unit 1 does not keep an image from
  // earlier.
  EXPECT_EQ(glrec::count("glBindImageTexture(1,0,0,0,0,35001," + std::to_string(GL_R32UI) + ")"), 1);
  glrec::restore();
  // One bind is one write, so the cache knows the texture may now differ from what guest memory
  // holds.
  EXPECT_EQ(tex->write_count, 1u);
  EXPECT_EQ(tex->gpu_written, 1);
  entry.info.images[0].bindless = 1;
  entry.info.images[0].bindless_buffer = 18;  // past the banks: header 0, empty
  EXPECT_EQ(gpu_bind_fragment_images(channel.get(), &entry), 0);
}

}  // namespace
