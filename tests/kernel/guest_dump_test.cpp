// The guest crash dump outside a crash: the imports a module left
// unresolved and the branch decoder, both against what binutils say of the
// module the cross toolchain built; what the dump takes for a data pointer;
// a vtable named by its functions' symbols; code windows at the end of a
// region, where the next page is not mapped and a read past it would fault.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/hle.h"
#include "core/memory.h"
#include "core/recompiled_code.h"
#include "kernel/kernel.h"
#include "kernel/kernel_internal.h"
#include "kernel/kernel_reports.h"
#include "support/cross_module.h"
#include "support/log_capture.h"

namespace {

using ull = unsigned long long;

constexpr u64 module_base = 0x8000000;
constexpr u64 module_size = 0x10000;
constexpr u64 data = 0x10000000;  // a read-write page

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string hex(u64 v) {
  char text[24];
  std::snprintf(text, sizeof text, "%llx", static_cast<ull>(v));
  return text;
}

class GuestDump : public testing::Test {
 protected:
  void SetUp() override {
    mem_reserve_guest_space();
    host_commit_memory(guest_memory_base, guest_low_commit_size);
    mem_reset_for_test();
    hle_reset_for_test();
    svc_trace_count.store(0);
    saved_descriptor = module_descriptor;
    ASSERT_EQ(mem_map(data, 0x1000, mem_state_normal, mem_perm_rw), 0);
  }
  void TearDown() override {
    module_descriptor = saved_descriptor;
    hle_reset_for_test();
    unsetenv("ABL_UNRES");
    mem_reset_for_test();
  }

  // The cross-built module, flat at module_base, as the descriptor's only
  // module; its symbols loaded. False when the toolchain was missing.
  bool load_cross_module() {
    if (!cross_module_read(&cross)) return false;
    EXPECT_LE(cross.image.size(), module_size);
    EXPECT_EQ(mem_map(module_base, module_size, mem_state_code, mem_perm_rx), 0);
    std::memcpy(mem_host_pointer(module_base), cross.image.data(), cross.image.size());
    module = GuestModule{};
    module.name = "fixture";
    module.base = module_base;
    module.size = module_size;
    descriptor = ModuleDescriptor{};
    descriptor.version = 1;
    descriptor.module_count = 1;
    descriptor.modules = &module;
    module_descriptor = &descriptor;
    hle_load_symbols_of(&module, 1);
    return true;
  }
  u64 symbol(const std::string& name) const {
    for (const CrossModule::Symbol& s : cross.symbols)
      if (s.name == name) return module_base + s.value;
    ADD_FAILURE() << "no symbol " << name;
    return 0;
  }
  bool weak(const std::string& name) const {
    for (const CrossModule::Symbol& s : cross.symbols)
      if (s.name == name) return s.bind == "WEAK";
    return false;
  }

  static std::string dump(const GuestContext& ctx) {
    LogCapture capture;
    GuestContext copy = ctx;
    kernel_dump_guest_crash(&copy);
    return capture.text();
  }

