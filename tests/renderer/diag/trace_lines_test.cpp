// The frame trace's text from small fake state: each line family against its
// exact format, the constant banks and their data file, the draw history,
// the draws-only form, and what arms a trace.
#include <sys/stat.h>

#include <cstring>

#include "support/log_capture.h"
#include "trace_fixture.h"

namespace {

using flatmem::flat_va;
// The trace prints addresses as bare hex: flat_va appears as 4000000 and bank_at as 4200000 in the
// expected lines. The two programs lie 0x8000 apart, which is also the size of each program dump.
constexpr u64 vs_at = flat_va + 0x300000, fs_at = flat_va + 0x308000;
constexpr u64 bank_at = flat_va + 0x200000;

// Writes through the host's view of the flat memory, so the trace finds the floats when it reads
// the same address. The caller keeps the range inside that memory.
void put_floats(u64 address, std::initializer_list<float> values) {
  std::memcpy(flatmem::host(address), values.begin(), values.size() * 4);
}

// Calls the trace functions directly with two fake shader records, so the text can be checked
// without compiling or drawing anything. A test sets targets, registers and constant banks, starts
// a trace, makes its calls, ends the trace and only then compares the files. The base class
// supplies the scratch folder and the helpers that read it back.
class TraceLines : public TraceTest {
 protected:
  // Both records belong to the base fixture's entries list. These are plain pointers into it,
  // valid until the fixture is destroyed.
  ShaderEntry* vertex = nullptr;
  ShaderEntry* fragment = nullptr;

