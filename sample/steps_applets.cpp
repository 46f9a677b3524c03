// The applet manager as a game meets it at boot, with its session made a
// domain: the application proxy and its interfaces, the messages queued at
// start-up, the operation mode, resolution and focus, the preselected user,
// the language and version; then the library applets: the software keyboard
// in the foreground and inline (driven by request storages and polled every
// frame), the user selector and one more. The self controller is kept for
// the game's last request, Exit.
#include <cstdio>
#include <cstring>

#include "guest_calls.h"
#include "steps.h"

namespace sample {
namespace {

constexpr u32 no_message = 0x680, no_data = 0x480;
constexpr u32 keyboard_applet = 0x11, user_selector_applet = 0x10, large_output_applet = 0x13;
constexpr u32 current_process = 0xFFFF8001;
constexpr u64 heap_size = 0x200000;
constexpr u64 read_buffer = heap_address;             // what the accessors read out
constexpr u64 write_buffer = heap_address + 0x10000;  // what they write in
constexpr u64 one_second = 1000000000;
constexpr u64 frame_ns = 16000000;  // the inline keyboard is polled once a frame
constexpr u32 max_polls = 2000;     // over half a minute: only a stuck keyboard takes so long

// Reply storages of the inline keyboard: the state word, the type, then
// the UTF-16 text area and the length behind it.
constexpr u32 reply_text = 8, reply_text_area = 1004, reply_tail = reply_text + reply_text_area;
constexpr u32 calc_request_size = 0x4C0, calc_argument_size = 0x4A0;
constexpr u64 calc_initialise = 1, calc_appear = 4;

u32 sm_handle = 0;
u32 session = 0;  // appletOE, a domain: every interface below is one of its objects
u32 proxy = 0, getter = 0, self_controller = 0, creator = 0, functions = 0;
u8 user_id[16];

// What a reply carried, kept past the next request.
struct Answer {
  u32 result;  // 0xFFFFFFFF when the reply was no answer to the request
  u8 data[64];
  u32 data_size;
  u32 object;  // the first object the reply carries, or 0
  u32 handle;  // the first copy handle, or 0
  bool ok() const { return result == 0; }
  template <typename T>
  T at(u32 offset) const {
    T v{};
    if (offset + sizeof v <= data_size) std::memcpy(&v, data + offset, sizeof v);
    return v;
  }
};

guest_ipc::Request to(u32 object, u32 command, const void* args = nullptr, u32 args_size = 0) {
  guest_ipc::Request q = cmif(command, args, args_size);
  q.domain = true;
  q.object_id = object;
  return q;
}

Answer ask(GuestContext* ctx, const guest_ipc::Request& q) {
  const Sent s = send(ctx, session, q);
  const guest_ipc::Reply& r = s.reply;
  Answer a = {};
  a.result = s.x0 == 0 && r.magic == guest_ipc::sfco && r.token == s.token ? r.result : 0xFFFFFFFF;
  a.data_size = r.data_size < sizeof a.data ? r.data_size : sizeof a.data;
  std::memcpy(a.data, r.data, a.data_size);
  a.object = a.ok() && r.object_count ? r.objects[0] : 0;
  a.handle = a.ok() && r.copy_count ? r.copy_handles[0] : 0;
  return a;
}
Answer ask(GuestContext* ctx, u32 object, u32 command, const void* args = nullptr, u32 args_size = 0) {
  return ask(ctx, to(object, command, args, args_size));
}

void close_object(GuestContext* ctx, u32 object) {
  if (!object) return;
  guest_ipc::Request q = to(object, 0);
  q.domain_command = guest_ipc::domain_close;
  send(ctx, session, q);
}
void close_handles(GuestContext* ctx, std::initializer_list<u32> handles) {
  for (const u32 h : handles)
    if (h) call(ctx, svc_close_handle, h);
}

// An IStorage's bytes from offset 0 into [at, at + size) through an
// accessor; the storage's size, or ~0 when a request failed.
u64 read_storage(GuestContext* ctx, u32 storage, u64 at, u64 size) {
  const u32 accessor = ask(ctx, storage, 0).object;
  const Answer total = ask(ctx, accessor, 0);
  const u64 offset = 0;
  guest_ipc::Request q = to(accessor, 11, &offset, 8);
  q.b[q.b_count++] = {at, size, 0};
  const bool read = ask(ctx, q).ok();
  close_object(ctx, accessor);
  return accessor && total.ok() && read ? total.at<u64>(0) : ~0ull;
}

// A new IStorage holding the `size` bytes at `from`; its object, or 0.
u32 make_storage(GuestContext* ctx, u64 from, u64 size) {
  const u32 storage = ask(ctx, creator, 10, &size, 8).object;
  const u32 accessor = ask(ctx, storage, 0).object;
  const u64 offset = 0;
  guest_ipc::Request q = to(accessor, 10, &offset, 8);
  q.a[q.a_count++] = {from, size, 0};
  const bool written = ask(ctx, q).ok();
  close_object(ctx, accessor);
  if (storage && accessor && written) return storage;
  close_object(ctx, storage);
  return 0;
}

// Hands a storage to an applet (PushInData 100, PushInteractiveInData 103)
// and closes the game's object of it.
bool push_storage(GuestContext* ctx, u32 applet, u32 command, u64 from, u64 size) {
  const u32 storage = make_storage(ctx, from, size);
  guest_ipc::Request q = to(applet, command);
  q.in_objects[q.in_object_count++] = storage;
  const bool pushed = storage && ask(ctx, q).ok();
  close_object(ctx, storage);
  return pushed;
}

u32 create_applet(GuestContext* ctx, u32 id, u32 mode) {
  const u32 args[2] = {id, mode};
  return ask(ctx, creator, 0, args, sizeof args).object;
}

u32 step_count();

void step_am_proxy(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  if (!connect_sm(ctx, &sm_handle)) {
    say(ctx, "ok no \"sm:\" port: the applet steps are skipped");
    ctx->pc = pc + step_stride * step_count();
    return;
  }
  const Sent service = get_service(ctx, sm_handle, "appletOE");
  session = service.reply.move_count ? service.reply.move_handles[0] : 0;
  guest_ipc::Request convert = cmif(0);
  convert.type = guest_ipc::type_control;
  const Sent domain = send(ctx, session, convert);
  const u64 reserved = 0;
  guest_ipc::Request open = to(domain.data0, 0, &reserved, 8);
  open.send_pid = true;
  open.copy_handles[open.copy_count++] = current_process;
  proxy = ask(ctx, open).object;
  getter = ask(ctx, proxy, 0).object;
  self_controller = ask(ctx, proxy, 1).object;
  creator = ask(ctx, proxy, 11).object;
  functions = ask(ctx, proxy, 20).object;
  if (!check(ctx, {{answered_handle(service), "am: a session on appletOE"},
                   {answered(domain, 11) && domain.data0 != 0, "am: the session made a domain"},
                   {proxy != 0, "am: OpenApplicationProxy gives the proxy as a domain object"},
                   {getter && self_controller && creator && functions,
                    "am: its state getter, self controller, applet creator and application functions"}}))
    return;
  next_step(ctx, pc);
}

void step_am_messages(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  const u32 event = ask(ctx, getter, 0).handle;
  const bool signaled = event && wait_one(ctx, event, one_second);
  u32 ids[17] = {}, count = 0, last = 0;
  for (u32 i = 0; i < 17; i++) {
    const Answer m = ask(ctx, getter, 1);
    last = m.result;
    if (!m.ok()) break;
    ids[count++] = m.at<u32>(0);
  }
  const bool in_order = count == 4 && ids[0] == 15 && ids[1] == 1 && ids[2] == 30 && ids[3] == 31;
  const bool cleared = event && !wait_one(ctx, event, 0);
  close_handles(ctx, {event});
  if (!check(ctx, {{signaled, "am: the message event is signaled at boot"},
                   {in_order && last == no_message, "am: messages 15, 1, 30 and 31, then 0x680"},
                   {cleared, "am: the message event is clear once the queue is read empty"}}))
    return;
  next_step(ctx, pc);
}

void step_am_state(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  const Answer mode = ask(ctx, getter, 5);
  const Answer resolution = ask(ctx, getter, 60);
  const Answer focus = ask(ctx, getter, 9);
  const u8 m = mode.at<u8>(0);
  const u32 width = resolution.at<u32>(0), height = resolution.at<u32>(4);
  // Either mode, as the settings say: the resolution must follow it.
  const bool docked = m == 1;
  const bool sized = docked ? width == 1920 && height == 1080 : width == 1280 && height == 720;
  if (!check(ctx, {{mode.ok() && m <= 1, docked ? "am: operation mode 1 (docked)" : "am: operation mode 0 (handheld)"},
                   {resolution.ok() && sized, docked ? "am: default display resolution 1920 x 1080"
                                                     : "am: default display resolution 1280 x 720"},
                   {focus.ok() && focus.at<u8>(0) == 1, "am: in focus"}}))
    return;
  next_step(ctx, pc);
}

// The one user acc lists, to compare the applets' ids with.
bool acc_user(GuestContext* ctx, u8 (&out)[16]) {
  const Sent acc = get_service(ctx, sm_handle, "acc:u0");
  const u32 handle = acc.reply.move_count ? acc.reply.move_handles[0] : 0;
  std::memset(guest(ctx, read_buffer), 0, 0x80);
  guest_ipc::Request q = cmif(2);
  q.b[q.b_count++] = {read_buffer, 0x80, 0};
  const bool listed = handle && succeeded(send(ctx, handle, q));
  std::memcpy(out, guest(ctx, read_buffer), 16);
  close_handles(ctx, {handle});
  u8 any = 0;
  for (const u8 b : out) any |= b;
  return listed && any;
}

void step_am_launch_parameter(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  const bool heap = call(ctx, svc_set_heap_size, 0, heap_size) == 0 && ctx->x[1] == heap_address;
  if (!check(ctx, {{heap, "am: a heap for the storages"}})) return;
  u8 listed[16] = {};
  const bool has_user = acc_user(ctx, listed);
  const u32 kind = 2, other_kind = 1;
  const u32 storage = ask(ctx, functions, 1, &kind, 4).object;
  std::memset(guest(ctx, read_buffer), 0xCC, 0x100);
  const u64 size = read_storage(ctx, storage, read_buffer, 0x100);
  close_object(ctx, storage);
  const u8* p = guest(ctx, read_buffer);
  u32 magic, one;
  std::memcpy(&magic, p, 4);
  std::memcpy(&one, p + 4, 4);
  std::memcpy(user_id, p + 8, 16);
  const bool layout = magic == 0xC79497CA && one == 1 && std::memcmp(user_id, listed, 16) == 0 &&
                      all_zero(ctx, read_buffer + 24, 136 - 24) && p[136] == 0xCC;
  const Answer again = ask(ctx, functions, 1, &kind, 4);
  const Answer other = ask(ctx, functions, 1, &other_kind, 4);
  if (!check(ctx, {{has_user, "am: acc lists its one user"},
                   {storage && size == 136, "am: PopLaunchParameter(2) gives a 136-byte storage"},
                   {layout, "am: the preselected user: 0xC79497CA, 1, acc's user id at 8, zeros after"},
                   {again.result == no_data && other.result == no_data,
                    "am: PopLaunchParameter(2) again and PopLaunchParameter(1): 0x480"}}))
    return;
  next_step(ctx, pc);
}

void step_am_language(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  const Answer language = ask(ctx, functions, 21);
  const Answer version = ask(ctx, functions, 23);
  char code[9] = {}, shown[17] = {};
  std::memcpy(code, language.data, language.data_size >= 8 ? 8 : 0);
  std::memcpy(shown, version.data, version.data_size >= 16 ? 16 : 0);
  if (!check(ctx, {{language.ok() && code[0] >= 'a' && code[0] <= 'z', "am: a desired language"},
                   {version.ok() && std::strcmp(shown, "1.0.0") == 0, "am: display version 1.0.0"}}))
    return;
  say(ctx, "ok am: desired language %s, display version %s", code, shown);
  next_step(ctx, pc);
}

// What the game makes of the inline keyboard's replies, in the order they
// come: initialised (type 0, state 1), the text growing one unit at a time
// (type 2, state 3), then the text decided (type 5).
struct Typing {
  u32 replies = 0;
  bool in_order = true;
  u16 text[64] = {};
  u32 length = 0;  // the units shown so far
  bool decided = false;

