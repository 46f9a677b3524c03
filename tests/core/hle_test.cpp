// Guest symbols from a module image built in guest memory (MOD0, a dynamic
// section, symbols with real mangled names), the hooks installed over them,
// the heap lock, the controller answers and the symbolizer; hostile modules
// give no symbols and no fault.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/hle.h"
#include "memory_fixture.h"
#include "support/cross_module.h"
#include "support/log_capture.h"

namespace {

// The test module sits in one mapped code region: 0x40000 bytes give 0x10000 dispatch slots, one
// for each 4-byte instruction.
constexpr u64 base = 0x8000000;
constexpr u64 size = 0x40000;
// Offsets from base, all below the 0x10000 bytes that write() clears. At 24 bytes an entry, the
// symbol table has room for 1184 entries before it would run into the hash header at 0x7F00; the
// names have 0x8000 to 0xFFFF.
constexpr u32 symtab = 0x1000, strtab = 0x8000, hash = 0x7F00, dynamic = 0x200, mod0 = 0x100;

// The mangled parameter list names ControllerSupportResultInfo. That is what sends this symbol to
// the hook that fills in a result, where a ShowControllerSupport without it gets the plain one.
const char* const support_name =
    "_ZN2nn3hid21ShowControllerSupportEPNS0_27ControllerSupportResultInfoERKNS0_22ControllerSupportArgE";

struct ModuleImage {
  std::vector<std::pair<std::string, u64>> symbols;  // name, offset from base
  // Only the value stored in the dynamic section. write() puts the symbols at symtab whatever this
  // says.
  u32 dynamic_symtab = symtab;
  u32 hash_count_override = 0;