  void SetUp() override {
    TraceTest::SetUp();
    // A skip inside the base SetUp returns from that function alone, so it has to be checked again
    // before the fixture is used.
    if (IsSkipped()) return;
    // Stage 0 is printed as vs and stage 4 as fs. The keys are small so that they are easy to find
    // in the 16 hex digits of a line.
    vertex = entry(0x1111, 0);
    fragment = entry(0x2222, 4);
  }
  void draw(u32 count, u64 fragment_address = fs_at) {
    // The constants appear in the record as idx=0, topo=4 and inst=1. Passing 0 as
    // fragment_address stands for a draw without a fragment program, even though the record is
    // still handed over.
    gpu_trace_draw(channel.get(), vertex, fragment, vs_at, fragment_address, 0, 4, count, 1);
  }
  Surface* colour(u64 address, u32 width, u32 height, u32 format = fmt_rgba8) {
    return gpu_rt_get(address, width, height, format, layout_pitch, 0);
  }
};

// Registers every field of the record reads, each a value of its own.
void record_registers(u32* r) {
  // Registers are 32-bit words, so a float is stored by its bits. A plain assignment would convert
  // 0.5 to the integer 0.
  const auto f = [r](u32 i, float v) { std::memcpy(&r[i], &v, 4); };
  r[0x4B3] = 1, r[0x4C3] = 0x203, r[0x4BA] = 1, r[0x4E0] = 0;
  f(0x282, 0.5f), f(0x285, 0.5f), f(0x302, 0.0f), f(0x303, 1.0f);
  r[0x35F] = 0x101;
  r[0x4D8] = 1, r[0x4D9] = 0, r[0x4B9] = 1;
  // The seven common blend values are not contiguous: six go to 0x4CF to 0x4D4 and the last to
  // 0x4D6, with 0x4D5 left out.
  const u32 common[7] = {1, 0x8006, 0x302, 0x303, 0x8007, 1, 0};
  for (u32 i = 0; i < 6; i++) r[0x4CF + i] = common[i];
  r[0x4D6] = common[6];
  // The values 0x10 to 0x16 print as ind0[10 11 12 13 14 15 16], so a swapped or shifted register
  // shows at once.
  for (u32 i = 0; i < 7; i++) r[0x780 + i] = 0x10 + i;
  r[0x680] = 0x1111, r[0x681] = 0x1011, r[0x3E4] = 1, r[0x4B8] = 0;
  r[0x4BB] = 1, r[0x4C5] = 0x204;
  f(0x4C4, 0.5f);
  r[0x646] = 1, r[0x648] = 0x405, r[0x647] = 0x901;
  // These four print as vp(32,-16,32,16). Registers 0x282 and 0x285 between and after them are the
  // zscale and ztrans set above.
  f(0x280, 32), f(0x281, -16), f(0x283, 32), f(0x284, 16);
  r[0x4EB] = 0x10, r[0x5E4] = 0x11, r[0x35F] = 0x101;
}

TEST_F(TraceLines, ADrawRecordHasEveryLineFamilyInOrder) {
  Surface* rt0 = colour(flat_va, 64, 32);
  Surface* z = gpu_rt_get(flat_va + 0x100000, 64, 32, fmt_d24s8, layout_pitch, 1);
  gpu_draw_targets.colour[0] = rt0;
  gpu_draw_targets.colour_count = 1;
  gpu_draw_targets.depth = z;
  record_registers(regs());
  // Bits 1 and 3 say that the shader reads banks 1 and 3. Bank 1 is bound below and bank 3 is left
  // unbound on purpose, to get its "not bound" line.
  fragment->info.used_cbufs = 1u << 1 | 1u << 3;
  fragment->info.used_sizes[1] = 0x40;
  fragment->info.used_sizes[3] = 0x20;
  fragment->info.untranslated_count = 2;
  std::strcpy(fragment->info.first_untranslated, "IPA.X");
  bank(4, 1, bank_at, 0x100);
  // Four floats make one d[] entry, so the fifth value, 0.25, starts d[1].
  put_floats(bank_at, {1, 2, 3, 4, 0.25f});

  start_trace(7);
  draw(3);
  // The repeat leaves out what is already recorded: no shader lines or dumps, no second copy of
  // the bank, and "(no change)" instead of a picture because nothing was drawn into the target
  // between the two calls.
  draw(3);  // the same programs and an unchanged target
  end_trace();

  // The header names the GL in use, so its fixed pieces are checked one at a time instead of the
  // whole line.
  const std::string header = file("trace.txt").substr(0, file("trace.txt").find('\n') + 1);
  EXPECT_EQ(header.rfind("runtime ", 0), 0u) << header;
  EXPECT_NE(header.find(", GL: "), std::string::npos) << header;
  EXPECT_NE(header.find(", render scale 1.00, frame 7\n"), std::string::npos) << header;
  std::string values = "  fs cb1: d[0]=(1,2,3,4) d[1]=(0.25,0,0,0)";
  // The line shows 16 entries of 16 bytes, 0x100 in total, which is the bound size here. The data
  // file takes just the 0x40 bytes the shader reads.
  for (int i = 2; i < 16; i++) values += " d[" + std::to_string(i) + "]=(0,0,0,0)";
  const std::string blend =
      "  blend en=1,0 indep=1 common[sep=1 eq=8006 src=302 dst=303 eqa=8007 srca=1 dsta=0] "
      "ind0[10 11 12 13 14 15 16] mask=1111/1011 common=1 srgb=0 alphatest=1 f=204 ref=0.500 cull=1/405 front=901 "
      "vp(32,-16,32,16) origin=10 yctl=11 vpctl=101";
  const std::vector<std::string> want = {
      "#1 DRAW vs=0000000000001111 fs=0000000000002222 count=3 inst=1 topo=4 idx=0",
      "  rt0 4000000 64x32 fmt=d5",
      "  z 4100000 64x32 fmt=10014 test=1 func=203 write=1 stencil=0 zscale=0.5 ztrans=0.5 range=0..1 mode=1",
      blend,
      "  shader 0000000000001111 vs: 0 untranslated, failed=0",
      "  shader 0000000000002222 fs: 2 untranslated first: IPA.X, failed=0",
      values,
      "  fs cb1 @4200000 bound=100 reads=40 data=cbdata.bin+0 (40 bytes)",
      "  fs cb3: not bound (reads 20)",
      "  result rt0: d0001.ppm",
      "#2 DRAW vs=0000000000001111 fs=0000000000002222 count=3 inst=1 topo=4 idx=0",
      "  rt0 4000000 64x32 fmt=d5",
      "  z 4100000 64x32 fmt=10014 test=1 func=203 write=1 stencil=0 zscale=0.5 ztrans=0.5 range=0..1 mode=1",
      blend,
      values,
      "  fs cb1 @4200000 bound=100 reads=40 data=cbdata.bin+0 (40 bytes)",
      "  fs cb3: not bound (reads 20)",
      "  result rt0: (no change)",
      "==== end of frame. textures used: 0 ====",
  };
  EXPECT_EQ(lines(), want);
  EXPECT_EQ(file("sh_0000000000001111_vs.bin").size(), 0x8000u);
  EXPECT_EQ(file("sh_0000000000002222_fs.bin").size(), 0x8000u);
  EXPECT_NE(file("sh_0000000000002222_fs.glsl").find("void main"), std::string::npos);
  // Both draws refer to offset 0, so the file holds a single copy of 0x40 bytes.
  EXPECT_EQ(file("cbdata.bin").size(), 0x40u);
  EXPECT_TRUE(exists("d0001.ppm"));
  EXPECT_FALSE(exists("d0002.ppm"));
}

TEST_F(TraceLines, TargetsOfOtherSlotsAndLayeredViewsAreNamed) {
  Surface* a = colour(flat_va, 64, 32);
  Surface* b = colour(flat_va + 0x100000, 32, 16);
  // A copy of b with its own layered_view, so b in the cache stays unchanged. Slots 2 and 3 share
  // this surface and differ just in layer_slot: -1 prints "all layers", 0 prints "one layer".
  Surface volume = *b;
  volume.layered_view = b;  // stands for a target drawn through a layered view
  gpu_draw_targets.colour[1] = a;
  gpu_draw_targets.colour[2] = &volume;
  gpu_draw_targets.colour[3] = &volume;
  gpu_draw_targets.colour_count = 4;
  gpu_fbo_memo.layer_slot[2] = -1;
  gpu_fbo_memo.layer_slot[3] = 0;
  start_trace();
  draw(100, 0);
  end_trace();
  const std::vector<std::string> got = lines();
  // Stops the test before the indexing below could run past a short trace.
  ASSERT_GE(got.size(), 5u);
  EXPECT_EQ(got[1], "  rt1 4000000 64x32 fmt=d5");
  EXPECT_EQ(got[2], "  rt2 4100000 32x16 fmt=d5 (volume: all layers)");
  EXPECT_EQ(got[3], "  rt3 4100000 32x16 fmt=d5 (volume: one layer)");
  // No fragment address: no fragment program files or lines; no target 0.
  EXPECT_EQ(got[got.size() - 2], "  result rt0: -");
  EXPECT_FALSE(exists("sh_0000000000002222_fs.bin"));
  // The memo is global, so the layer slots faked here are cleared by hand.
  gpu_fbo_memo = {};
}

TEST_F(TraceLines, ConstantBanksStoreWhatIsReadOnceEach) {
  struct Case {
    const char* name;
    u32 bound, reads;
    const char* suffix;
    u32 stored;
  };
  // The stored size is what the shader reads, cut to what is bound: 0x300 of 0x200 stores 0x200.
  // With nothing bound the read size counts, with no read size the bound size does, and 0x10000
  // bytes is the most one bank can take.
  const Case cases[] = {
      {"reads past the end", 0x200, 0x300, " (reads past the end)", 0x200},
      {"indexed", 0x200, 0x10000, " (indexed)", 0x200},
      {"reads less than bound", 0x1000, 0x40, "", 0x40},
      {"no bound size", 0, 0x40, " (reads past the end)", 0x40},
      {"bound past 64 KiB", 0x20000, 0, "", 0x10000},
  };
  start_trace();
  u64 offset = 0;
  for (const Case& c : cases) {
    put_floats(bank_at + offset, {static_cast<float>(offset + 1)});  // no two banks alike
    trace_constbuf_data("fs", 2, bank_at + offset, c.bound, c.reads);
    // The step equals the largest bound size in the table, so the banks do not overlap.
    offset += 0x20000;
  }
  // The first bank again, and the same bytes at another address: one copy.
  trace_constbuf_data("fs", 2, bank_at, 0x200, 0x300);
  // Same contents at two addresses: the second is recognised by its bytes, not by its address, and
  // its line points to the offset of the first.
  put_floats(bank_at + 0x300000, {5});
  put_floats(bank_at + 0x310000, {5});
  trace_constbuf_data("vs", 0, bank_at + 0x300000, 0x100, 0x10);
  trace_constbuf_data("vs", 0, bank_at + 0x310000, 0x100, 0x10);
  end_trace();

  const std::vector<std::string> got = lines();
  // Five cases, the repeated first bank, the two equal vs banks and the end line make nine lines.
  ASSERT_EQ(got.size(), std::size(cases) + 4);
  u64 data = 0;
  char want[160];
  for (size_t i = 0; i < std::size(cases); i++) {
    const Case& c = cases[i];
    std::snprintf(want, sizeof want, "  fs cb2 @%llx bound=%x reads=%x%s data=cbdata.bin+%llx (%x bytes)",
                  static_cast<unsigned long long>(bank_at + i * 0x20000), c.bound, c.reads, c.suffix,
                  static_cast<unsigned long long>(data), c.stored);
    EXPECT_EQ(got[i], want) << c.name;
    // Banks are appended without padding, so the offset is the running sum of the stored sizes.
    // After the five cases it is 0x10480, where the vs bank begins.
    data += c.stored;
  }
  EXPECT_EQ(got[5], "  fs cb2 @4200000 bound=200 reads=300 (reads past the end) data=cbdata.bin+0 (200 bytes)");
  std::snprintf(want, sizeof want, "  vs cb0 @4500000 bound=100 reads=10 data=cbdata.bin+%llx (10 bytes)",
                static_cast<unsigned long long>(data));
  EXPECT_EQ(got[6], want);
  // Characters 10 to 16 are the address digits after "  vs cb0 @". The rest of the line, offset
  // included, has to be the same.
  EXPECT_EQ(got[7], std::string(want).replace(10, 7, "4510000"));
  EXPECT_EQ(file("cbdata.bin").size(), data + 0x10);
  const std::string bytes = file("cbdata.bin");
  float first = 0;
  std::memcpy(&first, bytes.data() + data, 4);
  EXPECT_EQ(first, 5.0f);
}

TEST_F(TraceLines, BanksPastTheDataLimitOrWithoutTheDataFileHaveNoOffset) {
  start_trace();
  // Pretends that the data file is full without writing to it, which is why the file is still
  // empty afterwards. The bank line is written all the same, with an offset of all ones to say
  // that there is no data.
  frame_trace.data_size = trace_data_limit;
  trace_constbuf_data("fs", 1, bank_at, 0x100, 0x10);
  end_trace();
  EXPECT_EQ(lines()[0], "  fs cb1 @4200000 bound=100 reads=10 data=cbdata.bin+ffffffffffffffff (10 bytes)");
  EXPECT_EQ(file("cbdata.bin").size(), 0u);

  // A folder where the data file should be: the trace goes on without it.
  ASSERT_EQ(mkdir((dir / "captures/traces/2").c_str(), 0755), 0);
  // A folder under that name makes opening the file for writing fail. Folder 2 itself has no
  // trace.txt, so the next trace still takes it.
  ASSERT_EQ(mkdir((dir / "captures/traces/2/cbdata.bin").c_str(), 0755), 0);
  start_trace();
  trace_constbuf_data("fs", 1, bank_at, 0x100, 0x10);
  end_trace();
  EXPECT_EQ(lines(2)[0], "  fs cb1 @4200000 bound=100 reads=10 data=cbdata.bin+ffffffffffffffff (10 bytes)");
}

TEST_F(TraceLines, DrawsOnlyNumbersEveryDrawAndWritesOneLineForThoseWithTarget0) {
  // Set before the trace starts and removed again below, since the environment is shared by the
  // whole process.
  setenv("ABL_TRACE_DRAWS_ONLY", "1", 1);
  Surface* wide = colour(flat_va, 320, 180);
  fragment->info.texture_count = 1;
  // Texture pool with header 0 naming a 16 x 8 texture at 0x4800000.
  regs()[0x55D] = static_cast<u32>((flat_va + 0x400000) >> 32);
  // The pool address is split over two registers, the high 32 bits in 0x55D and the low 32 bits
  // here.
  regs()[0x55E] = static_cast<u32>(flat_va + 0x400000);
  textest::Tic tic{.address = flat_va + 0x800000, .width = 16, .height = 8};
  std::memcpy(flatmem::host(flat_va + 0x400000), tic.entry().words, 32);
  // Register 0x982 names the bank that holds texture handles. The bank's memory is still zero, so
  // the handle is 0 and selects the first header of the pool.
  bank(4, regs()[0x982], bank_at, 0x100);  // the handle bank: handle 0

  start_trace();
  // Takes number 1 although it leaves no line, so the first line in the file starts with #2.
  draw(3);  // no colour target: numbered, nothing written
  gpu_draw_targets.colour[0] = wide;
  gpu_draw_targets.colour_count = 1;
  draw(3);
  // Nothing changed in the target since the draw before, so this line ends without a picture name.
  draw(7);
  end_trace();
  unsetenv("ABL_TRACE_DRAWS_ONLY");
  const std::vector<std::string> want = {
      "#2 fs=0000000000002222 n=3 target=4000000 320x180 tex0=4800000/16x8 d0002.ppm",
      "#3 fs=0000000000002222 n=7 target=4000000 320x180 tex0=4800000/16x8",
      "==== end of frame. textures used: 0 ====",
  };
  // Each line names tex0, yet the end line counts 0 textures: this form does not enter them in the
  // trace's texture list.
  EXPECT_EQ(lines(), want);
  EXPECT_FALSE(exists("sh_0000000000002222_fs.bin"));
}

// ---- Draw history ----

struct FakeTarget {
  Surface s = {};
  explicit FakeTarget(u32 width, u32 height, u64 address = flat_va) {
    s.gpu_address = address;
    s.width = width;
    s.height = height;
    s.format_key = fmt_rgba8;
    s.is_render_target = 1;
  }
  // The history is allocated with calloc, by the test or by the code under test, and the target
  // owns it. A null pointer is fine here. Copying a target that has a history would free it twice.
  ~FakeTarget() { std::free(s.draw_history); }
};

TEST_F(TraceLines, TheHistoryKeepsTheLast12DrawsOfModerateTargets) {
  // The limit is an area: 0x900 x 0x100 is exactly 0x90000 pixels and still gets a history, while
  // 1024 x 1024 is 0x100000 and gets none.
  FakeTarget small(64, 64), large(1024, 1024, flat_va + 0x100000), limit(0x900, 0x100, flat_va + 0x200000);
  gpu_draw_targets.colour[0] = &small.s;
  gpu_draw_targets.colour[1] = &large.s;
  gpu_draw_targets.colour[2] = &limit.s;
  gpu_draw_targets.colour_count = 3;
  regs()[0x4B9] = 1;
  regs()[0x4D8] = 1;
  // The history prints the values 0x20 to 0x25 as eq to dsta. The seventh register is set but has
  // no place in the line.
  for (u32 i = 0; i < 7; i++) regs()[0x781 + i] = 0x20 + i;
  fragment->info.used_cbufs = 1u << 4;
  fragment->info.used_sizes[4] = 0x30;
  bank(4, 4, bank_at, 0x100);
  surface_table.frame_counter = 5;
  // The count doubles as a mark for each draw. The ring has 12 places, so of draws 1 to 14 it
  // keeps 3 to 14, while draw_history_count goes on to 14.
  for (u32 count = 1; count <= 14; count++) gpu_rt_history_add(channel.get(), vertex, fragment, vs_at, fs_at, count);
  EXPECT_EQ(small.s.draw_history_count, 14u);
  EXPECT_EQ(limit.s.draw_history_count, 14u);  // exactly 0x90000 pixels
  EXPECT_EQ(large.s.draw_history, nullptr);
  gpu_draw_targets = {};

  // Drawn in an earlier frame: the block comes once per trace.
  start_trace(6);
  trace_rt_history(&small.s);
  trace_rt_history(&small.s);
  end_trace();
  std::vector<std::string> want = {"     last 12 draws into 4000000 (64x64 fmt=d5), oldest first:"};
  for (u32 count = 3; count <= 14; count++) {
    want.push_back("     - frame 5 count=" + std::to_string(count) +
                   " vs=0000000000001111 fs=0000000000002222 blend indep=1 en=1 eq=20 src=21 dst=22 eqa=23 srca=24 "
                   "dsta=25");
    // The bank did not change between the draws, so each of the 12 entries points to the same 30
    // hex bytes at offset 0.
    want.push_back("      fs cb4 @4200000 bound=100 reads=30 data=cbdata.bin+0 (30 bytes)");
  }
  want.push_back("==== end of frame. textures used: 0 ====");
  EXPECT_EQ(lines(), want);
  // A shader known from the history alone leaves its GLSL text but no program binary.
  EXPECT_TRUE(exists("sh_0000000000001111_vs.glsl"));
  EXPECT_FALSE(exists("sh_0000000000001111_vs.bin"));

  // A later trace prints it again; not once it was drawn in the traced frame.
  start_trace(8);
  trace_rt_history(&small.s);
  surface_table.frame_counter = 8;
  gpu_draw_targets.colour[0] = &small.s;
  gpu_draw_targets.colour_count = 1;
  // The fifteenth draw, in the traced frame and without a fragment program. Its entry records
  // neither banks nor a fragment address.
  gpu_rt_history_add(channel.get(), vertex, nullptr, vs_at, 0, 3);
  trace_rt_history(&limit.s);
  // 14 draws came before, so the new one overwrites place 14 % 12 = 2.
  const DrawHistoryEntry* e = static_cast<const DrawHistoryEntry*>(small.s.draw_history) + 14 % 12;
  EXPECT_EQ(e->cb_n, 0u);
  EXPECT_EQ(e->fs_address, 0u);
  end_trace();
  const std::vector<std::string> again = lines(2);
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again[0], want[0]);
  // The first block takes one head line and two lines for each of its 12 draws, so the next head
  // is at index 25.
  EXPECT_EQ(again[1 + 2 * 12], "     last 12 draws into 4200000 (2304x256 fmt=d5), oldest first:");
  start_trace(9);
  trace_rt_history(&small.s);  // its newest entry is of frame 8
  end_trace();
  EXPECT_EQ(lines(3)[0], "     last 12 draws into 4000000 (64x64 fmt=d5), oldest first:");
}

