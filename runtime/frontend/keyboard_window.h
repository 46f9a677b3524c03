#pragma once
// The on-screen keyboard window: modal for the calling guest thread. The
// window thread alone may pump SDL's events, so a caller hands it the
// request and waits; one call at a time.
#include "host/types.h"

// Shows `initial` (UTF-16, `initial_length` units, or up to its zero when
// negative) selected, and answers the count of units typed into `out` (at
// most the capacity: `max` when 1..999, else 32), or -1 when cancelled or when
// no window can be made.
i32 keyboard_window_run(const u16* initial, i32 initial_length, u16* out, i32 max);

// The session the window thread runs for one request (the real window, or
// a test's stand-in): the same contract as keyboard_window_run.
using KeyboardSession = i32 (*)(const u16* initial, i32 initial_length, u16* out, i32 max);
// The serving thread: from now on requests come as SDL user events of
// `event_type` and are answered by `session`. A type of 0 detaches: later
// calls answer -1 at once.
void keyboard_window_attach(u32 event_type, KeyboardSession session);
// The serving thread, for each event it takes: true when it was a request,
// which is then answered before this returns.
bool keyboard_window_serve(u32 event_type, void* request);

// The editing state of one session, cleared at every call.
inline constexpr i32 keyboard_text_units = 1024;
struct KeyboardWindowState {
  u16 text[keyboard_text_units];
  i32 count;
  i32 capacity;      // 1..999
  i32 all_selected;  // 1 while the initial text is selected
  i32 result;        // 0 open, 1 OK, -1 cancel
  i32 hover;         // bottom strip: -1 none, 0 Cancel, 1 OK
  i32 blink;         // 30 ms ticks since opening
  float scale;       // 0.75..3
};

// `max` when 1..999, else 32.
i32 keyboard_capacity(i32 max);
// The reference height / 720, kept to 0.75..3.
float keyboard_scale(i32 reference_height);
// A fresh state holding the initial text (cut to the capacity, a pair never split).
void keyboard_begin(KeyboardWindowState& k, const u16* initial, i32 initial_length, i32 max, float scale);
// Typed characters: each replaces a selection, units below 32 and 127 are
// ignored, a character is kept only when all its units fit.
void keyboard_type(KeyboardWindowState& k, const u16* units, i32 count);
// Pasted text: replaces a selection, units below 32 dropped, stops at the
// capacity without splitting a pair.
void keyboard_paste(KeyboardWindowState& k, const u16* units, i32 count);
// Clears a selection, else removes the last character (a pair whole).
void keyboard_backspace(KeyboardWindowState& k);
// The button under (x, y) in a window of width x height: -1 none, 0 Cancel, 1 OK.
i32 keyboard_hover_at(const KeyboardWindowState& k, int x, int y, int width, int height);
// The answer: count and the text into `out` on OK, else -1.
i32 keyboard_answer(const KeyboardWindowState& k, u16* out);

struct KeyboardColour {
  u8 r, g, b;
};
// The OK/Cancel highlight at this blink.
KeyboardColour keyboard_pulse_colour(i32 blink);
