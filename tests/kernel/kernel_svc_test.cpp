// The SVC entry and dispatcher: the not-implemented set, the rings of recent
// calls, the invalid-handle warning, debug output, svcBreak, named ports,
// GetInfo, resource limits and system info, and handler registration.
#include <algorithm>
#include <set>
#include <string>

#include "core/npdm.h"
#include "core/settings.h"
#include "kernel_fixture.h"
#include "support/log_capture.h"

namespace {

// These tests put guest registers in place, raise a numbered kernel call on the fixture's own
// thread, and compare the registers, the captured log and the two rings of recent calls with exact
// expected values. Most go through svc(), so the dispatcher's register mapping is checked along
// with the call itself; a few call the kernel function directly when only its answer matters.
// Guest strings and handle lists are first written into the fixture's words region, because the
// kernel reads them by guest address. Layout, settings and registered handlers are shared state,
// so a test that changes them puts them back before it ends.
class SvcTest : public KernelTest {
 protected:
  // A kernel call from the test's guest thread, as translated code makes it.
  GuestContext& svc(u32 number, std::initializer_list<u64> args = {}) {
    // Every call reuses this one context, so the returned reference shows the latest call only. A
    // test that needs an output after its next svc() must copy it first.
    GuestContext& ctx = self->context;
    u32 i = 0;
    // Arguments fill x0 upwards and the registers beyond them keep their old contents. Tests rely
    // on this to preset x3, x4 or x30 before a shorter call.
    for (u64 a : args) ctx.x[i++] = a;
    kernel_svc(&ctx, number);
    return ctx;
  }
  // Guest text in the words page.
  static u64 text(const std::string& s, u64 offset = 0x2000) {
    // Exactly s.size() bytes are copied, with no terminator added, and older bytes after them
    // stay. Writing "sm:" without its zero over "fsp-srv" would leave "sm:-srv", which is why
    // callers build such names with an explicit length.
    std::memcpy(mem_host_pointer(words + offset), s.data(), s.size());
    return words + offset;
  }
  static int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
  }
};

TEST_F(SvcTest, TheNotImplementedNumbersLogAndAnswerF601) {
  std::set<u32> quiet_or_logged = {0x00, 0x20, 0x23, 0x28, 0x70};
  // The ranges leave gaps on purpose: 0x45 creates an event and 0x5D to 0x5F answer zero, so
  // neither belongs in this set.
  for (u32 n = 0x38; n <= 0x44; n++) quiet_or_logged.insert(n);
  for (u32 n = 0x46; n <= 0x4A; n++) quiet_or_logged.insert(n);
  for (u32 n = 0x4C; n <= 0x5C; n++) quiet_or_logged.insert(n);
  for (u32 n = 0x60; n <= 0x6E; n++) quiet_or_logged.insert(n);
  // 0x4B gives the same result as the others but logs nothing, hence the empty string expected for
  // it below.
  quiet_or_logged.insert(0x4B);
  quiet_or_logged.insert(0x1000);
  self->context.pc = 0x8000450;
  for (u32 n : quiet_or_logged) {
    SCOPED_TRACE(n);
    LogCapture log;
    // x0 goes in as 0x1234, so the expected result can only be there if the call wrote it.
    EXPECT_EQ(svc(n, {0x1234}).x[0], result_not_implemented);
    char line[64];
    std::snprintf(line, sizeof line, "SVC 0x%x not implemented (pc=8000450)\n", n);
    EXPECT_EQ(log.text(), n == 0x4B ? "" : line);
  }
}

TEST_F(SvcTest, TheCacheAndNoOpCallsAnswerZeroAndTheDebugQueriesF201) {
  struct Case {
    u32 number;
    u64 x0;
  };
  const Case cases[] = {{0x2A, 0}, {0x2B, 0}, {0x32, 0}, {0x36, 0}, {0x5D, 0}, {0x5E, 0}, {0x5F, 0},
                        {0x2E, result_not_found}, {0x2F, result_not_found}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    // The 77 in x0 shows that a zero answer is really written and not just left over.
    EXPECT_EQ(svc(c.number, {77, 1, 2, 3}).x[0], c.x0);
  }
  // x1 is both input and output here: the process handle goes in and the process id comes back in
  // the same register.
  GuestContext& ctx = svc(0x24, {0, self_handle});  // GetProcessId
  EXPECT_EQ(ctx.x[0], 0u);
  EXPECT_EQ(ctx.x[1], 0x51u);
  const u64 before = runtime_system_tick();
  EXPECT_GE(svc(0x1E).x[0], before);  // GetSystemTick
}

