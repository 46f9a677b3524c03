// The controller built each tick from keys, mouse, pads and the script, as a
// pure function of its sources.
#include <gtest/gtest.h>

#include <string>

#include "frontend/input.h"

namespace {

// The direction keys sit at bit 40 and up, apart from the 16 low bits that pass through as
// buttons. Within the left stick the order is left, up, right, down, and the axis function is
// given these bit numbers.
constexpr u64 key_a = 1ull << 40, key_w = 1ull << 41, key_d = 1ull << 42, key_s = 1ull << 43;
constexpr u64 key_j = 1ull << 44, key_i = 1ull << 45, key_l = 1ull << 46;
// Times are in nanoseconds; this is one millisecond.
constexpr u64 ms = 1'000'000;

// One complete set of inputs together with the storage it points to. The constructor aims the
// pointers in the sources at this object's own members, so it must stay where it was built; its
// atomics already rule out copying. The mouse state persists between builds, which lets a test
// follow several ticks.
struct Sources {
  std::atomic<i32> mouse_x{0}, mouse_y{0};
  PadState pads[input_pad_count] = {};
  InputSources in{};
  InputMouse mouse;

  // The neutral start: focused, pads at rest, empty script, mouse not driving the stick. The clock
  // starts at 1000 ms rather than 0, so a test can set an earlier last update without the unsigned
  // time wrapping.
  Sources() {
    in.active = true;
    in.mouse_sensitivity_percent = 100;
    in.mouse_x = &mouse_x;
    in.mouse_y = &mouse_y;
    in.pads = pads;
    in.pad_count = input_pad_count;
    in.script = "";
    in.now_ns = 1000 * ms;
  }
  ControllerState build() { return input_build(in, mouse); }
};

// A held direction key gives the full 32767 and, being past the direction threshold, the matching
// direction bit as well. Opposite keys add up to 0 and so set neither bit.
TEST(InputBuild, KeysGiveButtonsAndFullSticksAndOppositeKeysCancel) {
  struct Case {
    const char* what;
    u64 keys;
    i32 left_x, left_y, right_x, right_y;
    u64 buttons;
  } cases[] = {
      {"A", key_a, -32767, 0, 0, 0, controller_left_stick_left},
      {"W", key_w, 0, 32767, 0, 0, controller_left_stick_up},
      {"S and D", key_s | key_d, 32767, -32767, 0, 0, controller_left_stick_down | controller_left_stick_right},
      {"A and D", key_a | key_d, 0, 0, 0, 0, 0},
      {"J and L", key_j | key_l, 0, 0, 0, 0, 0},
      {"I", key_i, 0, 0, 0, 32767, controller_right_stick_up},
      {"buttons", controller_a | controller_plus | controller_dpad_down, 0, 0, 0, 0,
       controller_a | controller_plus | controller_dpad_down},
      // Bits 16..39 of the mask are not buttons: only the low 16 pass.
      {"stray bits", 1ull << 20, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new set for each case, so no mouse state or held key carries over.
    Sources s;
    s.in.keys = c.keys;
    const ControllerState st = s.build();
    EXPECT_EQ(st.left_x, c.left_x);
    EXPECT_EQ(st.left_y, c.left_y);
    EXPECT_EQ(st.right_x, c.right_x);
    EXPECT_EQ(st.right_y, c.right_y);
    EXPECT_EQ(st.buttons, c.buttons);
    EXPECT_EQ(st.touch_active, 0u);
  }
}

// The face buttons are matched by where they sit and not by their letter, so A and B swap, as do X
// and Y. A trigger counts from 61 on; 60 is still released.
TEST(InputBuild, PadsMapByPositionAndTheirTriggersPassAbove60) {
  struct Case {
    const char* what;
    u16 buttons;
    u8 left_trigger, right_trigger;
    u64 expected;
  } cases[] = {
      {"right face button is A", pad_b, 0, 0, controller_a},
      {"bottom face button is B", pad_a, 0, 0, controller_b},
      {"top is X", pad_y, 0, 0, controller_x},
      {"left is Y", pad_x, 0, 0, controller_y},
      {"thumbs", pad_left_thumb | pad_right_thumb, 0, 0,
       controller_left_stick_press | controller_right_stick_press},
      {"shoulders", pad_left_shoulder | pad_right_shoulder, 0, 0, controller_l | controller_r},
      {"start and back", pad_start | pad_back, 0, 0, controller_plus | controller_minus},
      {"d-pad", pad_dpad_left | pad_dpad_up | pad_dpad_right | pad_dpad_down, 0, 0,
       controller_dpad_left | controller_dpad_up | controller_dpad_right | controller_dpad_down},
      {"triggers at 60", 0, 60, 60, 0},
      {"triggers at 61", 0, 61, 255, controller_zl | controller_zr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sources s;
    // Uses the third pad, which shows that buttons are not read from the first one alone.
    s.pads[2] = {c.buttons, c.left_trigger, c.right_trigger, 0, 0, 0, 0};
    EXPECT_EQ(s.build().buttons, c.expected);
  }
}

// Two separate thresholds. Below 7000 either way the axis reads 0, and from 7000 on the raw value
// passes without rescaling. The direction bit needs more than 16000, so 16000 moves the stick but
// sets no bit. A pad's -32768 is passed on as it is, although keys stop at -32767.
TEST(InputBuild, PadSticksHaveADeadZoneAndDirectionBitsAreStrict) {
  struct Case {
    i16 value;
    i32 stick;
    bool direction;
  } cases[] = {
      {6999, 0, false},    {7000, 7000, false},     {-6999, 0, false},        {-7000, -7000, false},
      {16000, 16000, false}, {16001, 16001, true}, {-16001, -16001, true}, {-32768, -32768, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Sources s;
    s.pads[0].left_x = c.value;
    s.pads[0].right_y = c.value;
    const ControllerState st = s.build();
    EXPECT_EQ(st.left_x, c.stick);
    EXPECT_EQ(st.right_y, c.stick);
    // Picks the bit that fits the sign: positive is right on x and up on y. For small values the
    // same bit is expected to be clear.
    const u64 left = c.value > 0 ? controller_left_stick_right : controller_left_stick_left;
    const u64 right = c.value > 0 ? controller_right_stick_up : controller_right_stick_down;
    EXPECT_EQ((st.buttons & left) != 0, c.direction);
    EXPECT_EQ((st.buttons & right) != 0, c.direction);
  }
}

// The two sticks choose their source separately: the left comes from pad 1 and the right from pad
// 3. Pad 2's larger 30000 is ignored because pad 1 comes first.
TEST(InputBuild, KeysBeatPadsAndTheFirstPadOutOfItsDeadZoneWins) {
  Sources s;
  s.pads[0].left_x = 5000;  // inside the dead zone: passes its turn
  s.pads[1].left_x = -20000;
  s.pads[1].left_y = 100;
  s.pads[2].left_x = 30000;
  s.pads[3].right_x = 12345;
  ControllerState st = s.build();
  EXPECT_EQ(st.left_x, -20000);
  EXPECT_EQ(st.left_y, 0);  // the pair comes from the one pad, dead zone per axis
  EXPECT_EQ(st.right_x, 12345);

  // W takes over the whole left stick, not just its y axis: x falls to 0 although pad 1 still
  // holds -20000.
  s.in.keys = key_w;
  st = s.build();
  EXPECT_EQ(st.left_x, 0);
  EXPECT_EQ(st.left_y, 32767);
  EXPECT_EQ(st.right_x, 12345);  // the keys left the right stick alone
}

// Every other source is pressed hard, so anything that leaked through would show. The script entry
// starts at 0 and is read at 100 ms, inside its 300 ms; its "40" is hexadecimal.
TEST(InputBuild, WithoutFocusOnlyTheScriptActs) {
  Sources s;
  s.in.active = false;
  s.in.keys = key_a | controller_x;
  s.pads[0] = {pad_b, 255, 255, 30000, 30000, 30000, 30000};
  s.in.script = "0:40";
  s.in.script_ms = 100;
  const ControllerState st = s.build();
  EXPECT_EQ(st.buttons, 0x40u);
  EXPECT_EQ(st.left_x, 0);
  EXPECT_EQ(st.left_y, 0);
  EXPECT_EQ(st.right_x, 0);
  EXPECT_EQ(st.right_y, 0);
}

TEST(InputBuild, TheScriptPressesEachMaskFor300Milliseconds) {
  struct Case {
    u64 t;
    u64 buttons;
  } cases[] = {{999, 0}, {1000, 1}, {1299, 1}, {1300, 0}, {1499, 0}, {1500, 2}, {1799, 2}, {1800, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    EXPECT_EQ(input_script_buttons("1000:1,1500:2", c.t), c.buttons);
  }
  // Overlapping entries add up; masks are hexadecimal 64-bit values.
  EXPECT_EQ(input_script_buttons("0:1,100:800000000000,200:4", 250), 0x800000000005ull);
  EXPECT_EQ(input_script_buttons(" 10: ff", 10), 0xFFu);
  // Parsing stops at the first entry without a number and a colon.
  for (const char* bad : {"x:1", ":1", "1000;1", "1000", "", ",1000:1"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(input_script_buttons(bad, 1000), 0u);
  }
  // The entry after "oops" is well formed but never reached; otherwise the result would be 3.
  EXPECT_EQ(input_script_buttons("1000:1,oops,1000:2", 1000), 1u);
  EXPECT_EQ(input_script_buttons("18446744073709551615:1", 1000), 0u);  // no wrap past the end
}

TEST(InputBuild, TheMouseDrivesTheRightStickAtItsGain) {
  EXPECT_DOUBLE_EQ(input_mouse_gain(10), 5.0);
  EXPECT_DOUBLE_EQ(input_mouse_gain(500), 1250.0);
  EXPECT_GT(input_mouse_gain(100), 5.0);
  EXPECT_LT(input_mouse_gain(100), 1250.0);

  // 10 %: gain 5; over 16,383,500 ns one count is 5 x 1000 = 5000.
  Sources s;
  s.in.mouse_right_stick = 1;
  s.in.mouse_sensitivity_percent = 10;
  s.mouse.last_ns = s.in.now_ns - 16'383'500;
  s.mouse_x = 2;
  s.mouse_y = 3;
  ControllerState st = s.build();
  // Two counts of 5000 give 10000 and three give 15000, with y negated. Building also takes the
  // counts out of the atomics, so the same movement is not applied twice.
  EXPECT_EQ(st.right_x, 10000);
  EXPECT_EQ(st.right_y, -15000);  // mouse down is stick down
  EXPECT_EQ(st.buttons, 0u);  // neither is beyond 16000
  EXPECT_EQ(s.mouse_x.load(), 0);
  EXPECT_EQ(s.mouse_y.load(), 0);

  // 500 %: far past the end of the range, clamped both ways.
  s.in.mouse_sensitivity_percent = 500;
  // The clock has to move on at least 8 ms, or the build would keep the previous stick position
  // and ignore the new counts.
  s.in.now_ns += 16 * ms;
  s.mouse_x = -40;
  s.mouse_y = -40;
  st = s.build();
  EXPECT_EQ(st.right_x, -32767);
  EXPECT_EQ(st.right_y, 32767);
  EXPECT_EQ(st.buttons, controller_right_stick_left | controller_right_stick_up);

  // Inverted axes.
  s.in.mouse_invert = 3;
  s.in.now_ns += 16 * ms;
  s.mouse_x = 40;
  s.mouse_y = 0;
  st = s.build();
  EXPECT_EQ(st.right_x, -32767);
  EXPECT_EQ(st.right_y, 0);
}

// Until 8 ms have passed since the last update the stick holds its old value and the counts stay
// in the atomics. The early builds must not move last_ns either: the 15000 at the end is 1 + 2
// counts at 5000 each, measured over the full 16,383,500 ns from t0.
TEST(InputBuild, MouseReportsWithin8MillisecondsAreSummedIntoTheNextUpdate) {
  Sources s;
  s.in.mouse_right_stick = 1;
  s.in.mouse_sensitivity_percent = 10;
  const u64 t0 = s.in.now_ns;
  s.mouse.last_ns = t0;
  s.mouse.stick_x = 1234;  // held from the last update
  s.mouse_x = 1;
  s.in.now_ns = t0 + 4 * ms;
  EXPECT_EQ(s.build().right_x, 1234);
  s.mouse_x += 2;
  s.in.now_ns = t0 + 7'999'999;
  EXPECT_EQ(s.build().right_x, 1234);
  s.in.now_ns = t0 + 16'383'500;
  EXPECT_EQ(s.build().right_x, 15000);  // 3 counts
  EXPECT_EQ(s.mouse_x.load(), 0);
}

// With the mouse on the right stick the I, J, K, L keys are shut out, but a pad may still fill in
// while the mouse stick is at zero.
TEST(InputBuild, TheMouseOwnsTheRightStickAndDropsToRestWithoutFocus) {
  Sources s;
  s.in.mouse_right_stick = 1;
  s.in.keys = key_i | key_l;
  s.mouse.last_ns = s.in.now_ns;  // no update due: the stick is at rest
  ControllerState st = s.build();
  EXPECT_EQ(st.right_x, 0);  // I and L do nothing
  EXPECT_EQ(st.right_y, 0);
  s.pads[0].right_x = 20000;  // a pad's stick still works while the mouse is still
  EXPECT_EQ(s.build().right_x, 20000);

  // Losing focus clears the held position and sets the update time to now, so the stick does not
  // jump back to 9000 when focus returns.
  s.mouse.stick_x = 9000;
  s.in.active = false;
  st = s.build();
  EXPECT_EQ(st.right_x, 0);
  EXPECT_EQ(s.mouse.stick_x, 0);
  EXPECT_EQ(s.mouse.last_ns, s.in.now_ns);
}

TEST(InputBuild, KeyMaskTable) {
  // The two numbers are bit positions, first the negative direction and then the positive one.
  EXPECT_EQ(input_key_axis(key_a | key_d, 40, 42), 0);
  EXPECT_EQ(input_key_axis(key_d, 40, 42), 32767);
  EXPECT_EQ(input_dead_zone(-7000), -7000);
  EXPECT_EQ(input_dead_zone(6999), 0);
}

}  // namespace
