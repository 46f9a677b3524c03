/*
 * Takes the renderer's GL side from no context to ready for drawing. gpu_gl_startup runs the steps
 * in a fixed order, and only a context that does not come up stops it. What the driver offers is
 * written to globals such as gpu_shader_options.target, gpu_optional and gpu_parallel_compile,
 * which later steps and the shader code read. Environment variables can turn single features off,
 * so the fallback paths can be run on a driver that does not need them.
 */
#include "renderer/gl_startup.h"

#include <cstdlib>
#include <cstring>

#include "gl/gl_api.h"
#include "host/log.h"
#include "renderer/cache/cache.h"
#include "renderer/cache/counters.h"
#include "renderer/cache/formats.h"
#include "renderer/cache/counters.h"
#include "renderer/cache/gl_shared.h"
#include "renderer/cache/write_tracking.h"
#include "renderer/draw/binding.h"
#include "renderer/draw/constbuf.h"
#include "renderer/draw/draw.h"
#include "renderer/glq/glq.h"
#include "renderer/present/lsfg.h"
#include "renderer/present/present.h"
#include "renderer/gpu_thread.h"
#include "shaders/cache.h"
#include "shaders/pipeline.h"

namespace {

bool env_set(const char* name) { return std::getenv(name) != nullptr; }

// Starts at 0 because glGetIntegerv writes nothing for a name the driver rejects; such a limit
// then reads as 0.
GLint get_int(GLenum name) {
  GLint value = 0;
  gl_api.glGetIntegerv(name, &value);
  return value;
}

// A plain cast would turn -1 into 4294967295, a limit that nothing could exceed.
u32 at_least_zero(GLint value) { return value > 0 ? static_cast<u32>(value) : 0; }

// The result can be null, so callers test it or store it for their users to test.
template <class Fn>
Fn lookup(const char* name) {
  return reinterpret_cast<Fn>(glq_get_proc_address(name));
}

// glGetString returns null on failure; the empty string keeps a null pointer out of the log's %s.
const char* text_of(GLenum name) {
  const GLubyte* s = gl_api.glGetString(name);
  return s ? reinterpret_cast<const char*>(s) : "";
}

// Extension bits of the layer from the vertex shader.
constexpr u32 layer_arb = 1, layer_amd = 2, layer_nv = 4;

}  // namespace

// Returns 0 on failure, which ends the start-up. The sign of the glq_start result picks the path:
// negative is failure, positive means the GL thread did the work, zero means the context is made
// here.
i32 gpu_gl_context_up() {
  const i32 queue = glq_start();
  if (queue < 0) return 0;
  // The GL thread made the context and put its wrappers into the slots.
  if (queue > 0) return 1;
  // With the queue off (always in the game) this thread owns the context.
  if (!glq_create_context()) return 0;
  // Comes after the context, since on some platforms function addresses can be had only while a
  // context is current.
  return gl_load_entry_points(glq_get_proc_address);
}

// Passes on errors alone, and none of notification severity. Synchronous debug output is not
// enabled here, so the driver may call this from another thread and some time after the call that
// caused the message.
void APIENTRY gl_debug_message(GLenum, GLenum type, GLuint, GLenum severity, GLsizei, const GLchar* message,
                                 const void*) {
  if (severity == GL_DEBUG_SEVERITY_NOTIFICATION || type != GL_DEBUG_TYPE_ERROR) return;
  log_printf(0, "GL: %s\n", message ? message : "");
}