TEST_F(SvcTest, HistoryMergesRepeatsAndTheWarningIsLimited) {
  LogCapture log;
  GuestContext& ctx = self->context;
  ctx.x[30] = 0x8000100;
  const u64 handles = words + 0x3000;
  mem_write32(handles, 0x7001);
  // The count keeps growing and is reduced modulo the ring size only to find a slot, so its value
  // before a call is the index of the next new entry. Reading it first makes the test independent
  // of earlier calls.
  const u32 history_before = self->svc_history_count;
  // Each round has the same number, arguments and lr, so twenty calls become one entry with repeat
  // 20. x1 holds the address of the list, while first_handle holds the 0x7001 read from it.
  for (int i = 0; i < 20; i++) svc(0x18, {0, handles, 1, 0});
  EXPECT_EQ(ctx.x[0], result_invalid_handle);
  EXPECT_EQ(self->svc_history_count, history_before + 1);
  const SvcHistoryEntry& e = self->svc_history[history_before % svc_history_size];
  EXPECT_EQ(e.svc, 0x18u);
  EXPECT_EQ(e.repeat, 20u);
  EXPECT_EQ(e.result, result_invalid_handle);
  EXPECT_EQ(e.first_handle, 0x7001u);
  EXPECT_EQ(e.lr, 0x8000100u);
  EXPECT_EQ(e.x1, handles);
  EXPECT_EQ(count(log.text(), "SVC 0x18 with invalid handle (args 0 "), 20);
  // Then silence up to the 65536th.
  for (int i = 20; i < 65535; i++) svc(0x18, {0, handles, 1, 0});
  EXPECT_EQ(count(log.text(), "SVC 0x18 with invalid handle"), 20);
  svc(0x18, {0, handles, 1, 0});
  EXPECT_EQ(count(log.text(), "SVC 0x18 with invalid handle"), 21);
  // CloseHandle's refusals are not warned about; a new lr makes a new entry.
  ctx.x[30] = 0x8000200;
  svc(0x16, {0x7001});
  EXPECT_EQ(ctx.x[0], result_invalid_handle);
  EXPECT_EQ(count(log.text(), "SVC 0x16"), 0);
  EXPECT_EQ(self->svc_history_count, history_before + 2);
  // first_handle stays 0 for this call although x0 carried 0x7001.
  EXPECT_EQ(self->svc_history[(history_before + 1) % svc_history_size].first_handle, 0u);
}

TEST_F(SvcTest, SleepAndTheTickStayOutOfTheGlobalRing) {
  const u32 before = svc_trace_count.load();
  const u32 history_before = self->svc_history_count;
  self->context.x[30] = 0x8000300;
  // Both sleeps share one lr and merge, while 0x10 and 0x1E add an entry each: three new entries
  // in the thread's history, none in the global ring.
  svc(0x0B, {0});
  svc(0x0B, {0});
  svc(0x10);
  svc(0x1E);
  EXPECT_EQ(svc_trace_count.load(), before);
  EXPECT_EQ(self->svc_history_count, history_before + 3);  // the sleeps merged into one
  svc(0x25, {0, pseudo_handle_current_thread});
  EXPECT_EQ(svc_trace_count.load(), before + 1);
  const SvcTrace& t = svc_trace[before % svc_trace_size];
  EXPECT_EQ(t.svc, 0x25u);
  EXPECT_EQ(t.x1, pseudo_handle_current_thread);
  // The global ring keeps x1 from both sides of the call: the pseudo handle that went in and the
  // thread id that came out.
  EXPECT_EQ(t.x1_after, self->id);
  EXPECT_EQ(t.lr, 0x8000300u);
}