  void take(const u8* p) {
    u32 state, type;
    i32 tail[4];
    std::memcpy(&state, p, 4);
    std::memcpy(&type, p + 4, 4);
    std::memcpy(tail, p + reply_tail, sizeof tail);
    const u32 n = tail[0] >= 1 && tail[0] <= 63 ? static_cast<u32>(tail[0]) : 0;
    const u8* units = p + reply_text;
    if (replies++ == 0) {
      in_order = type == 0 && state == 1;
    } else if (type == 2) {
      // One unit more, and the ones before it as they were.
      in_order = in_order && !decided && state == 3 && n == length + 1 && tail[1] == -1 && tail[2] == -1 &&
                 tail[3] == tail[0] && std::memcmp(units, text, 2 * u64{length}) == 0;
      if (n) std::memcpy(text, units, 2 * u64{n});
      length = n;
    } else if (type == 5) {
      in_order = in_order && !decided && state == 3 && n == length && n > 0 &&
                 std::memcmp(units, text, 2 * u64{n}) == 0 && units[2 * n] == 0 && units[2 * n + 1] == 0;
      decided = true;
    } else {
      in_order = false;
    }
  }
};

// "<what> in UTF-16: 0050 006c ...": the units as the game got them.
void say_units(GuestContext* ctx, const char* what, const u16* text, u32 length) {
  char hex[5 * 63 + 1] = {};
  for (u32 i = 0; i < length && i < 63; i++) std::snprintf(hex + 5 * i, 6, " %04x", text[i]);
  say(ctx, "ok swkbd: %s in UTF-16:%s", what, hex);
}

void step_keyboard_foreground(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  const u32 applet = create_applet(ctx, keyboard_applet, 0);
  // The common arguments and the configuration a game pushes before Start.
  std::memset(guest(ctx, write_buffer), 0, 0x400);
  const bool pushed = push_storage(ctx, applet, 100, write_buffer, 0x20) &&
                      push_storage(ctx, applet, 100, write_buffer, 0x400);
  const bool started = ask(ctx, applet, 10).ok();
  const Answer popped = ask(ctx, applet, 101);
  std::memset(guest(ctx, read_buffer), 0xCC, 2048);
  const u64 size = read_storage(ctx, popped.object, read_buffer, 2048);
  close_object(ctx, popped.object);
  const Answer again = ask(ctx, applet, 101);
  close_object(ctx, applet);

  const u8* p = guest(ctx, read_buffer);
  u32 head;
  std::memcpy(&head, p, 4);
  u16 foreground_text[63];
  u32 foreground_length = 0;
  while (foreground_length < 63) {
    u16 unit;
    std::memcpy(&unit, p + 4 + 2 * foreground_length, 2);
    if (!unit) break;
    foreground_text[foreground_length++] = unit;
  }
  const u64 text_end = 4 + 2 * u64{foreground_length};
  const bool rest_zero = size == 2008 && all_zero(ctx, read_buffer + text_end, 2008 - text_end) && p[2008] == 0xCC;
  if (!check(ctx, {{applet && pushed && started, "swkbd: a foreground keyboard, its arguments pushed, started"},
                   {popped.ok() && size == 2008 && head == 0 && foreground_length > 0 && rest_zero,
                    "swkbd: PopOutData gives 2008 bytes, 0 then the text at 4, zeros after"},
                   {again.result == no_data, "swkbd: a second PopOutData gives 0x480"}}))
    return;
  say_units(ctx, "the foreground keyboard's text", foreground_text, foreground_length);
  next_step(ctx, pc);
}

void step_keyboard_inline(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  const u32 applet = create_applet(ctx, keyboard_applet, 1);
  const u32 state_event = ask(ctx, applet, 0).handle;
  const u32 reply_event = ask(ctx, applet, 106).handle;
  const bool started = ask(ctx, applet, 10).ok();
  const bool first_reply = reply_event && wait_one(ctx, reply_event, one_second);
  const bool running = state_event && !wait_one(ctx, state_event, 0);

  // The calc request: initialise the keyboard and have it appear.
  u8* calc = guest(ctx, write_buffer);
  std::memset(calc, 0, calc_request_size);
  const u32 calc_type = 10;
  const u16 argument_size = calc_argument_size;
  const u64 flags = calc_initialise | calc_appear;
  std::memcpy(calc, &calc_type, 4);
  std::memcpy(calc + 8, &argument_size, 2);
  std::memcpy(calc + 12, &flags, 8);
  const bool requested = push_storage(ctx, applet, 103, write_buffer, calc_request_size);

  // Polled once a frame until the keyboard decides its text.
  Typing typing;
  u32 polls = 0;
  bool failed = false;
  for (; polls < max_polls && !typing.decided && typing.replies < 64; polls++) {
    const Answer reply = ask(ctx, applet, 104);
    if (reply.ok()) {
      std::memset(guest(ctx, read_buffer), 0, 0x800);
      failed = failed || read_storage(ctx, reply.object, read_buffer, 0x800) > 0x800;
      close_object(ctx, reply.object);
      typing.take(guest(ctx, read_buffer));
    } else if (reply.result != no_data) {
      failed = true;
      break;
    }
    if (!typing.decided) call(ctx, svc_sleep_thread, frame_ns);
  }

  // Finalize: the applet completes and its state event comes.
  const u32 finalize = 4;
  std::memcpy(guest(ctx, write_buffer), &finalize, 4);
  const bool finalized = push_storage(ctx, applet, 103, write_buffer, 4);
  const Answer completed = ask(ctx, applet, 1);
  const bool state_signaled = state_event && wait_one(ctx, state_event, one_second);
  close_handles(ctx, {state_event, reply_event});
  close_object(ctx, applet);
  if (!check(ctx, {{applet && started && first_reply && running,
                    "swkbd: an inline keyboard started, its reply event signaled, its state event not"},
                   {requested && !failed, "swkbd: a calc request to initialise and appear, replies polled every frame"},
                   {typing.in_order && typing.length > 0,
                    "swkbd: replies: initialised (state 1), then the text typed one unit at a time (state 3)"},
                   {typing.decided, "swkbd: then the text decided"},
                   {finalized && completed.ok() && completed.at<u8>(0) == 1 && state_signaled,
                    "swkbd: finalize completes it and signals its state event"}}))
    return;
  say(ctx, "ok swkbd: %u replies in %u polls: type 0, type 2 with 1 to %u units, type 5", typing.replies, polls,
      typing.length);
  say_units(ctx, "the inline keyboard's text", typing.text, typing.length);
  next_step(ctx, pc);
}

void step_other_applets(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  const u32 selector = create_applet(ctx, user_selector_applet, 0);
  const bool started = ask(ctx, selector, 10).ok();
  const Answer completed = ask(ctx, selector, 1);
  const Answer popped = ask(ctx, selector, 101);
  std::memset(guest(ctx, read_buffer), 0xCC, 64);
  const u64 size = read_storage(ctx, popped.object, read_buffer, 64);
  close_object(ctx, popped.object);
  const Answer again = ask(ctx, selector, 101);
  close_object(ctx, selector);
  const u8* p = guest(ctx, read_buffer);
  const bool selected = size == 24 && all_zero(ctx, read_buffer, 8) && std::memcmp(p + 8, user_id, 16) == 0 &&
                        p[24] == 0xCC;

  const u32 other = create_applet(ctx, large_output_applet, 0);
  const bool other_started = ask(ctx, other, 10).ok();
  const Answer output = ask(ctx, other, 101);
  std::memset(guest(ctx, read_buffer), 0xCC, 4200);
  const u64 output_size = read_storage(ctx, output.object, read_buffer, 4200);
  close_object(ctx, output.object);
  close_object(ctx, other);
  const bool zeros = output_size == 4112 && all_zero(ctx, read_buffer, 4112) && p[4112] == 0xCC;

  const bool released = call(ctx, svc_set_heap_size, 0, 0) == 0;
  // The self controller and the session stay for Exit.
  for (const u32 o : {getter, creator, functions, proxy}) close_object(ctx, o);
  close_handles(ctx, {sm_handle});
  if (!check(ctx, {{selector && started && completed.ok() && completed.at<u8>(0) == 1,
                    "applets: the user selector, completed at once"},
                   {popped.ok() && selected, "applets: its 24 bytes: 0, then the preselected user's id"},
                   {again.result == no_data, "applets: its second PopOutData gives 0x480"},
                   {other && other_started && output.ok() && zeros, "applets: applet 13 gives 4112 zero bytes"},
                   {released, "applets: the heap given back"}}))
    return;
  next_step(ctx, pc);
}

const GuestFunction steps[] = {step_am_proxy,        step_am_messages,         step_am_state,
                               step_am_launch_parameter, step_am_language, step_keyboard_foreground,
                               step_keyboard_inline, step_other_applets};

u32 step_count() { return sizeof steps / sizeof steps[0]; }

}  // namespace

constinit const StepGroup applet_steps = step_group(steps);

bool am_exit(GuestContext* ctx) {
  if (!session || !self_controller) return false;
  ask(ctx, self_controller, 0);
  // Exit never answers: the runtime ends the game.
  check(ctx, {{false, "am: Exit returned"}});
  return true;
}

}  // namespace sample
