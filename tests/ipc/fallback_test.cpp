// The fallback answers, their log limits, and the registry's lookups.
#include "ipc_fixture.h"

namespace {

// The limiter tables outlive a single test, so counts left by one would silence log lines the next
// expects. The registry is cleared only afterwards; tests that need it empty from the start reset
// it themselves.
class Fallback : public testing::Test {
 protected:
  void SetUp() override { ipc_fallback_reset_for_test(); }
  void TearDown() override {
    ipc_fallback_reset_for_test();
    sm_registry_reset_for_test();
  }
};

// Calls the handler directly, with no session and no message, so only the handler's own work is
// seen. A fresh request each time makes the out_size check prove that this call pushed no data.
u32 call(IpcHandler handler, IpcService* service, u32 command) {
  auto r = std::make_unique<IpcRequest>();
  r->command = command;
  const u32 result = handler(service, r.get());
  EXPECT_EQ(r->out_size, 0u);
  return result;
}

TEST_F(Fallback, TheStubLogsThreeCallsPerCommandThenGoesQuiet) {
  IpcService* s = ipc_service_create("stubbed", ipc_stub_handler, 0);
  LogCapture log;
  for (int i = 0; i < 5; i++) EXPECT_EQ(call(ipc_stub_handler, s, 7), 0u);
  for (int i = 0; i < 4; i++) EXPECT_EQ(call(ipc_stub_handler, s, 8), 0u);
  EXPECT_EQ(log.text(),
            "  [stub] stubbed cmd 7 -> ok\n  [stub] stubbed cmd 7 -> ok\n  [stub] stubbed cmd 7 -> ok\n"
            "  [stub] stubbed cmd 8 -> ok\n  [stub] stubbed cmd 8 -> ok\n  [stub] stubbed cmd 8 -> ok\n");
  ipc_service_release(s);
}

TEST_F(Fallback, TheLimiterMatchesNamesByTextAndAllowsEveryPairOnceItsTableIsFull) {
  // Two objects of one name share their counts.
  char a[] = "same", b[] = "same";
  EXPECT_TRUE(ipc_stub_should_log(a, 1));
  EXPECT_TRUE(ipc_stub_should_log(b, 1));
  EXPECT_TRUE(ipc_stub_should_log(a, 1));
  EXPECT_FALSE(ipc_stub_should_log(b, 1));
  // 511 more pairs fill the table's 512 entries.
  char name[16];
  // With the pair for "same" already recorded, 511 more make exactly 512.
  for (u32 i = 0; i < 511; i++) {
    std::snprintf(name, sizeof name, "fill%u", i);
    EXPECT_TRUE(ipc_stub_should_log(name, 0));
  }
  for (int i = 0; i < 5; i++) EXPECT_TRUE(ipc_stub_should_log("late", 0)) << i;  // never recorded
  EXPECT_FALSE(ipc_stub_should_log(a, 1));                                          // recorded pairs keep their count
  // The loop above used up the first of this pair's three allowed calls, so two more pass and the
  // next is refused.
  EXPECT_TRUE(ipc_stub_should_log("fill3", 0));
  EXPECT_TRUE(ipc_stub_should_log("fill3", 0));
  EXPECT_FALSE(ipc_stub_should_log("fill3", 0));
}

TEST_F(Fallback, AnEmptyAnswerIsLoggedOncePerPairForNinetySixPairs) {
  IpcService* s = hle_empty_service("quiet");
  EXPECT_EQ(s->handler, ipc_answer_empty);
  EXPECT_STREQ(s->name, "quiet");
  EXPECT_EQ(s->state, nullptr);
  LogCapture log;
  EXPECT_EQ(call(s->handler, s, 3), 0u);
  EXPECT_EQ(call(s->handler, s, 3), 0u);
  EXPECT_EQ(log.text(), "ipc: quiet cmd 3 answered empty\n");
  // Commands 100 to 194 are 95 pairs, and command 3 makes 96.
  for (u32 command = 100; command < 195; command++) call(s->handler, s, command);  // pairs 2 to 96
  EXPECT_EQ(count_of(log.text(), "answered empty"), 96);
  // Pair 97 finds no room and stays silent, unlike the stub limiter, which allows unrecorded
  // pairs. Command 3 is silent because it was already logged.
  call(s->handler, s, 195);
  call(s->handler, s, 3);
  EXPECT_EQ(count_of(log.text(), "answered empty"), 96);
  ipc_service_release(s);
}

TEST_F(Fallback, ANameFreedWithItsObjectStaysInTheTables) {
  // A generic service's name lives in its own state.
  IpcService* s = ipc_service_create(nullptr, ipc_stub_handler, 16);
  std::strcpy(static_cast<char*>(s->state), "gone:u");
  // The name now points into memory that is freed with the object, so a table that kept the
  // pointer instead of the text would be left with a dangling one.
  s->name = static_cast<const char*>(s->state);
  call(ipc_stub_handler, s, 1);
  call(ipc_answer_empty, s, 1);
  ipc_service_release(s);
  LogCapture log;
  // The stub call made before the release still counts, so only two of the three remain.
  EXPECT_TRUE(ipc_stub_should_log("gone:u", 1));
  EXPECT_TRUE(ipc_stub_should_log("gone:u", 1));
  EXPECT_FALSE(ipc_stub_should_log("gone:u", 1));
  IpcService* again = hle_empty_service("gone:u");
  // The new object has the same name text, and that pair was logged before the capture began, so
  // nothing is printed.
  call(ipc_answer_empty, again, 1);
  EXPECT_EQ(log.text(), "");
  ipc_service_release(again);
}

int made = 0;
IpcService* make_a() {
  made++;
  return CountingService::make("a");
}
IpcService* make_long() { return CountingService::make("long"); }

TEST_F(Fallback, TheRegistryGivesANewObjectPerLookupByExactName) {
  sm_registry_reset_for_test();
  sm_register_service("svc:a", make_a);
  // The duplicate still takes an entry of its own, which is why the count below is 3; lookups stop
  // at the first match.
  sm_register_service("svc:a", make_long);  // a later entry of the same name never wins
  sm_register_service("0123456789abcdefXYZ", make_long);
  EXPECT_EQ(sm_registry_count(), 3);
  // Stored names are cut to 15 characters. Lookup names are not, so the 16-character name below
  // finds nothing while its first 15 characters do.
  EXPECT_STREQ(sm_registry_entry(2)->name, "0123456789abcde");

  made = 0;
  IpcService* one = sm_create_service("svc:a");
  IpcService* two = sm_create_service("svc:a");
  ASSERT_NE(one, nullptr);
  EXPECT_NE(one, two);
  EXPECT_EQ(made, 2);
  EXPECT_STREQ(one->name, "a");
  // A name shorter or longer than the entry must not match, which rules out a prefix comparison.
  EXPECT_EQ(sm_create_service("svc:"), nullptr);
  EXPECT_EQ(sm_create_service("svc:ab"), nullptr);
  EXPECT_EQ(sm_create_service("never"), nullptr);
  EXPECT_EQ(sm_create_service("0123456789abcdef"), nullptr);
  IpcService* cut = sm_create_service("0123456789abcde");
  EXPECT_NE(cut, nullptr);
  ipc_service_release(one);
  ipc_service_release(two);
  ipc_service_release(cut);
}

TEST_F(Fallback, TheRegistryHoldsTwoHundredFiftySixNames) {
  sm_registry_reset_for_test();
  char name[16];
  for (int i = 0; i < sm_registry_capacity; i++) {
    std::snprintf(name, sizeof name, "n%d", i);
    sm_register_service(name, make_a);
  }
  LogCapture log;
  // The 257th name is dropped with a log line, and the entries already there stay.
  sm_register_service("one too many", make_a);
  EXPECT_EQ(sm_registry_count(), sm_registry_capacity);
  EXPECT_EQ(sm_create_service("one too many"), nullptr);
  EXPECT_EQ(log.text(), "sm: registry full, one too many not registered\n");
}

TEST_F(Fallback, ReleasingTheLastReferenceRunsDestroyOnceAndFreesTheState) {
  CountingService::destroyed = 0;
  IpcService* s = CountingService::make();
  // Creation gives one reference and this adds a second, so the first release must leave the
  // object alive.
  ipc_service_retain(s);
  ipc_service_release(s);
  EXPECT_EQ(CountingService::destroyed, 0);
  ipc_service_release(s);
  EXPECT_EQ(CountingService::destroyed, 1);
  // Releasing null has to be accepted: EchoService does it when its input object is missing.
  ipc_service_release(nullptr);
}

}  // namespace
