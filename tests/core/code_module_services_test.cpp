// The runtime's side of the code-module contract: the dispatch table, the
// FPCR mapping onto MXCSR, the system tick and the two fatal services.
#include <fenv.h>
#include <xmmintrin.h>

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/guest_clock.h"
#include "core/recompiled_code.h"
#include "host/log.h"
#include "support/host_test_dir.h"

namespace {

// Distinct host entries, told apart by address only.
char entry_marks[8];
void* entry(int i) { return &entry_marks[i]; }
// Not called here; only its address is compared.
void fallback(GuestContext*, u64) {}

GuestModule one_module[1] = {};

// Keeps the pointers it is given, so the caller's arrays must outlive the descriptor. The result
// has a module and a fallback, which lets the fatal cases take away one thing at a time.
ModuleDescriptor descriptor(u64 start, u64 end, u32 count, const u64* addresses, void* const* entries) {
  ModuleDescriptor d{};
  d.version = 1;
  d.module_count = 1;
  d.modules = one_module;
  d.function_count = count;
  d.guest_addresses = addresses;
  d.host_entries = entries;
  d.fallback_entry = fallback;
  d.code_start = start;
  d.code_end = end;
  return d;
}

// Builds the table for `d` and gives back every non-null slot as "index=entry".
std::string table_of(const ModuleDescriptor& d) {
  module_descriptor = &d;
  runtime_build_function_table();
  std::string out;
  const u64 range = code_end - code_start;
  // One slot covers 4 bytes, rounded up, with at least one: 0x100 bytes give 64 slots, 6 bytes
  // give 2, and 2 or 0 bytes give 1. The count must match the table built, or the loop reads past
  // its end.
  const u64 slots = range < 4 ? 1 : (range + 3) / 4;
  for (u64 i = 0; i < slots; i++) {
    if (!dispatch_table[i]) continue;
    for (int e = 0; e < 8; e++)
      if (dispatch_table[i] == entry(e)) out += std::to_string(i) + "=" + std::to_string(e) + " ";
  }
  // The descriptor belongs to the caller, so the global must not keep pointing at it.
  module_descriptor = nullptr;
  return out;
}

TEST(DispatchTable, PlacesEachFunctionAtItsSlot) {
  constexpr u64 s = 0x8000000, e = 0x8000100;
  struct Case {
    const char* name;
    u64 start, end;
    std::vector<u64> addresses;
    std::string slots;
  };
  const Case cases[] = {
      {"first and last address of the range", s, e, {s, e - 4}, "0=0 63=1 "},
      {"below the start and at the end are dropped", s, e, {s - 4, e, s + 8}, "2=2 "},
      {"a later duplicate replaces the earlier one", s, e, {s + 8, s + 12, s + 8}, "2=2 3=1 "},
      {"a range of 2 bytes has one slot", s, s + 2, {s, s + 2}, "0=0 "},
      {"a range of 6 bytes has a slot for its last address", s, s + 6, {s, s + 4}, "0=0 1=1 "},
      {"an empty range has one slot and takes nothing", s, s, {s}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Entries pair with addresses by position, so the number after "=" tells which address won. In
    // the duplicate case s + 8 comes first and third, and "2=2" shows the third in slot 2.
    void* const entries[] = {entry(0), entry(1), entry(2), entry(3)};
    const ModuleDescriptor d =
        descriptor(c.start, c.end, static_cast<u32>(c.addresses.size()), c.addresses.data(), entries);
    // Builds the table, so it has to run before the three checks below; they read globals that
    // table_of leaves set.
    EXPECT_EQ(table_of(d), c.slots);
    EXPECT_EQ(code_start, c.start);
    EXPECT_EQ(code_end, c.end);
    EXPECT_EQ(fallback_entry, fallback);
  }
}

class DescriptorFatal : public testing::Test {
 protected:
  void SetUp() override {
    // In this style the child runs the test binary afresh up to the checked statement, instead of
    // going on from a fork of the current process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    setenv("ABL_NO_ERROR_BOX", "1", 1);
  }
};

TEST_F(DescriptorFatal, ATableThatCannotBeBuiltStopsWithAMessage) {
  const u64 address = 0x8000000;
  void* const entries[] = {entry(0)};
  struct Case {
    const char* name;
    ModuleDescriptor d;
    const char* message;
  };
  Case cases[] = {
      {"range ending before its start", descriptor(0x9000, 0x8000, 1, &address, entries), "range ends before"},
      {"function count without arrays", descriptor(0x8000000, 0x8001000, 3, nullptr, nullptr), "no function table"},
      {"no fallback", descriptor(0x8000000, 0x8001000, 1, &address, entries), "no fallback"},
      {"no modules", descriptor(0x8000000, 0x8001000, 1, &address, entries), "no modules"},
      {"a range no memory holds", descriptor(0, ~0ull, 1, &address, entries), "Not enough memory"},
  };
  // These two start out valid and lose a single field, so that no earlier check can stop them with
  // another message.
  cases[2].d.fallback_entry = nullptr;
  cases[3].d.module_count = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    module_descriptor = &c.d;
    EXPECT_EXIT(runtime_build_function_table(), testing::ExitedWithCode(1), c.message);
  }
  module_descriptor = nullptr;
}

TEST(Fpcr, MapsOntoMxcsrKeepingEveryOtherBit) {
  struct Case {
    const char* name;
    u32 fpcr, mxcsr, expected;
  };
  // The two registers number the directed modes the other way round: FPCR has 1 for up and 2 for
  // down, MXCSR has 2 for up and 1 for down. Shifting the field across would swap them. Upward
  // rounding turns 0x1F80 into 0x5F80.
  const Case cases[] = {
      {"nearest", 0, 0x1F80, 0x1F80},
      {"toward +inf is RC 10", 1u << 22, 0x1F80, 0x1F80 | 0x4000},
      {"toward -inf is RC 01", 2u << 22, 0x1F80, 0x1F80 | 0x2000},
      {"toward zero", 3u << 22, 0x1F80, 0x1F80 | 0x6000},
      {"FZ sets FTZ and DAZ", 1u << 24, 0x1F80, 0x1F80 | 0x8040},
      {"+inf with FZ", 1u << 22 | 1u << 24, 0x1F80, 0x1F80 | 0x4000 | 0x8040},
      {"old RC, FTZ and DAZ are replaced", 0, 0x1F80 | 0x6000 | 0x8040, 0x1F80},
      {"masks and flags stay", 2u << 22, 0x003F | 0x0A00, 0x003F | 0x0A00 | 0x2000},
      {"other FPCR bits change nothing", 1u << 25 | 1u << 26 | 0x9F00, 0x1F80, 0x1F80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runtime_fpcr_to_mxcsr(c.fpcr, c.mxcsr), c.expected);
  }
}

// Results of operations whose rounding shows, as bit patterns.
std::vector<u64> rounding_probe() {
  // Volatile operands keep the compiler from folding the arithmetic, which would ignore the
  // rounding mode set at run time.
  volatile float one = 1.0f, three = 3.0f, big = 1e30f, tiny = FLT_MIN, half = 0.5f, two = 2.0f;
  volatile double d_one = 1.0, d_three = 3.0, d_seven = -7.0;
  volatile float denormal = FLT_MIN / 4.0f;  // made before the mode changes
  (void)denormal;
  std::vector<u64> out;
  // Bit patterns tell 0 from -0, which compare equal as floats.
  auto push_f = [&](float f) {
    u32 bits;
    std::memcpy(&bits, &f, 4);
    out.push_back(bits);
  };
  auto push_d = [&](double d) {
    u64 bits;
    std::memcpy(&bits, &d, 8);
    out.push_back(bits);
  };
  push_f(one / three);
  // Both signs are needed: rounding toward zero agrees with downward on positive results and with
  // upward on negative ones.
  push_f(-one / three);
  push_f(two / three);
  push_f(big * big);                 // overflow: infinity or the largest float
  push_f(tiny * half);               // a denormal result, or zero under FTZ
  push_f(std::sqrt(two + 0.0f));
  push_d(d_one / d_three);
  push_d(d_seven / d_three);
  return out;
}

TEST(Fpcr, RoundsAsTheCLibraryModesDo) {
  const u32 saved = _mm_getcsr();
  // In the order of the FPCR field's values, so the index serves as the field too.
  const int modes[4] = {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO};
  std::vector<u64> results[4];
  for (u32 rmode = 0; rmode < 4; rmode++) {
    SCOPED_TRACE(rmode);
    _mm_setcsr(saved);
    ASSERT_EQ(fesetround(modes[rmode]), 0);
    const std::vector<u64> reference = rounding_probe();
    // Clears the C library's mode first; otherwise a runtime_set_fpcr that did nothing would still
    // match the reference.
    _mm_setcsr(saved);
    GuestContext ctx{};
    ctx.fpcr = rmode << 22;
    runtime_set_fpcr(&ctx);
    results[rmode] = rounding_probe();
    EXPECT_EQ(results[rmode], reference);
  }
  // The probe itself must tell the modes apart, or the comparison proves nothing.
  EXPECT_NE(results[1], results[2]);
  EXPECT_NE(results[0], results[3]);
  fesetround(FE_TONEAREST);  // the x87 unit's mode too
  _mm_setcsr(saved);
}

TEST(Fpcr, FlushToZeroAppliesToResultsAndInputs) {
  const u32 saved = _mm_getcsr();
  volatile float denormal = FLT_MIN / 4.0f, tiny = FLT_MIN, half = 0.5f, zero = 0.0f;
  GuestContext ctx{};
  ctx.fpcr = 1u << 24 | 1u << 22;  // +inf rounding with FZ
  runtime_fpcr_changed(&ctx);
  // The mask picks the two rounding bits (0x6000), FTZ (0x8000) and DAZ (0x0040).
  EXPECT_EQ((_mm_getcsr() & 0xE040), 0x4000u | 0x8040u);
  const float flushed_result = tiny * half;
  const float flushed_input = denormal + zero;
  ctx.fpcr = 1u << 22;
  runtime_fpcr_changed(&ctx);
  const float kept_result = tiny * half;
  // Restored before the checks, so gtest and the comparisons run in the mode the test began with.
  _mm_setcsr(saved);
  EXPECT_EQ(flushed_result, 0.0f);
  EXPECT_EQ(flushed_input, 0.0f);
  EXPECT_EQ(kept_result, FLT_MIN / 2.0f);
}

TEST(SystemTick, Counts19Point2MHzOfTheGuestClock) {
  u64 last = 0;
  for (int i = 0; i < 1000; i++) {
    const u64 before = clock_now_ns();
    const u64 tick = runtime_system_tick();
    const u64 after = clock_now_ns();
    // The clock moves between calls, so the tick can only be bracketed by a reading on each side.
    // At 0.0192 ticks per nanosecond, 1,000,000 ns make 19,200 ticks.
    EXPECT_GE(tick, static_cast<u64>(static_cast<double>(before) * 0.0192));
    EXPECT_LE(tick, static_cast<u64>(static_cast<double>(after) * 0.0192));
    EXPECT_GE(tick, last);
    last = tick;
  }
}

// Both stops save the hints before they end the process with exit code 1.
class GuestStop : public FreshProcessTest {
 protected:
  void SetUp() override {
    FreshProcessTest::SetUp();
    setenv("ABL_NO_ERROR_BOX", "1", 1);
  }
  // Called inside the EXPECT_EXIT statements, so the address is recorded in the child alone.
  // Nothing here writes the file; its content afterwards must come from the way the process
  // stopped.
  void enter_untranslated() const {
    runtime_hints_init((dir + "t.hints").c_str());
    runtime_interpreter_entry(0x8001234);
  }
};

TEST_F(GuestStop, BrkLogsSavesTheHintsAndStops) {
  // The middle of the pattern accepts other lines between the BRK message and the fatal one.
  EXPECT_EXIT(
      {
        enter_untranslated();
        GuestContext ctx{};
        runtime_brk(&ctx, 0x8000010, 7);
      },
      testing::ExitedWithCode(1), "\nBRK #7 at 8000010\n(.|\n)*FATAL: The game executed BRK at 8000010\n");
  // The parent reads what the child left on disk, as lower-case hex without a prefix.
  EXPECT_EQ(file("t.hints"), "8001234\n");
}

TEST_F(GuestStop, UnsupportedInstructionLogsSavesTheHintsAndStops) {
  EXPECT_EXIT(
      {
        enter_untranslated();
        GuestContext ctx{};
        runtime_unsupported_instruction(&ctx, 0x8000020, 0xD4200000);
      },
      testing::ExitedWithCode(1),
      "\nUnsupported instruction d4200000 at 8000020\n(.|\n)*FATAL: Unsupported instruction d4200000 at 8000020\n");
  EXPECT_EQ(file("t.hints"), "8001234\n");
}

// A fatal stop from anywhere else still saves what was gathered: the save is
// one of the exit handlers.
TEST_F(GuestStop, AnyFatalErrorSavesTheHints) {
  EXPECT_EXIT(
      {
        enter_untranslated();
        fatal_error("something else");
      },
      testing::ExitedWithCode(1), "FATAL: something else");
  EXPECT_EQ(file("t.hints"), "8001234\n");
}

}  // namespace