TEST_F(TraceLines, ATargetDrawnInTheTracedFrameHasNoHistoryBlock) {
  FakeTarget t(64, 64);
  gpu_draw_targets.colour[0] = &t.s;
  gpu_draw_targets.colour_count = 1;
  start_trace(3);
  // The frame counter is still 3 here, the frame in which the trace began, so the newest entry
  // counts as drawn in the traced frame and the block is left out.
  gpu_rt_history_add(channel.get(), vertex, fragment, vs_at, fs_at, 4);
  trace_rt_history(&t.s);
  // The table holds a pointer to a local target, so it is cleared before that target goes away.
  gpu_draw_targets = {};
  end_trace();
  EXPECT_EQ(lines(), std::vector<std::string>{"==== end of frame. textures used: 0 ===="});
}

TEST_F(TraceLines, PastTheHistoryLimitNoBlockIsWritten) {
  FakeTarget t(64, 64);
  gpu_draw_targets.colour[0] = &t.s;
  gpu_draw_targets.colour_count = 1;
  surface_table.frame_counter = 1;
  // Gives t a real entry from frame 1, so that the limit is the reason its block is missing and
  // not an empty history.
  gpu_rt_history_add(channel.get(), vertex, fragment, vs_at, fs_at, 4);
  gpu_draw_targets = {};
  start_trace(2);
  std::vector<FakeTarget> others;
  // Room for the full number up front, so adding targets never moves or copies the earlier ones.
  others.reserve(trace_max_histories);
  for (i32 i = 0; i < trace_max_histories; i++) others.emplace_back(16, 16, flat_va + 0x1000 * i);
  for (FakeTarget& o : others) {
    // A zeroed entry with a count of one is enough: it names no banks, so its block is exactly a
    // head and one draw line.
    o.s.draw_history = std::calloc(trace_history_entries, sizeof(DrawHistoryEntry));
    o.s.draw_history_count = 1;
    trace_rt_history(&o.s);
  }
  trace_rt_history(&t.s);
  end_trace();
  EXPECT_EQ(frame_trace.history_count, trace_max_histories);
  // Two lines for each of the others (a head and one draw), then the end.
  EXPECT_EQ(lines().size(), 2u * trace_max_histories + 1);
  EXPECT_EQ(lines().back(), "==== end of frame. textures used: 0 ====");
}

