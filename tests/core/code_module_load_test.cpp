// Loading the code module: the default and configured paths, a bare name,
// and the libraries that are not a game's code module.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/recompiled_code.h"
#include "core/settings.h"
#include "support/host_test_dir.h"

namespace {

// Loads real shared libraries through runtime_load_code_module and checks its result and the
// global module_descriptor that a successful load fills in. With no configured path the name
// "game" leads to game_code.so in the given folder; load_configured sets the path first. Both the
// setting and the descriptor are process-wide, so each case has to leave them cleared for the
// next.
class CodeModuleLoad : public testing::Test {
 protected:
  void TearDown() override {
    settings.game_code_path.set("", 1199);
    module_descriptor = nullptr;
  }
  i32 load_configured(const std::string& path) {
    settings.game_code_path.set(path.c_str(), 1199);
    return runtime_load_code_module(dir.path.c_str(), "game");
  }
  HostTestDir dir;
};

TEST_F(CodeModuleLoad, FindsTheModuleBesideTheExecutable) {
  std::filesystem::copy_file(ABL_SAMPLE_CODE_MODULE, dir / "game_code.so");
  ASSERT_EQ(runtime_load_code_module(dir.path.c_str(), "game"), 0);
  ASSERT_NE(module_descriptor, nullptr);
  EXPECT_EQ(module_descriptor->version, 1u);
  EXPECT_STREQ(module_descriptor->title, "Ambrelune sample");
  EXPECT_STREQ(module_descriptor->modules[0].name, "main");
  EXPECT_EQ(code_module_is_tcc, 0);
}

TEST_F(CodeModuleLoad, TheSettingNamesAnotherFile) {
  EXPECT_EQ(load_configured(ABL_SAMPLE_CODE_MODULE), 0);
  // A module of another version loads; start-up is the one that refuses it.
  EXPECT_EQ(load_configured(ABL_VERSION2_CODE_MODULE), 0);
  // The second load replaces the descriptor left by the first, with no unload call in between.
  EXPECT_EQ(module_descriptor->version, 2u);
}

TEST_F(CodeModuleLoad, ABareNameIsLookedUpInTheCurrentFolder) {
  std::filesystem::copy_file(ABL_SAMPLE_CODE_MODULE, dir / "bare_code.so");
  const std::filesystem::path saved = std::filesystem::current_path();
  std::filesystem::current_path(dir.path);
  const i32 result = load_configured("bare_code.so");
  // The current folder belongs to the whole process, so it is put back before the temporary one
  // goes away.
  std::filesystem::current_path(saved);
  EXPECT_EQ(result, 0);
}

TEST_F(CodeModuleLoad, LibrariesThatAreNoGameModuleAreRefused) {
  EXPECT_EQ(load_configured(dir / "missing_code.so"), -1);
  EXPECT_EQ(load_configured(ABL_NO_EXPORT_MODULE), -1);
  host_test_write_file(dir / "text_code.so", "not a library");
  EXPECT_EQ(load_configured(dir / "text_code.so"), -1);
  // Still null from the previous teardown: none of the three failed loads published a descriptor.
  EXPECT_EQ(module_descriptor, nullptr);
}

}  // namespace