  CrossModule cross;
  GuestModule module{};
  ModuleDescriptor descriptor{};
  const ModuleDescriptor* saved_descriptor = nullptr;
};

#define NEED_CROSS_MODULE() \
  if (!load_cross_module()) GTEST_SKIP() << "no cross-built guest module (AArch64 toolchain missing)"

// The loader resolved every import but these: each of their slots is listed
// (a weak one marked, a weak one named "__" left out), the PLT's slots
// first, as readelf -r gives the offsets; and the list comes first in the
// dump of a jump to a near-null address.
TEST_F(GuestDump, UnresolvedImportsAreTheSlotsReadelfNamesThatStayZero) {
  NEED_CROSS_MODULE();
  const std::set<std::string> unresolved = {"left_unresolved", "weak_import", "__weak_runtime_hook"};
  for (const CrossModule::Relocation& r : cross.relocations)
    mem_write64(module_base + r.offset, unresolved.count(r.symbol) ? 0 : 0x8000000 + r.offset);

  std::vector<std::string> expected;
  for (int pass = 0; pass < 2; pass++)  // JMPREL (the PLT's slots), then RELA
    for (const CrossModule::Relocation& r : cross.relocations) {
      if ((r.type == 1026) != (pass == 0) || !unresolved.count(r.symbol)) continue;
      if (weak(r.symbol) && r.symbol.rfind("__", 0) == 0) continue;
      expected.push_back("  unresolved in fixture: " + r.symbol + (weak(r.symbol) ? " [weak]" : "") + " (GOT " +
                         hex(module_base + r.offset) + ")");
    }
  ASSERT_GE(expected.size(), 3u);  // the call, and the weak function's call and address

  LogCapture capture;
  kernel_report_unresolved_imports();
  std::string want;
  for (const std::string& line : expected) want += line + "\n";
  want += "  " + std::to_string(expected.size()) + " unresolved imports in total\n";
  EXPECT_EQ(capture.text(), want);

  GuestContext ctx{};
  ctx.pc = 0x10;
  const std::string near_null = dump(ctx);
  EXPECT_EQ(near_null.find("  unresolved in fixture: "), 0u) << near_null;
  EXPECT_LT(near_null.find(" unresolved imports in total\n"), near_null.find("  x0 =")) << near_null;
  ctx.pc = module_base + 0x10;
  EXPECT_FALSE(has(dump(ctx), "unresolved")) << "listed for a pc that is no near-null jump";
  setenv("ABL_UNRES", "1", 1);
  EXPECT_TRUE(has(dump(ctx), "unresolved in fixture: left_unresolved (GOT "));
}

// Every instruction objdump shows: a BL exactly when objdump says "bl",
// with objdump's target, forwards (into the PLT) and backwards.
TEST_F(GuestDump, TheBranchDecoderAgreesWithObjdump) {
  NEED_CROSS_MODULE();
  int branches = 0, backwards = 0;
  for (const CrossModule::Instruction& i : cross.instructions) {
    u64 target = 0;
    const bool bl = kernel_decode_bl(i.word, module_base + i.address, &target);
    EXPECT_EQ(bl, i.mnemonic == "bl") << std::hex << i.address << " " << i.mnemonic;
    if (!bl || i.mnemonic != "bl") continue;
    EXPECT_EQ(target, module_base + i.operand) << std::hex << i.address;
    branches++;
    backwards += i.operand < i.address;
  }
  EXPECT_GE(branches, 5);
  EXPECT_GE(backwards, 1);
  // The immediate's extremes.
  u64 target = 0;
  ASSERT_TRUE(kernel_decode_bl(0x96000000, 0x10000000, &target));  // -2^25 words
  EXPECT_EQ(target, 0x10000000u - 0x8000000u);
  ASSERT_TRUE(kernel_decode_bl(0x95FFFFFF, 0x10000000, &target));  // 2^25 - 1 words
  EXPECT_EQ(target, 0x10000000u + 0x7FFFFFCu);
}

// An object whose first word points at a table of three functions (and a
// zero word after them): the functions by name, then the table's words.
TEST_F(GuestDump, AVtableIsNamedByItsFunctionsSymbols) {
  NEED_CROSS_MODULE();
  const u64 object = data + 0x100, table = data + 0x200;
  const u64 functions[4] = {symbol("_ZN4sead7ExpHeap8tryAllocEmi"), symbol("_ZN4sead7ExpHeap4freeEPv"),
                            symbol("_ZNK4sead7ExpHeap11getFreeSizeEv") + 4, 0};
  std::memcpy(mem_host_pointer(table), functions, sizeof functions);
  mem_write64(object, table);
  GuestContext ctx{};
  ctx.pc = module_base + 0x10;
  ctx.x[3] = object;
  const std::string out = dump(ctx);
  EXPECT_TRUE(has(out, "  mem x3 " + hex(object) + ": " + hex(table) + " 0 0 0\n")) << out;
  EXPECT_TRUE(has(out, "    vtable: [0] <_ZN4sead7ExpHeap8tryAllocEmi+0> [1] <_ZN4sead7ExpHeap4freeEPv+0> [2] "
                       "<_ZNK4sead7ExpHeap11getFreeSizeEv+4>\n"))
      << out;
  EXPECT_TRUE(has(out, "    -> " + hex(table) + ": " + hex(functions[0]) + " " + hex(functions[1]) + " " +
                           hex(functions[2]) + " 0 0 0 0 0\n"))
      << out;
  // A first word that is no data pointer: the object's line alone.
  mem_write64(object, 0x8004);
  const std::string plain = dump(ctx);
  EXPECT_TRUE(has(plain, "  mem x3 " + hex(object) + ": 8004 0 0 0\n")) << plain;
  EXPECT_FALSE(has(plain, "vtable")) << plain;
  EXPECT_FALSE(has(plain, "    -> ")) << plain;
}

// What the dump reads as a data pointer: at least 0x10000, 8-aligned, below
// 0x1FFFFFFFC0 and in readable memory.
TEST_F(GuestDump, DataPointerThresholds) {
  // Low guest memory is outside the map; a readable region made there
  // directly lets the lower bound show (the first 64 KiB are committed, and
  // one page more).
  host_commit_memory(guest_memory_base + 0x10000, 0x1000);
  mem_region_insert(0, {0x8000, 0x9000, mem_state_normal, mem_perm_rw, 0, 0, 0});
  ASSERT_EQ(mem_map(0x1FFFFFF000, 0x1000, mem_state_normal, mem_perm_rw), 0);
  struct Case {
    u64 value;
    bool pointer;
  } cases[] = {
      {0x8000, false},        {0xFFF8, false},         {0x10000, true},         {0x10004, false},
      {data, true},           {data + 4, false},       {data + 0x1000, false},  // the next page is not mapped
      {0x1FFFFFFFB8, true},   {0x1FFFFFFFC0, false},   {0, false},
  };
  for (const Case& c : cases) EXPECT_EQ(kernel_looks_like_data_pointer(c.value), c.pointer) << std::hex << c.value;

  // In the dump: a "mem" line for the register at 0x10000, none at 0x8000.
  GuestContext ctx{};
  ctx.pc = module_base;
  ctx.x[1] = 0x8000;
  ctx.x[2] = 0x10000;
  ctx.x[4] = data + 4;
  const std::string out = dump(ctx);
  EXPECT_FALSE(has(out, "  mem x1 ")) << out;
  EXPECT_TRUE(has(out, "  mem x2 10000: 0 0 0 0\n")) << out;
  EXPECT_FALSE(has(out, "  mem x4 ")) << out;
}

// A code page whose next page is not mapped: every window stops at the end
// of the region (or starts at its beginning) instead of reading on.
TEST_F(GuestDump, CodeWindowsStopAtTheEndOfTheirRegion) {
  constexpr u64 code = 0x9000000;
  ASSERT_EQ(mem_map(code, 0x1000, mem_state_code, mem_perm_rx), 0);
  for (u64 i = 0; i < 0x1000 / 4; i++) mem_write32(code + 4 * i, 0xD5030000u | static_cast<u32>(i));

  struct Case {
    u64 address;
    u64 first;
    u32 words;
  } cases[] = {
      {code + 0xFF0, code + 0xFF0 - 384, (0x1000 - (0xFF0 - 384)) / 4},  // cut at the end
      {code + 0x10, code, 112},                                          // starts at the region
      {code + 0x800, code + 0x800 - 384, 112},
  };
  for (const Case& c : cases) {
    LogCapture capture;
    kernel_log_code_window(c.address);
    const std::string out = capture.text();
    SCOPED_TRACE(out);
    ASSERT_EQ(out.find("    code " + hex(c.first) + ":\n     "), 0u);
    u32 words = 0;
    for (size_t at = out.find(':'); (at = out.find_first_of("0123456789abcdef", at + 1)) != std::string::npos;
         at += 8)
      words++;
    EXPECT_EQ(words, c.words);
    const u32 last = 0xD5030000u | static_cast<u32>((c.first - code) / 4 + c.words - 1);
    EXPECT_TRUE(has(out, " " + hex(last) + "\n") || has(out, "     " + hex(last) + "\n"));
  }
  // Nothing for an address outside any region.
  LogCapture capture;
  kernel_log_code_window(code + 0x1000);
  EXPECT_EQ(capture.text(), "");

  // The dump's lines around a return address near the end: whole lines only.
  GuestContext ctx{};
  ctx.pc = code;
  ctx.x[30] = code + 0xFF8;
  const std::string out = dump(ctx);
  std::vector<std::string> lines;
  for (size_t at = 0; (at = out.find("\n  code ", at)) != std::string::npos; at++)
    lines.push_back(out.substr(at + 8, out.find(':', at) - at - 8));
  EXPECT_EQ(lines, (std::vector<std::string>{hex(code + 0xFF8 - 192), hex(code + 0xFF8 - 128),
                                             hex(code + 0xFF8 - 64)}))
      << out;
}

}  // namespace