TEST_F(SvcTest, OutputDebugStringEndsEachTextWithOneNewline) {
  struct Case {
    const char* name;
    std::string text;
    // The length is passed apart from the text, so a row can ask for fewer bytes than were
    // written: "abcdef" with length 2 logs "ab".
    u64 length;
    std::string logged;
  };
  const std::string long_text(5000, 'x');
  const Case cases[] = {
      {"with its newline", "abc\n", 4, "[game] abc\n"},
      {"without one", "abc", 3, "[game] abc\n"},
      {"shorter than the buffer", "abcdef", 2, "[game] ab\n"},
      {"empty", "", 0, "[game] \n"},
      {"5000 bytes: the first 4096", long_text, 5000, "[game] " + std::string(4096, 'x') + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    EXPECT_EQ(svc(0x27, {text(c.text), c.length}).x[0], 0u);
    EXPECT_EQ(log.text(), c.logged);
  }
  LogCapture log;
  EXPECT_EQ(OutputDebugString(0, 4), result_invalid_pointer);                     // not mapped
  // Two bytes are mapped and two are not. The whole range must be readable, or nothing is logged,
  // not even the readable part.
  EXPECT_EQ(OutputDebugString(words + 0x10000 - 2, 4), result_invalid_pointer);  // runs off the mapping
  EXPECT_EQ(OutputDebugString(guest_space_size - 2, 4), result_invalid_pointer);
  EXPECT_EQ(log.text(), "");
}

TEST_F(SvcTest, NamedPortsAnswerNotFoundUntilAHandlerIsRegistered) {
  LogCapture log;
  EXPECT_EQ(svc(0x1F, {0, text(std::string("fsp-srv\0\0\0\0\0", 12))}).x[0], result_not_found);
  EXPECT_EQ(svc(0x1F, {0, text(std::string("sm:\0", 4))}).x[0], result_not_found);
  // The name is cut at twelve characters, so "twelve-chars-and-more" is looked up as
  // "twelve-chars".
  EXPECT_EQ(svc(0x1F, {0, text("twelve-chars-and-more")}).x[0], result_not_found);  // 12 kept
  EXPECT_EQ(log.text(),
            "ConnectToNamedPort(fsp-srv) unknown\nConnectToNamedPort(sm:) unknown\n"
            "ConnectToNamedPort(twelve-chars) unknown\n");
  EXPECT_EQ(svc(0x1F, {0, 0}).x[0], result_invalid_pointer);
  // Only eight bytes remain before the end of the mapping, fewer than the twelve a port name
  // occupies.
  EXPECT_EQ(svc(0x1F, {0, words + 0x10000 - 8}).x[0], result_invalid_pointer);

  // The IPC library's handler replaces the kernel's; null gives it back.
  kernel_svc_register(0x1F, [](GuestContext* ctx) {
    // Sixteen bytes hold the twelve characters of the longest name and its terminator.
    char name[16];
    ctx->x[0] = kernel_read_port_name(ctx->x[1], name);
    if (ctx->x[0] == 0) ctx->x[0] = std::string(name) == "sm:" ? 0 : kernel_unknown_port(name);
    // The marker in x1 proves that this handler answered, since a zero in x0 alone would not show
    // who wrote it.
    ctx->x[1] = 0xABCD;
  });
  GuestContext& ctx = svc(0x1F, {0, text(std::string("sm:\0", 4))});
  EXPECT_EQ(ctx.x[0], 0u);
  EXPECT_EQ(ctx.x[1], 0xABCDu);
  kernel_svc_register(0x1F, nullptr);
  EXPECT_EQ(svc(0x1F, {0, text(std::string("sm:\0", 4))}).x[0], result_not_found);
}

TEST_F(SvcTest, SendSyncRequestWithoutASessionIsAnInvalidHandle) {
  u32 w, r;
  // An event's handle is valid but is no session, so it must be refused just like the unknown
  // 0x7001 used below.
  CreateEvent(&w, &r);
  self->context.pc = 0x8000abc;
  LogCapture log;
  EXPECT_EQ(svc(0x21, {w, 0, 0}).x[0], result_invalid_handle);
  // This variant takes the message buffer and its size first, so the handle is in x2 and not in
  // x0.
  EXPECT_EQ(svc(0x22, {words, 0x100, 0x7001}).x[0], result_invalid_handle);
  char expected[160];
  std::snprintf(expected, sizeof expected,
                "SendSyncRequest to invalid handle %x (pc=8000abc)\n"
                "SVC 0x21 with invalid handle (args %x 0 0) pc=8000abc\n"
                "SendSyncRequest to invalid handle 7001 (pc=8000abc)\n",
                w, w);
  // Only the start of the log is compared; whatever follows these three lines is left open.
  EXPECT_EQ(log.text().substr(0, std::strlen(expected)), expected);
}

TEST_F(SvcTest, ABreakWithBit31IsANoticeAndTheGameGoesOn) {
  LogCapture log;
  EXPECT_EQ(svc(0x26, {0x80000000, 0, 0}).x[0], 0u);
  EXPECT_EQ(svc(0x26, {0x80000003, words, 8}).x[0], 0u);
  EXPECT_EQ(log.text(), "");  // level 2 only
}

TEST_F(SvcTest, ABreakEndsTheGameWithItsDataAndTheRegistersThatNameText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs only in the child process, so its environment change never reaches the other
  // tests. svc() sets just x0 to x2, which leaves x3 and x4 as prepared. The pattern wants the
  // FATAL line directly after the x3 line, so a line for x4, whose eight characters reach the
  // region's last byte without a terminator, would break the match. The data line is the ten bytes
  // of "FAIL mutex" in hex.
  EXPECT_EXIT(
      {
        setenv("ABL_NO_ERROR_BOX", "1", 1);
        const u64 data = text("FAIL mutex", 0x100);
        text(std::string("x3 names this\0", 14), 0x400);
        GuestContext& ctx = self->context;
        ctx.x[3] = words + 0x400;
        ctx.x[4] = words + 0xFFF8;  // printable up to the region's end, no terminator: not shown
        std::memcpy(mem_host_pointer(words + 0xFFF8), "abcdefgh", 8);
        svc(0x26, {0, data, 10});
      },
      testing::ExitedWithCode(1),
      "\n\\*\\*\\* The game called svcBreak \\(reason=0, info=10000100 size=a\\) \\*\\*\\*\n"
      "  data: 4641494c206d75746578\n"
      "(.|\n)*  x3 -> \"x3 names this\"\n"
      "FATAL: The game stopped \\(svcBreak\\). See the .log for details.\n");
}

TEST_F(SvcTest, GetInfoValues) {
  code_module_program_id = 0x0100AB1000000000ull;
  npdm_system_resource_size = 0x1900000;
  settings.memory_gb = 0;
  struct Case {
    u32 type;
    u64 value_39, value_36;
  };
  // Types 7, 11, 20 and 25 are missing because their answers are not fixed table values; they are
  // checked separately. Only types 3, 13 and 14 differ between the two layouts.
  const Case cases[] = {
      {0, 0xF, 0xF},
      {1, 0xFFFFFFFFFFFFFFF0, 0xFFFFFFFFFFFFFFF0},
      {2, 0x300000000, 0x300000000},
      {3, 0x1000000000, 0xA00000000},
      {4, 0x100000000, 0x100000000},
      {5, 0x200000000, 0x200000000},
      {6, 0xCD500000, 0xCD500000},
      {8, 0, 0},
      {9, 0, 0},
      {10, 0, 0},
      {12, 0x8000000, 0x8000000},
      {13, 0x1FF8000000, 0xFF8000000},
      {14, 0x1300000000, 0xD00000000},
      {15, 0x100000000, 0x100000000},
      {16, 0x1900000, 0x1900000},
      {17, 0x80000, 0x80000},
      {18, 0x0100AB1000000000, 0x0100AB1000000000},
      {19, 0, 0},
      {21, 0xCD500000, 0xCD500000},
      {23, 1, 1},
      {24, 95, 95},  // the test's own thread runs
      {26, 1, 1},
      {27, 0, 0},
      {28, 0, 0},
  };
  // The 36-bit switch changes the global layout. The loop uses EXPECT and not ASSERT, so a
  // mismatch does not return early and the restore below is still reached.
  const GuestLayout saved = guest_layout;
  for (int layout = 0; layout < 2; layout++) {
    if (layout == 1) mem_use_36bit_layout();
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "type " << c.type << (layout ? " 36-bit" : " 39-bit"));
      GuestContext& ctx = svc(0x29, {0, c.type, 0, 0});
      EXPECT_EQ(ctx.x[0], 0u);
      EXPECT_EQ(ctx.x[1], layout ? c.value_36 : c.value_39);
    }
  }
  guest_layout = saved;
  u64 used = 0;
  GetInfo(7, 0, 0, &used);
  EXPECT_EQ(used, mem_used_size());
  u64 a = 0, b = 0;
  GetInfo(11, 0, 1, &a);
  GetInfo(11, 0, 2, &b);
  EXPECT_NE(a, b);  // entropy differs by sub type
  // This converts nanoseconds to 19.2 MHz ticks: one second, 1,000,000,000 ns, gives 19,200,000.
  // It is sampled before the call, so the answer can only be equal or later.
  const u64 ticks_before = host_time_ns() * 192 / 10000;
  u64 ticks = 0;
  GetInfo(0xF0000002, 0, 0, &ticks);
  EXPECT_GE(ticks, ticks_before);
}