// Needs a current context and loaded entry points. Fills the target limits that shader generation
// works with, so it runs before the shader services are installed.
void gpu_gl_detect_capabilities() {
  const GlApi& gl = gl_api;
  GlslTargetConfig& target = gpu_shader_options.target;
  GLint major = 4, minor = 3;
  gl.glGetIntegerv(GL_MAJOR_VERSION, &major);
  gl.glGetIntegerv(GL_MINOR_VERSION, &minor);
  // Two language levels are told apart: 4.3 gives 430, while 4.4, 4.6 or a later major version
  // give 440.
  target.glsl_version = major > 4 || (major == 4 && minor >= 4) ? 440 : 430;
  log_printf(1, "OpenGL: %s / %s / %s\n", text_of(GL_VENDOR), text_of(GL_RENDERER), text_of(GL_VERSION));

  // Cleared first, because the scan below only ever sets these flags.
  gpu_parallel_compile = 0;
  astc_supported = 0;
  u32 layer_mask = 0;
  const GLint extension_count = get_int(GL_NUM_EXTENSIONS);
  // Without glGetStringi the driver lists nothing: every feature stays off.
  if (const auto get_stringi = lookup<PFNGLGETSTRINGIPROC>("glGetStringi")) {
    for (GLint i = 0; i < extension_count; i++) {
      const char* name = reinterpret_cast<const char*>(get_stringi(GL_EXTENSIONS, static_cast<GLuint>(i)));
      // strcmp must not see a null name, so an index without one is skipped.
      if (!name) continue;
      const auto is = [name](const char* ext) { return std::strcmp(name, ext) == 0; };
      if (is("GL_KHR_parallel_shader_compile") || is("GL_ARB_parallel_shader_compile")) gpu_parallel_compile = 1;
      if (is("GL_KHR_texture_compression_astc_ldr")) astc_supported = 1;
      if (is("GL_ARB_shader_viewport_layer_array")) layer_mask |= layer_arb;
      if (is("GL_AMD_vertex_shader_layer")) layer_mask |= layer_amd;
      if (is("GL_NV_viewport_array2")) layer_mask |= layer_nv;
    }
  }

  // The first match wins in the order ARB, AMD, NV: a mask of 6 (AMD and NV) gives mode 2. The
  // mode also indexes layer_names, so the two orders have to agree.
  target.layer_mode = layer_mask & layer_arb ? 1 : layer_mask & layer_amd ? 2 : layer_mask & layer_nv ? 3 : 0;
  if (env_set("ABL_NO_VS_LAYER")) target.layer_mode = 0;
  static constexpr const char* layer_names[] = {"not available (drawn to layer 0)", "ARB_shader_viewport_layer_array",
                                                "AMD_vertex_shader_layer", "NV_viewport_array2"};
  log_printf(1, "gpu: render target layer from the vertex shader: %s\n", layer_names[target.layer_mode]);
  // The variable changes only the text here; astc_supported keeps what the driver reported.
  log_printf(1, "ASTC textures: %s\n",
             astc_supported && !env_set("ABL_ASTC_CPU") ? "decoded by the GPU (fast, with mipmaps)"
                                                        : "decoded on the CPU");

  // Placed after the scan to override it, and before the thread request, which is then skipped.
  if (env_set("ABL_SYNC_SHADERS")) gpu_parallel_compile = 0;
  if (gpu_parallel_compile) {
    // The KHR and ARB extensions name the same function differently, so either will do. 0xFFFFFFFF
    // asks for as many compiler threads as the driver sees fit. With neither name found the
    // feature stays on with the driver's own count.
    auto threads = lookup<PFNGLMAXSHADERCOMPILERTHREADSKHRPROC>("glMaxShaderCompilerThreadsKHR");
    if (!threads) threads = lookup<PFNGLMAXSHADERCOMPILERTHREADSARBPROC>("glMaxShaderCompilerThreadsARB");
    if (threads) threads(0xFFFFFFFF);
  }
  log_printf(1, "shaders: parallel compilation %s\n",
             gpu_parallel_compile ? "enabled (no stutter: anything still compiling is drawn as soon as it is ready)"
                                  : "not available in this driver");

  const GLint textures = get_int(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS);
  const GLint stage_textures = get_int(GL_MAX_TEXTURE_IMAGE_UNITS);
  const GLint ubo_bindings = get_int(GL_MAX_UNIFORM_BUFFER_BINDINGS);
  const GLint vs_blocks = get_int(GL_MAX_VERTEX_UNIFORM_BLOCKS);
  const GLint fs_blocks = get_int(GL_MAX_FRAGMENT_UNIFORM_BLOCKS);
  const GLint locations = get_int(GL_MAX_UNIFORM_LOCATIONS);
  // Indexed by stage: vertex, tessellation control, tessellation evaluation, geometry, fragment,
  // compute. ubo_limit, ssbo_limit and the table below share this order.
  const GLenum ubo_names[6] = {GL_MAX_VERTEX_UNIFORM_BLOCKS,   GL_MAX_TESS_CONTROL_UNIFORM_BLOCKS,
                               GL_MAX_TESS_EVALUATION_UNIFORM_BLOCKS, GL_MAX_GEOMETRY_UNIFORM_BLOCKS,
                               GL_MAX_FRAGMENT_UNIFORM_BLOCKS, GL_MAX_COMPUTE_UNIFORM_BLOCKS};
  const GLenum ssbo_names[6] = {GL_MAX_VERTEX_SHADER_STORAGE_BLOCKS,   GL_MAX_TESS_CONTROL_SHADER_STORAGE_BLOCKS,
                                GL_MAX_TESS_EVALUATION_SHADER_STORAGE_BLOCKS, GL_MAX_GEOMETRY_SHADER_STORAGE_BLOCKS,
                                GL_MAX_FRAGMENT_SHADER_STORAGE_BLOCKS, GL_MAX_COMPUTE_SHADER_STORAGE_BLOCKS};
  for (int s = 0; s < 6; s++) {
    // Stages 0 and 4 reuse the values queried above for the log; their table entries keep the
    // indices aligned.
    target.ubo_limit[s] = at_least_zero(s == 0 ? vs_blocks : s == 4 ? fs_blocks : get_int(ubo_names[s]));
    target.ssbo_limit[s] = at_least_zero(get_int(ssbo_names[s]));
  }
  target.max_vertex_attribs = at_least_zero(get_int(GL_MAX_VERTEX_ATTRIBS));
  // The demoted constant banks of the fragment and other stages bind up to 47.
  if (const GLint ssbo_bindings = get_int(GL_MAX_SHADER_STORAGE_BUFFER_BINDINGS); ssbo_bindings < 48)
    log_printf(1, "gpu: the driver has %d storage buffer bindings; constant buffers read as storage past them stay unbound\n",
               ssbo_bindings);
  // A failed query keeps the size already in gpu_max_texture_size rather than storing 0.
  if (const GLint size = get_int(GL_MAX_TEXTURE_SIZE); size > 0) gpu_max_texture_size = static_cast<u32>(size);
  target.max_compute_shared_bytes = at_least_zero(get_int(GL_MAX_COMPUTE_SHARED_MEMORY_SIZE));
  target.max_geometry_output_vertices = at_least_zero(get_int(GL_MAX_GEOMETRY_OUTPUT_VERTICES));
  target.max_geometry_total_output_components = at_least_zero(get_int(GL_MAX_GEOMETRY_TOTAL_OUTPUT_COMPONENTS));
  target.max_geometry_invocations = at_least_zero(get_int(GL_MAX_GEOMETRY_SHADER_INVOCATIONS));
  log_printf(1, "OpenGL limits: textures %d (per stage %d), UBO %d (VS %d, FS %d), uniform locations %d\n", textures,
             stage_textures, ubo_bindings, vs_blocks, fs_blocks, locations);

  // Debug output can slow the driver down, so it is enabled only at the higher log levels.
  if (log_level() >= 2) {
    if (const auto callback = lookup<PFNGLDEBUGMESSAGECALLBACKPROC>("glDebugMessageCallback")) {
      gl.glEnable(GL_DEBUG_OUTPUT);
      callback(gl_debug_message, nullptr);
    }
  }
}

