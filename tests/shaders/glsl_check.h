#pragma once
// Checks generated GLSL with two independent compilers: glslangValidator (with
// limits matching the driver) and Mesa's llvmpipe through the test GL context;
// runs compute programs on llvmpipe and reads their storage buffer back.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "shaders/translate.h"

namespace glslcheck {

struct DriverLimits {
  int ubo_blocks[6] = {};   // per stage, in GlslTargetConfig order
  int ssbo_blocks[6] = {};
  int ubo_bindings = 0;
  int ssbo_bindings = 0;
  int combined_texture_units = 0;
  int vertex_attribs = 0;
  int compute_shared_bytes = 0;
  int geometry_output_vertices = 0;
  int geometry_total_output_components = 0;
  int ubo_size = 0;
  int geometry_invocations = 0;
  std::string renderer;
};

// The test GL context is up; limits queried.
bool gl_ready();
const DriverLimits& limits();
bool driver_has_extension(const char* name);

// The target as the renderer fills it for this driver (texture-offset
// emulation when the driver refuses an offset that is not a constant).
GlslTargetConfig target_for_driver();
// Default options with that target.
ShaderOptions driver_options();

// glslangValidator over texts (stage 0/3/4/5 each) in one run; empty when all
// pass, else the validator's output and the failing texts.
std::string glslang_errors(const std::vector<std::pair<std::string, int>>& texts);
inline std::string glslang_errors(const std::string& text, int stage) { return glslang_errors({{text, stage}}); }

// Compiles and links one stage as a separable program on Mesa. Returns the
// program (caller deletes) or 0 with the log in *log.
unsigned mesa_program(const std::string& text, int stage, std::string* log);
// Empty when the text compiles and links.
std::string mesa_errors(const std::string& text, int stage);
void delete_program(unsigned program);

// Binding of a named uniform block, storage block or sampler uniform; -1 when absent.
int block_binding(unsigned program, bool storage, const char* name);
int sampler_binding(unsigned program, const char* name);

// The GL texture of a texture or an image. GL enums as numbers, so this
// header needs no GL one.
struct TexelStore {
  TexelStore() = default;
  TexelStore(unsigned target_, unsigned internal_format_, unsigned format_, unsigned type_, int width_, int height_,
             int depth_ = 1)
      : target(target_), internal_format(internal_format_), format(format_), type(type_), width(width_),
        height(height_), depth(depth_) {}
  unsigned target = 0;  // GL_TEXTURE_2D, _2D_ARRAY, _3D, _CUBE_MAP or _CUBE_MAP_ARRAY
  unsigned internal_format = 0, format = 0, type = 0;
  int width = 1, height = 1, depth = 1;  // depth: layers, slices, or 6 per cube
};

// A texture at the unit of slot n (stage group x 32 + n).
struct TextureData : TexelStore {
  using TexelStore::TexelStore;
  std::vector<std::vector<uint8_t>> levels;  // every level's texels, all layers; nearest filtering
  bool compare = false;                      // depth comparison, less or equal
};

// An image at unit n, read back after the run.
struct ImageData : TexelStore {
  using TexelStore::TexelStore;
  std::vector<uint8_t> texels;
  std::vector<uint8_t> after;  // filled by the run
};

// Textures, images and the format uniforms (abl_ic, abl_tc, abl_ib, abl_tb)
// a program is run with; the uniforms are set when the program has them.
struct Resources {
  std::vector<uint32_t> global;  // slot 0's words before each compute run (zeros past them)
  // The write-mark buffer before each compute run (64 zeros when empty:
  // nothing tracked), and after the last.
  std::vector<uint32_t> marks;
  std::vector<TextureData> textures;
  std::vector<ImageData> images;
  int ic[8] = {}, tc[32] = {}, ib[8] = {}, tb[32] = {};
};

// Runs a compute text once per cb1 (one workgroup of the size the text
// declares): cb0 at binding 36 and cb1 at 37 (up to 64 KiB each), global slot
// 0 as storage binding 0 (out_words words, zero filled) and a zero write-mark
// buffer at binding 1, the resources' textures and images. Returns slot 0's
// words per run, or nothing with *error set; images are read back after the
// last run.
std::vector<std::vector<uint32_t>> run_compute(const std::string& text, const std::vector<uint32_t>& cb0,
                                               const std::vector<std::vector<uint32_t>>& cb1s, size_t out_words,
                                               std::string* error, Resources* resources = nullptr);

// One draw of separable vertex, optional geometry and fragment texts into a
// 32-bit-per-component render target, attribute n from four floats per
// vertex at location n, constant buffer 0 of every stage from cb0, the
// render-scale block at the driver target's binding, the resources' textures
// at the fragment units and images at their units.
struct Draw {
  std::string vertex, geometry, fragment;
  int width = 4, height = 4;
  unsigned primitive = 0x0004;  // GL_TRIANGLES
  int vertices = 3;
  std::vector<std::vector<float>> attributes;
  bool integer_target = false;  // RGBA32UI, else RGBA32F
  uint32_t clear = 0xBF800000u;  // every component's bits before the draw
  std::vector<uint32_t> cb0;
  float render_scale = 1.0f;
  Resources resources;
};
// The target's words (4 per pixel, rows from the bottom), or nothing with
// *error set.
std::vector<uint32_t> run_draw(Draw& draw, std::string* error);

// Translates a program with the given inputs (options null: the defaults);
// the text as std::string.
std::string translate(const std::vector<uint8_t>& bytes, int stage, ShaderInfo* info,
                      const ShaderOptions* options = nullptr, ShaderCbReader reader = {});

// Both compilers on one text: empty when both accept it. Layer modes 2 and 3
// need extensions only one of them has; those texts go to that one alone.
std::string compile_errors(const std::string& text, int stage);

// The text with the renderer's uniforms that the post-patch declares
// (abl_vp in vertex and geometry programs, abl_at in fragment programs) when
// it uses them, as the renderer hands it to the driver.
std::string with_post_patch_uniforms(const std::string& text);

// Sets (value non-null) or clears an environment switch for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::string old_;
  bool had_ = false;
};

// Occurrences of needle in text.
int count(const std::string& text, const std::string& needle);

}  // namespace glslcheck
