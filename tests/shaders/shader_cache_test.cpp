// The shader cache's lookups over GPU memory: the front table's same-submit
// hits, write tracking and revalidation, the chains, the variant formulas of
// every stage, and the constant-buffer reader.
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "core/settings.h"
#include "gpu/gpu_channel.h"
#include "host/deferred_write.h"
#include "shaders/shader_cache_fixture.h"
#include "support/host_test_dir.h"
#include "support/log_capture.h"

namespace cachetest {
namespace {

using mxasm::encode;

// The first lookup translates, the second is answered from the address's slot, and the third comes
// one submit later with tracking off. Both kinds of reuse count as hits, so three lookups end as
// one new shader and two hits.
TEST_F(ShaderCacheTest, TwoLookupsInOneSubmitReadMemoryOnce) {
  put(0x1000, program(7));
  ShaderEntry* first = shaders_get(va + 0x1000, 0, 0, 0);
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(first->failed);
  ASSERT_NE(first->glsl, nullptr);
  EXPECT_EQ(shader_cache_stats.new_shaders, 1u);

  // The translation above already read memory, so the counters restart here to measure the second
  // lookup alone.
  counts = {};
  EXPECT_EQ(shaders_get(va + 0x1000, 0, 0, 0), first);
  EXPECT_EQ(counts.any(), 0) << "a same-submit hit reads nothing";
  EXPECT_EQ(shader_cache_stats.hits, 1u);

  // The next submit without write tracking proves the bytes by their hash.
  submit++;
  EXPECT_EQ(shaders_get(va + 0x1000, 0, 0, 0), first);
  EXPECT_GT(counts.any(), 0);
  EXPECT_EQ(shader_cache_stats.hits, 2u);
  EXPECT_EQ(shader_cache_stats.lookups, 3u);
}

TEST_F(ShaderCacheTest, RewrittenProgramGetsANewEntryAndTheOldOneServesItsBytesAgain) {
  put(0x1000, program(7));
  ShaderEntry* old_entry = shaders_get(va + 0x1000, 0, 0, 0);
  // The submit has to move before the rewrite is looked up: within one submit the slot answers
  // without reading memory and would still return the old entry.
  submit++;
  put(0x1000, program(8));
  ShaderEntry* new_entry = shaders_get(va + 0x1000, 0, 0, 0);
  EXPECT_NE(new_entry, old_entry);
  EXPECT_NE(new_entry->key, old_entry->key);
  EXPECT_EQ(shader_cache_stats.new_shaders, 2u);

  // Entries are found by their bytes as well as by address, so the rewrite did not discard the
  // first translation. Restoring value 7 leads back to the same pointer.
  submit++;
  put(0x1000, program(7));
  EXPECT_EQ(shaders_get(va + 0x1000, 0, 0, 0), old_entry);
  EXPECT_EQ(shader_cache_stats.new_shaders, 2u) << "no translation for bytes seen before";
}

TEST_F(ShaderCacheTest, SameBytesAtTwoAddressesShareOneTranslation) {
  put(0x1000, program(9));
  put(0x9000, program(9));
  ShaderEntry* a = shaders_get(va + 0x1000, 0, 0, 0);
  ShaderEntry* b = shaders_get(va + 0x9000, 0, 0, 0);
  EXPECT_EQ(a, b);
  EXPECT_EQ(shader_cache_stats.new_shaders, 1u);
  // Both addresses have their own slot now: each answers its submit alone.
  counts = {};
  EXPECT_EQ(shaders_get(va + 0x1000, 0, 0, 0), a);
  EXPECT_EQ(shaders_get(va + 0x9000, 0, 0, 0), a);
  EXPECT_EQ(counts.any(), 0);
}

TEST_F(ShaderCacheTest, WriteTrackingStandsInForTheHashFor240Submits) {
  put(0x1000, program(7));
  ShaderEntry* entry = shaders_get(va + 0x1000, 0, 0, 0);  // proven at submit 1
  // The fixture's service lambdas read these globals on each call, so changing one takes effect
  // without calling use_services() again.
  tracking_state = 1;
  // The full check was at submit 1, so submit 240 is 239 submits later and still trusts tracking,
  // while 241 is exactly 240 later and hashes.
  for (u32 now : {2u, 100u, 240u}) {
    submit = now;
    counts = {};
    EXPECT_EQ(shaders_get(va + 0x1000, 0, 0, 0), entry);
    EXPECT_EQ(counts.any(), 0) << "submit " << now;
  }
  // 240 submits after the last full check the bytes are hashed again.
  submit = 241;
  counts = {};
  EXPECT_EQ(shaders_get(va + 0x1000, 0, 0, 0), entry);
  EXPECT_GT(counts.any(), 0);
  // A newer page stamp also sends it to the hash, which finds new bytes.
  submit = 242;
  // Submit 241 has just renewed the full check, so at 242 the age limit cannot cause the hash.
  // Only the reported page write can.
  pages_written = 1;
  put(0x1000, program(5));
  EXPECT_NE(shaders_get(va + 0x1000, 0, 0, 0), entry);
}

TEST_F(ShaderCacheTest, ProgramAgainstTheHolePageReadsZerosThroughACopy) {
  // The 64 KiB window from the page before the hole is not contiguous.
  put(hole - 0x1000, program(3));
  // A nonzero read count shows the copying path was taken, since a direct pointer needs the whole
  // window to be contiguous.
  ShaderEntry* entry = shaders_get(va + hole - 0x1000, 0, 0, 0);
  EXPECT_GT(counts.reads, 0);
  EXPECT_FALSE(entry->failed);
  // Wholly unmapped: zeros, which still give an entry with text.
  ShaderEntry* zeros = shaders_get(va + hole, 0, 0, 0);
  EXPECT_NE(zeros, nullptr);
  EXPECT_NE(zeros->glsl, nullptr);
}

TEST_F(ShaderCacheTest, GeometrySlotGivesTheVertexProgramItsOwnVariant) {
  put(0x1000, program(7));
  std::vector<u32> regs(0x1000, 0);
  shaders_set_draw_context(regs.data(), 3);
  ShaderEntry* alone = shaders_get(va + 0x1000, 0, 0, 0);
  // The draw context holds a pointer to regs, so this write is seen by the next lookup without
  // setting the context again. Address and submit stay the same, so the slot alone must not decide
  // the answer. 0x840 is 0x800 + 16 * 4, the first word of slot 4.
  regs[0x840] = 1;
  ShaderEntry* with_geometry = shaders_get(va + 0x1000, 0, 0, 0);
  EXPECT_NE(alone, with_geometry);
  // XOR cancels whatever the two variants share and leaves just the term added for the geometry
  // program. The key covers the program bytes, which did not change.
  EXPECT_EQ(alone->variant ^ with_geometry->variant, 0xa341316cu);
  EXPECT_EQ(alone->key, with_geometry->key);
  // The variant with a geometry program has no flip: that program flips.
  EXPECT_NE(std::string(alone->glsl).find("abl_vp.x"), std::string::npos);
  EXPECT_EQ(std::string(with_geometry->glsl).find("abl_vp"), std::string::npos);
}

// These values identify cached variants, so a changed constant or a wider multiply shows up here.
// For the vertex case, 4 * 31 = 124 and 5 ^ 124 = 121.
TEST(ShaderVariants, Formulas) {
  // Hand-computed: 32-bit products that wrap.
  EXPECT_EQ(shaders_vertex_variant(0b101, 0b100, nullptr), 0b101u ^ (0b100u * 31));
  // The full product is 0x191c35f41. Keeping the low 32 bits gives the 0x91c35f41 expected on the
  // next line.
  EXPECT_EQ(shaders_geometry_variant(3), 3u * 0x85ebca6bu);
  EXPECT_EQ(shaders_geometry_variant(3), 0x91c35f41u);
  EXPECT_EQ(shaders_fragment_variant(1, 1, 0), 0x9e3779b1u ^ 0x85ebca6bu);
  EXPECT_EQ(shaders_fragment_extra_key(1, 1), 0x6bd88c9eu);
  // With both texture masks zero the extra key passes through unchanged, which is why an integer
  // render target alone later yields this same number.
  EXPECT_EQ(shaders_fragment_variant(0, 0, shaders_fragment_extra_key(1, 1)), 0x6bd88c9eu);
}

// A fragment program with one 2D texture binding and the given output map.
std::vector<uint8_t> fragment_program(bool writes_colour) {
  mxasm::Header h;
  // Without this call the header declares no output for target 0, which is what the output mask
  // test relies on.
  if (writes_colour) h.output_mask(0, 0xF);
  mxasm::Program p(h);
  p.emit(MX_TEX, {{"rd", 8}, {"ra", 0}, {"rb", 4}, {"ttype", 2}, {"mask", 0xF}});
  p.emit(MX_EXIT, {{"cc", 0xF}});
  return p.bytes();
}

// Adds a zeroed channel whose registers describe one texture pool and, on request, one render
// target. The base TearDown clears the draw context before the channel member is freed, so the
// cache does not keep a pointer to freed registers.
class FragmentVariantTest : public ShaderCacheTest {
 protected:
  void SetUp() override {
    // The base SetUp must run first: it maps the GPU range and sets the draw context to null,
    // which would undo the call at the end of this method.
    ShaderCacheTest::SetUp();
    // Zeroed storage makes each register a test does not set read as 0. Memory from calloc must go
    // back through free, hence the custom deleter.
    channel.reset(static_cast<GpuChannel*>(std::calloc(1, sizeof(GpuChannel))));
    u32* regs = channel->maxwell3d;
    // Texture headers at va + 0x30000; handle 0 selects the first.
    regs[0x55d] = static_cast<u32>((va + 0x30000) >> 32);
    // The cast keeps the low half: 0x500030000 is split into 5 in the register before and
    // 0x00030000 here.
    regs[0x55e] = static_cast<u32>(va + 0x30000);
    regs[0x55f] = 16;
    shaders_set_draw_context(regs, 3);
  }
  void set_texture_type(u32 type) {
    std::vector<uint8_t> header(32, 0);
    // The type sits from bit 7 up in the header's first word, so type 3 is stored as 0x180 and
    // type 4 as 0x200.
    const u32 word0 = type << 7;
    std::memcpy(header.data(), &word0, 4);
    put(0x30000, header);
  }
  // One render target mapped to block 0 with a non-zero format word.
  void bind_render_target(u32 format) {
    channel->maxwell3d[0x487] = 1;
    channel->maxwell3d[0x204] = format;
  }
  struct FreeChannel {
    void operator()(GpuChannel* c) const { std::free(c); }
  };
  std::unique_ptr<GpuChannel, FreeChannel> channel;
};

// OpenGL internal formats, which the stub services report in place of a real format table.
constexpr u32 kRgba32i = 0x8D82, kRgba32ui = 0x8D70;

TEST_F(FragmentVariantTest, PlainTargetsAndTexturesAreTheBaseVariant) {
  put(0x2000, fragment_program(true));
  set_texture_type(0);
  bind_render_target(0xd5);
  ShaderEntry* entry = shaders_get_fragment(channel.get(), va + 0x2000);
  EXPECT_EQ(entry->variant, 0u);
  EXPECT_EQ(entry->info.texture_count, 1u);
  EXPECT_EQ(shader_cache_stats.new_shaders, 1u);
}

TEST_F(FragmentVariantTest, SignedIntegerTarget0) {
  put(0x2000, fragment_program(true));
  bind_render_target(0xc1);
  // The stub ignores the format word, so whatever target is bound counts as signed integer. The
  // assignment changes only the fixture's copy of the services until use_services() passes it on.
  services.gpu_rt_format_info = [](ShaderFormatFacts* out, u32) { *out = {kRgba32i, 1}; };
  services.gpu_format_is_signed_int = [](u32 format) { return format == kRgba32i ? 1 : 0; };
  use_services();
  ShaderEntry* entry = shaders_get_fragment(channel.get(), va + 0x2000);
  // Integer mask 1 and signed mask 1 give shaders_fragment_extra_key(1, 1), and the texture adds
  // nothing.
  EXPECT_EQ(entry->variant, 0x6bd88c9eu);
  EXPECT_EQ(entry->info.in.rt_int_mask, 1u);
  EXPECT_EQ(entry->info.in.rt_signed_mask, 1u);
  EXPECT_NE(std::string(entry->glsl).find("ivec4"), std::string::npos);
  EXPECT_EQ(shader_cache_stats.new_shaders, 2u) << "the base entry, then the variant";
}

// The target is integer as far as the service reports, but the program does not write it. Its mask
// bit is dropped, the variant stays 0 and no second translation is made.
TEST_F(FragmentVariantTest, OutputMask0DropsTheTargetMask) {
  put(0x2000, fragment_program(false));
  bind_render_target(0xc1);
  services.gpu_rt_format_info = [](ShaderFormatFacts* out, u32) { *out = {kRgba32ui, 1}; };
  use_services();
  ShaderEntry* entry = shaders_get_fragment(channel.get(), va + 0x2000);
  EXPECT_EQ(entry->variant, 0u);
  EXPECT_EQ(shader_cache_stats.new_shaders, 1u);
}

TEST_F(FragmentVariantTest, IntegerTextureByItsHeaderTypeWithoutATextureCache) {
  put(0x2000, fragment_program(true));
  struct Case {
    u32 type;
    u32 variant;
  };
  const Case cases[] = {
      {3, 0x9e3779b1u ^ 0x85ebca6bu ^ 0x5a5a0000u},  // signed integer
      {4, 0x9e3779b1u ^ 0x5a5a0000u},                // unsigned integer
      {2, 0},                                        // float: the base entry
  };
  // Address and submit are the same for all three cases, so the changing variant shows that the
  // texture header is consulted again even within one submit. Signed gives 0x4186b3da and unsigned
  // 0xc46d79b1, the signed mask's term being the difference.
  for (const Case& c : cases) {
    set_texture_type(c.type);
    ShaderEntry* entry = shaders_get_fragment(channel.get(), va + 0x2000);
    EXPECT_EQ(entry->variant, c.variant) << "TIC type " << c.type;
  }
  // A texture the cache knows wins over the header type.
  services.textures_lookup = [](const u8*, ShaderFormatFacts* out) {
    *out = {kRgba32ui, 1};
    return 1;
  };
  u32 pool_limit = 0;
  // The service is a plain function pointer, so its lambda cannot capture the local. A static
  // pointer carries the address instead, and it is assigned separately so that a repeated run
  // points at the new local.
  static u32* limit_seen;
  limit_seen = &pool_limit;
  services.gpu_texture_pool = [](u64, u32 limit) { *limit_seen = limit; };
  use_services();
  // The header now says signed while the lookup stub says unsigned. The expected value lacks the
  // signed term, so the two sources cannot be confused.
  set_texture_type(3);
  EXPECT_EQ(shaders_get_fragment(channel.get(), va + 0x2000)->variant, 0x9e3779b1u ^ 0x5a5a0000u);
  // The limit comes from register 0x55f, set to 16 in SetUp.
  EXPECT_EQ(pool_limit, 16u);
}

TEST_F(ShaderCacheTest, ConstantBufferWordsOfTheBoundTable) {
  // Buffer 1: 16 bytes at 0x20000; buffer 2: size 0 (65,536) at 0x50000.
  services.const_buf_binding = [](u32, u32 index, u64* address, u32* size) {
    if (index == 1) *address = va + 0x20000, *size = 16;
    else if (index == 2) *address = va + 0x50000, *size = 0;
    else return 0;
    return 1;
  };
  use_services();
  const std::vector<uint8_t> words = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0};
  put(0x20000, words);
  // 65,532 + 4 = 65,536, so this is the last whole word of the largest buffer.
  put(0x50000 + 65532, {9, 0, 0, 0});
  struct Case {
    u32 buffer, offset;
    i32 known;
    u32 word;
  };
  // A read is known only if offset + 4 fits in the size: 12 + 4 = 16 does, 13 + 4 = 17 does not.
  const Case cases[] = {
      {18, 0, 0, 0},          // past the table
      {3, 0, 0, 0},           // unbound
      {1, 12, 1, 4},          // the last whole word
      {1, 13, 0, 0},          // would end past the size
      {1, 16, 0, 0},          // at the end
      {2, 65532, 1, 9},       // size 0 reads as 65,536
      {2, 65533, 0, 0},
  };
  for (const Case& c : cases) {
    // The marker shows that a failed read leaves the output untouched, rather than storing zero.
    u32 out = 0xDEADBEEF;
    EXPECT_EQ(shaders_cb_word(c.buffer, c.offset, &out), c.known) << c.buffer << ":" << c.offset;
    EXPECT_EQ(out, c.known ? c.word : 0xDEADBEEFu) << c.buffer << ":" << c.offset;
  }
}

TEST_F(ShaderCacheTest, UntrackedHandlesAreLoggedAndTheFirst8ProgramsSaved) {
  HostTestDir dir;
  char old_dir[4096];
  // The captures are written under a relative path, so the test works inside its own directory and
  // returns to the old one at the end.
  ASSERT_NE(getcwd(old_dir, sizeof old_dir), nullptr);
  ASSERT_EQ(chdir(dir.path.c_str()), 0);
  LogCapture log;
  std::vector<ShaderKey> keys;
  for (u32 n = 0; n < 9; n++) {
    mxasm::Header h;
    h.output_mask(0, 0xF);
    mxasm::Program p(h);
    // The immediate gives each program its own key. Equal bytes would share one entry and be
    // reported once.
    p.emit(MX_MOV32I, {{"rd", 2}, {"imm32", n}});
    // Nothing in the program writes r1 or r4, so the texture handle cannot be traced to a constant
    // buffer.
    p.emit(MX_TEX_B, {{"rd", 8}, {"ra", 1}, {"rb", 4}, {"ttype", 2}, {"mask", 1}});
    p.emit(MX_EXIT, {{"cc", 0xF}});
    put(0x3000 + n * 0x1000, p.bytes());
    keys.push_back(shaders_get(va + 0x3000 + n * 0x1000, 4, 0, 0)->key);
  }
  // The files are written through a deferred queue, so it must be empty before they are read back.
  ASSERT_EQ(gl_write_file_drain(10'000'000'000ull), 1);
  const std::string text = log.text();
  // The warning appears for all nine programs, while the request to send a file stops with the
  // eighth, the last one saved.
  EXPECT_EQ(occurrences(text, ": 1 untranslated instructions (first: TEX.B (untracked handle)"), 9) << text;
  EXPECT_EQ(occurrences(text, "(send it so the missing texture can be analyzed)\n"), 8) << text;
  for (u32 n = 0; n < 9; n++) {
    char path[64];
    std::snprintf(path, sizeof path, "captures/failed/%016llx_fs.bin", static_cast<unsigned long long>(keys[n]));
    const std::string saved = host_test_read_file(path);
    // The dump is the whole 64 KiB window, not just the few instructions of the program.
    if (n < 8)
      EXPECT_EQ(saved.size(), 65536u) << path;
    else
      EXPECT_EQ(saved, "<missing>") << path;
  }
  ASSERT_EQ(chdir(old_dir), 0);
}

TEST_F(ShaderCacheTest, DiagnosticsDumpTheFirst24ComputedBranches) {
  HostTestDir dir;
  char old_dir[4096];
  ASSERT_NE(getcwd(old_dir, sizeof old_dir), nullptr);
  ASSERT_EQ(chdir(dir.path.c_str()), 0);
  // This is a global that the fixture does not restore, so the test sets it back to 0 after the
  // lookups.
  settings.diag = 1;
  services.const_buf_binding = [](u32, u32 index, u64* address, u32* size) {
    // Only buffer 0 is bound, so each dump should have a 256-byte _cb0 file and no _cb1 file.
    if (index != 0) return 0;
    *address = va + 0x20000;
    *size = 256;
    return 1;
  };
  use_services();
  std::vector<u32> regs(0x1000, 0);
  // Each slot has 16 registers from 0x800, the first being cfg and the second offset. These two
  // lines fill slot 1.
  regs[0x800 + 16 * 1] = 0x11;
  regs[0x801 + 16 * 1] = 0x2000;
  shaders_set_draw_context(regs.data(), 3);
  std::vector<ShaderKey> keys;
  for (u32 n = 0; n < 25; n++) {
    mxasm::Program p;
    p.emit(MX_MOV32I, {{"rd", 2}, {"imm32", n}});
    p.emit(MX_BRX, {{"ra", 1}, {"offset", 0}});
    p.emit(MX_EXIT, {{"cc", 0xF}});
    // The last program starts at 0x1b000 and its 64 KiB window ends at 0x2b000, below the hole
    // page at 0x40000.
    put(0x3000 + n * 0x1000, p.bytes());
    ShaderEntry* e = shaders_get(va + 0x3000 + n * 0x1000, 0, 0, 0);
    ASSERT_NE(std::string(e->glsl).find("uint t_ = uint("), std::string::npos);
    keys.push_back(e->key);
  }
  settings.diag = 0;
  const auto file = [](ShaderKey key, const char* suffix) {
    char path[96];
    std::snprintf(path, sizeof path, "captures/failed/%016llx%s", static_cast<unsigned long long>(key), suffix);
    return host_test_read_file(path);
  };
  for (u32 n = 0; n < 25; n++) {
    if (n == 24) {
      EXPECT_EQ(file(keys[n], "_vs.bin"), "<missing>");
      continue;
    }
    EXPECT_EQ(file(keys[n], "_vs.bin").size(), 65536u) << n;
    EXPECT_EQ(file(keys[n], "_cb0.bin").size(), 256u) << n;
    EXPECT_EQ(file(keys[n], "_cb1.bin"), "<missing>") << n;
  }
  const std::string stages = file(keys[0], "_stages.txt");
  // The first line takes 37 characters with its newline, and 23 more reach into slot 1's line just
  // past its cfg value.
  EXPECT_EQ(stages.substr(0, 60), "slot 0: cfg=00000000 offset=00000000\nslot 1: cfg=00000011 of") << stages;
  // Six newlines mean one line per slot, with unused slots listed too.
  EXPECT_EQ(occurrences(stages, "\n"), 6);
  ASSERT_EQ(chdir(old_dir), 0);
}

}  // namespace
}  // namespace cachetest