// ---- Textures ----

TEST_F(TraceLines, TextureLinesNameTheHeaderTheSurfaceAndItsWriter) {
  const u64 pool = flat_va + 0x400000, texture_at = flat_va + 0x800000;
  regs()[0x55D] = static_cast<u32>(pool >> 32);
  regs()[0x55E] = static_cast<u32>(pool);
  regs()[0x557] = static_cast<u32>((pool + 0x1000) >> 32);
  // The sampler pool lies 0x1000 after the header pool. Handle 0 selects the first entry of both.
  regs()[0x558] = static_cast<u32>(pool + 0x1000);
  bank(4, regs()[0x982], bank_at, 0x100);
  textest::Tic tic{.address = texture_at, .width = 8, .height = 4};
  std::memcpy(flatmem::host(pool), tic.entry().words, 32);
  const u32 tsc[3] = {0x11, 0x22, 0x33};
  std::memcpy(flatmem::host(pool + 0x1000), tsc, sizeof tsc);
  // Texels of one colour: 0x40 0x80 0xC0 0xFF.
  for (u32 i = 0; i < 8 * 4 * 4; i += 4) std::memcpy(flatmem::host(texture_at) + i, "\x40\x80\xC0\xFF", 4);
  fragment->info.texture_count = 1;
  fragment->info.textures[0].dimension = 1;
  fragment->info.textures[0].array = 1;

  start_trace();
  trace_draw_textures(channel.get(), 4, fragment);
  trace_draw_textures(channel.get(), 4, fragment);
  end_trace();
  const TicEntry e = tic.entry();
  char want[256];
  // The first header word is split for the text: the low 19 bits are printed as fmt and the next
  // 12 as swz.
  std::snprintf(want, sizeof want,
                "  fs tex0: sampler type1 array  tic fmt=%05x 8x4x1 type=1 levels=1 srgb=0 addr=4800000 swz=%03x -> "
                "tex #0 8x4  tsc 00000011 00000022 00000033",
                e.words[0] & 0x7FFFF, (e.words[0] >> 19) & 0xFFF);
  const std::vector<std::string> got = lines();
  ASSERT_GE(got.size(), 5u);
  EXPECT_EQ(got[0], want);
  EXPECT_EQ(got[1], want);  // listed once, the same number
  EXPECT_EQ(got[2], "==== end of frame. textures used: 1 ====");
  EXPECT_EQ(got[3].rfind("tex #0 4800000 8x4x1 fmt=", 0), 0u) << got[3];
  EXPECT_NE(got[3].find(" target=de1 levels=1 rt=0"), std::string::npos) << got[3];
  // Texels are printed as fractions of 255: 0x40 is 64 / 255 = 0.251 and 0xC0 is 192 / 255 =
  // 0.7529. With one colour throughout, the mean equals the first texel.
  EXPECT_EQ(got[4], "   texel0=(0.251,0.502,0.7529,1) mean=(0.251,0.502,0.7529,1)");
  // The picture: colour on the left, alpha on the right.
  const std::string picture = file("tex000_4800000_8x4_f" + [&] {
    // The format key is part of the file name, so it is taken from the surface the header resolves
    // to.
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", textures_lookup(&e)->format_key);
    return std::string(hex);
  }() + ".ppm");
  // The picture is 16 wide for a texture of 8 because colour and alpha stand side by side. This
  // PPM header has 12 bytes, so pixels begin at 12 and the alpha half of the first row at 12 + 8 x
  // 3.
  ASSERT_EQ(picture.rfind("P6\n16 4\n255\n", 0), 0u) << picture.substr(0, 16);
  EXPECT_EQ(picture.substr(12, 6), std::string("\x40\x80\xC0\x40\x80\xC0", 6));
  EXPECT_EQ(picture.substr(12 + 8 * 3, 3), std::string("\xFF\xFF\xFF", 3));
}

