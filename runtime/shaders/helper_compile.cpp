// Compiling through the helper process: a crash there costs one helper, the
// program is retried twice with simpler GLSL, and a program that crashes every
// version is recorded so later runs skip it.
#include "shaders/helper_compile.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/host.h"
#include "host/log.h"
#include "shaders/cache.h"
#include "shaders/compiler_status.h"
#include "shaders/helper.h"

// Takes one job through the helper process in up to three attempts: the source as it stands, then
// two reduced versions made by plain text replacement. A crash leads to the next attempt, while a
// compile error or a helper that cannot be started ends the loop. The counters in
// shaders_crash_counters add up over all jobs and decide when the helper itself is to blame; its
// records are then removed and the job is left to this process. The replacement counts its matches
// first, so a single allocation fits the result exactly.
char* gl_str_replace_all(const char* text, const char* old_text, const char* new_text) {
  const u64 text_length = strlen(text);
  const u64 old_length = strlen(old_text);
  const u64 new_length = strlen(new_text);
  u64 count = 0;
  if (old_length)
    for (const char* at = strstr(text, old_text); at; at = strstr(at + old_length, old_text)) count++;
  const u64 size = text_length - count * old_length + count * new_length + 1;
  char* out = static_cast<char*>(malloc(size));
  if (!out) return nullptr;
  char* w = out;
  const char* r = text;
  for (u64 i = 0; i < count; i++) {
    const char* at = strstr(r, old_text);
    memcpy(w, r, static_cast<u64>(at - r));
    w += at - r;
    memcpy(w, new_text, new_length);
    w += new_length;
    r = at + old_length;
  }
  memcpy(w, r, strlen(r) + 1);
  return out;
}

char* shaders_glsl_simplify(const char* text, i32 level) {
  struct Step {
    const char* old_text;
    const char* new_text;
  };
  // The order matters: the whole statement "invariant gl_Position;\n" goes first, because removing
  // just "invariant " from it would leave a stray "gl_Position;" line behind.
  static const Step qualifiers[] = {
      {"invariant gl_Position;\n", ""},
      {"invariant ", ""},
      {"precise ", ""},
  };
  // The translator's vertex output block once its qualifiers are gone.
  static const Step per_vertex = {
      "out gl_PerVertex { vec4 gl_Position; float gl_PointSize; float gl_ClipDistance[8]; };\n",
      "out float gl_ClipDistance[8];\n"};
  char* out = strdup(text);
  // Each step consumes the previous text. A failed allocation leaves `out` null, the remaining
  // steps then do nothing, and the caller gets null.
  auto apply = [&](const Step& step) {
    if (!out) return;
    char* next = gl_str_replace_all(out, step.old_text, step.new_text);
    free(out);
    out = next;
  };
  for (const Step& step : qualifiers) apply(step);
  // The block is matched character by character in its unqualified form, so this has to follow the
  // qualifier steps.
  if (level >= 2) apply(per_vertex);
  return out;
}

namespace {

constexpr i32 helper_attempts = 3;
constexpr i32 helper_crashes_before_giving_up = 5;
constexpr u64 helper_message_size = 1536;

void helper_turn_off(const char* line) {
  // The exchange lets one thread see the old nonzero value, so the line is logged once even when
  // several threads give up together.
  if (shaders_compiler_status.helper_active.exchange(0)) log_printf(1, "%s", line);
}

// The helper crashed on every program so far: the records it wrote blame
// programs that may be innocent, so they go.
void helper_abandon() {
  helper_turn_off("shaders: the helper process crashes on every shader, compiling in the game instead\n");
  const i32 kept = shaders_crash_counters.helper_records.load();
  // The record counter keeps rising after the key array is full, hence the second bound.
  for (i32 i = 0; i < kept && i < helper_crash_keys_kept; i++) {
    char path[128];
    snprintf(path, sizeof(path), "shader_cache/crashp_%016" PRIx64 ".txt",
             shaders_crash_counters.helper_record_keys[i].load());
    remove(path);
  }
}

}  // namespace

i32 shaders_helper_compile(ShaderCompileJob* job, i32 slot, u32* format, void** binary, u32* length) {
  *binary = nullptr;
  // The helper attaches a second text as a fragment shader whenever one is sent, so a separable
  // job must pass null here.
  const char* source2 = job->separable ? nullptr : job->source2;
  char message[helper_message_size];
  message[0] = 0;
  i32 result = -1;
  bool crashed = false;
  i32 level = 0;
  // -1 means the helper was lost on this program; other results stop the loop. Level 0 sends the
  // job's own texts, levels 1 and 2 send temporary copies.
  for (; level < helper_attempts && result == -1; level++) {
    char* simple1 = level ? shaders_glsl_simplify(job->source1, level) : nullptr;
    char* simple2 = level && source2 ? shaders_glsl_simplify(source2, level) : nullptr;
    if (level && (!simple1 || (source2 && !simple2))) {
      free(simple1);
      free(simple2);
      break;
    }
    result = shaders_helper_request(slot, job->separable, job->shader_type, level ? simple1 : job->source1,
                                    level ? simple2 : source2, format, binary, length, message, sizeof(message));
    free(simple1);
    free(simple2);
    if (result == -1) {
      crashed = true;
      const i32 crashes = shaders_crash_counters.helper_crashes.fetch_add(1) + 1;
      log_printf(1, "shaders: the video driver crashed on %016" PRIx64 " in the helper process (the game is fine)%s\n",
                 job->key, level + 1 < helper_attempts ? ", trying a simpler version of it" : "");
      // With no success so far, the sixth crash gives up. If two programs crash in turn, the first
      // uses three crashes and is recorded; the second reaches six on its last attempt and returns
      // 0 before a record is written for it.
      if (crashes > helper_crashes_before_giving_up && shaders_crash_counters.helper_successes.load() == 0) {
        helper_abandon();
        return 0;
      }
    } else if (result == 1 && level > 0) {
      log_printf(1, "shaders: %016" PRIx64 " compiled without %s, the driver only crashed on the full version\n", job->key,
                 level == 1 ? "precise/invariant" : "precise/invariant and the gl_PerVertex block");
    }
  }

  auto set_message = [&](const char* text) { snprintf(job->message, sizeof(job->message), "%s", text); };
  if (result < 0 && crashed) {
    shaders_write_crash_record_as("crashp_", job->key, job->source1, source2);
    const i32 index = shaders_crash_counters.helper_records.fetch_add(1);
    // The index comes from the atomic add, so two threads cannot store into the same place.
    if (index < helper_crash_keys_kept) shaders_crash_counters.helper_record_keys[index].store(job->key);
    set_message("skipped: the video driver crashes on every version of it (in the helper process, the game kept going)");
    return 2;
  }
  // No crash came before this, so the helper could not be started at all.
  if (result < 0) {
    helper_turn_off("shaders: the helper process stopped working, compiling in the game instead\n");
    return 0;
  }
  if (result == 1) {
    shaders_crash_counters.helper_successes.fetch_add(1);
    // Saving is an extra: `binary` still goes to the caller, who frees it.
    if (shaders_binaries_usable()) {
      char path[160];
      shaders_binary_path(path, sizeof(path), job->key, job->separable);
      shaders_write_program_binary(path, *format, *binary, *length);
    }
    return 1;
  }
  set_message(message);
  return 2;
}
