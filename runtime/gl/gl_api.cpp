/*
 * Fills a table of OpenGL function pointers through a caller's lookup and decides which optional
 * functions the current context really offers. One macro list generates the names, the
 * compile-time checks, the loads and the exported slots, so they all share one order. A second
 * table pairs each optional function with a core version and an extension. The context is read
 * against that table into a snapshot, and later questions about a function are answered from the
 * snapshot without calling the driver. The context in question must be current while it is read.
 */
#include "gl/gl_api.h"

#include <cstring>

// Each slot is null until gl_load_entry_points fills the table, so nothing may be called through
// it before that.
GlApi gl_api = {};

const char* const gl_entry_point_names[gl_entry_point_count] = {
#define ABL_GL_NAME(name, type) #name,
    ABL_GL_ENTRY_POINTS(ABL_GL_NAME)
#undef ABL_GL_NAME
};

namespace {

// Khronos names each pointer type after its function: a slot whose type is
// another function's cannot slip into the list.
constexpr bool type_names_function(const char* name, const char* type) {
  // The tests stop at the first mismatch, so a type shorter than three characters is not read past
  // its terminator.
  if (type[0] != 'P' || type[1] != 'F' || type[2] != 'N') return false;
  type += 3;
  // Compares the upper-cased name with the type after its PFN: glEnablei must meet GLENABLEI. A
  // type that ends early fails here, because its terminator equals no character of the name.
  for (; *name; ++name, ++type) {
    const char upper = *name >= 'a' && *name <= 'z' ? static_cast<char>(*name - 'a' + 'A') : *name;
    if (*type != upper) return false;
  }
  // What is left must be exactly PROC. For glEnable paired with PFNGLENABLEIPROC the rest is
  // IPROC, which fails at the I.
  return type[0] == 'P' && type[1] == 'R' && type[2] == 'O' && type[3] == 'C' && type[4] == 0;
}

#define ABL_GL_CHECK(name, type) static_assert(type_names_function(#name, #type), #name " has the type " #type);
ABL_GL_ENTRY_POINTS(ABL_GL_CHECK)
#undef ABL_GL_CHECK

#define ABL_GL_COUNT(name, type) +1
static_assert(0 ABL_GL_ENTRY_POINTS(ABL_GL_COUNT) == gl_entry_point_count);
// Each entry expands to +1 after the leading 0, so adding or removing an entry fails to compile
// until the header's counts are changed too.
static_assert(0 ABL_GL_REQUIRED_ENTRY_POINTS(ABL_GL_COUNT) == gl_required_entry_point_count);
#undef ABL_GL_COUNT

}  // namespace

// A row's position is also its index in GlContextInfo::listed. Being in this table does not make a
// slot optional to the loader: glCopyImageSubData has a row here but is loaded as required.
const GlOptionalFunction gl_optional_functions[] = {
    {"glClipControl", 45, "GL_ARB_clip_control"},
    {"glProgramBinary", 41, "GL_ARB_get_program_binary"},
    {"glGetProgramBinary", 41, "GL_ARB_get_program_binary"},
    {"glProgramParameteri", 41, "GL_ARB_get_program_binary"},
    {"glTextureView", 43, "GL_ARB_texture_view"},
    {"glCopyImageSubData", 43, "GL_ARB_copy_image"},
    {"glClearTexImage", 44, "GL_ARB_clear_texture"},
    {"glGetnTexImage", 45, nullptr},
    {"glGetStringi", 30, nullptr},
    {"glBindTextures", 44, "GL_ARB_multi_bind"},
    {"glBindSamplers", 44, "GL_ARB_multi_bind"},
    {"glBindProgramPipeline", 41, "GL_ARB_separate_shader_objects"},
    {"glGenProgramPipelines", 41, "GL_ARB_separate_shader_objects"},
    {"glUseProgramStages", 41, "GL_ARB_separate_shader_objects"},
    {"glBufferStorage", 44, "GL_ARB_buffer_storage"},
    {"glMapBufferRange", 30, "GL_ARB_map_buffer_range"},
    {"glUnmapBuffer", 15, nullptr},
    {"glFenceSync", 32, "GL_ARB_sync"},
    {"glClientWaitSync", 32, "GL_ARB_sync"},
    {"glDeleteSync", 32, "GL_ARB_sync"},
    {"glGenQueries", 15, nullptr},
    {"glBeginQuery", 15, nullptr},
    {"glEndQuery", 15, nullptr},
    {"glGetQueryObjectui64v", 33, "GL_ARB_timer_query"},
    {"glDebugMessageCallback", 43, "GL_KHR_debug"},
    {"glMaxShaderCompilerThreadsKHR", 0, "GL_KHR_parallel_shader_compile"},
    {"glMaxShaderCompilerThreadsARB", 0, "GL_ARB_parallel_shader_compile"},
};
const int gl_optional_function_count = sizeof(gl_optional_functions) / sizeof(gl_optional_functions[0]);
// GlContextInfo::listed has 64 elements and is indexed by row, so a 65th row would be written past
// its end.
static_assert(sizeof(gl_optional_functions) / sizeof(gl_optional_functions[0]) <= 64);

