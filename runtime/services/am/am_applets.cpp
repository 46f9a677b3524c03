// The library applets: every one but the keyboard finishes at once with a
// fixed output; the keyboard asks the frontend's window for its text, either
// when the game pops the output (foreground) or driven by the game's request
// storages with replies typed back one character at a time (inline).
#include <atomic>
#include <cstring>

#include "host/log.h"
#include "kernel/kernel.h"
#include "services/acc/acc.h"
#include "services/am/am.h"
#include "services/system/system.h"

namespace {

constexpr u32 keyboard_applet = 0x11;
constexpr u32 user_selector_applet = 0x10;
// The foreground keyboard's output: 4 bytes left zero, then the text as UTF-16.
constexpr u64 keyboard_output_size = 2008;
constexpr i32 keyboard_window_max = 32;
constexpr i32 initial_text_max = 63;
// 501 units take 1002 bytes, which leaves a zero unit before the fields at utf16_area (1004).
constexpr i32 typed_text_max = 501;
constexpr u32 reply_capacity = 16;
constexpr u64 utf16_area = 1004;
constexpr u64 utf8_area = 2004;
// Leaves at least 4 zero bytes between the longest text and the fields at utf8_area (2004).
constexpr u64 utf8_text_max = 2000;
constexpr u64 reveal_ns = 100000000;
constexpr u64 decide_ns = 1000000000;
constexpr u64 auto_open_ns = 1500000000;
// Minimum numbers of polls that go with reveal_ns and decide_ns: typing_tick asks for both the
// time and the polls, so neither a fast nor a slow poller skips a step.
constexpr u32 reveal_polls = 2;
constexpr u32 decide_polls = 20;

std::atomic<AppletKeyboardWindowFn> keyboard_window{nullptr};
std::atomic<AppletClockFn> clock_fn{host_time_ns};
// How often each kind of event has happened, so that the log lines stop after a few.
std::atomic<u32> created_logged{0}, closed_logged{0}, started_logged{0}, requests_logged{0}, appears_logged{0};

struct AccessorState {
  u32 applet_id;
  u32 mode;
  KernelEvent* state_event;  // one reference of its own, once made
  // Atomic because IsCompleted reads it without keyboard_lock, while handle_request sets it under
  // the lock.
  std::atomic<i32> finished;
  std::atomic<u32> pops;
};

AccessorState* state_of(IpcService* s) { return static_cast<AccessorState*>(s->state); }
// A mode of 0 is the foreground keyboard, whose text comes from fixed_output; any other mode is
// the inline one.
bool is_inline_keyboard(const AccessorState* a) { return a->applet_id == keyboard_applet && a->mode != 0; }
u64 now_ns() { return clock_fn.load()(); }

// The one inline keyboard. Its lock is never held across the window call.
struct InlineKeyboard {
  IpcService* current;  // never a destroyed accessor: its destroy clears this
  // Oldest first, each slot below reply_count owning one reference until it is handed to the game
  // or cleared.
  IpcService* replies[reply_capacity];
  u32 reply_count;
  // Copied to the front of every reply at the moment it is queued, so it must be updated before
  // queue_reply is called.
  u32 state_word;
  bool utf8, v2, started, appear_requested, opened_by_runtime, calc_seen;
  u64 calc_time;
  u16 initial[initial_text_max];
  i32 initial_length;
  u16 typed[typed_text_max];
  // `revealed` is how much of the typed text the game has been told of; `polls` counts the ticks
  // since the last step, leaving out those that found a reply still waiting.
  i32 typed_length, revealed, polls;
  bool typing;
  u64 last_reveal;
};
HostLock keyboard_lock = {PTHREAD_MUTEX_INITIALIZER};
InlineKeyboard keyboard = {};
KernelEvent* reply_event = nullptr;  // "keyboard interactive data", kept across resets

void make_reply_event() {
  if (reply_event) return;
  reply_event = kernel_event_create("keyboard interactive data", 0);
  // This extra reference keeps the event alive when the game closes its handles, as the same event
  // serves every later keyboard. Call with keyboard_lock held, so it is made only once.
  kernel_object_retain(&reply_event->header);
}

void clear_replies() {
  for (u32 i = 0; i < keyboard.reply_count; i++) ipc_service_release(keyboard.replies[i]);
  keyboard.reply_count = 0;
}

// Under keyboard_lock.
void reset_for(IpcService* accessor) {
  // The same accessor keeps its state, so a series of requests builds up one session. A different
  // one takes the keyboard over and starts from nothing.
  if (keyboard.current == accessor) return;
  // Must come before the assignment below, which would overwrite the pointers and lose their
  // references.
  clear_replies();
  keyboard = {};
  keyboard.current = accessor;
  if (reply_event) kernel_event_clear(reply_event);
}

// Builds a reply storage: the state word at 0, the type at 4, the data from 8 on. It is dropped
// without notice when 16 are waiting or the storage cannot be made. Call with keyboard_lock held.
void queue_reply(u32 type, const void* data, u64 length) {
  if (keyboard.reply_count >= reply_capacity) return;
  IpcService* storage = applet_storage_create(length + 8);
  if (!storage) return;
  AppletStorageData* d = applet_storage_data(storage);
  std::memcpy(d->bytes, &keyboard.state_word, 4);
  std::memcpy(d->bytes + 4, &type, 4);
  if (length) std::memcpy(d->bytes + 8, data, length);
  keyboard.replies[keyboard.reply_count++] = storage;
  make_reply_event();
  kernel_event_signal(reply_event);
}

// Sends the first n units as a "text changed" reply, or as the final one when decided. The text
// area has a fixed size, so the fields after it sit at the same place whatever the length.
void send_text(const u16* text, i32 n, bool decided) {
  u8 buffer[2024] = {};
  u64 area = utf16_area;
  if (keyboard.utf8) {
    area = utf8_area;
    applet_utf16_to_utf8(text, n, reinterpret_cast<char*>(buffer), static_cast<i32>(utf8_text_max));
  } else {
    std::memcpy(buffer, text, static_cast<u64>(n < typed_text_max ? n : typed_text_max) * 2);
  }
  if (decided) {
    const u32 length = static_cast<u32>(n);
    std::memcpy(buffer + area, &length, 4);
    // A decided UTF-16 text is 1004 + 4 bytes of data, 1016 with the reply header.
    queue_reply(keyboard.utf8 ? 9 : 5, buffer, area + 4);
    return;
  }
  const i32 tail[4] = {n, -1, -1, n};
  std::memcpy(buffer + area, tail, sizeof tail);
  const u32 type = keyboard.utf8 ? (keyboard.v2 ? 15 : 7) : (keyboard.v2 ? 13 : 2);
  // Version 2 replies carry one more zero byte. The longest case is UTF-8 with 2004 + 16 + 1 =
  // 2021 bytes, which fits the 2024 of the buffer.
  queue_reply(type, buffer, area + 16 + (keyboard.v2 ? 1 : 0));
}

// Begins the typing back and sends the first character at once; typing_tick does the rest. "abc"
// goes out as "a", "ab", "abc" and then once more as decided. An empty text sends one empty change
// before its decision.
void start_typing(const u16* text, i32 length) {
  keyboard.typed_length = length < typed_text_max ? length : typed_text_max;
  std::memcpy(keyboard.typed, text, static_cast<u64>(keyboard.typed_length) * 2);
  keyboard.typing = true;
  keyboard.polls = 0;
  keyboard.last_reveal = now_ns();
  keyboard.revealed = keyboard.typed_length > 0 ? 1 : 0;
  send_text(keyboard.typed, keyboard.revealed, false);
}

void typing_tick() {
  // Waits until the game has taken every queued reply, so it sees each step in turn and the queue
  // cannot fill up with them.
  if (!keyboard.typing || keyboard.reply_count > 0) return;
  keyboard.polls++;
  const u64 since = now_ns() - keyboard.last_reveal;
  if (keyboard.revealed < keyboard.typed_length) {
    // For a game polling every 16 ms the 100 ms decide; for one polling every 200 ms the second
    // poll does.
    if (keyboard.polls >= static_cast<i32>(reveal_polls) && since >= reveal_ns) {
      keyboard.revealed++;
      keyboard.polls = 0;
      send_text(keyboard.typed, keyboard.revealed, false);
      keyboard.last_reveal = now_ns();
    }
  } else if (since > decide_ns && keyboard.polls >= static_cast<i32>(decide_polls)) {
    // With typing off, pop_interactive clears the event once this last reply is taken.
    keyboard.typing = false;
    send_text(keyboard.typed, keyboard.typed_length, true);
  }
}

i32 run_window(const u16* initial, i32 length, u16* out) {
  // Loaded once, so the null test and the call use the same pointer even if it is replaced
  // meanwhile. `out` needs room for keyboard_window_max units.
  const AppletKeyboardWindowFn fn = keyboard_window.load();
  return fn ? fn(initial, length, out, keyboard_window_max) : -1;
}

// Called with keyboard_lock held; drops it around the window and takes it
// back. The accessor must still be current afterwards for the text to count.
void open_keyboard(IpcService* accessor, bool by_runtime) {
  u16 text[typed_text_max];
  i32 length = 0;
  // The text offered is the one the game supplied, or else the default; both fit easily, with at
  // most 63 and 32 units.
  if (keyboard.initial_length > 0) {
    length = keyboard.initial_length;
    std::memcpy(text, keyboard.initial, static_cast<u64>(length) * 2);
  } else {
    length = applet_default_text(text, keyboard_window_max);
  }
  const bool utf8 = keyboard.utf8;
  u16 typed[keyboard_window_max];
  // The window may stay open for long, and other calls on the keyboard need the lock in the
  // meantime.
  host_unlock(&keyboard_lock);
  const i32 got = run_window(text, length, typed);
  host_lock(&keyboard_lock);
  // While the lock was free the accessor may have been destroyed or another may have taken over;
  // then the text has no owner and is dropped. The pointer is only compared, never followed.
  if (keyboard.current != accessor) return;
  // A window the game did not ask for may be cancelled without trace. One it did ask for must
  // produce an answer, so there a cancel goes on with the offered text.
  if (by_runtime && got <= 0) {
    log_printf(1, "applet: inline keyboard opened by the runtime, cancelled\n");
    return;
  }
  if (got > 0) {
    length = got;
    std::memcpy(text, typed, static_cast<u64>(got) * 2);
  }
  keyboard.state_word = 3;
  char shown[71];
  i32 n = 0;
  // The log shows at most 70 characters, with '?' for those outside printable ASCII.
  for (; n < length && n < 70; n++) shown[n] = text[n] >= 32 && text[n] <= 126 ? static_cast<char>(text[n]) : '?';
  shown[n] = 0;
  log_printf(1, "applet: inline keyboard text entered: \"%s\" (%d characters%s%s, %s)\n", shown, length,
             got > 0 ? "" : ", default", by_runtime ? ", opened by the runtime" : "", utf8 ? "UTF-8" : "UTF-16");
  start_typing(text, length);
}

// Rejects control characters (below 32 and 127 to 159) and 0xFFFF. Surrogate halves pass, so a
// pair does not break a run.
bool printable(u16 unit) { return unit >= 32 && unit != 0xFFFF && !(unit >= 127 && unit <= 159); }

// Applies one request of the game to the keyboard state. The first 4 bytes are its type; shorter
// ones are ignored. Call with keyboard_lock held, knowing that an appear request lets go of it
// while the window is open.
void handle_request(IpcService* accessor, const AppletStorageData* request) {
  if (request->size < 4) return;
  const u8* b = request->bytes;
  u32 type;
  std::memcpy(&type, b, 4);
  u64 flags = 0;
  // The flags are bytes 12 to 19, hence the minimum of 20. They are copied out because offset 12
  // is not aligned for a u64.
  const bool calc = type == 10 && request->size >= 20;
  if (calc) std::memcpy(&flags, b + 12, 8);
  if (requests_logged.fetch_add(1) < 40) {
    if (calc)
      log_printf(1, "applet: inline keyboard request %u (%llu bytes) flags %llx\n", type,
                 static_cast<unsigned long long>(request->size), static_cast<unsigned long long>(flags));
    else
      log_printf(1, "applet: inline keyboard request %u (%llu bytes)\n", type,
                 static_cast<unsigned long long>(request->size));
  }
  AccessorState* a = state_of(accessor);
  if (type == 13) keyboard.v2 = true;
  // Ends the keyboard: IsCompleted answers 1 from now on, and a game waiting on the state event
  // wakes up. If that event has not been made yet, command 0 signals it on creation.
  if (type == 4) {
    keyboard.state_word = 0;
    a->finished = 1;
    keyboard.typing = false;
    if (a->state_event) kernel_event_signal(a->state_event);
  }
  if (!calc) return;
  if (flags & (1u << 5)) {
    u16 argument_size;
    std::memcpy(&argument_size, b + 8, 2);
    // The encoding byte moves with the size of the argument: 1200 puts it at 1120, 1256 at 1160. A
    // request too short to hold it leaves the encoding as it was.
    const u64 at = argument_size < 1256 ? 1120 : 1160;
    if (at < request->size) keyboard.utf8 = b[at] != 0;
  }
  // The initial text: the longest run of printable units from 16 on.
  u64 best_at = 0;
  i32 best = 0;
  for (u64 at = 16; at + 2 <= request->size;) {
    u64 end = at;
    while (end + 2 <= request->size && printable(static_cast<u16>(b[end] | b[end + 1] << 8))) end += 2;
    const i32 run = static_cast<i32>((end - at) / 2);
    // Strictly longer, so the first of several equal runs wins. With zeros from 16 on except "Bob"
    // at 40, the result is best_at 40 and best 3.
    if (run > best) best = run, best_at = at;
    // An unprintable unit is stepped over by 2 bytes; without that an empty run would loop
    // forever.
    at = end == at ? at + 2 : end;
  }
  // Only a run that fits `initial` is taken. Otherwise the earlier initial text stays in force.
  if ((flags & (1u << 3)) && best >= 1 && best <= initial_text_max) {
    keyboard.initial_length = best;
    std::memcpy(keyboard.initial, b + best_at, static_cast<u64>(best) * 2);
  }
  if ((flags & (1u << 2)) && appears_logged.fetch_add(1) < 6) {
    char line[8192];
    int n = std::snprintf(line, sizeof line,
                          "applet: inline keyboard appear request, text field at %#llx (%d chars), non-zero bytes:",
                          static_cast<unsigned long long>(best_at), best);
    // Keeps 64 bytes in reserve, enough for a full row: about 10 characters of offset and 16 times
    // 3 for the bytes. Rows of zeros are left out.
    for (u64 row = 0; row < request->size && n < static_cast<int>(sizeof line) - 64; row += 16) {
      const u64 end = row + 16 < request->size ? row + 16 : request->size;
      bool any = false;
      for (u64 i = row; i < end; i++) any |= b[i] != 0;
      if (!any) continue;
      n += std::snprintf(line + n, sizeof line - static_cast<u64>(n), "\n    %03llx:", static_cast<unsigned long long>(row));
      for (u64 i = row; i < end && n < static_cast<int>(sizeof line) - 8; i++)
        n += std::snprintf(line + n, sizeof line - static_cast<u64>(n), " %02x", b[i]);
    }
    log_printf(1, "%s\n", line);
  }
  if (flags & 1) {
    keyboard.calc_seen = true;
    // Renewed by each such request, so the wait before the runtime opens the window by itself
    // counts from the latest.
    keyboard.calc_time = now_ns();
    // The "started" reply is sent once per session; the Start command sets the same flag, so a
    // game that used it gets no second one here.
    if (!keyboard.started) {
      keyboard.started = true;
      keyboard.state_word = 1;
      const u8 zero = 0;
      queue_reply(0, &zero, 1);
    }
  }
  if (flags & (1u << 2)) {
    // Set before the window opens and the lock is dropped, so a poll from another thread does not
    // open a second window.
    keyboard.appear_requested = true;
    open_keyboard(accessor, false);
  }
  if (flags & (1u << 7)) {
    keyboard.state_word = 1;
    keyboard.typing = false;
    queue_reply(1, nullptr, 0);
  }
}

IpcService* fixed_output(const AccessorState* a) {
  // The user selector's output: 8 zero bytes, then the 16 of the user id.
  if (a->applet_id == user_selector_applet) {
    u8 bytes[24] = {};
    std::memcpy(bytes + 8, acc_user_id, sizeof acc_user_id);
    return applet_storage_create(sizeof bytes, bytes, sizeof bytes);
  }
  if (a->applet_id == keyboard_applet) {
    u16 text[initial_text_max + 1] = {};
    const i32 length = applet_default_text(text, initial_text_max);
    u16 typed[keyboard_window_max];
    // May wait for the user, so this must run without keyboard_lock.
    const i32 got = run_window(text, length, typed);
    IpcService* storage = applet_storage_create(keyboard_output_size);
    if (!storage) return nullptr;
    u8* out = applet_storage_data(storage)->bytes;
    // On a cancel, or with no window, the default text is given as if it had been typed.
    if (got > 0) {
      std::memcpy(out + 4, typed, static_cast<u64>(got) * 2);
      log_printf(1, "applet: keyboard text typed (%d characters)\n", got);
    } else {
      std::memcpy(out + 4, text, static_cast<u64>(length) * 2);
    }
    return storage;
  }
  const u32 id = a->applet_id;
  const bool large = id == 0x13 || id == 0x14 || (id >= 0x17 && id <= 0x19);
  return applet_storage_create(large ? 4112 : 16);
}

u32 pop_out_data(AccessorState* a, IpcRequest* r) {
  // The output exists once. fetch_add returns the old count, so of two concurrent callers only one
  // gets it and the other is told there is no data.
  if (a->pops.fetch_add(1) > 0) return applet_result_no_data;
  IpcService* storage = fixed_output(a);
  if (!storage) return applet_result_out_of_bounds;
  if (closed_logged.fetch_add(1) < 4)
    log_printf(1, "applet: library applet %02x closed right away (no applet UI here), %llu bytes of output\n",
               a->applet_id, static_cast<unsigned long long>(applet_storage_data(storage)->size));
  ipc_push_out_object(r, storage);
  return 0;
}

u32 pop_interactive(IpcService* accessor, IpcRequest* r) {
  host_lock(&keyboard_lock);
  if (keyboard.current != accessor) {
    // Released first because pop_out_data may open the keyboard window.
    host_unlock(&keyboard_lock);
    return pop_out_data(state_of(accessor), r);
  }
  // Covers a game that sends its settings but no appear request: the first poll more than 1.5 s
  // after the latest settings opens the window, once per session, provided no reply is waiting and
  // the keyboard has not finished.
  if (keyboard.reply_count == 0 && keyboard.calc_seen && !keyboard.appear_requested && !keyboard.opened_by_runtime &&
      !state_of(accessor)->finished && now_ns() - keyboard.calc_time > auto_open_ns) {
    keyboard.opened_by_runtime = true;
    open_keyboard(accessor, true);
  }
  u32 result = applet_result_no_data;
  // Checked again, since open_keyboard lets go of the lock and the keyboard may have changed
  // hands.
  if (keyboard.current == accessor) {
    // Typing advances only here, so its pace depends on the game's polls. Run before the queue is
    // looked at, it lets a new character go out in this same call.
    typing_tick();
    if (keyboard.reply_count > 0) {
      IpcService* reply = keyboard.replies[0];
      std::memmove(keyboard.replies, keyboard.replies + 1, --keyboard.reply_count * sizeof keyboard.replies[0]);
      // The event stays signaled during typing even with the queue empty: a game that waits on it
      // must keep polling, or the next character would never come.
      if (keyboard.reply_count == 0 && !keyboard.typing && reply_event) kernel_event_clear(reply_event);
      ipc_push_out_object(r, reply);
      result = 0;
    } else if (!keyboard.typing && reply_event) {
      kernel_event_clear(reply_event);
    }
  }
  host_unlock(&keyboard_lock);
  return result;
}

void accessor_destroy(IpcService* service) {
  host_lock(&keyboard_lock);
  // Clearing `current` is what keeps it from pointing at a dead accessor, and lets a window still
  // open on another thread notice that its text is no longer wanted.
  if (keyboard.current == service) {
    clear_replies();
    keyboard = {};
  }
  host_unlock(&keyboard_lock);
  AccessorState* a = state_of(service);
  if (a->state_event) kernel_object_release(&a->state_event->header);
}

}  // namespace

