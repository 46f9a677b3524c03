#pragma once
// The frame trace on llvmpipe: the draw fixture's channel and flat memory,
// run inside a scratch folder so "captures/traces" is the test's own, with
// helpers that start and end a trace and read what it wrote.
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "renderer/diag/trace.h"
#include "renderer/diag/trace_state.h"
#include "renderer/cache/textures_fixture.h"
#include "renderer/draw/binding.h"
#include "renderer/draw/constbuf.h"
#include "renderer/draw/draw_fixture.h"
#include "shaders/cache.h"
#include "support/host_test_dir.h"

class TraceTest : public DrawTest {
 protected:
  void SetUp() override {
    DrawTest::SetUp();
    if (IsSkipped()) return;
    for (const char* name : {"ABL_TRACE", "ABL_TRACE_DRAWS_ONLY"}) unsetenv(name);
    ASSERT_NE(getcwd(previous_dir, sizeof previous_dir), nullptr);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    trace_reset_for_test();
    gpu_constbuf_reset_for_test();
    gpu_binding_reset_for_test();
    textures_lookup_memo_clear();
    gpu_draw_targets = {};
    gpu_draw_targets.layer_override = -1;
  }
  void TearDown() override {
    if (!testgl::renderer_objects_up()) return;
    trace_reset_for_test();
    gpu_draw_targets = {};
    gpu_constbuf_reset_for_test();
    textures_lookup_memo_clear();
    if (previous_dir[0]) {
      EXPECT_EQ(chdir(previous_dir), 0);
    }
    DrawTest::TearDown();
  }

  // A trace starts at the end of presented frame `frame`.
  void start_trace(u32 frame = 1) {
    surface_table.frame_counter = frame;
    gpu_trace_request_frame();
    trace_frame_end();
    ASSERT_TRUE(trace_recording());
  }
  void end_trace() {
    surface_table.frame_counter++;
    trace_frame_end();
  }
  std::string file(const std::string& name, int folder = 1) const {
    return host_test_read_file(dir / ("captures/traces/" + std::to_string(folder) + "/" + name));
  }
  bool exists(const std::string& name, int folder = 1) const {
    return access((dir / ("captures/traces/" + std::to_string(folder) + "/" + name)).c_str(), F_OK) == 0;
  }
  // The trace's lines after its header.
  std::vector<std::string> lines(int folder = 1) const {
    std::vector<std::string> out;
    const std::string text = file("trace.txt", folder);
    size_t at = text.find('\n');
    while (at != std::string::npos && at + 1 < text.size()) {
      const size_t end = text.find('\n', at + 1);
      out.push_back(text.substr(at + 1, end - at - 1));
      at = end;
    }
    return out;
  }

  // A fresh entry (records of the cache are never freed, so tests own theirs).
  ShaderEntry* entry(u64 key, u32 stage) {
    entries.emplace_back(new ShaderEntry());
    ShaderEntry* e = entries.back().get();
    e->key = key;
    e->stage = stage;
    e->info.stage = stage;
    return e;
  }
  // Bank `slot` of `stage` in the active table.
  static void bank(u32 stage, u32 slot, u64 address, u32 size) {
    gpu_cb_bindings.active.address[stage][slot] = address;
    gpu_cb_bindings.active.size[stage][slot] = size;
  }

  HostTestDir dir;
  char previous_dir[PATH_MAX] = {};
  std::vector<std::unique_ptr<ShaderEntry>> entries;
};
