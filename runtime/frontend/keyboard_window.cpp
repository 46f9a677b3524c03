// The keyboard's hand-off between guest threads and the window thread, and
// its editing rules.
#include "frontend/keyboard_window.h"

#include <SDL.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace {

// Lives on the stack of the waiting caller; the SDL event carries only its address. It stays valid
// because the caller does not return before `done` is set.
struct KeyboardWindowRequest {
  const u16* initial;
  i32 initial_length;
  u16* out;
  i32 max;
  i32 answer;
  bool done;
};

// Held for a whole call: the window and its state serve one caller at a time.
std::mutex call_lock;
// Guards `answer` and `done` of the pending request.
std::mutex request_lock;
std::condition_variable request_done;
// 0 while no thread serves requests.
std::atomic<u32> request_event{0};
std::atomic<KeyboardSession> request_session{nullptr};

bool is_high(u16 u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(u16 u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Units of the character starting at units[i]: 2 for a whole pair.
i32 character_units(const u16* units, i32 count, i32 i) {
  // A half without its partner counts as one unit, including a first half at the very end.
  return is_high(units[i]) && i + 1 < count && is_low(units[i + 1]) ? 2 : 1;
}

void replace_selection(KeyboardWindowState& k) {
  if (k.all_selected) k.count = 0;
  k.all_selected = 0;
}

// Appends the character when all its units fit.
bool append(KeyboardWindowState& k, const u16* units, i32 n) {
  // With 31 of 32 units used, a single unit still fits but a pair is refused whole.
  if (k.count + n > k.capacity) return false;
  for (i32 i = 0; i < n; ++i) k.text[k.count++] = units[i];
  return true;
}

}  // namespace

// Must not be called on the serving thread, which would then wait for itself.
i32 keyboard_window_run(const u16* initial, i32 initial_length, u16* out, i32 max) {
  std::lock_guard<std::mutex> one_call(call_lock);
  const u32 type = request_event.load();
  // With nobody serving, a pushed event would never be answered, so it returns before pushing.
  if (!type) return -1;
  KeyboardWindowRequest request{initial, initial_length, out, max, -1, false};
  SDL_Event e{};
  e.type = type;
  e.user.data1 = &request;
  // SDL answers 1 only when the event was queued; a filtered or failed push would leave the wait
  // below without an end.
  if (SDL_PushEvent(&e) != 1) return -1;
  std::unique_lock<std::mutex> guard(request_lock);
  // The condition is tested first, so an answer given before the wait began is not missed.
  request_done.wait(guard, [&] { return request.done; });
  return request.answer;
}

void keyboard_window_attach(u32 event_type, KeyboardSession session) {
  // The session is stored before the type, so whoever sees the type also finds its session.
  request_session.store(session);
  request_event.store(session ? event_type : 0);
}

bool keyboard_window_serve(u32 event_type, void* data) {
  if (event_type == 0 || event_type != request_event.load() || !data) return false;
  auto* request = static_cast<KeyboardWindowRequest*>(data);
  const KeyboardSession session = request_session.load();
  const i32 answer = session ? session(request->initial, request->initial_length, request->out, request->max) : -1;
  {
    // Only publishing the answer is locked; the session itself runs without the lock. Once it is
    // released, the caller may return and the request is gone.
    std::lock_guard<std::mutex> guard(request_lock);
    request->answer = answer;
    request->done = true;
  }
  // Touches only the global condition variable, not the request.
  request_done.notify_all();
  return true;
}

// The largest capacity, 999, stays below the 1024 units of the text array. 0, -1 and 1000 all give
// 32.
i32 keyboard_capacity(i32 max) { return max >= 1 && max <= 999 ? max : 32; }

// 1080 gives 1.5, 480 gives 0.67 and is raised to 0.75, 2160 gives exactly 3.
float keyboard_scale(i32 reference_height) {
  const float s = static_cast<float>(reference_height) / 720.0f;
  return s < 0.75f ? 0.75f : s > 3.0f ? 3.0f : s;
}

void keyboard_begin(KeyboardWindowState& k, const u16* initial, i32 initial_length, i32 max, float scale) {
  // All zero already means open, empty and unselected; only the fields set next differ.
  std::memset(&k, 0, sizeof k);
  k.capacity = keyboard_capacity(max);
  k.scale = scale;
  k.hover = -1;
  if (initial) {
    i32 length = initial_length;
    if (length < 0)
      for (length = 0; initial[length] && length < keyboard_text_units; ++length) {
      }
    for (i32 i = 0; i < length && initial[i];) {
      const i32 n = character_units(initial, length, i);
      // Stops at the first character that does not fit, so what is kept is an unbroken beginning.
      if (!append(k, initial + i, n)) break;
      i += n;
    }
  }
  k.all_selected = k.count > 0;
}

void keyboard_type(KeyboardWindowState& k, const u16* units, i32 count) {
  for (i32 i = 0; i < count;) {
    const i32 n = character_units(units, count, i);
    if (units[i] >= 32 && units[i] != 127) {
      // Done only for an accepted character: a control character leaves the selection as it is.
      replace_selection(k);
      append(k, units + i, n);
    }
    i += n;
  }
}

void keyboard_paste(KeyboardWindowState& k, const u16* units, i32 count) {
  replace_selection(k);
  for (i32 i = 0; i < count && units[i];) {
    const i32 n = character_units(units, count, i);
    // Control characters are skipped rather than ending the paste, so "a", a line break and "b"
    // become "ab".
    if (units[i] >= 32 && !append(k, units + i, n)) break;
    i += n;
  }
}

void keyboard_backspace(KeyboardWindowState& k) {
  if (k.all_selected) {
    k.count = 0;
  } else if (k.count > 0) {
    --k.count;
    // `count` now points at the removed unit; if that was a pair's second half, the first half
    // goes too.
    if (k.count > 0 && is_low(k.text[k.count]) && is_high(k.text[k.count - 1])) --k.count;
  }
  k.all_selected = 0;
}

i32 keyboard_hover_at(const KeyboardWindowState& k, int x, int y, int width, int height) {
  // At scale 1 and height 268 the strip starts at y 184; in a width of 680, x 339 is Cancel and
  // 340 is OK.
  if (y < height - static_cast<int>(84 * k.scale)) return -1;
  return x >= width / 2 ? 1 : 0;
}

i32 keyboard_answer(const KeyboardWindowState& k, u16* out) {
  if (k.result != 1) return -1;
  // Writes no closing zero: the caller has only the returned count, and `out` must hold that many
  // units.
  if (out) std::memcpy(out, k.text, static_cast<size_t>(k.count) * sizeof(u16));
  return k.count;
}

KeyboardColour keyboard_pulse_colour(i32 blink) {
  // The sine is moved to 0..1, giving red 0..90, green 200..240 and blue 225..250. One cycle takes
  // about 52 ticks, or 1.6 s.
  const float c = (std::sin(static_cast<float>(blink) * 0.12f) + 1.0f) * 0.5f;
  return {static_cast<u8>(static_cast<int>(c * 90)), static_cast<u8>(static_cast<int>(c * 40 + 200)),
          static_cast<u8>(static_cast<int>(c * 25 + 225))};
}
