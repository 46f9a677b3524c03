// The sample game boots through am as a game does, its session made a
// domain, and ends through am's Exit: the messages queued at start-up, the
// docked mode of the command line, both software keyboards (no window here,
// so each gives the text of the settings file), the other applets, and a
// module loaded through ro at the base it was translated for.
#include <iconv.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "e2e/run_binary.h"

namespace {

bool has(const std::string& log, const std::string& line) { return log.find(line) != std::string::npos; }

int occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

// The text's UTF-16 units as the game logs them (" %04x" each), by glibc's iconv.
std::string utf16_units(const std::string& utf8) {
  iconv_t cd = iconv_open("UTF-16LE", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return "(no iconv)";
  std::string in = utf8;
  char out[256];
  char* from = in.data();
  char* to = out;
  size_t from_left = in.size(), to_left = sizeof out;
  const size_t done = iconv(cd, &from, &from_left, &to, &to_left);
  iconv_close(cd);
  if (done == static_cast<size_t>(-1)) return "(iconv failed)";
  std::string units;
  for (const char* p = out; p + 1 < to; p += 2) {
    char unit[8];
    std::snprintf(unit, sizeof unit, " %04x", static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[1]) << 8);
    units += unit;
  }
  return units;
}

TEST(SampleGame, BootsThroughAmDrivesItsKeyboardsAndLoadsAModuleThroughRo) {
  const e2e::Install in = e2e::install_sample("applets", ABL_SAMPLE_CODE_MODULE, {});
  // The command line takes no keyboard_text: the settings file gives it.
  const std::string text = "Lune \xC3\xA9 \xF0\x9F\x8C\x99";
  std::ofstream(in.dir + "sample.ini", std::ios::binary) << "keyboard_text=" << text << "\n";
  const e2e::Run run = e2e::run(in.program, {"--docked=1"}, in.dir, 120);
  EXPECT_TRUE(run.exited_with(0)) << run.describe();
  const std::string log = e2e::read_file(in.dir + "sample.log");
  EXPECT_FALSE(has(log, "FAIL")) << log;
  EXPECT_FALSE(has(log, "FATAL")) << log;
  for (const std::string& line : {
           std::string("applet: message 15 delivered (3 left)\n"),
           std::string("applet: message 1 delivered (2 left)\n"),
           std::string("applet: message 30 delivered (1 left)\n"),
           std::string("applet: message 31 delivered (0 left)\n"),
           std::string("[game] ok am: messages 15, 1, 30 and 31, then 0x680\n"),
           std::string("[game] ok am: operation mode 1 (docked)\n"),
           std::string("[game] ok am: default display resolution 1920 x 1080\n"),
           std::string("[game] ok am: desired language en-US, display version 1.0.0\n"),
           std::string("applet: library applet 11 closed right away (no applet UI here), 2008 bytes of output\n"),
           "[game] ok swkbd: the foreground keyboard's text in UTF-16:" + utf16_units(text) + "\n",
           std::string("applet: inline keyboard started\n"),
           std::string("applet: inline keyboard request 10 (1216 bytes) flags 5\n"),
           std::string("applet: inline keyboard text entered: \"Lune ? ??\" (9 characters, default, UTF-16)\n"),
           std::string("[game] ok swkbd: then the text decided\n"),
           "[game] ok swkbd: the inline keyboard's text in UTF-16:" + utf16_units(text) + "\n",
           std::string("applet: library applet 10 closed right away (no applet UI here), 24 bytes of output\n"),
           std::string("applet: library applet 13 closed right away (no applet UI here), 4112 bytes of output\n"),
           std::string("ro: module a0a1a2a3... mapped at 8400000 (0.0 MB, interpreted, not in the recompiled code)\n"),
           std::string("[game] ok ro: a size of 0x1001 is refused with 2070\n"),
           std::string("[game] ok all checks passed\n"),
           std::string("The game exited (code 0)\n"),
       })
    EXPECT_TRUE(has(log, "] " + line)) << line << "in:\n" << log;
  // The first load and the reload, both at the translated base.
  EXPECT_EQ(occurrences(log, "] ro: module a0a1a2a3... mapped at 8200000 (0.0 MB, recompiled)\n"), 2) << log;
}

}  // namespace