TEST_F(SvcTest, GetInfoLogsEachTypeOnceAndTheUnknownEveryTime) {
  LogCapture log;
  u64 v = 0;
  // This expects that type 2 has not yet been reported when the test starts; a record left over
  // from earlier calls would suppress the line.
  GetInfo(2, 0, 0, &v);
  GetInfo(2, 0, 0, &v);
  EXPECT_EQ(log.text(), "GetInfo 2/0 -> 300000000\n");
  GetInfo(25, 0, 7, &v);
  EXPECT_EQ(v, 0u);
  GetInfo(25, 0, 7, &v);
  // The type is printed in decimal, 0x1234 as 4660, while values are in hex. Unlike type 25, this
  // one gets no "->" line.
  GetInfo(0x1234, 0, 1, &v);
  EXPECT_EQ(log.text(),
            "GetInfo 2/0 -> 300000000\n"
            "GetInfo 25/7 not implemented\nGetInfo 25/7 -> 0\n"
            "GetInfo 25/7 not implemented\n"
            "GetInfo 4660/1 not implemented\n");
  // The exception page: allocated once, the same every time, mapped.
  u64 first = 0, second = 0;
  GetInfo(20, 0, 0, &first);
  GetInfo(20, 0, 0, &second);
  EXPECT_EQ(first, second);
  EXPECT_NE(first, 0u);
  EXPECT_EQ(mem_query(first).state, mem_state_thread_local);
}