  // Lays out just enough of an ELF image for the symbol loader: header word, MOD0, dynamic
  // section, hash count, symbols, names. The base must be mapped already. Clearing first removes
  // whatever an earlier image or a spoiled field left behind.
  void write() const {
    u8* m = mem_host_pointer(base);
    std::memset(m, 0, 0x10000);
    const u32 header[2] = {0, mod0};
    std::memcpy(m, header, 8);
    // The magic reads "MOD0" in little-endian bytes. The second word counts from the MOD0 header
    // and not from the module, hence the subtraction: 0x200 - 0x100 = 0x100.
    const u32 mod0_words[2] = {0x30444F4D, dynamic - mod0};
    std::memcpy(m + mod0, mod0_words, 8);
    // ELF tag and value pairs: 6 is the symbol table, 5 the string table, 4 the hash table, 0 ends
    // the list. The values are offsets in the module, without the base added.
    const u64 entries[] = {6, dynamic_symtab, 5, strtab, 4, hash, 0, 0};
    std::memcpy(m + dynamic, entries, sizeof entries);
    // The second word of an ELF hash table, its chain count, equals the number of symbols. The
    // extra one is the null symbol at index 0.
    const u32 count = hash_count_override ? hash_count_override : static_cast<u32>(symbols.size() + 1);
    std::memcpy(m + hash + 4, &count, 4);
    // Offset 0 of a string table is the empty name, so real names start at 1. With "second" first,
    // the next name starts at 1 + 6 + 1 = 8.
    u32 name_at = 1;
    for (u64 i = 0; i < symbols.size(); i++) {
      // Entry 0 stays zero as the null symbol. In each 24-byte entry the name offset is at 0, the
      // section index at 6 and the value at 8; the type and size stay zero.
      u8* s = m + symtab + 24 * (i + 1);
      // A nonzero section index marks the symbol as defined; 0 would mean undefined.
      const u16 section = 1;
      std::memcpy(s, &name_at, 4);
      std::memcpy(s + 6, &section, 2);
      std::memcpy(s + 8, &symbols[i].second, 8);
      std::memcpy(m + strtab + name_at, symbols[i].first.c_str(), symbols[i].first.size() + 1);
      name_at += static_cast<u32>(symbols[i].first.size() + 1);
    }
  }
};

// Stands in for a translated function: it returns at once by setting pc to the link register x30.
// Its address in a slot shows that no hook was put there.
void marker_entry(GuestContext* ctx, u64) { ctx->pc = ctx->x[30]; }

// Points the global dispatch table and code range at a table of its own, so hooks land where a
// test can inspect them. Each test starts with an empty table and one mapped module named "main".
class Hle : public MemoryTest {
 protected:
  void SetUp() override {
    MemoryTest::SetUp();
    hle_reset_for_test();
    ASSERT_EQ(mem_map(base, size, mem_state_code, mem_perm_rx), 0);
    saved_table = dispatch_table;
    saved_start = code_start;
    saved_end = code_end;
    table.assign(size / 4, nullptr);
    dispatch_table = table.data();
    code_start = base;
    code_end = base + size;
    module = GuestModule{};
    module.name = "main";
    module.base = base;
    module.size = size;
  }
  // The globals go back before the table they pointed into is destroyed. The two switches are
  // cleared here and not in the test that sets them, so that a test which ends early cannot switch
  // off hooks for the next one.
  void TearDown() override {
    dispatch_table = saved_table;
    code_start = saved_start;
    code_end = saved_end;
    hle_reset_for_test();
    unsetenv("ABL_NO_HLE");
    unsetenv("ABL_NO_HEAP_LOCK");
    MemoryTest::TearDown();
  }
  void load(const ModuleImage& image) {
    image.write();
    hle_load_symbols_of(&module, 1);
  }
  // Installs over the image with the module as the descriptor's.
  std::string install(const ModuleImage& image) {
    image.write();
    return install_written();
  }
  // Installs over whatever guest memory holds now, so a test can supply an image of its own. The
  // descriptor is a local variable, so the global pointer to it must be cleared before returning.
  // Capture starts before the install to catch its log lines.
  std::string install_written() {
    ModuleDescriptor d{};
    d.module_count = 1;
    d.modules = &module;
    module_descriptor = &d;
    LogCapture capture;
    hle_install();
    module_descriptor = nullptr;
    return capture.text();
  }
  // The division rounds down, so 0x430 and 0x432 share slot 0x10C.
  void*& entry(u64 offset) { return table[offset / 4]; }

