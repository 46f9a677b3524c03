#pragma once
// A compiler thread's compile through the helper process, retried with
// simpler GLSL when the driver crashes on it there.
#include "host/types.h"

struct ShaderCompileJob;

// The job's program through the helper of `slot`: 1 a binary in `binary`
// (malloc'd, the caller frees it; saved as the job's ProgramBinaryFile when
// binaries are usable), 2 failed or skipped (the job's message says why), 0
// compile in this process instead (the helper is unusable and was turned off).
i32 shaders_helper_compile(ShaderCompileJob* job, i32 slot, u32* format, void** binary, u32* length);

// A new text (malloc'd) with every `old_text` replaced by `new_text`, left
// to right without overlap. Null only when memory runs out.
char* gl_str_replace_all(const char* text, const char* old_text, const char* new_text);
// A new text (malloc'd) without "invariant" and "precise" qualifiers; from
// level 2 on also without the vertex gl_PerVertex block.
char* shaders_glsl_simplify(const char* text, i32 level);