TEST_F(SvcTest, MoreMemoryThanTheConsoleIsToldOnce) {
  settings.memory_gb = 6;
  LogCapture log;
  u64 v = 0;
  GetInfo(6, 0, 0, &v);
  GetInfo(6, 0, 0, &v);
  settings.memory_gb = 0;
  // 0x14D500000 is 5333 MB and the default 0xCD500000 is 3285 MB, the two figures in the message;
  // they are 2048 MB apart.
  EXPECT_EQ(v, 0x14D500000u);
  EXPECT_EQ(count(log.text(), "memory_gb=6: the game sees 5333 MB instead of the console's 3285. Only a few games "
                              "need this (Tears of the Kingdom); if this one crashes while loading, set memory_gb=0\n"),
            1);
}

TEST_F(SvcTest, ResourceLimitsAndSystemInfo) {
  struct Limit {
    u64 resource, limit, current;
  };
  // Resource 99 expects the same answers as resource 4. The used size is sampled when the table is
  // built, so nothing may map or free memory before the loop compares it.
  const Limit limits[] = {{0, mem_total_size(), mem_used_size()}, {1, 800, 1}, {2, 800, 16}, {3, 256, 16}, {4, 64, 16},
                          {99, 64, 16}};
  for (const Limit& l : limits) {
    SCOPED_TRACE(l.resource);
    for (u32 number : {0x30u, 0x37u}) EXPECT_EQ(svc(number, {0, 0, l.resource}).x[1], l.limit);
    EXPECT_EQ(svc(0x31, {0, 0, l.resource}).x[1], l.current);
    EXPECT_EQ(self->context.x[0], 0u);
  }
  struct Info {
    u64 type, sub, value;
  };
  const Info infos[] = {{0, 0, mem_total_size()}, {0, 1, 0x1FB00000}, {0, 2, 0x29D00000}, {0, 3, 0x6000000},
                        {1, 0, mem_used_size()},  {1, 1, 0x1000000},  {2, 0, 1},          {2, 1, 80},
                        {3, 0, 0}};
  for (const Info& i : infos) {
    SCOPED_TRACE(testing::Message() << i.type << "/" << i.sub);
    // The type goes in x1 and the sub type in x3; the value then replaces the type in x1.
    GuestContext& ctx = svc(0x6F, {0, i.type, 0, i.sub});
    EXPECT_EQ(ctx.x[0], 0u);
    EXPECT_EQ(ctx.x[1], i.value);
  }
}