void applet_set_keyboard_window(AppletKeyboardWindowFn fn) { keyboard_window = fn; }
void applet_set_clock(AppletClockFn fn) { clock_fn = fn ? fn : host_time_ns; }

IpcService* applet_library_applet_create(u32 applet_id, u32 mode, u32 command) {
  if (created_logged.fetch_add(1) < 6)
    log_printf(1, "applet: library applet %02x created (cmd %u, mode %u)\n", applet_id, command, mode);
  IpcService* s = ipc_service_create("ILibraryAppletAccessor", applet_library_applet_accessor_handler,
                                     sizeof(AccessorState));
  s->destroy = accessor_destroy;
  AccessorState* a = state_of(s);
  // The other fields are not set here: the code counts on a new service's state being zero,
  // meaning no event, not finished and no pops.
  a->applet_id = applet_id;
  a->mode = mode;
  return s;
}

u32 applet_library_applet_accessor_handler(IpcService* service, IpcRequest* r) {
  AccessorState* a = state_of(service);
  const bool inline_keyboard = is_inline_keyboard(a);
  switch (r->command) {
    case 0:  // GetAppletStateChangedEvent
      if (!inline_keyboard) {
        system_push_new_event(r, "applet state", true);
        return 0;
      }
      host_lock(&keyboard_lock);
      // Made under the lock, so handle_request sees either no event or a complete one.
      if (!a->state_event) {
        a->state_event = kernel_event_create("applet state", 0);
        kernel_object_retain(&a->state_event->header);
      }
      // The keyboard may have finished before the game asked for the event; without this the game
      // would wait for a signal that has already passed.
      if (a->finished) kernel_event_signal(a->state_event);
      host_unlock(&keyboard_lock);
      ipc_push_copy_handle(r, hle_handle_create(&a->state_event->header));
      return 0;
    case 1:  // IsCompleted
      hle_push_u8(r, inline_keyboard ? static_cast<u8>(a->finished.load() != 0) : 1);
      return 0;
    case 10:  // Start
      // The other applets have nothing to run: their output is made when it is popped.
      if (!inline_keyboard) return 0;
      host_lock(&keyboard_lock);
      // Forces a full reset: on its own, reset_for(service) does nothing when this accessor is
      // already current.
      reset_for(nullptr);
      reset_for(service);
      keyboard.started = true;
      keyboard.state_word = 1;
      {
        const u8 zero = 0;
        queue_reply(0, &zero, 1);
      }
      host_unlock(&keyboard_lock);
      if (started_logged.fetch_add(1) < 8) log_printf(1, "applet: inline keyboard started\n");
      return 0;
    case 101:
      return pop_out_data(a, r);
    case 103: {  // PushInteractiveInData
      IpcService* object = ipc_get_in_object(r, 0);
      const AppletStorageData* request = applet_storage_data(object);
      // The request is null when the object is not a storage. Other applets' data is accepted and
      // ignored.
      if (request && a->applet_id == keyboard_applet) {
        host_lock(&keyboard_lock);
        reset_for(service);
        handle_request(service, request);
        host_unlock(&keyboard_lock);
      }
      // Only now, because `request` points into this object's state.
      ipc_service_release(object);
      return 0;
    }
    case 104:
      return pop_interactive(service, r);
    case 105:
      system_push_new_event(r, "applet data", true);
      return 0;
    case 106:
      if (a->applet_id != keyboard_applet) {
        system_push_new_event(r, "applet interactive data");
        return 0;
      }
      host_lock(&keyboard_lock);
      reset_for(service);
      make_reply_event();
      if (keyboard.reply_count > 0) kernel_event_signal(reply_event);
      host_unlock(&keyboard_lock);
      // Fine to use after unlocking, since the event is never replaced once made.
      ipc_push_copy_handle(r, hle_handle_create(&reply_event->header));
      return 0;
    case 120:
      hle_push_u64(r, 0);
      return 0;
    case 160:
      hle_push_u64(r, 448);
      return 0;
    default:
      return 0;
  }
}

void applet_keyboard_reset_for_test() {
  host_lock(&keyboard_lock);
  // Releases the queued storages before the assignment wipes their pointers. The reply event, the
  // window function and the clock stay as they are.
  clear_replies();
  keyboard = {};
  host_unlock(&keyboard_lock);
  created_logged = closed_logged = started_logged = requests_logged = appears_logged = 0;
}
