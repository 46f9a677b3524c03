// The on-screen keyboard without a display: its editing rules, its picture
// probed where it paints, and the hand-off from callers to a serving thread.
#include <gtest/gtest.h>

#include <SDL.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "frontend/draw.h"
#include "frontend/keyboard_window.h"
#include "frontend/window_sdl.h"
#include "paint_probe.h"
#include "support/host_test_dir.h"

namespace {

// Goes by the unit count and does not look for a terminator.
std::u16string text_of(const KeyboardWindowState& k) { return std::u16string(k.text, k.text + k.count); }

// Steps of one session, in a small language: "t:<text>" types, "p:<text>"
// pastes, "b" is Backspace.
void run_steps(KeyboardWindowState& k, const std::vector<std::u16string>& steps) {
  for (const std::u16string& s : steps) {
    // Skips the two units of the "t:" or "p:" prefix. For "b" the length comes out as -1, but that
    // branch uses neither value.
    const u16* units = reinterpret_cast<const u16*>(s.data()) + 2;
    const i32 n = static_cast<i32>(s.size()) - 2;
    if (s[0] == u't') keyboard_type(k, units, n);
    if (s[0] == u'p') keyboard_paste(k, units, n);
    if (s[0] == u'b') keyboard_backspace(k);
  }
}

// A capacity from 1 to 999 is kept and anything else becomes 32. The scale is the height divided
// by 720, held between 0.75 and 3: 1080 gives 1.5, and 539, just under 0.75, is raised to it.
TEST(KeyboardEdit, CapacityAndScaleKeepToTheirRanges) {
  for (auto [max, capacity] : {std::pair{0, 32}, {-1, 32}, {1000, 32}, {999, 999}, {1, 1}, {32, 32}})
    EXPECT_EQ(keyboard_capacity(max), capacity) << max;
  EXPECT_FLOAT_EQ(keyboard_scale(539), 0.75f);
  EXPECT_FLOAT_EQ(keyboard_scale(720), 1.0f);
  EXPECT_FLOAT_EQ(keyboard_scale(1080), 1.5f);
  EXPECT_FLOAT_EQ(keyboard_scale(2161), 3.0f);
}

TEST(KeyboardEdit, TypingBackspaceAndPasteFollowTheSelectionAndTheCapacity) {
  const std::u16string moon = u"\U0001F319";  // one character, two units
  // Kept in a variable because a case below holds a pointer to its characters, which must stay
  // valid while the table is used.
  const std::u16string a_moon = u"a" + moon;
  // The capacity counts UTF-16 units, so a surrogate pair takes two. Initial text starts fully
  // selected, and the first edit replaces it: with "ab" and capacity 3, x replaces both letters, y
  // and z fit, w is dropped. A paste ends at the first character that does not fit: from "ab", a
  // pair and "c" at capacity 3, "ab" remains even though "c" alone would fit.
  struct Case {
    const char* what;
    const char16_t* initial;
    i32 max;
    std::vector<std::u16string> steps;
    std::u16string text;
    i32 all_selected;
  } cases[] = {
      {"initial text selected", u"Player", 32, {}, u"Player", 1},
      {"a character replaces it", u"Player", 32, {u"t:L"}, u"L", 0},
      {"Backspace clears it all", u"Player", 32, {u"b"}, u"", 0},
      {"then removes one", u"Player", 32, {u"t:ab", u"b"}, u"a", 0},
      {"a paste replaces it", u"Player", 32, {u"p:Lune"}, u"Lune", 0},
      {"paste drops line breaks and tabs", nullptr, 32, {u"p:a\tb\r\nc"}, u"abc", 0},
      {"paste stops at the capacity", nullptr, 5, {u"p:0123456789"}, u"01234", 0},
      {"typing stops at the capacity", u"ab", 3, {u"t:x", u"t:yzw"}, u"xyz", 0},
      {"initial cut to the capacity", u"Player", 3, {}, u"Pla", 1},
      {"control and delete are not typed", nullptr, 32, {u"t:\x01\x7F" u"a"}, u"a", 0},
      {"empty initial: nothing selected", u"", 32, {}, u"", 0},
      {"a pair is kept whole", nullptr, 32, {u"t:a" + moon}, u"a" + moon, 0},
      {"a pair that does not fit is left out", nullptr, 2, {u"t:a" + moon}, u"a", 0},
      {"nor is it split by a paste", nullptr, 3, {u"p:ab" + moon + u"c"}, u"ab", 0},
      {"nor in the initial text", a_moon.c_str(), 2, {}, u"a", 1},
      {"Backspace removes a whole pair", nullptr, 32, {u"t:a" + moon, u"b"}, u"a", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KeyboardWindowState k;
    // A length of -1 means the text ends at its zero unit; a null pointer counts as empty text.
    keyboard_begin(k, reinterpret_cast<const u16*>(c.initial), -1, c.max, 1.0f);
    run_steps(k, c.steps);
    EXPECT_TRUE(text_of(k) == c.text);
    EXPECT_EQ(k.all_selected, c.all_selected);
  }
}

// The result is 1 for OK and -1 for cancel, and the answer is the number of units written. As 0 is
// a valid answer, callers must test for -1 and not for "nothing typed".
TEST(KeyboardEdit, TheAnswerIsTheTextOnOkEvenEmptyAndMinusOneOnCancel) {
  KeyboardWindowState k;
  u16 out[32] = {};
  keyboard_begin(k, nullptr, 0, 32, 1.0f);
  k.result = 1;
  EXPECT_EQ(keyboard_answer(k, out), 0);
  const u16 initial[] = {'H', 'i'};
  keyboard_begin(k, initial, 2, 32, 1.0f);
  k.result = 1;
  EXPECT_EQ(keyboard_answer(k, out), 2);
  EXPECT_EQ(out[0], 'H');
  EXPECT_EQ(out[1], 'i');
  k.result = -1;
  EXPECT_EQ(keyboard_answer(k, out), -1);
}

// The strip is the lowest 84 pixels times the scale: from y 184 in a height of 268, and from 368
// in 536 at scale 2. It is split at half the width, so 339 is Cancel (0) and 340 is OK (1).
TEST(KeyboardEdit, TheBottomStripHasCancelLeftAndOkRight) {
  KeyboardWindowState k;
  keyboard_begin(k, nullptr, 0, 32, 1.0f);
  EXPECT_EQ(keyboard_hover_at(k, 500, 183, 680, 268), -1);
  EXPECT_EQ(keyboard_hover_at(k, 339, 184, 680, 268), 0);
  EXPECT_EQ(keyboard_hover_at(k, 340, 267, 680, 268), 1);
  keyboard_begin(k, nullptr, 0, 32, 2.0f);
  EXPECT_EQ(keyboard_hover_at(k, 10, 536 - 168, 1360, 536), 0);
  EXPECT_EQ(keyboard_hover_at(k, 10, 536 - 169, 1360, 536), -1);
}

TEST(KeyboardEdit, ThePulseSwingsBetweenItsTwoColours) {
  const KeyboardColour rest = keyboard_pulse_colour(-13);  // sin near -1
  EXPECT_LE(rest.r, 1);
  EXPECT_EQ(rest.g, 200);
  EXPECT_EQ(rest.b, 225);
  // At 0 the sine is 0 and the colour lies halfway between the two ends: red between 0 and 90,
  // green between 200 and 240, and blue at 237.5, cut to 237.
  const KeyboardColour start = keyboard_pulse_colour(0);
  EXPECT_EQ(start.r, 45);
  EXPECT_EQ(start.g, 220);
  EXPECT_EQ(start.b, 237);
  const KeyboardColour peak = keyboard_pulse_colour(13);  // 13 x 0.12 is near pi / 2
  EXPECT_GE(peak.r, 89);
  EXPECT_GE(peak.g, 239);
  EXPECT_GE(peak.b, 249);
}


// Paints into a plain surface of the window's size at scale 1, so the probe positions can be
// written as fixed pixels.
class KeyboardPaint : public testing::Test {
 protected:
  void SetUp() override {
    s = frontend_surface_create(680, 268);
    large = frontend_font(24, false);
    small = frontend_font(22, false);
    ASSERT_TRUE(s && large && small);
  }
  void TearDown() override {
    TTF_CloseFont(large);
    TTF_CloseFont(small);
    SDL_FreeSurface(s);
  }
  // Starts a new session, then sets blink and hover, so that starting it cannot undo them. The
  // surface is not cleared in between, so a test that paints twice also relies on the second
  // picture covering the first.
  void paint(const char16_t* initial, i32 blink, i32 hover) {
    keyboard_begin(k, reinterpret_cast<const u16*>(initial), -1, 32, 1.0f);
    k.blink = blink;
    k.hover = hover;
    keyboard_paint(s, k, large, small);
  }
  // Whether the highlight frame is drawn around button i (its top edge).
  bool framed(int i) {
    const FrontendColour c = frontend_pixel(s, i * 340 + 170, 184 + 6 + 1);
    // These limits are the lowest green and blue of the pulse, so the frame is recognised at any
    // point of its swing, while the grey around it is not.
    return c.g >= 200 && c.b >= 225;
  }
  SDL_Surface* s = nullptr;
  TTF_Font *large = nullptr, *small = nullptr;
  KeyboardWindowState k;
};

constexpr FrontendColour box{52, 52, 52}, accent{0, 200, 225}, selection{0, 120, 140};

TEST_F(KeyboardPaint, BackgroundBoxAndFrameAndTheTitle) {
  paint(nullptr, 0, -1);
  EXPECT_TRUE(same(frontend_pixel(s, 20, 20), {70, 70, 70}));
  EXPECT_TRUE(same(frontend_pixel(s, 0, 0), {0, 0, 0}));  // outside the rounded corner
  EXPECT_TRUE(same(frontend_pixel(s, 300, 84 + 28), box));
  EXPECT_TRUE(same(frontend_pixel(s, 40, 84 + 28), accent));
  EXPECT_TRUE(same(frontend_pixel(s, 300, 84), accent));
  const auto light = [](FrontendColour c) { return c.r > 200 && c.g > 200 && c.b > 200; };
  EXPECT_GT(count_in(s, 250, 40, 180, 30, light), 40);  // "Enter text"
  // Equal channels rule out the accent, and the floor of 120 rules out the greys 52, 70 and 80 of
  // the box, the background and the lines.
  const auto grey = [](FrontendColour c) { return c.r > 120 && c.r == c.g && c.g == c.b; };
  EXPECT_GT(count_in(s, 300, 150, 80, 25, grey), 20);  // "0 / 32"
  EXPECT_TRUE(same(frontend_pixel(s, 100, 184), {80, 80, 80}));
  EXPECT_TRUE(same(frontend_pixel(s, 340, 230), {80, 80, 80}));
}

TEST_F(KeyboardPaint, TheCaretBlinksAndASelectionHidesIt) {
  paint(nullptr, 0, -1);
  // Empty text: the caret sits right after the padding.
  const int caret_x = 40 + 16 + 1;
  EXPECT_TRUE(same(frontend_pixel(s, caret_x, 84 + 28), accent));
  paint(nullptr, 16, -1);
  EXPECT_TRUE(same(frontend_pixel(s, caret_x, 84 + 28), box));
  paint(nullptr, 32, -1);
  EXPECT_TRUE(same(frontend_pixel(s, caret_x, 84 + 28), accent));
  paint(u"Player", 0, -1);
  EXPECT_TRUE(same(frontend_pixel(s, 40 + 16 - 1, 84 + 12), selection));
  const auto white = [](FrontendColour c) { return c.r > 200 && c.g > 200 && c.b > 200; };
  EXPECT_GT(count_in(s, 56, 94, 100, 36, white), 30);
}

TEST_F(KeyboardPaint, TheHighlightIsOnOkUnlessTheMouseIsOverCancel) {
  paint(nullptr, 0, -1);
  EXPECT_TRUE(framed(1));
  EXPECT_FALSE(framed(0));
  paint(nullptr, 0, 0);
  EXPECT_TRUE(framed(0));
  EXPECT_FALSE(framed(1));
  const auto blue = [](FrontendColour c) { return c.b > c.r + 100; };
  EXPECT_GT(count_in(s, 60, 200, 220, 50, blue), 30);   // "Cancel  (Esc)"
  EXPECT_GT(count_in(s, 400, 200, 220, 50, blue), 30);  // "OK  (Enter)"
}

// 32 wide letters would overrun the box, so the text has to be shifted left. The box ends at x 640
// and its padding at 624: there must be white just before that and none from 626 on.
TEST_F(KeyboardPaint, ALongTextShowsItsEnd) {
  std::u16string text(32, u'W');
  text[31] = u'i';
  paint(text.c_str(), 0, -1);
  // The last unit's "i" is near the box's right end, never past its padding.
  const auto white = [](FrontendColour c) { return c.r > 200 && c.g > 200 && c.b > 200; };
  EXPECT_GT(count_in(s, 560, 94, 64, 36, white), 10);
  EXPECT_EQ(count_in(s, 640 - 16 + 2, 94, 12, 36, white), 0);
}

// A stand-in for the window thread: SDL's event queue alone, a session that
// checks it is never entered twice and answers each caller by its text.
std::atomic<int> inside{0};
std::atomic<int> overlaps{0};
std::atomic<int> served{0};

// fetch_add returns the earlier value, so anything but 0 means another session is still running.
// The 30 ms pause keeps a session open long enough for an overlap to show. Adding 1 to each unit
// gives an answer that can be traced to its caller.
i32 fake_session(const u16* initial, i32 initial_length, u16* out, i32 max) {
  if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  for (i32 i = 0; i < initial_length && i < max; ++i) out[i] = static_cast<u16>(initial[i] + 1);
  inside.fetch_sub(1);
  served.fetch_add(1);
  return initial_length;
}

class KeyboardHandOff : public FreshProcessTest {};

// Runs in a child process because it starts SDL and threads; the exit code tells which step
// failed. Before a session is attached and after it is removed, a call must return -1 at once
// instead of waiting. The server is stopped only after all callers have joined, since they depend
// on it for their answers.
TEST_F(KeyboardHandOff, CallersAreServedInTurnByTheServingThread) {
  EXPECT_EXIT(
      {
        if (SDL_Init(SDL_INIT_EVENTS) != 0) _exit(2);
        u16 out[8] = {};
        const u16 a[] = {'a'};
        // Nothing serves yet: answered at once.
        if (keyboard_window_run(a, 1, out, 32) != -1) _exit(3);
        const u32 type = SDL_RegisterEvents(1);
        keyboard_window_attach(type, fake_session);
        std::atomic<bool> stop{false};
        std::thread server([&] {
          // The 10 ms timeout lets the loop notice the stop flag even when no event comes.
          while (!stop.load()) {
            SDL_Event e;
            if (SDL_WaitEventTimeout(&e, 10)) keyboard_window_serve(e.type, e.user.data1);
          }
        });
        std::vector<std::thread> callers;
        std::atomic<int> right{0};
        for (int c = 0; c < 4; ++c) {
          // Takes c by value, because the loop changes it while the threads run.
          callers.emplace_back([&, c] {
            for (int round = 0; round < 3; ++round) {
              // The text differs by caller and round, "A0x" to "D2x", so an answer handed to the
              // wrong caller is not counted as right. Four callers with three rounds make the 12
              // expected at the end.
              const u16 text[3] = {u16('A' + c), u16('0' + round), u16('x')};
              u16 typed[8] = {};
              const i32 n = keyboard_window_run(text, 3, typed, 32);
              if (n == 3 && typed[0] == text[0] + 1 && typed[1] == text[1] + 1 && typed[2] == 'y') right.fetch_add(1);
            }
          });
        }
        for (std::thread& t : callers) t.join();
        keyboard_window_attach(0, nullptr);
        if (keyboard_window_run(a, 1, out, 32) != -1) _exit(4);
        stop.store(true);
        server.join();
        std::fprintf(stderr, "right %d served %d overlaps %d\n", right.load(), served.load(), overlaps.load());
        _exit(right.load() == 12 && served.load() == 12 && overlaps.load() == 0 ? 0 : 5);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
