// The service layer's start-up and the registry's first 64 names.
#include "host/log.h"
#include "kernel/kernel.h"
#include "services/acc/acc.h"
#include "services/apm/apm.h"
#include "services/ro/ro.h"
#include "services/services.h"
#include "services/set/set.h"
#include "services/sm/sm.h"
#include "services/system/system.h"
#include "services/time/time.h"

namespace {

// Brings up the service layer in a fixed order: audio, the shared events, the audio threads, the
// first applet messages and finally the registry rows. services_set_audio_hooks must run before
// hle_services_init, which uses the hooks to start audio and its threads. The audio factories
// consult the same hooks again whenever they are called, while the other rows point straight at
// their family's own factory.
ServicesAudioHooks audio_hooks = {};

// The audio rows ask start-up's factory at each lookup. Without one there is
// no object, and sm answers with its generic service.
IpcService* audio_factory(IpcFactory factory) { return factory ? factory() : nullptr; }
IpcService* audren_factory() { return audio_factory(audio_hooks.audren_open_service); }
// Serves two rows, "audout:u" and "audin:u", so both open the same kind of object.
IpcService* audout_factory() { return audio_factory(audio_hooks.audout_open_service); }
IpcService* hwopus_factory() { return audio_factory(audio_hooks.hwopus_open_service); }

// Several names may share one factory; the factory is not told which name was asked for.
struct ServiceRow {
  const char* name;
  IpcFactory factory;
};

// Registry order is what sm searches: the first equal name wins.
const ServiceRow set_up_rows[] = {
    {"sm:", sm_open_service},
    {"appletOE", applet_oe_open_service},
    {"appletAE", applet_ae_open_service},
    {"set", set_open_service},
    {"set:sys", set_sys_open_service},
    {"time:u", time_open_service},
    {"time:a", time_open_service},
    {"time:s", time_open_service},
    {"acc:u0", acc_open_service},
    {"acc:u1", acc_open_service},
    {"acc:su", acc_open_service},
    {"apm", apm_open_service},
    {"apm:p", apm_open_service},
    {"apm:am", apm_open_service},
    {"ldr:ro", ro_open_service},
    {"ro:1", ro_open_service},
    {"lm", lm_open_service},
    {"pctl", pctl_open_service},
    {"pctl:a", pctl_open_service},
    {"pctl:s", pctl_open_service},
    {"pctl:r", pctl_open_service},
    {"nifm:u", nifm_open_service},
    {"nifm:a", nifm_open_service},
    {"nifm:s", nifm_open_service},
    {"friend:u", friend_open_service},
    {"friend:a", friend_open_service},
    {"friend:v", friend_open_service},
    {"ns:am2", ns_open_service},
    {"ns:ec", ns_open_service},
    {"ns:rid", ns_open_service},
    {"ns:rt", ns_open_service},
    {"ns:web", ns_open_service},
    {"ns:ro", ns_open_service},
    {"audren:u", audren_factory},
    {"audout:u", audout_factory},
    {"audin:u", audout_factory},
    {"hwopus", hwopus_factory},
    {"bsd:u", bsd_open_service},
    {"bsd:s", bsd_open_service},
    {"ssl", ssl_open_service},
    {"prepo:u", prepo_open_service},
    {"prepo:a", prepo_open_service},
    {"prepo:a2", prepo_open_service},
    {"psm", psm_open_service},
    {"fatal:u", fatal_open_service},
    {"csrng", csrng_open_service},
    {"mm:u", mm_open_service},
    {"nfp:user", nfp_open_service},
    {"nfc:user", nfp_open_service},
    {"caps:u", caps_open_service},
    {"caps:a", caps_open_service},
    {"caps:su", caps_open_service},
    {"caps:ss", caps_open_service},
    {"bcat:u", bcat_open_service},
    {"bcat:a", bcat_open_service},
    {"aoc:u", aoc_open_service},
    {"irs", irs_open_service},
    {"mii:e", mii_open_service},
    {"mii:u", mii_open_service},
    {"ldn:u", ldn_open_service},
    {"ectx:aw", ectx_open_service},
    {"spl:", spl_open_service},
    {"spl:mig", spl_open_service},
    {"ngc:u", ngc_open_service},
};
// Stops the build when a row is added or removed without changing the count here.
static_assert(sizeof set_up_rows / sizeof set_up_rows[0] == 64);

// Stack sizes in bytes: 64 KiB for the event thread and 256 KiB for the timer thread.
constexpr u64 renderer_event_stack = 0x10000;
constexpr u64 output_timer_stack = 0x40000;

}  // namespace

// The struct is copied, so the caller's may go away afterwards. The lock behind session_lock is
// held by pointer and must stay alive.
void services_set_audio_hooks(const ServicesAudioHooks& hooks) { audio_hooks = hooks; }

void hle_services_init() {
  // Each hook is optional: a null one skips its step and start-up carries on.
  if (audio_hooks.init) audio_hooks.init();

  // Addresses of the global pointers, so the loop below can fill them in. This array and `names`
  // run in parallel: entry 3 creates hle_event_audio_renderer under "audio renderer". A new event
  // needs an entry in both and a higher loop bound.
  KernelEvent** events[] = {&hle_event_applet_msg, &hle_event_launchable, &hle_event_res_change,
                            &hle_event_audio_renderer};
  const char* names[] = {"applet msg", "launchable", "res change", "audio renderer"};
  for (u32 i = 0; i < 4; i++) *events[i] = kernel_event_create(names[i], 0);
  // The lock and the events must be ready before the threads below start, since those may use them
  // from their first instruction.
  if (audio_hooks.session_lock) host_lock_init(audio_hooks.session_lock);
  // One reference of their own: closing every handle to them frees nothing.
  for (KernelEvent** e : events) kernel_object_retain(&(*e)->header);

  // A thread that cannot start is logged and does not stop start-up. The && keeps
  // host_thread_start from being called with a null function.
  if (audio_hooks.renderer_event_thread &&
      host_thread_start(audio_hooks.renderer_event_thread, nullptr, renderer_event_stack) != 0)
    log_printf(0, "audren: event thread unavailable\n");
  if (audio_hooks.output_timer_thread &&
      host_thread_start(audio_hooks.output_timer_thread, nullptr, output_timer_stack) != 0)
    log_printf(0, "audout: timer thread unavailable, using frontend playback pump\n");

  // Pushed in this order, after the applet message event has been created and retained.
  for (const u32 message : {15u, 1u, 30u, 31u}) applet_push_message(message);
  kernel_event_signal(hle_event_launchable);

  // Runs last, so by the time these names are registered the events exist and the audio set-up has
  // been attempted. The table is walked from the top, which makes row order the registry order.
  for (const ServiceRow& row : set_up_rows) sm_register_service(row.name, row.factory);
}