namespace {

int optional_row(const char* name) {
  for (int i = 0; i < gl_optional_function_count; i++) {
    if (std::strcmp(gl_optional_functions[i].name, name) == 0) return i;
  }
  return -1;
}

}  // namespace

bool gl_is_optional_function(const char* name) { return optional_row(name) >= 0; }

// No context (or a failing lookup) reads as version 0 with nothing listed.
GlContextInfo gl_context_info(GlProcLookup lookup) {
  GlContextInfo info;
  const auto get_integerv = reinterpret_cast<PFNGLGETINTEGERVPROC>(lookup("glGetIntegerv"));
  if (!get_integerv) return info;
  GLint major = 0, minor = 0;
  get_integerv(GL_MAJOR_VERSION, &major);
  get_integerv(GL_MINOR_VERSION, &minor);
  info.version = major * 10 + minor;
  // Version numbers below 3.0 have no indexed extension strings to read. A context that rejects
  // the two version queries leaves the zeros in place and also returns here.
  if (info.version < 30) return info;
  const auto get_stringi = reinterpret_cast<PFNGLGETSTRINGIPROC>(lookup("glGetStringi"));
  GLint extensions = 0;
  // Without glGetStringi the count stays 0, so the loop below never calls the null pointer.
  if (get_stringi) get_integerv(GL_NUM_EXTENSIONS, &extensions);
  for (GLint i = 0; i < extensions; ++i) {
    const char* name = reinterpret_cast<const char*>(get_stringi(GL_EXTENSIONS, static_cast<GLuint>(i)));
    if (!name) continue;
    // The scan goes on after a match because one extension can serve several rows: GL_ARB_sync
    // marks three.
    for (int row = 0; row < gl_optional_function_count; row++) {
      const char* wanted = gl_optional_functions[row].extension;
      if (wanted && std::strcmp(name, wanted) == 0) info.listed[row] = true;
    }
  }
  return info;
}

bool gl_context_has(const GlContextInfo& info, const char* name) {
  const int row = optional_row(name);
  if (row < 0) return true;
  const GlOptionalFunction& f = gl_optional_functions[row];
  // The test for a nonzero version matters: a row with version 0 would otherwise pass on every
  // context. With version 43, glClipControl (45) depends on its listed flag alone.
  return (f.version && info.version >= f.version) || info.listed[row];
}

int gl_load_entry_points(GlProcLookup lookup, GlApi& table) {
  bool complete = true;
// A missing function clears the flag but does not end the load, so every slot is assigned and no
// pointer from an earlier load survives.
#define ABL_GL_LOAD_REQUIRED(name, type)                         \
  table.name = reinterpret_cast<type>(lookup(#name));            \
  if (!table.name) complete = false;
  ABL_GL_REQUIRED_ENTRY_POINTS(ABL_GL_LOAD_REQUIRED)
#undef ABL_GL_LOAD_REQUIRED

  // The lookup cannot tell what the context lacks: the version and the
  // extension list decide.
  const GlContextInfo info = gl_context_info(lookup);
// A null here does not change the result, which speaks for the required slots only.
#define ABL_GL_LOAD_OPTIONAL(name, type) \
  table.name = gl_context_has(info, #name) ? reinterpret_cast<type>(lookup(#name)) : nullptr;
  ABL_GL_OPTIONAL_ENTRY_POINTS(ABL_GL_LOAD_OPTIONAL)
#undef ABL_GL_LOAD_OPTIONAL
  return complete ? 1 : 0;
}

// out[i] belongs to gl_entry_point_names[i]; the caller provides room for all gl_entry_point_count
// pointers.
void gl_entry_point_slots(const GlApi& table, void* out[gl_entry_point_count]) {
  int i = 0;
#define ABL_GL_SLOT_OUT(name, type) out[i++] = reinterpret_cast<void*>(table.name);
  ABL_GL_ENTRY_POINTS(ABL_GL_SLOT_OUT)
#undef ABL_GL_SLOT_OUT
}
