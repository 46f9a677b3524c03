// The shader-helper child: an invisible OpenGL context, the handshake, then
// one compile per request until the parent closes the pipe. It writes no
// file of its own and never touches the log: standard output is the pipe.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "gl/gl_api.h"
#include "host/process.h"
#include "shaders/helper.h"

void shaders_driver_id(char* buffer, u64 size, PFNGLGETSTRINGPROC get_string) {
  auto text = [&](GLenum name) {
    const GLubyte* s = get_string ? get_string(name) : nullptr;
    return s ? reinterpret_cast<const char*>(s) : "";
  };
  if (size) snprintf(buffer, size, "%s|%s|%s", text(GL_VENDOR), text(GL_RENDERER), text(GL_VERSION));
}

i32 shaders_pipe_write_all(i32 fd, const void* data, u64 length) {
  return host_fd_write_all(fd, data, length, host_no_deadline);
}

i32 shaders_pipe_read_all(i32 fd, void* data, u64 length) {
  return host_fd_read_all(fd, data, length, host_no_deadline);
}

namespace {

constexpr int helper_exit_no_context = 3;
constexpr int helper_exit_done = 0;

// A fault, an abort: end as a crashed helper, quietly and without a core file.
void crash_filter(int) { _exit(shaders_helper_crash_code); }

void install_crash_filter() {
  static char alternate_stack[0x10000];
  stack_t ss = {};
  ss.ss_sp = alternate_stack;
  ss.ss_size = sizeof(alternate_stack);
  sigaltstack(&ss, nullptr);
  struct sigaction sa = {};
  sa.sa_handler = crash_filter;
  sa.sa_flags = SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) sigaction(sig, &sa, nullptr);
  const rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
}

void* egl_proc(const char* name) { return reinterpret_cast<void*>(eglGetProcAddress(name)); }

// A core context of 4.6 down to 4.3, current on this thread, without any
// window or display server.
bool make_context() {
  auto get_platform_display =
      reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
  if (!get_platform_display) return false;
  EGLDisplay display = get_platform_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr)) return false;
  if (!eglBindAPI(EGL_OPENGL_API)) return false;
  EGLContext context = EGL_NO_CONTEXT;
  for (const EGLint minor : {6, 5, 4, 3}) {
    const EGLint attribs[] = {EGL_CONTEXT_MAJOR_VERSION, 4, EGL_CONTEXT_MINOR_VERSION, minor,
                              EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
    context = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attribs);
    if (context != EGL_NO_CONTEXT) break;
  }
  return context != EGL_NO_CONTEXT && eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context);
}

// The lookup answers for any name, so the version decides whether the entry
// points are real.
bool version_at_least_43(const GlApi& gl) {
  GLint major = 0, minor = 0;
  gl.glGetIntegerv(GL_MAJOR_VERSION, &major);
  gl.glGetIntegerv(GL_MINOR_VERSION, &minor);
  return major * 10 + minor >= 43;
}

constexpr u64 error_text_size = 4096;
constexpr GLsizei info_log_limit = 4000;