TEST_F(SvcTest, ObjectAndThreadCallsTakeTheirRegisters) {
  GuestContext& ctx = svc(0x45);  // CreateEvent
  ASSERT_EQ(ctx.x[0], 0u);
  // Both handles are copied out because the next svc() overwrites x1 and x2.
  const u64 w = ctx.x[1], r = ctx.x[2];
  EXPECT_NE(w, r);
  EXPECT_EQ(svc(0x11, {w}).x[0], 0u);  // SignalEvent
  const u64 handles = words + 0x3000;
  mem_write32(handles, static_cast<u32>(r));
  svc(0x18, {0, handles, 1, 0});  // WaitSynchronization
  EXPECT_EQ(ctx.x[0], 0u);
  EXPECT_EQ(ctx.x[1], 0u);
  // The successful wait left the event signaled, so this first reset succeeds. The second finds
  // nothing to reset and is refused, while ClearEvent accepts an event that is already clear.
  EXPECT_EQ(svc(0x17, {r}).x[0], 0u);  // ResetSignal
  EXPECT_EQ(svc(0x17, {r}).x[0], result_invalid_state);
  EXPECT_EQ(svc(0x12, {r}).x[0], 0u);  // ClearEvent
  svc(0x15, {0, words, 0x1000, 0});     // CreateTransferMemory
  EXPECT_EQ(ctx.x[0], 0u);
  EXPECT_NE(kernel_handle_lookup_kind(static_cast<u32>(ctx.x[1]), kernel_kind_transfer_memory), nullptr);
  EXPECT_EQ(svc(0x16, {w}).x[0], 0u);  // CloseHandle
  EXPECT_EQ(svc(0x16, {w}).x[0], result_invalid_handle);
  // x1 to x5 are the entry, its argument, the stack top, the priority and the core. The -2 is
  // widened to 64 bits to fill the register.
  svc(0x08, {0, script_entry, 0, 0x20000, 30, static_cast<u64>(-2)});  // CreateThread
  EXPECT_EQ(ctx.x[0], 0u);
  auto* t = reinterpret_cast<GuestThread*>(kernel_handle_lookup_kind(static_cast<u32>(ctx.x[1]), kernel_kind_thread));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->context.pc, script_entry);
  EXPECT_EQ(t->context.sp, 0x20000u);
  EXPECT_EQ(t->priority, 30);
  EXPECT_EQ(t->context.tpidrro_el0, t->tls_address);
  EXPECT_EQ(mem_query(t->tls_address).state, mem_state_thread_local);
  // The thread is never started, so the pc and sp checked above are still its initial values.
  EXPECT_EQ(t->run_state, thread_created);
  // The address is not a multiple of four, which a mutex word must be.
  EXPECT_EQ(svc(0x1B, {words + 2}).x[0], result_invalid_address);  // ArbitrateUnlock
  EXPECT_EQ(svc(0x34, {words, 3, 0, 0}).x[0], result_invalid_enum_value);  // WaitForAddress
  EXPECT_EQ(svc(0x35, {words, 0, 0, 1}).x[0], 0u);                         // SignalToAddress
  EXPECT_EQ(svc(0x1D, {words, 1}).x[0], 0u);                               // SignalProcessWideKey
  EXPECT_EQ(svc(0x19, {0x7001}).x[0], result_invalid_handle);              // CancelSynchronization
}

}  // namespace
