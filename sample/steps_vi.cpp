// The display as a game opens it: "vi:m", the display service and the relay
// (binder) service, the default display and its size, a layer's native
// window, the vsync event and the buffer queue's Connect; then the frame
// loop on a guest thread of its own, which waits for each vsync and logs
// every change of npad 0's buttons.
#include <atomic>
#include <cstring>

#include "guest_calls.h"
#include "steps.h"
#include "steps_hid.h"

namespace sample {
namespace {

constexpr u64 heap_size = 0x1000000;
constexpr u64 layer_buffer = heap_address + 0x1000;
constexpr u64 request_parcel = heap_address + 0x2000;
constexpr u64 reply_parcel = heap_address + 0x3000;
constexpr u64 one_second = 1000000000;
constexpr u32 frames = 180;
constexpr u64 full_key_lifo = 0x9A00 + 0x28;

u32 sm_handle = 0, display = 0, relay = 0, vsync = 0;
u32 frame_loop = 0;  // the thread's handle once it runs
u32 width = 0, height = 0;

u32 step_count();

u32 word(GuestContext* ctx, u64 address) {
  u32 v;
  std::memcpy(&v, guest(ctx, address), 4);
  return v;
}

// A request parcel as the game's library writes it: the header, the
// interface token, then the transaction's words.
u32 write_parcel(GuestContext* ctx, u64 at, const u32* words, u32 count) {
  u8* p = guest(ctx, at);
  const char* name = "android.gui.IGraphicBufferProducer";
  const u32 n = static_cast<u32>(std::strlen(name));
  const u32 token_bytes = (2 * n + 5) & ~3u;
  const u32 data_size = 8 + token_bytes + 4 * count;
  const u32 header[4] = {data_size, 16, 0, 16 + data_size};
  std::memcpy(p, header, 16);
  const u32 strict[2] = {0x100, n};
  std::memcpy(p + 16, strict, 8);
  std::memset(p + 24, 0, token_bytes);
  for (u32 i = 0; i < n; i++) p[24 + 2 * i] = static_cast<u8>(name[i]);
  std::memcpy(p + 24 + token_bytes, words, 4 * count);
  return 16 + data_size;
}

// TransactParcel on the relay service: the binder id 1 and the code, the
// request parcel in an A buffer, the reply in a B buffer.
Sent transact(GuestContext* ctx, u32 code, const u32* words, u32 count) {
  const u32 size = write_parcel(ctx, request_parcel, words, count);
  std::memset(guest(ctx, reply_parcel), 0xCC, 0x400);
  const u32 args[3] = {1, code, 0};
  guest_ipc::Request q = cmif(0, args, sizeof args);
  q.a[q.a_count++] = {request_parcel, size, 0};
  q.b[q.b_count++] = {reply_parcel, 0x400, 0};
  return send(ctx, relay, q);
}

void step_vi_display(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  if (!connect_sm(ctx, &sm_handle)) {
    say(ctx, "ok no \"sm:\" port: the vi steps are skipped");
    ctx->pc = pc + step_stride * step_count();
    return;
  }
  const Sent vi = get_service(ctx, sm_handle, "vi:m");
  const u32 one = 1;
  const Sent service = send(ctx, vi.reply.move_handles[0], cmif(2, &one, 4));
  display = service.reply.move_handles[0];
  const Sent relay_service = send(ctx, display, cmif(100));
  relay = relay_service.reply.move_handles[0];
  char name[64] = "Default";
  const Sent opened = send(ctx, display, cmif(1010, name, sizeof name));
  const u64 display_id = 1;
  const Sent size = send(ctx, display, cmif(1102, &display_id, 8));
  width = size.reply.data_size >= 16 ? guest_ipc::word_at(size.reply.data, 0) : 0;
  height = size.reply.data_size >= 16 ? guest_ipc::word_at(size.reply.data, 8) : 0;
  const bool handheld = width == 1280 && height == 720, docked = width == 1920 && height == 1080;
  if (!check(ctx, {{answered_handle(vi) && answered_handle(service) && answered_handle(relay_service),
                    "vi: vi:m, the display service and the relay service"},
                   {answered(opened, 10 + 2) && opened.data0 == 1, "vi: OpenDisplay(Default) is display 1"},
                   {handheld || docked, docked ? "vi: the display is 1920 x 1080 (docked)"
                                               : "vi: the display is 1280 x 720 (handheld)"}}))
    return;
  next_step(ctx, pc);
}

void step_vi_layer(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  const bool heap = call(ctx, svc_set_heap_size, 0, heap_size) == 0 && ctx->x[1] == heap_address;
  struct {
    char name[64] = "Default";
    u64 layer = 0;
    u64 applet_resource_user = 0;
  } args;
  std::memset(guest(ctx, layer_buffer), 0xCC, 0x200);
  guest_ipc::Request q = cmif(2020, &args, sizeof args);
  q.b[q.b_count++] = {layer_buffer, 0x200, 0};
  const Sent layer = send(ctx, display, q);
  const u8 native_window[60] = {40, 0, 0, 0, 16, 0, 0, 0, 4, 0, 0, 0, 56, 0, 0, 0, 2, 0, 0, 0,
                                1,  0, 0, 0, 1,  0, 0, 0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0,
                                'd', 'i', 's', 'p', 'd', 'r', 'v', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  bool cleared = true;
  for (u32 i = 60; i < 256; i++) cleared = cleared && guest(ctx, layer_buffer)[i] == 0;
  const u64 display_id = 1;
  const Sent event = send(ctx, display, cmif(5202, &display_id, 8));
  vsync = event.reply.copy_handles[0];
  if (!check(ctx, {{heap, "vi: SetHeapSize for the parcels"},
                   {answered(layer, 10 + 2) && layer.data0 == 60 &&
                        std::memcmp(guest(ctx, layer_buffer), native_window, 60) == 0 && cleared,
                    "vi: OpenLayer writes the 60-byte native window parcel, byte for byte"},
                   {answered(event, 0x80000008) && event.reply.copy_count == 1 && wait_one(ctx, vsync, one_second),
                    "vi: the vsync event comes"}}))
    return;
  next_step(ctx, pc);
}

void step_vi_connect(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  const u32 connect[3] = {0, 2, 0};  // no listener, the CPU's API, no producer's controlled by app
  const Sent s = transact(ctx, 10, connect, 3);
  const u32 expected[9] = {20, 16, 0, 36, width, height, 0, 0, 0};
  bool reply = true;
  for (u32 i = 0; i < 9; i++) reply = reply && word(ctx, reply_parcel + 4 * i) == expected[i];
  if (!check(ctx, {{answered(s, 10) && reply, "vi: Connect answers the display's size"}})) return;
  next_step(ctx, pc);
}

void step_vi_frame_loop(GuestContext* ctx, u64 pc);

const GuestFunction steps[] = {step_vi_display, step_vi_layer, step_vi_connect, step_vi_frame_loop};

u32 step_count() { return sizeof steps / sizeof steps[0]; }

// ---- The frame loop ----

u64 newest_buttons(GuestContext* ctx) {
  if (!hid_mapped) return 0;
  const u64 lifo = hid_mapped + full_key_lifo;
  const u64 index =
      std::atomic_ref<u64>(*reinterpret_cast<u64*>(guest(ctx, lifo + 16))).load(std::memory_order_acquire) % 17;
  u64 buttons;
  std::memcpy(&buttons, guest(ctx, lifo + 32 + index * 0x30 + 16), 8);
  return buttons;
}

void entry_frame_loop(GuestContext* ctx, u64) {
  u64 shown = 0;
#ifdef SAMPLE_STAYS
  for (;;) {
#else
  for (u32 frame = 0; frame < frames; frame++) {
#endif
    if (!wait_one(ctx, vsync, bounded)) {
      check(ctx, {{false, "vi: the vsync event stopped"}});
      return;
    }
    call(ctx, svc_reset_signal, vsync);
    const u64 buttons = newest_buttons(ctx);
    if (buttons != shown) say(ctx, "buttons %llx", static_cast<unsigned long long>(buttons));
    shown = buttons;
  }
  call(ctx, svc_exit_thread, 0);
  ctx->pc = 0;
}

const GuestFunction entries[] = {entry_frame_loop};
constexpr u64 entries_base = entry_area + step_stride * 16;  // past the kernel steps' entries

void step_vi_frame_loop(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  const u64 stack = shared_address - 0x400 * 16;
  const bool created = call6(ctx, svc_create_thread, 0, entries_base, 0, stack, 44, static_cast<u64>(-2)) == 0;
  const u32 thread = static_cast<u32>(ctx->x[1]);
  const bool started = created && call(ctx, svc_start_thread, thread) == 0;
  if (!check(ctx, {{started, "vi: the frame loop runs on a thread of its own"}})) return;
  frame_loop = thread;
  next_step(ctx, pc);
}

}  // namespace

constinit const StepGroup vi_steps = step_group(steps);
constinit const EntryGroup vi_entries = entry_group(entries_base, entries);

bool join_frame_loop(GuestContext* ctx) {
  if (!frame_loop) return true;
  return check(ctx, {{wait_one(ctx, frame_loop, bounded), "vi: the frame loop ended"}});
}

}  // namespace sample