TEST_F(TraceLines, ARenderTargetTextureNamesItsWriterAndHistory) {
  const u64 pool = flat_va + 0x400000;
  Surface* rt = colour(flat_va + 0x800000, 16, 16);
  regs()[0x55D] = static_cast<u32>(pool >> 32);
  regs()[0x55E] = static_cast<u32>(pool);
  bank(4, regs()[0x982], bank_at, 0x100);
  // The header describes the target's own memory: a linear layout with 16 texels x 4 bytes = 64
  // bytes a row. With these values the lookup returns the target instead of making a texture.
  textest::Tic tic{.address = rt->gpu_address, .width = 16, .height = 16, .block_linear = false, .pitch = 64};
  std::memcpy(flatmem::host(pool), tic.entry().words, 32);
  fragment->info.texture_count = 1;
  rt->writer_shader = 0xABCD;
  rt->writer_frame = 2;
  gpu_draw_targets.colour[0] = rt;
  gpu_draw_targets.colour_count = 1;
  surface_table.frame_counter = 2;
  // Recorded in frame 2 and traced in frame 3. A draw in the traced frame itself would suppress
  // the history block expected below.
  gpu_rt_history_add(channel.get(), vertex, fragment, vs_at, fs_at, 6);
  gpu_draw_targets = {};

  start_trace(3);
  trace_draw_textures(channel.get(), 4, fragment);
  end_trace();
  const TicEntry e = tic.entry();
  Surface* sampled = textures_lookup(&e);
  ASSERT_NE(sampled, nullptr);
  ASSERT_TRUE(sampled->is_render_target) << "the header at the target's address samples the target";
  const std::vector<std::string> got = lines();
  ASSERT_GE(got.size(), 4u);
  EXPECT_NE(got[0].find(" -> RT #0 16x16 "), std::string::npos) << got[0];
  EXPECT_EQ(got[1], "     written by fs 000000000000abcd, frame 2 (now 3)");
  EXPECT_EQ(got[2], "     last 1 draws into 4800000 (16x16 fmt=d5), oldest first:");
}

