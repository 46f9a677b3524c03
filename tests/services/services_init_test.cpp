// The service layer's start-up: its order, the state it leaves, and the
// registry's 78 names in their order.
#include <atomic>
#include <chrono>
#include <thread>

#include "gpu/nvdrv/nvdrv.h"
#include "services/acc/acc.h"
#include "services/apm/apm.h"
#include "services/fs/fs.h"
#include "services/pl/pl.h"
#include "services/ro/ro.h"
#include "services/services.h"
#include "services/set/set.h"
#include "services/sm/sm.h"
#include "services/system/system.h"
#include "services/time/time.h"
#include "support/ipc_session.h"

namespace {

// Runs the full start-up with audio hooks that count their calls or build recognisable objects,
// then checks what it leaves behind: queued applet messages, kernel events and the service
// registry. The fixture installs the hooks before hle_services_init, which uses them, and then
// makes the other registrations in the order the registry table expects. The counters are static
// because captureless hooks have no object to reach them through, and atomic because the first
// test polls two of them while start-up's threads may still be running.
struct AudioCalls {
  static inline std::atomic<int> init{0}, renderer{0}, timer{0};
  static inline bool events_before_init = false;
  static inline HostLock lock;
};

// Start-up's audio factories, each with a handler of its own so a row shows
// which one built its object.
u32 fake_audren_handler(IpcService*, IpcRequest*) { return 0; }
// The return values differ so that the three bodies do too. A linker that folds identical
// functions could otherwise give them one address, and comparing handlers would no longer tell the
// factories apart.
u32 fake_audout_handler(IpcService*, IpcRequest*) { return 1; }
u32 fake_hwopus_handler(IpcService*, IpcRequest*) { return 2; }
IpcService* fake_audren() { return ipc_service_create("audren:u", fake_audren_handler, 0); }
IpcService* fake_audout() { return ipc_service_create("audout:u", fake_audout_handler, 0); }
IpcService* fake_hwopus() { return ipc_service_create("hwopus", fake_hwopus_handler, 0); }

// The counters outlive a test, so they go back to zero before each start-up; otherwise the exact
// counts of 1 would hold only for the first test to run.
void set_hooks() {
  AudioCalls::init = AudioCalls::renderer = AudioCalls::timer = 0;
  services_set_audio_hooks({.init =
                                [] {
                                  // SetUp nulls the event pointer first, so a non-null value here
                                  // means start-up made the event before it started audio.
                                  AudioCalls::events_before_init = hle_event_applet_msg != nullptr;
                                  AudioCalls::init++;
                                },
                            .session_lock = &AudioCalls::lock,
                            .renderer_event_thread = [](void*) { AudioCalls::renderer++; },
                            .output_timer_thread = [](void*) { AudioCalls::timer++; },
                            .audren_open_service = fake_audren,
                            .audout_open_service = fake_audout,
                            .hwopus_open_service = fake_hwopus});
}

class ServicesInit : public IpcSessionTest {
 protected:
  void SetUp() override {
    IpcSessionTest::SetUp();
    hle_event_applet_msg = nullptr;
    u32 drained;
    // Messages left by an earlier test would be counted with start-up's own, so the queue is
    // emptied first.
    while (applet_pop_message(&drained)) {
    }
    set_hooks();
    // Registration order is registry order. This call adds 64 names and the calls after it add 14:
    // 2 for hid, 3 for fsp, 3 for vi, 4 for nvdrv and 2 for pl, which makes the 78 the table
    // lists.
    hle_services_init();
    hid_init();
    fs_register_services();
    vi_init();
    nvdrv_init();
    pl_register_services();
  }
};

TEST_F(ServicesInit, StartsAudioFirstThenLeavesTheMessagesAndEventsAmExpects) {
  EXPECT_EQ(AudioCalls::init, 1);
  EXPECT_FALSE(AudioCalls::events_before_init);
  // The thread hooks may not have run yet, so this polls for up to 500 x 10 ms, or 5 seconds, and
  // stops as soon as both have.
  for (int i = 0; i < 500 && (AudioCalls::renderer == 0 || AudioCalls::timer == 0); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(AudioCalls::renderer, 1);
  EXPECT_EQ(AudioCalls::timer, 1);

  // Room for five, though four are expected: a surplus message makes n 5 and fails the check
  // instead of going unseen.
  u32 messages[5] = {};
  u32 n = 0;
  while (n < 5 && applet_pop_message(&messages[n])) n++;
  ASSERT_EQ(n, 4u);
  EXPECT_EQ(messages[0], 15u);
  EXPECT_EQ(messages[1], 1u);
  EXPECT_EQ(messages[2], 30u);
  EXPECT_EQ(messages[3], 31u);

  const struct {
    KernelEvent* event;
    const char* name;
    i32 signaled;
  } events[] = {{hle_event_applet_msg, "applet msg", 0},  // read empty
                {hle_event_launchable, "launchable", 1},
                {hle_event_res_change, "res change", 0},
                {hle_event_audio_renderer, "audio renderer", 0}};
  for (const auto& e : events) {
    SCOPED_TRACE(e.name);
    ASSERT_NE(e.event, nullptr);
    EXPECT_STREQ(e.event->header.name, e.name);
    EXPECT_EQ(e.event->signaled, e.signaled);
    // Handed out and closed again, it stays.
    const u32 handle = kernel_handle_create(&e.event->header);
    close_handle(handle);
    // The handle took a reference and closing it gave that one back. The one left is start-up's,
    // so a guest that closes its handle does not destroy the event.
    EXPECT_EQ(e.event->header.refcount.load(), 1);
  }
}

TEST_F(ServicesInit, TheRegistryHoldsItsSeventyEightNamesInOrder) {
  // Name, the object a lookup builds, and its handler: start-up's factory for
  // audio, the stub handler while a family has not landed.
  const struct {
    const char* name;
    const char* object;
    IpcHandler handler;
  } rows[] = {
      {"sm:", "sm:", sm_handler},
      {"appletOE", "appletOE", applet_oe_handler}, {"appletAE", "appletAE", applet_oe_handler},
      {"set", "set", set_handler},            {"set:sys", "set:sys", set_sys_handler},
      {"time:u", "time", time_handler},        {"time:a", "time", time_handler},
      {"time:s", "time", time_handler},        {"acc:u0", "acc:u0", acc_handler},
      {"acc:u1", "acc:u0", acc_handler},      {"acc:su", "acc:u0", acc_handler},
      {"apm", "apm", apm_handler},            {"apm:p", "apm", apm_handler},
      {"apm:am", "apm", apm_handler},         {"ldr:ro", "ldr:ro", ro_handler},
      {"ro:1", "ldr:ro", ro_handler},        {"lm", "lm", lm_handler},
      {"pctl", "pctl", pctl_handler},          {"pctl:a", "pctl", pctl_handler},
      {"pctl:s", "pctl", pctl_handler},        {"pctl:r", "pctl", pctl_handler},
      {"nifm:u", "nifm", nifm_handler},        {"nifm:a", "nifm", nifm_handler},
      {"nifm:s", "nifm", nifm_handler},        {"friend:u", "friend", friend_handler},
      {"friend:a", "friend", friend_handler},    {"friend:v", "friend", friend_handler},
      {"ns:am2", "ns", ns_handler},          {"ns:ec", "ns", ns_handler},
      {"ns:rid", "ns", ns_handler},          {"ns:rt", "ns", ns_handler},
      {"ns:web", "ns", ns_handler},          {"ns:ro", "ns", ns_handler},
      {"audren:u", "audren:u", fake_audren_handler},  {"audout:u", "audout:u", fake_audout_handler},
      {"audin:u", "audout:u", fake_audout_handler},   {"hwopus", "hwopus", fake_hwopus_handler},
      {"bsd:u", "bsd", bsd_handler},          {"bsd:s", "bsd", bsd_handler},
      {"ssl", "ssl", ssl_handler},            {"prepo:u", "prepo", prepo_handler},
      {"prepo:a", "prepo", prepo_handler},      {"prepo:a2", "prepo", prepo_handler},
      {"psm", "psm", psm_handler},            {"fatal:u", "fatal:u", fatal_handler},
      {"csrng", "csrng", csrng_handler},        {"mm:u", "mm:u", mm_handler},
      {"nfp:user", "nfp:user", nfp_handler},  {"nfc:user", "nfp:user", nfp_handler},
      {"caps:u", "caps", caps_handler},        {"caps:a", "caps", caps_handler},
      {"caps:su", "caps", caps_handler},       {"caps:ss", "caps", caps_handler},
      {"bcat:u", "bcat", bcat_handler},        {"bcat:a", "bcat", bcat_handler},
      {"aoc:u", "aoc:u", aoc_handler},        {"irs", "irs", irs_handler},
      {"mii:e", "mii:u", mii_handler},        {"mii:u", "mii:u", mii_handler},
      {"ldn:u", "ldn:u", ldn_handler},        {"ectx:aw", "ectx:aw", ectx_handler},
      {"spl:", "spl:", spl_handler},          {"spl:mig", "spl:", spl_handler},
      {"ngc:u", "ngc:u", ngc_handler},        {"hid", "hid", hid_handler},
      {"hid:sys", "hid:sys", hid_sys_handler},    {"fsp-srv", "fsp-srv", fsp_srv_handler},
      {"fsp-pr", "fsp-pr", fsp_pr_handler},        {"fsp-ldr", "fsp-pr", fsp_pr_handler},
      {"vi:u", "vi", vi_handler},            {"vi:s", "vi", vi_handler},
      {"vi:m", "vi", vi_handler},            {"nvdrv", "nvdrv", nvdrv_handler},
      {"nvdrv:a", "nvdrv", nvdrv_handler},   {"nvdrv:s", "nvdrv", nvdrv_handler},
      {"nvdrv:t", "nvdrv", nvdrv_handler},   {"pl:u", "pl:u", pl_handler},
      {"pl:s", "pl:u", pl_handler},
  };
  // Ties the table to the literal 78 that bounds the loop, so adding or removing a row stops the
  // build instead of leaving a row unchecked or reading past the end.
  static_assert(sizeof rows / sizeof rows[0] == 78);
  ASSERT_EQ(sm_registry_count(), 78);
  for (i32 i = 0; i < 78; i++) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_STREQ(sm_registry_entry(i)->name, rows[i].name);
    // Each lookup builds a fresh object whose single reference is the caller's, hence the release
    // at the end. Aliases share an object name: acc:u1 and acc:su both give acc:u0.
    IpcService* s = sm_create_service(rows[i].name);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->name, rows[i].object);
    EXPECT_EQ(s->handler, rows[i].handler);
    EXPECT_EQ(s->state, nullptr);
    EXPECT_EQ(s->refcount.load(), 1);
    ipc_service_release(s);
  }
}

TEST_F(ServicesInit, AnAudioFactoryStartUpDidNotGiveBuildsNoObject) {
  // SetUp has already filled the registry with 78 names; without the reset the count of 64 would
  // not describe this second start-up alone.
  sm_registry_reset_for_test();
  ServicesAudioHooks hooks{};
  hooks.audout_open_service = [] { return ipc_service_create("audout:u", ipc_answer_empty, 0); };
  services_set_audio_hooks(hooks);
  hle_services_init();
  // The four audio names are all in this count although two of their factories are null: the
  // lookup fails, not the registration.
  ASSERT_EQ(sm_registry_count(), 64);
  for (const char* name : {"audout:u", "audin:u"}) {
    IpcService* s = sm_create_service(name);
    ASSERT_NE(s, nullptr) << name;
    EXPECT_EQ(s->handler, ipc_answer_empty) << name;
    ipc_service_release(s);
  }
  // sm's GetServiceHandle gives these names its generic service.
  EXPECT_EQ(sm_create_service("audren:u"), nullptr);
  EXPECT_EQ(sm_create_service("hwopus"), nullptr);
}

}  // namespace