  GuestModule module{};
  std::vector<void*> table;
  void** saved_table = nullptr;
  u64 saved_start = 0, saved_end = 0;
};

// A match needs the mangled sead::ExpHeap prefix, const or not, at the very start of the name, and
// a known method fragment as well. The last three cases each fail just one of these.
TEST(HleNames, TheHeapFilter) {
  struct Case {
    const char* name;
    bool heap;
  } cases[] = {
      {"_ZN4sead7ExpHeap8tryAllocEmi", true},
      {"_ZNK4sead7ExpHeap13getAllocSizeEPv", true},
      {"_ZN4sead7ExpHeap4freeEPv", true},
      {"_ZN4sead7ExpHeap10tryReallocEPvmi", true},
      {"_ZN4sead7ExpHeap11resizeFrontEPvm", true},
      {"_ZN4sead7ExpHeap10resizeBackEPvm", true},
      {"_ZN4sead7ExpHeap6adjustEv", true},
      {"_ZNK4sead7ExpHeap11getFreeSizeEv", true},
      {"_ZNK4sead7ExpHeap21getMaxAllocatableSizeEi", true},
      {"_ZN4sead7ExpHeap7destroyEv", false},  // no fragment
      {"_ZN4sead9FrameHeap8tryAllocEmi", false},  // another class
      {"_ZN2nn4sead7ExpHeap8tryAllocEmi", false},  // not at the start
  };
  for (const Case& c : cases) EXPECT_EQ(hle_is_heap_function(c.name), c.heap) << c.name;
}

// The symbols are given out of address order, so the loader has to sort them: 0x400, 0x1000,
// 0x2000. Looking up the middle name shows that names move along with their addresses.
TEST_F(Hle, SymbolsAreSortedWithTheirNames) {
  load({{{"second", 0x2000}, {"first", 0x400}, {"_ZN4sead7ExpHeap8tryAllocEmi", 0x1000}}});
  u32 count = 0;
  const GuestSymbol* s = hle_symbols(&count);
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(s[0].address, base + 0x400);
  EXPECT_EQ(s[2].address, base + 0x2000);
  char name[64];
  hle_symbol_name(s[1], name, sizeof name);
  EXPECT_STREQ(name, "_ZN4sead7ExpHeap8tryAllocEmi");
}

// An address is named after the nearest symbol at or below it, with the distance in hex. The
// distance may be 0x20000 but not 0x20001, an address before the first symbol gets an empty
// string, and a 300-character name is cut to 150.
TEST_F(Hle, SymbolizerDistancesAndTheNameCut) {
  const std::string long_name(300, 'n');
  load({{{"near", 0x400}, {long_name, 0x30000}}});
  struct Case {
    u64 address;
    std::string text;
  } cases[] = {
      {base + 0x400, " <near+0>"},
      {base + 0x400 + 0x20000, " <near+20000>"},
      {base + 0x400 + 0x20001, ""},
      {base + 0x3FF, ""},
      {base + 0x30010, " <" + std::string(150, 'n') + "+10>"},
  };
  for (const Case& c : cases) EXPECT_EQ(hle_symbolize(c.address), c.text) << std::hex << c.address;
  // Four results fit in one call.
  const char* a = hle_symbolize(base + 0x400);
  const char* b = hle_symbolize(base + 0x401);
  const char* c = hle_symbolize(base + 0x402);
  const char* d = hle_symbolize(base + 0x403);
  // Compared only after all four calls: with a single shared buffer, each of them would read "+3"
  // by now.
  EXPECT_STREQ(a, " <near+0>");
  EXPECT_STREQ(b, " <near+1>");
  EXPECT_STREQ(c, " <near+2>");
  EXPECT_STREQ(d, " <near+3>");
}

TEST_F(Hle, InstallHooksTheHeapAndTheControllerCalls) {
  ModuleImage image{{{"_ZN4sead7ExpHeap8tryAllocEmi", 0x400},
                     {"_ZNK4sead7ExpHeap13getAllocSizeEPv", 0x404},
                     {"_ZN4sead7ExpHeap4freeEPv", 0x408},  // no translated function: left alone
                     {support_name, 0x420},
                     {"_ZN2nn3hid14ShowControllerEv", 0x424},
                     {"_ZN2nn3hid21ShowControllerSupportEv", 0x428},  // no result info
                     {"_ZN2nn3hid14ShowControllerEv", 0x432},        // not a multiple of 4
                     {"_ZN2nn3hid14ShowControllerEv", size + 0x10}}};  // outside the code
  // Only two of the three heap functions get a translated body. The lock hook has to call the
  // function it replaces, so 0x408 stays empty, while the controller hooks answer by themselves
  // and go into empty slots too.
  entry(0x400) = entry(0x404) = reinterpret_cast<void*>(marker_entry);
  const std::string log = install(image);
  EXPECT_EQ(entry(0x400), reinterpret_cast<void*>(hle_sead_ExpHeap_locked));
  EXPECT_EQ(entry(0x404), reinterpret_cast<void*>(hle_sead_ExpHeap_locked));
  EXPECT_EQ(entry(0x408), nullptr);
  EXPECT_EQ(entry(0x420), reinterpret_cast<void*>(hle_ShowControllerSupport));
  EXPECT_EQ(entry(0x424), reinterpret_cast<void*>(hle_ShowController));
  EXPECT_EQ(entry(0x428), reinterpret_cast<void*>(hle_ShowController));
  // The slot that the misaligned 0x432 would round down to.
  EXPECT_EQ(entry(0x430), nullptr);
  EXPECT_EQ(hle_heap_hook_count(), 2u);
  EXPECT_NE(log.find(std::string("hle: ") + support_name + " at 8000420\n"), std::string::npos) << log;
  EXPECT_NE(log.find("hle: 2 sead::ExpHeap functions run under one lock (threads that share a core on the switch run "
                     "at once here)\n"),
            std::string::npos)
      << log;
}

// At most 32 heap functions are hooked; the 33rd keeps its own entry. The digits appended to each
// name make it unique and still let it pass the heap filter.
TEST_F(Hle, The33rdHeapFunctionAndTheSwitches) {
  ModuleImage image;
  for (u64 i = 0; i < 33; i++) {
    image.symbols.push_back({"_ZN4sead7ExpHeap8tryAllocEmi" + std::to_string(i), 0x400 + 4 * i});
    entry(0x400 + 4 * i) = reinterpret_cast<void*>(marker_entry);
  }
  image.symbols.push_back({support_name, 0x800});
  install(image);
  EXPECT_EQ(hle_heap_hook_count(), 32u);
  EXPECT_EQ(entry(0x400 + 4 * 32), reinterpret_cast<void*>(marker_entry));

  // The slots still hold what the last install left, so the markers and the empty slot are put
  // back; otherwise old hooks would look like new ones.
  hle_reset_for_test();
  for (u64 i = 0; i < 33; i++) entry(0x400 + 4 * i) = reinterpret_cast<void*>(marker_entry);
  entry(0x800) = nullptr;
  setenv("ABL_NO_HEAP_LOCK", "1", 1);
  install(image);
  EXPECT_EQ(hle_heap_hook_count(), 0u);
  EXPECT_EQ(entry(0x400), reinterpret_cast<void*>(marker_entry));
  EXPECT_EQ(entry(0x800), reinterpret_cast<void*>(hle_ShowControllerSupport));

  hle_reset_for_test();
  entry(0x800) = nullptr;
  // ABL_NO_HEAP_LOCK is still set here, so the controller slot and the silent log are what show
  // the effect of this switch.
  setenv("ABL_NO_HLE", "1", 1);
  const std::string log = install(image);
  EXPECT_EQ(entry(0x800), nullptr);
  EXPECT_EQ(log.find("hle:"), std::string::npos) << log;
}

TEST_F(Hle, TheControllerSupportAnswerWritesOnlyMappedWritableMemory) {
  ASSERT_EQ(mem_map(0x10000000, 0x1000, mem_state_normal, mem_perm_rw), 0);
  struct Case {
    u64 x0;
    bool written;
  } cases[] = {{0x10000000, true}, {0x10001000, false}, {0x8000000 + 0x100, false}, {0, false}, {0x7FFFFFF, false}};
  // The cases are a writable page, the first address after it, the read-only code of the module,
  // null, and the byte just below the module. Only the first may change, yet each call must return
  // 0 in x0 and go back to x30.
  for (const Case& c : cases) {
    GuestContext ctx{};
    ctx.x[0] = c.x0;
    ctx.x[30] = 0x1234;
    // Unmapped pages are not even readable here: the answer must not touch them.
    const bool mapped = c.x0 >= guest_map_start && mem_query(c.x0).state != mem_state_free;
    const u64 before = mapped ? mem_read64(c.x0) : 0;
    hle_ShowControllerSupport(&ctx, 0);
    EXPECT_EQ(ctx.x[0], 0u);
    EXPECT_EQ(ctx.pc, 0x1234u);
    if (mapped) {
      EXPECT_EQ(mem_read64(c.x0), c.written ? 1u : before) << std::hex << c.x0;
    }
  }
}

// The heap functions of the fixture: one calls the other through the
// dispatch table, as translated code calls a guest function.
std::atomic<int> inside{0};
std::atomic<int> overlaps{0};
void heap_inner(GuestContext* ctx, u64) {
  std::this_thread::sleep_for(std::chrono::microseconds(50));
  ctx->pc = ctx->x[30];
}
// fetch_add returns the earlier count, so anything but 0 means that the other thread is inside as
// well. The count drops again before the function returns, while the hook still holds the lock.
void heap_outer(GuestContext* ctx, u64) {
  if (inside.fetch_add(1) != 0) overlaps++;
  // The context's table starts at the slot for 0x400, so index 1 is 0x404. After the install that
  // slot holds the lock hook, so this call takes the same lock again on the same thread.
  reinterpret_cast<GuestFunction>(ctx->dispatch_table[1])(ctx, base + 0x404);  // nested: must not deadlock
  std::this_thread::sleep_for(std::chrono::microseconds(50));
  inside.fetch_sub(1);
  ctx->pc = ctx->x[30];
}

TEST_F(Hle, TheHeapLockIsRecursiveAndKeepsOtherThreadsOut) {
  // Both functions must be in their slots before the install, which keeps them as the originals to
  // call and puts the hook in their place.
  table[0x400 / 4] = reinterpret_cast<void*>(heap_outer);
  table[0x404 / 4] = reinterpret_cast<void*>(heap_inner);
  install({{{"_ZN4sead7ExpHeap8tryAllocEmi", 0x400}, {"_ZN4sead7ExpHeap4freeEPv", 0x404}}});
  ASSERT_EQ(hle_heap_hook_count(), 2u);
  // Each thread has its own context but shares the table. The sleeps in the two functions stretch
  // every call to at least 100 microseconds, so 200 rounds on two threads would very likely
  // overlap without the lock.
  auto run = [&] {
    GuestContext ctx{};
    ctx.dispatch_table = table.data() + 0x400 / 4;
    for (int i = 0; i < 200; i++) {
      ctx.x[30] = 0x99;
      hle_sead_ExpHeap_locked(&ctx, base + 0x400);
      EXPECT_EQ(ctx.pc, 0x99u);
    }
  };
  std::thread a(run), b(run);
  a.join();
  b.join();
  EXPECT_EQ(overlaps.load(), 0);
  // An address without a hook answers 0 to the caller.
  GuestContext ctx{};
  ctx.x[0] = 5;
  ctx.x[30] = 0x77;
  hle_sead_ExpHeap_locked(&ctx, base + 0x500);
  EXPECT_EQ(ctx.x[0], 0u);
  EXPECT_EQ(ctx.pc, 0x77u);
}

// Each case writes a good image with one symbol and then breaks a single field, so the result
// comes from that field alone. The reset drops the symbols of the case before.
TEST_F(Hle, HostileModulesGiveNoSymbolsAndNoFault) {
  struct Case {
    const char* name;
    void (*spoil)();
  } cases[] = {
      {"no MOD0 magic", [] { std::memset(mem_host_pointer(base + mod0), 0, 4); }},
      {"MOD0 offset past the module", [] { mem_write32(base + 4, 0xFFFFFF00); }},
      {"dynamic section past the module", [] { mem_write32(base + mod0 + 4, 0x7FFFFFF0); }},
      {"symbol table past the module", [] { mem_write64(base + dynamic + 8, 0xFFFFFFFFFFFF0000ull); }},
      {"a count above the limit", [] { mem_write32(base + hash + 4, 2000001); }},
      {"a count that runs past the module", [] { mem_write32(base + hash + 4, 1900000); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hle_reset_for_test();
    ModuleImage image{{{"a", 0x400}}};
    image.write();
    c.spoil();
    hle_load_symbols_of(&module, 1);
    u32 count = 0;
    // 1900000 entries pass the count limit but would need 45600000 bytes, while only 10752 entries
    // fit between 0x1000 and the end of the module.
    hle_symbols(&count);
    // The cut count keeps the symbols that lie inside; every other case has none.
    if (std::string(c.name) != "a count that runs past the module") {
      EXPECT_EQ(count, 0u);
    }
  }
  // A module whose base is not mapped at all.
  hle_reset_for_test();
  GuestModule unmapped = module;
  unmapped.base = 0x50000000;
  hle_load_symbols_of(&unmapped, 1);
  // Starts at 1 so that the 0 below must have been written by the call.
  u32 count = 1;
  hle_symbols(&count);
  EXPECT_EQ(count, 0u);
}

// The module the cross toolchain built from real C++ classes, flat at the
// base: the table holds what readelf lists as defined, under the same
// names, and the hooks go to exactly the functions that c++filt names as
// the heap's or as the controller applet with its result information.
TEST_F(Hle, ACrossBuiltModuleGivesWhatReadelfListsAndHooksWhatCxxfiltNames) {
  CrossModule cross;
  if (!cross_module_read(&cross)) GTEST_SKIP() << "no cross-built guest module (AArch64 toolchain missing)";
  ASSERT_LE(cross.image.size(), size);
  std::memset(mem_host_pointer(base), 0, size);
  std::memcpy(mem_host_pointer(base), cross.image.data(), cross.image.size());

  hle_load_symbols_of(&module, 1);
  u32 count = 0;
  // This local hides the fixture's table of the same name; entry() still reaches the fixture's.
  const GuestSymbol* table = hle_symbols(&count);
  // Multisets, because several symbols may share both address and name, and a lost or doubled one
  // must show.
  std::multiset<std::pair<u64, std::string>> got, expected;
  for (u32 i = 0; i < count; i++) {
    char name[512];
    hle_symbol_name(table[i], name, sizeof name);
    got.insert({table[i].address, name});
  }
  for (const CrossModule::Symbol& s : cross.symbols)
    if (s.section != "UND" && s.value != 0) expected.insert({base + s.value, s.type == "SECTION" ? "" : s.name});
  EXPECT_EQ(got, expected);

  const std::set<std::string> heap_methods = {"tryAlloc",    "free",   "tryRealloc",  "resizeFront",
                                              "resizeBack",  "adjust", "getFreeSize", "getMaxAllocatableSize",
                                              "getAllocSize"};
  // Every defined function gets a marker, so each heap function has a body to wrap and a function
  // without a hook can be recognized.
  for (const CrossModule::Symbol& s : cross.symbols)
    if (s.type == "FUNC" && s.section != "UND") entry(s.value) = reinterpret_cast<void*>(marker_entry);
  hle_reset_for_test();
  install_written();
  u32 heap_hooks = 0;
  for (const CrossModule::Symbol& s : cross.symbols) {
    if (s.type != "FUNC" || s.section == "UND") continue;
    const std::string& d = s.demangled;
    // Cuts at the first parenthesis, then takes what follows the last "::" before it:
    // "sead::ExpHeap::tryAlloc(unsigned long, int)" gives "tryAlloc".
    const std::string method = d.substr(0, d.find('(')).substr(d.rfind("::", d.find('(')) + 2);
    void* want = reinterpret_cast<void*>(marker_entry);
    if (d.rfind("sead::ExpHeap::", 0) == 0 && heap_methods.count(method)) {
      want = reinterpret_cast<void*>(hle_sead_ExpHeap_locked);
      heap_hooks++;
    } else if (d.rfind("nn::hid::ShowControllerSupport(", 0) == 0 &&
               d.find("nn::hid::ControllerSupportResultInfo") != std::string::npos) {
      want = reinterpret_cast<void*>(hle_ShowControllerSupport);
    }
    EXPECT_EQ(entry(s.value), want) << d;
  }
  // A fixed number, so the test cannot pass by finding no heap function at all.
  EXPECT_EQ(heap_hooks, 3u);
  EXPECT_EQ(hle_heap_hook_count(), heap_hooks);
}

}  // namespace