// Has to run before the driver checks, which draw with copy_draw_framebuffer and
// blit_vertex_array. Each call generates new names over the old ones, so it is meant to run once
// per context.
void gpu_gl_create_shared_objects() {
  const GlApi& gl = gl_api;
  gl.glGenFramebuffers(1, &gpu_objects.draw_framebuffer);
  gl.glGenFramebuffers(1, &gpu_objects.copy_read_framebuffer);
  gl.glGenFramebuffers(1, &gpu_objects.copy_draw_framebuffer);
  gl.glGenVertexArrays(1, &gpu_objects.draw_vertex_array);
  gl.glGenVertexArrays(1, &gpu_objects.blit_vertex_array);
  gl.glGenBuffers(1, &gpu_objects.quad_index_buffer);
  // One call fills the whole two-dimensional array through its first element, so the count must
  // equal the product of the array's dimensions.
  gl.glGenBuffers(gpu_stage_count * gpu_constbuf_slots, &gpu_objects.uniform_buffers[0][0]);
  gpu_present_program_create();
  gl.glDisable(GL_FRAMEBUFFER_SRGB);
  // Lets the vertex program set the point size through gl_PointSize.
  gl.glEnable(GL_PROGRAM_POINT_SIZE);
}

// Null in gpu_optional means the feature is not to be used. Must run before the driver checks,
// which are skipped when copy_image_sub_data is null.
void gpu_gl_optional_entry_points() {
  gpu_optional.clip_control = env_set("ABL_NO_CLIPCONTROL") ? nullptr : gl_api.glClipControl;
  gpu_optional.texture_view = env_set("ABL_NO_TEXVIEW") ? nullptr : lookup<PFNGLTEXTUREVIEWPROC>("glTextureView");
  lsfg_gl_init();
  gpu_optional.copy_image_sub_data = lookup<PFNGLCOPYIMAGESUBDATAPROC>("glCopyImageSubData");
  GLint major = 0, minor = 0;
  gl_api.glGetIntegerv(GL_MAJOR_VERSION, &major);
  gl_api.glGetIntegerv(GL_MINOR_VERSION, &minor);
  // glClearTexImage is core from 4.4: version 4.3 gives 43 and null, 4.4 gives 44 and the lookup.
  // The version decides because a lookup may return an address even for a function the context
  // does not support.
  gpu_optional.clear_tex_image =
      major * 10 + minor >= 44 ? lookup<PFNGLCLEARTEXIMAGEPROC>("glClearTexImage") : nullptr;
}

