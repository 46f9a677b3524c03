// The service layer's start-up: its order, the state it leaves, and the
// registry's 78 names in their order.
#include <atomic>
#include <chrono>
#include <thread>

#include "services/services.h"
#include "services/sm/sm.h"
#include "support/ipc_session.h"

namespace {

struct AudioCalls {
  static inline std::atomic<int> init{0}, renderer{0}, timer{0};
  static inline bool events_before_init = false;
  static inline HostLock lock;
};

void set_hooks() {
  AudioCalls::init = AudioCalls::renderer = AudioCalls::timer = 0;
  services_set_audio_hooks({.init =
                                [] {
                                  AudioCalls::events_before_init = hle_event_applet_msg != nullptr;
                                  AudioCalls::init++;
                                },
                            .session_lock = &AudioCalls::lock,
                            .renderer_event_thread = [](void*) { AudioCalls::renderer++; },
                            .output_timer_thread = [](void*) { AudioCalls::timer++; },
                            .audren_open_service = nullptr,
                            .audout_open_service = nullptr,
                            .hwopus_open_service = nullptr});
}

class ServicesInit : public IpcSessionTest {
 protected:
  void SetUp() override {
    IpcSessionTest::SetUp();
    hle_event_applet_msg = nullptr;
    u32 drained;
    while (applet_pop_message(&drained)) {
    }
    set_hooks();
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
  for (int i = 0; i < 500 && (AudioCalls::renderer == 0 || AudioCalls::timer == 0); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(AudioCalls::renderer, 1);
  EXPECT_EQ(AudioCalls::timer, 1);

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
  } events[] = {{hle_event_applet_msg, "applet msg", 1},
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
    EXPECT_EQ(e.event->header.refcount.load(), 1);
  }
}

TEST_F(ServicesInit, TheRegistryHoldsItsSeventyEightNamesInOrder) {
  // Name, the object a lookup builds, and its handler while its family has
  // not landed (the stub handler).
  const struct {
    const char* name;
    const char* object;
    IpcHandler handler;
  } rows[] = {
      {"sm:", "sm:", sm_handler},
      {"appletOE", "appletOE", ipc_stub_handler},  {"appletAE", "appletAE", ipc_stub_handler},
      {"set", "set", ipc_stub_handler},            {"set:sys", "set:sys", ipc_stub_handler},
      {"time:u", "time", ipc_stub_handler},        {"time:a", "time", ipc_stub_handler},
      {"time:s", "time", ipc_stub_handler},        {"acc:u0", "acc:u0", ipc_stub_handler},
      {"acc:u1", "acc:u0", ipc_stub_handler},      {"acc:su", "acc:u0", ipc_stub_handler},
      {"apm", "apm", ipc_stub_handler},            {"apm:p", "apm", ipc_stub_handler},
      {"apm:am", "apm", ipc_stub_handler},         {"ldr:ro", "ldr:ro", ipc_stub_handler},
      {"ro:1", "ldr:ro", ipc_stub_handler},        {"lm", "lm", ipc_stub_handler},
      {"pctl", "pctl", ipc_stub_handler},          {"pctl:a", "pctl", ipc_stub_handler},
      {"pctl:s", "pctl", ipc_stub_handler},        {"pctl:r", "pctl", ipc_stub_handler},
      {"nifm:u", "nifm", ipc_stub_handler},        {"nifm:a", "nifm", ipc_stub_handler},
      {"nifm:s", "nifm", ipc_stub_handler},        {"friend:u", "friend", ipc_stub_handler},
      {"friend:a", "friend", ipc_stub_handler},    {"friend:v", "friend", ipc_stub_handler},
      {"ns:am2", "ns", ipc_stub_handler},          {"ns:ec", "ns", ipc_stub_handler},
      {"ns:rid", "ns", ipc_stub_handler},          {"ns:rt", "ns", ipc_stub_handler},
      {"ns:web", "ns", ipc_stub_handler},          {"ns:ro", "ns", ipc_stub_handler},
      {"audren:u", "audren:u", ipc_stub_handler},  {"audout:u", "audout:u", ipc_stub_handler},
      {"audin:u", "audout:u", ipc_stub_handler},   {"hwopus", "hwopus", ipc_stub_handler},
      {"bsd:u", "bsd", ipc_stub_handler},          {"bsd:s", "bsd", ipc_stub_handler},
      {"ssl", "ssl", ipc_stub_handler},            {"prepo:u", "prepo", ipc_stub_handler},
      {"prepo:a", "prepo", ipc_stub_handler},      {"prepo:a2", "prepo", ipc_stub_handler},
      {"psm", "psm", ipc_stub_handler},            {"fatal:u", "fatal:u", ipc_stub_handler},
      {"csrng", "csrng", ipc_stub_handler},        {"mm:u", "mm:u", ipc_stub_handler},
      {"nfp:user", "nfp:user", ipc_stub_handler},  {"nfc:user", "nfp:user", ipc_stub_handler},
      {"caps:u", "caps", ipc_stub_handler},        {"caps:a", "caps", ipc_stub_handler},
      {"caps:su", "caps", ipc_stub_handler},       {"caps:ss", "caps", ipc_stub_handler},
      {"bcat:u", "bcat", ipc_stub_handler},        {"bcat:a", "bcat", ipc_stub_handler},
      {"aoc:u", "aoc:u", ipc_stub_handler},        {"irs", "irs", ipc_stub_handler},
      {"mii:e", "mii:u", ipc_stub_handler},        {"mii:u", "mii:u", ipc_stub_handler},
      {"ldn:u", "ldn:u", ipc_stub_handler},        {"ectx:aw", "ectx:aw", ipc_stub_handler},
      {"spl:", "spl:", ipc_stub_handler},          {"spl:mig", "spl:", ipc_stub_handler},
      {"ngc:u", "ngc:u", ipc_stub_handler},        {"hid", "hid", ipc_stub_handler},
      {"hid:sys", "hid:sys", ipc_stub_handler},    {"fsp-srv", "fsp-srv", ipc_stub_handler},
      {"fsp-pr", "fsp-pr", ipc_stub_handler},      {"fsp-ldr", "fsp-pr", ipc_stub_handler},
      {"vi:u", "vi", ipc_stub_handler},            {"vi:s", "vi", ipc_stub_handler},
      {"vi:m", "vi", ipc_stub_handler},            {"nvdrv", "nvdrv", ipc_stub_handler},
      {"nvdrv:a", "nvdrv", ipc_stub_handler},      {"nvdrv:s", "nvdrv", ipc_stub_handler},
      {"nvdrv:t", "nvdrv", ipc_stub_handler},      {"pl:u", "pl:u", ipc_stub_handler},
      {"pl:s", "pl:u", ipc_stub_handler},
  };
  static_assert(sizeof rows / sizeof rows[0] == 78);
  ASSERT_EQ(sm_registry_count(), 78);
  for (i32 i = 0; i < 78; i++) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_STREQ(sm_registry_entry(i)->name, rows[i].name);
    IpcService* s = sm_create_service(rows[i].name);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->name, rows[i].object);
    EXPECT_EQ(s->handler, rows[i].handler);
    EXPECT_EQ(s->state, nullptr);
    EXPECT_EQ(s->refcount.load(), 1);
    ipc_service_release(s);
  }
}

TEST_F(ServicesInit, AnAudioFactoryFromStartUpTakesItsRows) {
  sm_registry_reset_for_test();
  ServicesAudioHooks hooks{};
  hooks.audout_open_service = [] { return ipc_service_create("audout:u", ipc_answer_empty, 0); };
  services_set_audio_hooks(hooks);
  hle_services_init();
  for (const char* name : {"audout:u", "audin:u"}) {
    IpcService* s = sm_create_service(name);
    EXPECT_EQ(s->handler, ipc_answer_empty) << name;
    ipc_service_release(s);
  }
  IpcService* renderer = sm_create_service("audren:u");
  EXPECT_EQ(renderer->handler, ipc_stub_handler);
  ipc_service_release(renderer);
}

}  // namespace