// One request's compile and link: the reply, its data in `binary` (malloc'd)
// or in `error`.
HelperReply compile(const GlApi& gl, const HelperRequest& request, const char* source1, const char* source2,
                    void** binary, char* error) {
  HelperReply reply = {0, 0, 0};
  error[0] = 0;
  const GLenum type1 = request.separable ? request.shader_type : GL_VERTEX_SHADER;
  auto make_shader = [&](GLenum type, const char* source) {
    const GLuint shader = gl.glCreateShader(type);
    gl.glShaderSource(shader, 1, &source, nullptr);
    gl.glCompileShader(shader);
    return shader;
  };
  auto compiled = [&](GLuint shader) {
    GLint ok = 0;
    gl.glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    return ok != 0;
  };
  auto shader_error = [&](const char* stage, GLuint shader) {
    const int prefix = snprintf(error, error_text_size, "%s: ", stage);
    gl.glGetShaderInfoLog(shader, info_log_limit, nullptr, error + prefix);
  };

  const GLuint shader1 = make_shader(type1, source1);
  const GLuint shader2 = source2 ? make_shader(GL_FRAGMENT_SHADER, source2) : 0;
  const GLuint program = gl.glCreateProgram();
  gl.glAttachShader(program, shader1);
  if (shader2) gl.glAttachShader(program, shader2);
  if (gl.glProgramParameteri) {
    if (request.separable) gl.glProgramParameteri(program, GL_PROGRAM_SEPARABLE, GL_TRUE);
    gl.glProgramParameteri(program, GL_PROGRAM_BINARY_RETRIEVABLE_HINT, GL_TRUE);
  }
  gl.glLinkProgram(program);
  GLint linked = 0;
  gl.glGetProgramiv(program, GL_LINK_STATUS, &linked);

  if (linked && gl.glGetProgramBinary) {
    GLint size = 0;
    gl.glGetProgramiv(program, GL_PROGRAM_BINARY_LENGTH, &size);
    if (size > 0 && static_cast<u32>(size) <= helper_reply_limit) {
      void* data = malloc(static_cast<u64>(size));
      GLsizei got = 0;
      GLenum format = 0;
      if (data) gl.glGetProgramBinary(program, size, &got, &format, data);
      if (data && got > 0) {
        reply = {1, format, static_cast<u32>(got)};
        *binary = data;
      } else {
        free(data);
      }
    }
  }
  if (!reply.ok) {
    if (!compiled(shader1)) {
      shader_error(request.separable && type1 != GL_VERTEX_SHADER ? "FS" : "VS", shader1);
    } else if (shader2 && !compiled(shader2)) {
      shader_error("FS", shader2);
    } else if (!linked) {
      gl.glGetProgramInfoLog(program, static_cast<GLsizei>(error_text_size), nullptr, error);
    } else {
      snprintf(error, error_text_size, "the driver gave no program binary");
    }
    error[error_text_size - 1] = 0;
    reply.length = static_cast<u32>(strlen(error));
  }
  gl.glDeleteShader(shader1);
  if (shader2) gl.glDeleteShader(shader2);
  gl.glDeleteProgram(program);
  return reply;
}

// Source `length` bytes, terminated; null when it cannot be had.
char* read_source(u32 length) {
  char* text = static_cast<char*>(malloc(static_cast<u64>(length) + 1));
  if (!text) return nullptr;
  if (!shaders_pipe_read_all(0, text, length)) {
    free(text);
    return nullptr;
  }
  text[length] = 0;
  return text;
}

}  // namespace

int shaders_helper_main(int, char**) {
  // The parent's death ends the helper even if it is stuck in the driver;
  // a parent gone before this line closes the pipe, which ends it too.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  install_crash_filter();
  // The spawn reset every disposition: a reply to a gone parent must fail
  // with EPIPE, not kill the helper by a signal.
  host_ignore_sigpipe();

  if (!make_context()) return helper_exit_no_context;
  GlApi gl = {};
  if (!gl_load_entry_points(egl_proc, gl) || !version_at_least_43(gl)) return helper_exit_no_context;

  char id[helper_driver_id_size];
  shaders_driver_id(id, sizeof(id), gl.glGetString);
  GLint formats = 0;
  gl.glGetIntegerv(GL_NUM_PROGRAM_BINARY_FORMATS, &formats);
  HelperHandshake handshake = {{}, formats, static_cast<u32>(strlen(id))};
  memcpy(handshake.magic, helper_magic, 4);
  if (!shaders_pipe_write_all(1, &handshake, sizeof(handshake)) || !shaders_pipe_write_all(1, id, handshake.length))
    return helper_exit_done;

  const char* crash_switch = getenv("ABL_SHP_CRASH_TEST");
  const int crash_test = crash_switch ? atoi(crash_switch) : 0;
  static char error[error_text_size];
  for (;;) {
    HelperRequest request;
    if (!shaders_pipe_read_all(0, &request, sizeof(request))) return helper_exit_done;
    if (memcmp(request.magic, helper_magic, 4) != 0 || request.length1 > helper_source_limit ||
        request.length2 > helper_source_limit)
      return helper_exit_done;
    char* source1 = read_source(request.length1);
    if (!source1) return helper_exit_done;
    char* source2 = nullptr;
    if (request.length2) {
      source2 = read_source(request.length2);
      if (!source2) return helper_exit_done;
    }
    // Ends the helper the way a driver crash would, before the driver runs.
    if (crash_test == 2 || (crash_test == 1 && strstr(source1, "precise "))) raise(SIGSEGV);

    void* binary = nullptr;
    const HelperReply reply = compile(gl, request, source1, source2, &binary, error);
    free(source1);
    free(source2);
    const void* data = reply.ok ? binary : error;
    const bool sent = shaders_pipe_write_all(1, &reply, sizeof(reply)) &&
                      (reply.length == 0 || shaders_pipe_write_all(1, data, reply.length));
    free(binary);
    if (!sent) return helper_exit_done;
  }
}
