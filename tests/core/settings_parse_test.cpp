// Reading the settings file: lines, trimming, aliases and every key's clamp.
#include <atomic>
#include <string>
#include <thread>

#include "core/settings.h"
#include "settings_test_support.h"

namespace {

struct ParseCase {
  const char* text;       // the file's whole content
  double (*field)();      // the field the case checks
  double expected;
};

double resolution() { return settings.resolution; }
double resolution_min() { return settings.dynamic_resolution_min; }
double recording_fps() { return settings.recording_fps; }
double fps_limit() { return settings.fps_limit; }
double anisotropy() { return settings.anisotropy; }
double loop_limit() { return settings.loop_limit; }
double shadows() { return settings.shadows; }
double docked() { return settings.docked; }
double log_detail() { return log_level(); }
double aspect_mode() { return settings.aspect_mode; }
double frame_skip() { return settings.frame_skip; }
double driver_exclusive() { return settings.driver_exclusive; }
double shader_process() { return settings.shader_process; }
double null_trap() { return settings.null_trap; }
double audio_slowdown() { return settings.audio_slowdown; }
double vulkan_aa() { return settings.vulkan_aa; }
double sharpen() { return settings.sharpen; }
double heap_limit() { return static_cast<double>(settings.heap_limit); }
double language() { return settings.language; }

TEST_F(SettingsTest, ReadingParsesAndClampsEveryKey) {
  const ParseCase cases[] = {
      // trimming of spaces and tabs around key and value
      {"  resolution = 0.1  \n", resolution, 0.25},
      {"\tlog\t=\t2\t\n", log_detail, 2},
      {"resolution=9\n", resolution, 4},
      {"resolution=0.75\n", resolution, 0.75},
      {"resolution=abc\n", resolution, 0.25},  // unparsable reads as 0, then the clamp
      {"resolution=nan\n", resolution, 0.25},  // NaN must not slip through the clamp
      {"resolution=inf\n", resolution, 4},
      {"dynamic_resolution_min=0.1\n", resolution_min, 0.25},
      {"dynamic_resolution_min=2\n", resolution_min, 1},
      {"recording_fps=5\n", recording_fps, 15},
      {"recording_fps=120\n", recording_fps, 60},
      {"fps_limit=45\n", fps_limit, 60},
      {"fps_limit=30\n", fps_limit, 30},
      {"fps_limit=0\n", fps_limit, 0},
      {"fps_limit=144\n", fps_limit, 144},
      {"fps_limit=-5\n", fps_limit, 60},
      {"fps_limit=1\n", fps_limit, 60},
      {"anisotropy=3\n", anisotropy, 0},
      {"anisotropy=16\n", anisotropy, 16},
      {"loop_limit=10\n", loop_limit, 16384},
      {"loop_limit=100\n", loop_limit, 100},
      {"shadows=\n", shadows, 0},  // a key without value
      {"shadows=0\r\n", shadows, 0},
      {"vulkan_aa=7\n", vulkan_aa, 1},
      {"sharpen=150\n", sharpen, 100},
      {"sharpen=-3\n", sharpen, 0},
      {"audio_slowdown=5\n", audio_slowdown, 1},
      {"audio_slowdown=0\n", audio_slowdown, 0},
      {"aspect_mode=stretch\n", aspect_mode, 1},
      {"aspect_mode=crop\n", aspect_mode, 2},
      {"aspect_mode=Stretch\n", aspect_mode, 0},
      {"fps_target=30\n", frame_skip, 1},
      {"fps_target=20\n", frame_skip, 2},
      {"fps_target=120\n", frame_skip, 0},
      {"driver_exclusive=auto\n", driver_exclusive, -1},
      {"driver_exclusive=0\n", driver_exclusive, 0},
      {"shader_process=auto\n", shader_process, -1},
      {"shader_process=2\n", shader_process, 2},
      {"null_trap=2\n", null_trap, 0},
      {"null_trap=1\n", null_trap, 1},
      {"docked=2\n", docked, 1},
      {"docked=-1\n", docked, 0},
      {"docked=yes\n", docked, 0},
      {"language=14\n", language, 14},
      {"language=20\n", language, 14},  // its documented range, 0..14
      {"language=-1\n", language, 0},
      {"heap_max_mb=1024\n", heap_limit, 1024.0 * 1048576},
      // negative sizes wrap to a huge limit; SetHeapSize caps it
      {"heap_max_mb=-1\n", heap_limit, static_cast<double>(0xFFFFFFFFFFF00000ull)},
      // aliases
      {"modo_tv=1\n", docked, 1},
      {"idioma=5\n", language, 5},
      {"grabacion_fps=30\n", recording_fps, 30},
      // lines that are not pairs
      {"; shadows=0\n", shadows, 1},
      {"#shadows=0\n", shadows, 1},
      {"[shadows=0]\n", shadows, 1},
      {"shadows 0\n", shadows, 1},
      {"vsync=0\nshadows=0\n", shadows, 0},
      // the last line wins; a file without a final newline is read
      {"docked=1\ndocked=0\ndocked=1", docked, 1},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    reset();
    write_file(c.text);
    settings_read(path.c_str());
    EXPECT_DOUBLE_EQ(c.field(), c.expected);
  }
}

TEST_F(SettingsTest, ReadingStoresWhatItAppliesUnderTheNewName) {
  write_file(
      "modo_tv=1\n"
      "  ; x=1\n"           // an indented comment is a pair with the key "; x"
      "; y=1\n"             // a real comment
      "vsync=1\n"           // dropped: neither stored nor applied
      "key = a = b \r\n"    // the value runs from the first "=" to the line end
      "keyboard_text=\n");  // an empty value is stored empty
  settings_read(path.c_str());

  EXPECT_EQ(lookup("docked"), "1");
  EXPECT_EQ(lookup("modo_tv"), "(none)");
  EXPECT_EQ(lookup("; x"), "1");
  EXPECT_EQ(lookup("; y"), "(none)");
  EXPECT_EQ(lookup("vsync"), "(none)");
  EXPECT_EQ(lookup("key"), "a = b");
  EXPECT_EQ(lookup("keyboard_text"), "");
  EXPECT_STREQ(settings.keyboard_text.get(), "");
  // Every applied pair reached both setters above the core, under its new name.
  const std::vector<SettingPair> expected = {
      {"docked", "1"}, {"; x", "1"}, {"key", "a = b"}, {"keyboard_text", ""}};
  EXPECT_EQ(recorded_window, expected);
  EXPECT_EQ(recorded_lsfg, expected);
}

TEST_F(SettingsTest, TextSettingsAreCutToTheirLength) {
  const std::string long_text(2000, 'n');
  settings_apply("keyboard_text", long_text.c_str());
  settings_apply("game_code_path", long_text.c_str());
  settings_apply("game_data_path", long_text.c_str());
  EXPECT_EQ(std::string(settings.keyboard_text.get()), long_text.substr(0, 63));
  EXPECT_EQ(std::string(settings.game_code_path.get()), long_text.substr(0, 1199));
  EXPECT_EQ(std::string(settings.game_data_path.get()), long_text.substr(0, 1199));

  char small[8];
  settings.keyboard_text.copy(small, sizeof(small));
  EXPECT_STREQ(small, "nnnnnnn");
}

TEST_F(SettingsTest, NullTrapOneProtectsGuestPageZeroThroughItsHook) {
  const std::pair<const char*, i32> cases[] = {{"null_trap=0\n", 0}, {"null_trap=2\n", 0}, {"null_trap=1\n", 1}};
  for (const auto& [text, calls] : cases) {
    SCOPED_TRACE(text);
    reset();
    write_file(text);
    settings_read(path.c_str());
    EXPECT_EQ(null_trap_calls, calls);
  }
}

TEST_F(SettingsTest, LongLinesAreReadInPiecesOf1199Characters) {
  // The first piece ends exactly at 1199 characters; the rest of the line is
  // a piece of its own and is read as a pair.
  const std::string head = "game_code_path=";
  const std::string path_text(1199 - head.size(), 'p');
  write_file(head + path_text + "log=2\nshadows=0\n");
  settings_read(path.c_str());

  EXPECT_EQ(std::string(settings.game_code_path.get()), path_text);
  EXPECT_EQ(log_level(), 2);
  EXPECT_EQ(settings.shadows, 0);
  EXPECT_EQ(lookup("game_code_path"), path_text.substr(0, 1023));  // the store keeps 1023
}

TEST_F(SettingsTest, FpsTarget120TurnsOnFrameGenerationUnlessTheSectionSaysOtherwise) {
  write_file(
      "[Performance]\n"
      "fps_target=120\n"
      "[Frame generation]\n"
      "lsfg=0\n"
      "lsfg_multiplier=3\n");
  settings_read(path.c_str());

  const std::vector<SettingPair> expected = {
      {"lsfg", "1"},        {"lsfg_multiplier", "2"}, {"lsfg_target", "120"},
      {"fps_target", "120"}, {"lsfg", "0"},            {"lsfg_multiplier", "3"}};
  EXPECT_EQ(recorded_lsfg, expected);  // the section's own lines come later and win
  EXPECT_EQ(settings.frame_skip, 0);
}

TEST_F(SettingsTest, MusicVolumeGoesToAudio) {
  settings_apply("zev_music_volume", "0.3");
  EXPECT_EQ(recorded_volume, std::vector<std::string>{"0.3"});
  settings_apply("shadows", "0");
  EXPECT_EQ(recorded_volume.size(), 1u);
}

TEST_F(SettingsTest, NullHooksAreSkipped) {
  settings_set_hooks({});
  settings_apply("fps_target", "120");
  settings_apply("zev_music_volume", "0.3");
  settings_apply("shadows", "0");
  EXPECT_EQ(settings.shadows, 0);
  EXPECT_TRUE(recorded_lsfg.empty());
}

TEST_F(SettingsTest, AliasesMapOldNamesOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"modo_tv", "docked"},
      {"resolucion_dinamica_del_juego", "game_dynamic_resolution"},
      {"compilador_prioridad_baja", "low_priority_shader_compiler"},
      {"vulkan_sharpen", "sharpen"},
      {"controles_opacidad", "touch_controls_opacity"},
      {"docked", "docked"},
      {"MODO_TV", "MODO_TV"},  // exact names only
      {"", ""},
  };
  for (const auto& [old_key, new_key] : cases) EXPECT_STREQ(settings_alias(old_key), new_key);
}

TEST_F(SettingsTest, KnownKeysAreTheTable) {
  for (const char* key : {"docked", "renderer", "lossless_path", "zev_music_volume",
                          "game_data_path", "low_priority_shader_compiler", "window_resolution"})
    EXPECT_EQ(settings_is_known_key(key), 1) << key;
  for (const char* key : {"loop_limit", "heap_max_mb", "shader_process", "seconds",
                          "touch_controls", "vsync", "modo_tv", ""})
    EXPECT_EQ(settings_is_known_key(key), 0) << key;
}

TEST_F(SettingsTest, TextReadersNeverSeeAMixture) {
  // A reader on another thread takes the published pointer while the text
  // is replaced again and again: each snapshot is one whole value.
  const std::string a(60, 'a'), b(60, 'b');
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0};
  std::thread reader([&] {
    while (!done.load()) {
      const std::string seen = settings.keyboard_text.get();
      if (seen != a && seen != b && seen != "Player") mixed++;
    }
  });
  for (int i = 0; i < 2000; i++) settings_apply("keyboard_text", (i & 1 ? a : b).c_str());
  done = true;
  reader.join();
  EXPECT_EQ(mixed.load(), 0);
}

}  // namespace