// ---- Arming and the sink ----

TEST_F(TraceLines, AblTraceNamesTheFrameWhoseEndStartsTheTrace) {
  struct Case {
    const char* value;
    int started_at;  // -1 never
  };
  // With 3 the trace starts at the end of frame 3 and is over at the end of frame 4. Zero and
  // negative values never start one, so folder 2 must not appear.
  for (const Case c : {Case{"3", 3}, Case{"0", -1}, Case{"-4", -1}}) {
    trace_reset_for_test();
    setenv("ABL_TRACE", c.value, 1);
    int started = -1;
    for (u32 frame = 1; frame <= 5; frame++) {
      surface_table.frame_counter = frame;
      trace_frame_end();
      if (trace_recording() && started < 0) started = static_cast<int>(frame);
      if (frame == 4 && c.started_at == 3) {
        EXPECT_FALSE(trace_recording()) << "one frame only";
      }
    }
    EXPECT_EQ(started, c.started_at) << c.value;
  }
  unsetenv("ABL_TRACE");
  EXPECT_NE(file("trace.txt").find(", frame 3\n"), std::string::npos);
  EXPECT_FALSE(exists("trace.txt", 2));
}

TEST_F(TraceLines, AFinishedTraceLogsAndARequestDuringOneFollowsIt) {
  LogCapture log;
  start_trace(2);
  // The request is kept while the first trace records. One frame end then closes folder 1 and
  // opens folder 2, whose header has frame 3 because end_trace() advances the counter first.
  gpu_trace_request_frame();
  end_trace();  // finishes 1 and starts 2 at once
  EXPECT_TRUE(trace_recording());
  end_trace();
  EXPECT_FALSE(trace_recording());
  const std::string text = log.text();
  EXPECT_NE(text.find("trace: recording the next frame into captures/traces/1...\n"), std::string::npos) << text;
  EXPECT_NE(text.find("trace: frame saved in captures/traces/1 (0 draws, 0 images)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("trace: recording the next frame into captures/traces/2...\n"), std::string::npos) << text;
  EXPECT_NE(file("trace.txt", 2).find(", frame 3\n"), std::string::npos);
}

TEST_F(TraceLines, TakenFoldersAreSkippedAndNeverOverwritten) {
  const std::string traces = dir / "captures/traces/";
  ASSERT_EQ(mkdir((dir / "captures").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(traces.c_str(), 0755), 0);
  for (int n = 1; n <= trace_last_folder; n++) {
    const std::string folder = traces + std::to_string(n);
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    // A folder counts as taken when it holds a trace.txt. Folder 2 exists without one, so it is
    // the single free place.
    if (n != 2) host_test_write_file(folder + "/trace.txt", "old\n");
  }
  start_trace();
  end_trace();
  EXPECT_NE(file("trace.txt", 2).find("==== end of frame"), std::string::npos);

  LogCapture log;
  surface_table.frame_counter = 10;
  // start_trace() cannot be used here, because it asserts that recording began.
  gpu_trace_request_frame();
  trace_frame_end();
  EXPECT_FALSE(trace_recording());
  EXPECT_EQ(file("trace.txt", trace_last_folder), "old\n");
  EXPECT_EQ(occurrences(log.text(), "trace: trace folders 1 to 9999 are all taken, no trace written\n"), 1);
}

TEST_F(TraceLines, TheSinkWritesOnlyWhileATraceRecordsAndTextAsItIs) {
  gpu_trace_printf("before %d\n", 1);
  gpu_trace_line("before\n");
  // Outside a trace the number is 0 and none is used up, so the first number inside the trace is
  // still 1.
  EXPECT_EQ(gpu_trace_next_number(), 0);
  EXPECT_EQ(gpu_trace_folder(), nullptr);
  start_trace();
  EXPECT_STREQ(gpu_trace_folder(), "captures/traces/1");
  // The %d has no argument on purpose: this function writes the text unformatted, while
  // gpu_trace_printf() fills its format in.
  gpu_trace_line("DMA lin 100 -> bl 200 len=16 lines=1 remap=0 %d\n");
  gpu_trace_printf("%s %d\n", "x", 2);
  EXPECT_EQ(gpu_trace_next_number(), 1);
  end_trace();
  EXPECT_EQ(gpu_trace_folder(), nullptr);
  gpu_trace_printf("after\n");
  const std::vector<std::string> want = {"DMA lin 100 -> bl 200 len=16 lines=1 remap=0 %d", "x 2",
                                         "==== end of frame. textures used: 0 ===="};
  EXPECT_EQ(lines(), want);
  EXPECT_EQ(file("trace.txt").find("before"), std::string::npos);
}

TEST_F(TraceLines, PastTheDrawLimitNothingIsNumbered) {
  start_trace();
  // Jumps to one below the limit. The next number is the last one given out, then the draw leaves
  // no line and a further request returns 0.
  frame_trace.draws = trace_max_draws - 1;
  EXPECT_EQ(gpu_trace_next_number(), trace_max_draws);
  draw(3);
  EXPECT_EQ(gpu_trace_next_number(), 0);
  end_trace();
  EXPECT_EQ(lines(), std::vector<std::string>{"==== end of frame. textures used: 0 ===="});
}

}  // namespace

namespace {

// Derived records are replaced while a trace records; the end of frame must
// not read one that was freed.
TEST_F(TraceLines, ATextureFreedDuringTheFrameIsLeftOutAtItsEnd) {
  // The hook tells the trace when a surface is freed. Without it the list would keep a pointer
  // that the end of the frame reads after the memory is gone.
  textures_set_cache_hooks({.surface_freed = trace_forget_surface});
  FormatInfo rgba8;
  gpu_format_info_color(&rgba8, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 4);
  Surface* kept = gpu_surface_create(flat_va, 4, 4, 1, 1, GL_TEXTURE_2D, &rgba8, 0x108, 0, 0, 0, 16, 0);
  // Not in the table, as a derived record is not.
  Surface* derived = static_cast<Surface*>(std::calloc(1, sizeof(Surface)));
  *derived = *kept;
  // The copy took over the chain link and the GL texture name of kept. Both are replaced, so that
  // the two records share neither.
  derived->next = nullptr;
  gl_api.glGenTextures(1, &derived->gl_texture);
  start_trace();
  EXPECT_EQ(trace_texture_index(derived), 0);
  EXPECT_EQ(trace_texture_index(kept), 1);
  textures_free(derived);
  // Freeing the first surface does not renumber the others, so lines already written with #1 stay
  // right.
  EXPECT_EQ(trace_texture_index(kept), 1);
  end_trace();
  textures_set_cache_hooks({});
  const std::vector<std::string> got = lines();
  ASSERT_GE(got.size(), 2u);
  // The freed texture still counts in the total, but its own line is missing and the list goes
  // straight to #1.
  EXPECT_EQ(got[0], "==== end of frame. textures used: 2 ====");
  EXPECT_EQ(got[1], "tex #1 4000000 4x4x1 fmt=108 target=de1 levels=1 rt=0");
  for (const std::string& line : got) EXPECT_EQ(line.rfind("tex #0 ", 0), std::string::npos) << line;
}

}  // namespace
