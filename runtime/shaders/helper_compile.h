#pragma once
// A compiler thread's compile through the helper process, retried with
// simpler GLSL when the driver crashes on it there.
#include "host/types.h"

// What shaders_helper_compile reads and writes of a compile job.
struct HelperCompileJob {
  u64 key;  // ProgramKey
  i32 separable;
  u32 shader_type;      // of source 1 when separable
  const char* source1;  // the vertex text of a pair
  const char* source2;  // the fragment text of a pair; null when separable
  // Where the binary is saved ("shader_cache/<GpuId>_[s]<key>.bin"); null
  // when program binaries are unusable.
  const char* binary_path;
  char* message;  // the error text or why the program was skipped
  u64 message_size;
};

// 1 a binary in `binary` (malloc'd, the caller frees it), 2 failed or skipped
// (the message says why), 0 compile in this process instead (the helper is
// unusable and was turned off).
i32 shaders_helper_compile(const HelperCompileJob& job, i32 slot, u32* format, void** binary, u32* length);

// A new text (malloc'd) with every `old_text` replaced by `new_text`, left
// to right without overlap. Null only when memory runs out.
char* gl_str_replace_all(const char* text, const char* old_text, const char* new_text);
// A new text (malloc'd) without "invariant" and "precise" qualifiers; from
// level 2 on also without the vertex gl_PerVertex block.
char* shaders_glsl_simplify(const char* text, i32 level);

// Writes a ProgramBinaryFile (u32 format, u32 length, the data); skipped
// when the file cannot be opened.
void shaders_write_program_binary(const char* path, u32 format, const void* data, u32 length);