// The checks change capabilities, the viewport and bindings without telling the draw code, so the
// two resets have to follow them.
void gpu_gl_checks_and_features() {
  gpu_driver_checks();
  gpu_state_invalidate();
  textures_reset_units();
  log_printf(1, "gpu: native 0..1 depth %s, texture views %s\n", gpu_optional.clip_control ? "yes" : "no",
             gpu_optional.texture_view ? "yes" : "no");
  log_printf(1, "gpu: texture multi-bind %s, persistent constant ring %s\n", gpu_multibind_on() ? "yes" : "no",
             gpu_constbuf_ring_on() ? "yes" : "no");
}

// Starts from the services already in place and writes the changed table back, so entries not
// assigned here keep their values.
void gpu_shader_services_install() {
  ShaderRendererServices services = shaders_renderer_services();
  // Passed by address, like the options below: values changed later, such as the texture offset
  // emulation set by the driver checks, are seen without installing the services again.
  services.gpu_parallel_compile = &gpu_parallel_compile;
  services.glq_get_proc_address = glq_get_proc_address;
  // The number moves with every submit, so a same-submit hit never serves
  // a program the guest rewrote in between.
  services.submit_number = [] { return submit_counter.load(std::memory_order_relaxed); };
  // Off on this platform: the cache hashes as it would without the entry.
  services.write_tracking_state = [] { return write_tracking.state; };
  services.gpu_pages_written_since = gpu_pages_written_since;
  services.options = &gpu_shader_options;
  // The fragment variant reads the colour targets' formats.
  services.gpu_rt_format_info = [](ShaderFormatFacts* out, u32 rt_format) {
    FormatInfo f;
    gpu_rt_format_info(&f, rt_format);
    out->internal_format = f.internal_format;
    out->integer = f.is_integer;
  };
  services.gpu_format_is_signed_int = gpu_format_is_signed_int;
  services.glq_is_active = glq_is_active;
  services.glq_driver_lock_init = glq_driver_lock_init;
  services.glq_driver_lock = glq_driver_lock;
  services.glq_driver_unlock = glq_driver_unlock;
  services.glq_attach_worker_context = glq_attach_worker_context;
  services.const_buf_binding = gpu_cb_active_binding;
  // The fragment variant reads the formats of the textures it samples.
  services.textures_lookup = [](const u8* header, ShaderFormatFacts* out) -> i32 {
    TicEntry tic;
    // Copies the header instead of casting the pointer, so it needs no alignment, but it must have
    // sizeof tic.words readable bytes.
    std::memcpy(tic.words, header, sizeof tic.words);
    const Surface* s = textures_lookup(&tic);
    // Without a surface the result is 0 and out is left untouched, so the caller must look at the
    // result first.
    if (!s) return 0;
    out->internal_format = s->format.internal_format;
    out->integer = s->format.is_integer;
    return 1;
  };
  services.gpu_texture_handle_read = gpu_texture_handle_read;
  services.gpu_texture_pool = gpu_texture_pool_set;
  services.gpu_texture_lookup_ns = gpu_texture_lookup_ns;
  shaders_set_renderer_services(services);
}

// Returns 1 once the context is up, whatever the later steps find: missing features are logged and
// worked around.
i32 gpu_gl_startup() {
  if (!gpu_gl_context_up()) return 0;
  gpu_gl_detect_capabilities();
  gpu_gl_create_shared_objects();
  gpu_render_scale_setup();
  gpu_shader_services_install();
  shaders_setup_compile_mode();
  shaders_setup_separable();
  gpu_setup_multibind();
  gpu_setup_constbuf_ring();
  // Fills the pointers that the checks on the next line test and call.
  gpu_gl_optional_entry_points();
  gpu_gl_checks_and_features();
  // Comes last, when the driver checks have settled the shader options.
  shaders_pack_load();
  return 1;
}
