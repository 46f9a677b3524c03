// The sample game laid out as a player has it ("sample", "sample_code.so",
// "sample_data/") in a folder of its own, started headless: its modules are
// mapped and its hints read, its settings file is read again when edited,
// and each broken install ends in its fatal stop.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/run_binary.h"
#include "support/log_capture.h"
#include "sample_layout.h"

namespace {

using e2e::Install;
using e2e::install_sample;

void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

bool has(const std::string& log, const std::string& line) { return log.find(line) != std::string::npos; }

TEST(SampleGame, MapsItsModulesReadsItsHintsAndRuns) {
  const Install in = install_sample("sample", ABL_SAMPLE_CODE_MODULE, {});
  write_file(in.dir + "sample.hints", "0x1A2B\n1a2b\n");
  // The game ends itself once its checks ran; the limit only stops a hang.
  const e2e::Run run = e2e::run(in.program, {}, in.dir, 120);
  EXPECT_TRUE(run.exited_with(0)) << run.describe();

  const std::string log = e2e::read_file(in.dir + "sample.log");
  EXPECT_FALSE(has(log, "FATAL")) << log;
  EXPECT_FALSE(has(log, "[game] FAIL")) << log;
  EXPECT_TRUE(has(log, "] Ambrelune - sample (runtime v190 test, built ")) << log;
  EXPECT_TRUE(has(log, "] code: sample_code.so compiled with GCC")) << log;
  EXPECT_TRUE(has(log, "] hints: 2 addresses read from " + in.dir + "sample.hints\n")) << log;
  EXPECT_TRUE(has(log, "] module main     at 0008000000 (0.1 MB)\n")) << log;
  EXPECT_TRUE(has(log, "] module subsdk0  at 0008100000 (0.0 MB)\n")) << log;
  EXPECT_TRUE(has(log, "] npdm: system resource 25.0 MB\n")) << log;
  for (const char* line : {"] [game] ok mutex: 4 threads x 10000 increments = 40000\n",
                           "] [game] ok condition variable: 1000 items in order\n",
                           "] [game] ok semaphore: 4 threads, 2 permits, never more than 2 inside\n",
                           "] SVC 0x20 not implemented (pc=", "] ConnectToNamedPort(fsp-srv) unknown\n",
                           "] hle: _ZN2nn3hid21ShowControllerSupportEPNS0_27ControllerSupportResultInfoERKNS0_"
                           "20ControllerSupportArgE at 8003820\n",
                           "] hle: 2 sead::ExpHeap functions run under one lock (threads that share a core on the "
                           "switch run at once here)\n",
                           "] [game] ok heap: 2 threads x 1000 calls\n", "] [game] ok heap: never two calls at once\n",
                           "] [game] ok heap: the nested call returns\n",
                           "] hid: ShowControllerSupport answered by the runtime (1 player, controller 1)\n",
                           "] [game] ok ShowControllerSupport: 1 player, answered at once\n",
                           "] [game] ok all checks passed\n", "] The game exited (code 0)\n"})
    EXPECT_TRUE(has(log, line)) << line << "\nin:\n" << log;
  // The fallback's address joined what was read, saved by the exit handlers.
  EXPECT_EQ(e2e::read_file(in.dir + "sample.hints"), "1a2b\n1a2b\n8003000\n");
}

// A check that fails ends the game in svcBreak: the failure's text as the
// break's data, and the fatal stop.
TEST(SampleGame, AFailedCheckEndsInSvcBreak) {
  const Install in = install_sample("break", ABL_BREAK_CODE_MODULE, {});
  const e2e::Run run = e2e::run(in.program, {}, in.dir, 120);
  EXPECT_TRUE(run.exited_with(1)) << run.describe();
  const std::string log = e2e::read_file(in.dir + "sample.log");
  // The dump names the failing step by main's symbols.
  for (const char* line : {"] [game] FAIL a check that fails on purpose\n", "*** The game called svcBreak (reason=0,",
                           "  data: 4641494c20", "] \n*** The game called svcBreak", "]   x0 =0000000000000000 x1 =",
                           "]   pc <nnMain+", "]   last SVCs (num args -> result out1, called from):\n",
                           "]     27 ", "FATAL: The game stopped (svcBreak). See the .log for details.\n"})
    EXPECT_TRUE(has(log, line)) << line << "\nin:\n" << log;
  EXPECT_FALSE(has(log, "[game] ok all checks passed")) << log;
  EXPECT_FALSE(has(log, "unresolved")) << log;  // the pc is no near-null jump
}

// A write at guest address 0x10 with the null trap on: the crash report and
// the fatal stop, with the hints saved on the way.
TEST(SampleGame, AWriteAtGuestAddress0x10EndsInTheCrashReport) {
  const Install in = install_sample("crash", ABL_CRASH_CODE_MODULE, {});
  write_file(in.dir + "sample.ini", "null_trap=1\n");
  const e2e::Run run = e2e::run(in.program, {}, in.dir, 120);
  EXPECT_TRUE(run.exited_with(1)) << run.describe();
  const std::string log = e2e::read_file(in.dir + "sample.log");
  for (const char* line :
       {"] [game] writing at guest address 0x10\n",
        "\n*** Crash (signal 11) at host pc=0x", "(game address 10) ***\n",
        "  the address is a null pointer plus an offset: the game probably got NULL from its allocator",
        "  inside the recompiled code of game function 80", "]   thread 80 (main)\n",
        "]   mem x0 800f900: 800f940 0 0 0\n",
        "]     vtable: [0] <_ZN4sead7ExpHeap8tryAllocEmi+0> [1] <_ZN4sead7ExpHeap4freeEPv+0>\n",
        "] FATAL: The game crashed (invalid memory access). See the .log.\n"})
    EXPECT_TRUE(has(log, line)) << line << "\nin:\n" << log;
  // The IPC ring's lines follow their heading: the game's service requests.
  const auto heading = log.find("]   last IPC calls:\n");
  ASSERT_NE(heading, std::string::npos) << log;
  const auto start = log.find('\n', heading) + 1;
  const std::string next = log.substr(start, log.find('\n', start) - start);
  EXPECT_TRUE(has(next, "]     ") && has(next, " cmd ") && has(next, ") -> ")) << next;
  EXPECT_TRUE(has(run.stderr_text, "FATAL: The game crashed (invalid memory access). See the .log.\n"));
  EXPECT_FALSE(has(log, "program shutdown")) << log;
  EXPECT_EQ(e2e::read_file(in.dir + "sample.hints"), "8003000\n");
}

// A game that never presents: after 6 s the hang report shows each thread's
// wait, the SleepThread looper, the address waiter's history and where the
// spinner spins (most samples, not all, on a loaded machine); the profile,
// written every 10 s, has the spinner on top; the threads report lands in
// "threads.txt" every 15 s.
TEST(SampleGame, AGameThatNeverPresentsGetsTheHangReportAndItsProfile) {
  const Install in = install_sample("hang", ABL_HANG_CODE_MODULE, {});
  write_file(in.dir + "sample.ini", "profile=1\n");
  const std::string log_path = in.dir + "sample.log";
  bool reported = false, profiled = false, threads_written = false;
  const e2e::Run run = e2e::run(in.program, {}, in.dir, 90, {}, [&] {
    reported = e2e::wait_for_text(log_path, "---------------------------------------\n", 40);
    profiled = e2e::wait_for_text(in.dir + "profile.txt", "\nruntime (offset in the exe):\n", 40);
    threads_written = e2e::wait_for_text(in.dir + "threads.txt", "---------------------------------------\n", 40);
  });
  EXPECT_EQ(run.end, e2e::End::time_limit) << run.describe();
  const std::string log = e2e::read_file(log_path);
  ASSERT_TRUE(reported) << log;
  for (const char* line :
       {"] [game] hanging: an event waiter, an address waiter and a spinner run\n",
        "] warning: 6 s without a new image (frames=0, GPU submits=18)\n", "] ---- game thread state ----\n",
        ": objects [", "] thread 80 looping on SleepThread (", "  address 800f984 (now 0), ", " arbiter calls (last 8):\n",
        "    w thread ", "%  game function 8003940 (recompiled code +", "]   last SVCs:\n"})
    EXPECT_TRUE(has(log, line)) << line << "\nin:\n" << log;

  ASSERT_TRUE(profiled);
  const std::string profile = e2e::read_file(in.dir + "profile.txt");
  const std::string heading = "\ngame functions (guest address):\n";
  const auto at = profile.find(heading);
  ASSERT_NE(at, std::string::npos) << profile;
  const std::string top = profile.substr(at + heading.size(), profile.find('\n', at + heading.size()) - at - heading.size());
  EXPECT_TRUE(top.size() > 8 && top.substr(top.size() - 8) == " 8003940") << top << "\nin:\n" << profile;

  ASSERT_TRUE(threads_written);
  const std::string threads = e2e::read_file(in.dir + "threads.txt");
  EXPECT_TRUE(has(threads, "---- game thread state ----\n")) << threads;
  EXPECT_TRUE(has(threads, " looping on SleepThread (")) << threads;
}

// The game asks "sm:" for its services and talks IPC on its TLS page (every
// reply checked word by word in the game), and its checks end in its own exit.
TEST(SampleGame, TalksToItsServicesThroughSm) {
  const Install in = install_sample("ipc", ABL_SAMPLE_CODE_MODULE, {});
  const e2e::Run run = e2e::run(in.program, {}, in.dir, 60);
  EXPECT_TRUE(run.exited_with(0)) << run.describe();
  const std::string log = e2e::read_file(in.dir + "sample.log");
  EXPECT_FALSE(has(log, "[game] FAIL")) << log;
  for (const char* line : {"sm: GetServiceHandle(fsp-srv)\n",
                           "sm: service 'abl:test' does not exist in Ambrelune: using a stub\n",
                           "invalid domain object 2\n", "SendSyncRequest to invalid handle ",
                           "[game] ok all checks passed\n"})
    EXPECT_TRUE(has(log, std::string("] ") + line)) << line << "\nin:\n" << log;
  const std::string limited = "]   [not implemented] abl:test cmd 3 -> ok\n";
  int seen = 0;
  for (auto at = log.find(limited); at != std::string::npos; at = log.find(limited, at + 1)) seen++;
  EXPECT_EQ(seen, 3) << log;
}

// The services a game asks at boot, answered from the PC: its zone (TZ), the
// language of the settings file, the mode of the command line, the fonts of
// the data folder; the game checks each answer and logs what it got.
TEST(SampleGame, AsksTheSystemServicesWhatAGameAsksAtBoot) {
  const Install in = install_sample("services", ABL_SAMPLE_CODE_MODULE, {});
  write_file(in.dir + "sample.ini", "language=2\n");
  const std::time_t before = std::time(nullptr);
  const e2e::Run run = e2e::run(in.program, {"--docked=1"}, in.dir, 60, {"TZ=<+0530>-5:30"});
  const std::time_t after = std::time(nullptr);
  EXPECT_TRUE(run.exited_with(0)) << run.describe();
  const std::string log = e2e::read_file(in.dir + "sample.log");
  EXPECT_FALSE(has(log, "[game] FAIL")) << log;
  for (const std::string& line : {
           std::string("[game] ok set: language fr, region 1, firmware 12.1.0\n"),
           std::string("[game] ok acc: user \"Player\", picture 1653 bytes (FF D8 .. FF D9)\n"),
           std::string("[game] ok apm: performance mode 1 (docked)\n"),
           std::string("[game] ok vi: the display is 1920 x 1080 (docked)\n"),
           std::string("time: PC time zone UTC+5.5\n"),
           std::string("profile jpeg: 1653 bytes\n"),
           "pl: FontStandard <- " + in.dir + "sample_data/fonts/FontStandard.bfttf\n",
           std::string("pl: system font -> /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf\n"),
           std::string("[game] ok pl: 00 01 00 00 at each offset\n"),
           std::string("[game lm] the sample game logs through lm\n"),
           std::string("[game] ok nifm: no connection (0x2586e)\n"),
           std::string("[game] ok all checks passed\n"),
       })
    EXPECT_TRUE(has(log, "] " + line)) << line << "in:\n" << log;

  // "[game] time <unix> offset <s> <date>": the PC's time at its offset.
  const auto at = log.find("] [game] time ");
  ASSERT_NE(at, std::string::npos) << log;
  long long unix_time = 0;
  int offset = 0;
  char date[32] = {};
  ASSERT_EQ(std::sscanf(log.c_str() + at, "] [game] time %lld offset %d %31[^\n]", &unix_time, &offset, date), 3);
  EXPECT_GE(unix_time, before);
  EXPECT_LE(unix_time, after);
  EXPECT_EQ(offset, 19800);
  const std::time_t local = static_cast<std::time_t>(unix_time + offset);
  std::tm t;
  ASSERT_NE(gmtime_r(&local, &t), nullptr);
  char expected[32];
  std::strftime(expected, sizeof expected, "%Y-%m-%d %H:%M:%S", &t);
  EXPECT_STREQ(date, expected);
}

// A game that gives up through fatal:u ends the program with its code.
TEST(SampleGame, FatalEndsTheRunWithTheGamesCode) {
  const Install in = install_sample("fatal", ABL_FATAL_CODE_MODULE, {});
  const e2e::Run run = e2e::run(in.program, {}, in.dir, 60);
  EXPECT_TRUE(run.exited_with(1)) << run.describe();
  const std::string log = e2e::read_file(in.dir + "sample.log");
  EXPECT_TRUE(has(log, "] FATAL: The game called fatal:u (code 1234)\n")) << log;
  EXPECT_FALSE(has(log, "[game] ok all checks passed")) << log;
}

// The controller reaches the game through hid's shared memory: the input
// script presses A at 2.0 s and B at 2.5 s (300 ms each, from the window's
// start; late enough for a game slowed by a loaded machine to have started
// its loop) while the frame loop, paced by vi's vsync, logs every change of
// npad 0's buttons; its 180 frames, once the buffers are in the queue, take
// three seconds.
TEST(SampleGame, SeesTheScriptedButtonsFrameByFrame) {
  const Install in = install_sample("input", ABL_SAMPLE_CODE_MODULE, {});
  const auto start = std::chrono::steady_clock::now();
  const e2e::Run run = e2e::run(in.program, {"--script=2000:1,2500:2"}, in.dir, 120);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(run.exited_with(0)) << run.describe();
  EXPECT_GE(took, std::chrono::milliseconds(2500)) << "180 frames at 60 Hz";
  const std::string log = e2e::read_file(in.dir + "sample.log");
  EXPECT_FALSE(has(log, "[game] FAIL")) << log;
  size_t at = 0;
  for (const char* line : {"] [game] ok hid: SetSupportedNpadStyleSet(4): joy dual, device type 0x30, style event signaled\n",
                           "] [game] ok vi: the display is 1280 x 720 (handheld)\n",
                           "] [game] ok vi: OpenLayer writes the 60-byte native window parcel, byte for byte\n",
                           "] [game] buttons 1\n", "] [game] buttons 0\n", "] [game] buttons 2\n",
                           "] [game] ok vi: 180 frames drawn and queued, each after its submission (the last released "
                           "180)\n",
                           "] [game] ok vi: the frame loop ended\n", "] [game] ok all checks passed\n"}) {
    const size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "in order, in:\n" << log;
    at = found;
  }
  // The frame buffers go into the queue once the GPU's steps ran, while the
  // loop already logs the buttons; every frame had its nvmap memory.
  for (const char* line : {"] vi: buffer 0  1280x720 pitch=5120 layout=3 bhl=4 fmt=532120 nvmap=",
                           "] vi: buffer 1  1280x720 pitch=5120 layout=3 bhl=4 fmt=532120 nvmap=",
                           "] [game] ok vi: SetPreallocatedBuffer: the two 1280x720 block-linear buffers in slots 0 "
                           "and 1\n",
                           "] vi: crop (0,0)-(1280,720) transform 0\n"})
    EXPECT_TRUE(has(log, line)) << line << "in:\n" << log;
  EXPECT_FALSE(has(log, "vi: buffer without memory")) << log;
}

// Every entry below a folder (links not followed): relative path -> content.
std::map<std::string, std::string> snapshot(const std::string& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
    out[e.path().string().substr(folder.size())] = e.is_directory() ? "<folder>" : e2e::read_file(e.path().string());
  return out;
}

// The game reads its RomFS, system data and save data through fsp-srv, its
// RomFS served from "romfs.bin" and, the same files, from a "romfs" folder.
// What it saves lands whole in "save/user" and the card's file in "sdmc";
// nothing else of the data folder changes and no private copy is left.
TEST(SampleGame, ReadsItsRomfsAndKeepsItsSavesInTheDataFolder) {
  const struct {
    const char* name;
    std::vector<std::string> flags;
    std::string romfs_line;  // "%s" stands for the data folder
  } cases[] = {{"romfs-image", {}, "RomFS: image %sromfs.bin (0.0 MB)\n"},
               {"romfs-folder", {"--romfs-folder"}, "RomFS: 7 folders, 24 files, 0.0 MB\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Install in = install_sample(c.name, ABL_SAMPLE_CODE_MODULE, c.flags);
    const std::string data = in.dir + "sample_data/";
    const auto before = snapshot(data);
    const e2e::Run run = e2e::run(in.program, {}, in.dir, 60);
    EXPECT_TRUE(run.exited_with(0)) << run.describe();
    const std::string log = e2e::read_file(in.dir + "sample.log");
    EXPECT_FALSE(has(log, "[game] FAIL")) << log;
    std::string romfs_line = c.romfs_line;
    if (const auto at = romfs_line.find("%s"); at != std::string::npos) romfs_line.replace(at, 2, data);
    for (const std::string& line : {romfs_line,
                                   std::string("[game] ok RomFS /dir/file.bin and /a/b/c/d/deep.bin found through the "
                                               "hash tables, bytes match\n"),
                                   std::string("fs: system data 0100000000000806 (synthetic copy)\n"),
                                   std::string("[game] ok save reopened: GetSize and Read give what was written\n"),
                                   std::string("[game] ok paths leaving the save folder: 0x202\n"),
                                   std::string("[game] ok all checks passed\n")})
      EXPECT_TRUE(has(log, "] " + line)) << line << "in:\n" << log;
    EXPECT_FALSE(has(log, "romfs is missing")) << log;

    EXPECT_EQ(e2e::read_file(data + "save/user/save.bin"), sample::save_text);
    EXPECT_EQ(e2e::read_file(data + "save/user/other.bin"), std::string(4, '\0'));
    EXPECT_EQ(e2e::read_file(data + "sdmc/sd.bin"), std::string(3, '\0'));
    auto after = snapshot(data);
    for (auto it = after.begin(); it != after.end();) {
      EXPECT_EQ(it->first.find(':'), std::string::npos) << "a private copy was left: " << it->first;
      const bool saved = it->first.rfind("save", 0) == 0 || it->first.rfind("sdmc", 0) == 0;
      it = saved ? after.erase(it) : std::next(it);
    }
    EXPECT_EQ(after, before) << "the game changed its data folder outside save/ and sdmc/";
  }
}

// The game's sound checks (audout, hwopus and the audio renderer) with every
// kind of audio driver: an unknown one (as on a machine without a card, or
// with one the runtime cannot open), SDL's dummy device, and the disk driver,
// whose file must hold the game's sounds at their levels.
const char* const audio_lines[] = {
    "[game] ok audout: 3 buffers played, tags back in order\n",
    "[game] ok hwopus: 8 packets decoded as libopus does\n",
    "[game] ok each voice took its own length on the guest clock\n",
    "[game] ok audren: PCM16 and ADPCM voices played, statuses as expected\n",
    "[game] ok all checks passed\n",
};

TEST(SampleGame, PlaysItsSoundWithoutADevice) {
  const Install in = install_sample("no_audio", ABL_SAMPLE_CODE_MODULE, {});
  const e2e::Run run = e2e::run(in.program, {}, in.dir, 60, {"SDL_AUDIODRIVER=abl-no-such-driver"});
  EXPECT_TRUE(run.exited_with(0)) << run.describe();
  const std::string log = e2e::read_file(in.dir + "sample.log");
  EXPECT_FALSE(has(log, "[game] FAIL")) << log;
  EXPECT_TRUE(has(log, "] audio: no audio device opened (")) << log;
  EXPECT_TRUE(has(log, "), keeping audio timing without output\n")) << log;
  for (const char* line : audio_lines) EXPECT_TRUE(has(log, std::string("] ") + line)) << line << "\nin:\n" << log;
}

TEST(SampleGame, PlaysItsSoundOnTheDummyDevice) {
  const Install in = install_sample("dummy_audio", ABL_SAMPLE_CODE_MODULE, {});
  const e2e::Run run = e2e::run(in.program, {}, in.dir, 60, {"SDL_AUDIODRIVER=dummy"});
  EXPECT_TRUE(run.exited_with(0)) << run.describe();
  const std::string log = e2e::read_file(in.dir + "sample.log");
  EXPECT_TRUE(has(log, "] audio: SDL dummy output, device ")) << log;
  for (const char* line : audio_lines) EXPECT_TRUE(has(log, std::string("] ") + line)) << line << "\nin:\n" << log;
}

// sox's "Pk lev dB" and "RMS lev dB" of a raw 48 kHz stereo s16 file. It
// runs in the file's folder, where the runner keeps its stderr: tests run
// side by side.
bool sox_levels(const std::string& raw, double* peak_db, double* rms_db) {
  const e2e::Run sox = e2e::run("/usr/bin/sox", {"-t", "raw", "-r", "48000", "-e", "signed", "-b", "16", "-c", "2",
                                                 raw, "-n", "stats"},
                                raw.substr(0, raw.rfind('/') + 1), 20);
  if (!sox.exited_with(0)) return false;
  std::istringstream lines(sox.stderr_text);
  std::string line;
  bool got_peak = false, got_rms = false;
  while (std::getline(lines, line)) {
    std::istringstream words(line.substr(line.find("dB") == std::string::npos ? 0 : line.find("dB") + 2));
    if (line.rfind("Pk lev dB", 0) == 0) got_peak = static_cast<bool>(words >> *peak_db);
    if (line.rfind("RMS lev dB", 0) == 0) got_rms = static_cast<bool>(words >> *rms_db);
  }
  return got_peak && got_rms;
}

// The stretches of sound in a raw 48 kHz stereo s16 file, cut wherever at
// least 100 ms in a row are silent (SDL writes silence before the first
// block and after the last, and the game leaves 200 ms between its sounds).
std::vector<std::string> sound_parts(const std::string& pcm) {
  constexpr size_t gap = 4800;
  const size_t frames = pcm.size() / 4;
  std::vector<std::string> parts;
  size_t start = 0, last = 0, silent_run = 0;
  bool in_sound = false;
  for (size_t f = 0; f < frames; f++) {
    const bool silent = pcm.compare(4 * f, 4, std::string(4, '\0')) == 0;
    if (!silent) {
      if (!in_sound) start = f;
      in_sound = true;
      last = f;
      silent_run = 0;
    } else if (in_sound && ++silent_run >= gap) {
      parts.push_back(pcm.substr(4 * start, 4 * (last + 1 - start)));
      in_sound = false;
    }
  }
  if (in_sound) parts.push_back(pcm.substr(4 * start, 4 * (last + 1 - start)));
  return parts;
}

struct Levels {
  double peak_db, rms_db;
};
Levels levels_of(const std::string& dir, const std::string& name, const std::string& pcm) {
  const std::string path = dir + name + ".raw";
  write_file(path, pcm);
  Levels l{0, 0};
  EXPECT_TRUE(sox_levels(path, &l.peak_db, &l.rms_db)) << name;
  return l;
}

double db(double amplitude) { return 20 * std::log10(amplitude); }

// Runs the game on SDL's disk driver and cuts its file into its sounds. The
// game's own exit runs audio_shutdown, which closes the file.
std::vector<std::string> disk_run(const Install& in, std::string* log) {
  const std::string file = in.dir + "sound.raw";
  const e2e::Run run = e2e::run(in.program, {"--audio_slowdown=0"}, in.dir, 60,
                                {"SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + file});
  EXPECT_TRUE(run.exited_with(0)) << run.describe();
  *log = e2e::read_file(in.dir + "sample.log");
  EXPECT_FALSE(has(*log, "[game] FAIL")) << *log;
  for (const char* line : audio_lines) EXPECT_TRUE(has(*log, std::string("] ") + line)) << line << "\nin:\n" << *log;
  return sound_parts(e2e::read_file(file));
}

// The audio renderer's two voices, after the audout sound and with silence
// between them: the PCM16 sine at half scale sent at 0.5, then the DSP-ADPCM
// triangle at 0.375 of full scale with voice volume 0.8.
void expect_renderer_voices(const Install& in, const std::string& pcm16, const std::string& adpcm) {
  const Levels sine = levels_of(in.dir, "pcm16_voice", pcm16);
  EXPECT_NEAR(sine.peak_db, db(0.25), 0.5);
  EXPECT_NEAR(sine.rms_db, db(0.25 / std::sqrt(2.0)), 0.5);
  EXPECT_NEAR(pcm16.size() / 4.0, 24000, 2400) << "the PCM16 voice's 500 ms";
  const Levels triangle = levels_of(in.dir, "adpcm_voice", adpcm);
  EXPECT_NEAR(triangle.peak_db, db(0.3), 0.5);
  EXPECT_NEAR(triangle.rms_db, db(0.3 / std::sqrt(3.0)), 0.5);
  EXPECT_NEAR(adpcm.size() / 4.0, 24192, 2400) << "the ADPCM voice's 504 ms";
}

TEST(SampleGame, ItsSoundReachesTheDiskDriversFile) {
  const Install in = install_sample("disk_audio", ABL_SAMPLE_CODE_MODULE, {});
  std::string log;
  const std::vector<std::string> parts = disk_run(in, &log);
  ASSERT_EQ(parts.size(), 3u) << "audout's buffers and the renderer's two voices";
  // audout: a 1 kHz sine at half of full scale, 600 ms.
  const Levels tone = levels_of(in.dir, "audout", parts[0]);
  EXPECT_NEAR(tone.peak_db, db(0.5), 0.5);
  EXPECT_NEAR(tone.rms_db, db(0.5 / std::sqrt(2.0)), 0.5);
  EXPECT_NEAR(parts[0].size() / 4.0, 3 * 9600, 2400);
  expect_renderer_voices(in, parts[1], parts[2]);
}

// The title whose menu music the runtime plays itself: the game reads
// "/audio/menu.opus" whole from its "romfs" folder and stays in its menu for
// 500 ms, so its sound begins with the music alone (a 300 Hz tone at a
// quarter of full scale, at the default music volume 0.45). The music goes
// on under audout's buffers and ends with the game's first Opus decode: the
// renderer's voices come after it as clean as without music.
TEST(SampleGame, TheTitlesMenuMusicPlaysUntilItsFirstOpusDecode) {
  const Install in = install_sample("music", ABL_MUSIC_CODE_MODULE, {"--romfs-folder", "--music"});
  std::string log;
  const std::vector<std::string> parts = disk_run(in, &log);
  for (const char* line : {"[game] ok RomFS /audio/menu.opus read whole: the menu's music\n",
                           "audio: background stream menu.opus queued, loop 0..24000\n",
                           "audio: background stream menu.opus mixed into stereo PCM, peak ",
                           "audio: the device accepted non-silent stereo PCM with music active\n"})
    EXPECT_TRUE(has(log, std::string("] ") + line)) << line << "\nin:\n" << log;
  ASSERT_EQ(parts.size(), 3u) << "the music with audout's buffers, then the renderer's two voices";
  // The music alone, past its 20 ms fade-in, up to 10 ms before audout's
  // louder tone (a loaded machine may drop some of the menu's periods).
  const std::string& first = parts[0];
  size_t tone = 0;
  while (tone < first.size() / 4 && std::abs(static_cast<i16>(static_cast<u8>(first[4 * tone]) |
                                                              static_cast<u8>(first[4 * tone + 1]) << 8)) < 8192)
    tone++;
  ASSERT_GT(tone, 2400u + 480u + 4800u) << "less than 100 ms of the music alone";
  ASSERT_GT(first.size() / 4 - tone, 3 * 9600u - 2400u) << "audout's 600 ms under the music";
  const Levels music = levels_of(in.dir, "music", first.substr(4 * 2400, 4 * (tone - 480 - 2400)));
  const double amplitude = 0.45 * sample::music_tone_amplitude / 32768.0;
  EXPECT_NEAR(music.peak_db, db(amplitude), 0.5);
  EXPECT_NEAR(music.rms_db, db(amplitude / std::sqrt(2.0)), 0.5);
  expect_renderer_voices(in, parts[1], parts[2]);
}

// The game opens nvdrv's devices through sm, maps its buffers, submits one
// GPFIFO entry that every engine works on, waits for its fence and an event,
// and runs the two video devices' jobs; its own checks read the frame back.
TEST(SampleGame, DrivesTheGpuThroughNvdrv) {
  const Install in = install_sample("nvdrv", ABL_SAMPLE_CODE_MODULE, {});
  const e2e::Run run = e2e::run(in.program, {}, in.dir, 60);
  EXPECT_TRUE(run.exited_with(0)) << run.describe();
  const std::string log = e2e::read_file(in.dir + "sample.log");
  EXPECT_FALSE(has(log, "[game] FAIL")) << log;
  for (const char* line : {
           "sm: GetServiceHandle(nvdrv)\n",
           "nvdrv: open /dev/nvmap -> 1\n",
           "nvdrv: open /dev/nvhost-as-gpu -> 2\n",
           "nvdrv: open /dev/nvhost-ctrl -> 3\n",
           "nvdrv: open /dev/nvhost-ctrl-gpu -> 4\n",
           "nvdrv: open /dev/nvhost-gpu -> 5\n",
           "nvdrv: open /dev/nvhost-nvdec -> 6\n",
           "nvdrv: open /dev/nvhost-vic -> 7\n",
           "nvdrv: GPU address space init (big page field 0) -> 128 KB big pages\n",
           "nvdrv: ioctl c0204808 (disp 5, ipc 1, in 32 out 32 extra 0)\n",
           "video: vic submit: 1 command buffers, 0 relocs, 1 syncpoint increments, 1 fences (52 bytes)\n",
           "video: nvdec submit: 1 command buffers, 0 relocs, 1 syncpoint increments, 1 fences (52 bytes)\n",
           "video: the game plays an unsupported VP9 movie (1920x1080), it stays black\n",
           "[game] ok GetVaRegions: its 48 bytes, 128 KiB big pages\n",
           "[game] ok SubmitGpfifo with flags 2: a fence two past the syncpoint\n",
           "[game] ok SyncptWait on the fence: reached\n",
           "[game] ok the host semaphore's payload 0x12345678\n",
           "[game] ok the report 0x5EE and the DMA semaphore 0xD0A\n",
           "[game] ok all 921600 pixels of the frame: the macro's clear with the DMA's pattern at (64, 32)\n",
           "[game] ok the 2D blit's 32x16 pixels from (56, 28)\n",
           "[game] clears on the GPU\n",
           "[game] ok a red-only clear over a known pattern, read back by DMA: all 128 pixels as one path clears\n",
           "[game] ok slot 1 cleared outside the set: its 16x8 pixels green\n",
           "[game] ok RGBA8I cleared to (1.7, -2.2, 3.9, 0) reads (1, -2, 3, 0), bound and direct\n",
           "[game] ok a clear rectangle within the scissor: (16, 0)-(32, 16) of 64x32\n",
           "[game] ok a CPU-filled buffer seeded, then cleared in (0, 0)-(16, 8)\n",
           "[game] ok one address at 640x360, 1280x720, then 640x360 again: its first colour\n",
           "[game] ok a triangle list coloured by constant bank 1 fills its target\n",
           "[game] ok the bank the CPU rewrote between submits gives the new colour\n",
           "[game] ok a draw predicated in mode 3 on two reports of 1000 is skipped\n",
           "[game] ok a draw with TessCtrl enabled is drawn without it\n",
           "[game] ok a triangle strip and a quad list fill their target\n",
           "[game] ok an inline upload into the bank between two draws of one submit\n",
           "[game] ok indexed draws with u8, u16 and u32 indices\n",
           "[game] ok two instances in one draw, the second's colour from a per-instance stream\n",
           "[game] ok a BGRA colour attribute\n",
           "[game] ok a fragment program's store to global memory, read by the CPU after the fence\n",
           "[game] ok EventWait one past the syncpoint, time-out 0: 5 and the encoded slot\n",
           "[game] ok SyncptIncr signals the event: WaitSynchronization answers\n",
           "[game] ok vic submit latching 0xC0: one increment, its fence reached\n",
           "[game] ok the VP9 job's status: 8160 macroblocks and 100000, byte for byte\n",
           "[game] ok the sessions closed, the heap given back\n",
           "[game] ok all checks passed\n",
       })
    EXPECT_TRUE(has(log, std::string("] ") + line)) << line << "\nin:\n" << log;
  EXPECT_EQ(occurrences(log, "] gpu: clear of a RT outside the active list: cleared directly\n"), 1) << log;
  // Every frame shown is a render target the game drew on the GPU.
  EXPECT_TRUE(has(log, "] [game] frames drawn on the GPU: bars and bands by clears, the marker by shaders\n")) << log;
  EXPECT_TRUE(has(log, "] [game] ok vi: the first frame drawn on the GPU, in memory after a DMA copy: all 921600 "
                       "pixels where the picture puts them\n"))
      << log;
  EXPECT_EQ(occurrences(log, "is not a known render target"), 0) << log;
  // The compute launch, its program, and the launch no GPU runs.
  for (const char* line : {"[game] ok compute: 4096 words from the GPU, 4096 sentinels kept, seen after the fence\n",
                           " ready: block 64x1x1, 1 global buffers, 0 textures\n",
                           "] compute: launch refused: block 65535x65535x65535 grid 1x1x1 shared 0 exceeds the "
                           "driver's limits\n"})
    EXPECT_TRUE(has(log, line)) << line << "\nin:\n" << log;
}

// Without a renderer the 3D engine clears in memory, whole pixels only: the
// game sees which path cleared and skips the renderer's checks.
TEST(SampleGame, ClearsOnTheCpuWithoutARenderer) {
  const Install in = install_sample("nvdrv_cpu", ABL_SAMPLE_CODE_MODULE, {});
  const e2e::Run run = e2e::run(in.program, {}, in.dir, 60, {"SDL_VIDEODRIVER=dummy"});
  EXPECT_TRUE(run.exited_with(0)) << run.describe();
  const std::string log = e2e::read_file(in.dir + "sample.log");
  EXPECT_FALSE(has(log, "[game] FAIL")) << log;
  for (const char* line : {"No OpenGL 4.3: running without a graphics card\n",
                           "[game] ok all 921600 pixels of the frame: the macro's clear with the DMA's pattern at (64, 32)\n",
                           "[game] clears on the CPU (no renderer)\n", "[game] frames drawn on the CPU (no renderer)\n",
                           "[game] ok all checks passed\n"})
    EXPECT_TRUE(has(log, std::string("] ") + line)) << line << "\nin:\n" << log;
  EXPECT_FALSE(has(log, "slot 1 cleared outside the set")) << log;
}

// A player edits the settings file while the game runs: the main loop reads
// it again (its settings tick comes once a second; the main loop's tests
// check that schedule), applies it and writes it back, and its own write is
// not taken for another edit. The waits leave room for a loaded machine.
TEST(SampleGame, AnEditedSettingsFileIsReadAgainOnce) {
  const Install in = install_sample("reload", ABL_STAYS_CODE_MODULE, {});
  const std::string ini = in.dir + "sample.ini";
  const std::string log_path = in.dir + "sample.log";
  const std::string reloaded = "settings: " + ini + " reloaded\n";
  bool seen = false;
  const e2e::Run run = e2e::run(in.program, {}, in.dir, 60, {}, [&] {
    ASSERT_TRUE(e2e::wait_for_text(log_path, "npdm: system resource", 20));
    std::string text = e2e::read_file(ini);
    const auto at = text.find("\ndocked=0\n");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 10, "\ndocked=1\n");
    write_file(ini, text);
    // Times are whole seconds: move the file's clearly away from the runtime's write.
    const timespec times[2] = {{0, UTIME_OMIT}, {std::time(nullptr) + 5, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, ini.c_str(), times, 0), 0);
    seen = e2e::wait_for_text(log_path, reloaded, 15);
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));  // two more settings ticks
  });
  EXPECT_EQ(run.end, e2e::End::time_limit) << run.describe();  // still running when the player stopped
  const std::string log = e2e::read_file(log_path);
  EXPECT_TRUE(seen) << log;
  EXPECT_EQ(log.find(reloaded), log.rfind(reloaded)) << "reloaded more than once:\n" << log;
  EXPECT_TRUE(has(e2e::read_file(ini), "\ndocked=1\n"));
}

TEST(SampleGame, BrokenInstallsEndInTheirFatalStop) {
  struct Case {
    const char* name;
    const char* code_module;
    std::vector<std::string> generator_flags;
    std::vector<std::string> lines;  // "%s" stands for the data folder
  };
  const Case cases[] = {
      {"missing-module",
       ABL_SAMPLE_CODE_MODULE,
       {"--without-main"},
       {"Cannot find module main in %sexefs/\n", "FATAL: Could not load the game executables from %sexefs/\n"}},
      {"another-version",
       ABL_VERSION2_CODE_MODULE,
       {},
       {"FATAL: The recompiled code is from another Ambrelune version.\n"}},
      {"build-id-differs",
       ABL_SAMPLE_CODE_MODULE,
       {"--build-id-differs"},
       {"WARNING: module main is not the one that was recompiled (different build id).\n",
        "FATAL: Could not load the game executables from %sexefs/\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Install in = install_sample(c.name, c.code_module, c.generator_flags);
    const e2e::Run run = e2e::run(in.program, {}, in.dir, 20);
    EXPECT_TRUE(run.exited_with(1)) << run.describe();
    const std::string log = e2e::read_file(in.dir + "sample.log");
    for (std::string line : c.lines) {
      if (const auto at = line.find("%s"); at != std::string::npos) line.replace(at, 2, in.dir + "sample_data/");
      EXPECT_TRUE(has(log, "] " + line)) << line << "\nin:\n" << log;
      EXPECT_TRUE(has(run.stderr_text, line)) << line;  // level 0 reaches standard error too
    }
    EXPECT_FALSE(has(log, "module main     at")) << log;
  }
}

}  // namespace
