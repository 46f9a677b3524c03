#include "gl/gl_api.h"

#include <cstring>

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
  if (type[0] != 'P' || type[1] != 'F' || type[2] != 'N') return false;
  type += 3;
  for (; *name; ++name, ++type) {
    const char upper = *name >= 'a' && *name <= 'z' ? static_cast<char>(*name - 'a' + 'A') : *name;
    if (*type != upper) return false;
  }
  return type[0] == 'P' && type[1] == 'R' && type[2] == 'O' && type[3] == 'C' && type[4] == 0;
}

#define ABL_GL_CHECK(name, type) static_assert(type_names_function(#name, #type), #name " has the type " #type);
ABL_GL_ENTRY_POINTS(ABL_GL_CHECK)
#undef ABL_GL_CHECK

#define ABL_GL_COUNT(name, type) +1
static_assert(0 ABL_GL_ENTRY_POINTS(ABL_GL_COUNT) == gl_entry_point_count);
static_assert(0 ABL_GL_REQUIRED_ENTRY_POINTS(ABL_GL_COUNT) == gl_required_entry_point_count);
#undef ABL_GL_COUNT

struct ContextFeatures {
  bool clip_control = false;
  bool program_binary = false;
};

// Reads the current context's version and extensions through the slots just
// filled; no context (or a failing lookup) leaves every feature off.
ContextFeatures read_features(const GlApi& t, GlProcLookup lookup) {
  ContextFeatures f;
  if (!t.glGetIntegerv) return f;
  GLint major = 0, minor = 0;
  t.glGetIntegerv(GL_MAJOR_VERSION, &major);
  t.glGetIntegerv(GL_MINOR_VERSION, &minor);
  const int version = major * 10 + minor;
  f.clip_control = version >= 45;
  f.program_binary = version >= 41;
  const auto get_stringi = reinterpret_cast<PFNGLGETSTRINGIPROC>(lookup("glGetStringi"));
  GLint extensions = 0;
  if (get_stringi && version >= 30) t.glGetIntegerv(GL_NUM_EXTENSIONS, &extensions);
  for (GLint i = 0; i < extensions; ++i) {
    const char* name = reinterpret_cast<const char*>(get_stringi(GL_EXTENSIONS, static_cast<GLuint>(i)));
    if (!name) continue;
    if (std::strcmp(name, "GL_ARB_clip_control") == 0) f.clip_control = true;
    if (std::strcmp(name, "GL_ARB_get_program_binary") == 0) f.program_binary = true;
  }
  return f;
}

}  // namespace

int gl_load_entry_points(GlProcLookup lookup, GlApi& table) {
  bool complete = true;
#define ABL_GL_LOAD_REQUIRED(name, type)                         \
  table.name = reinterpret_cast<type>(lookup(#name));            \
  if (!table.name) complete = false;
  ABL_GL_REQUIRED_ENTRY_POINTS(ABL_GL_LOAD_REQUIRED)
#undef ABL_GL_LOAD_REQUIRED

  const ContextFeatures f = read_features(table, lookup);
  table.glClipControl = f.clip_control ? reinterpret_cast<PFNGLCLIPCONTROLPROC>(lookup("glClipControl")) : nullptr;
  if (f.program_binary) {
    table.glProgramBinary = reinterpret_cast<PFNGLPROGRAMBINARYPROC>(lookup("glProgramBinary"));
    table.glGetProgramBinary = reinterpret_cast<PFNGLGETPROGRAMBINARYPROC>(lookup("glGetProgramBinary"));
    table.glProgramParameteri = reinterpret_cast<PFNGLPROGRAMPARAMETERIPROC>(lookup("glProgramParameteri"));
  } else {
    table.glProgramBinary = nullptr;
    table.glGetProgramBinary = nullptr;
    table.glProgramParameteri = nullptr;
  }
  return complete ? 1 : 0;
}

void gl_entry_point_slots(const GlApi& table, void* out[gl_entry_point_count]) {
  int i = 0;
#define ABL_GL_SLOT_OUT(name, type) out[i++] = reinterpret_cast<void*>(table.name);
  ABL_GL_ENTRY_POINTS(ABL_GL_SLOT_OUT)
#undef ABL_GL_SLOT_OUT
}
