// The post-patch that adds the renderer's own uniforms to a translated text
// (viewport flip and depth remap, alpha test, layer kill), and the keys that
// name texts, programs and the GPU on disk.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gpu/gpu_hash.h"
#include "shaders/cache_internal.h"

namespace {

constexpr const char* main_start = "void main(){";

constexpr const char* alpha_test_decl =
    "uniform vec4 abl_at;\nbool abl_atest(float a){ int f=int(abl_at.y); float r=abl_at.z;\n"
    "  if(f==0) return false; if(f==1) return a<r; if(f==2) return a==r; if(f==3) return a<=r; if(f==4) return "
    "a>r; if(f==5) return a!=r; if(f==6) return a>=r; return true; }\n";
constexpr const char* alpha_test_return = "{ if(abl_at.x!=0.0 && !abl_atest(frag_color0.w)) discard; return; }";
constexpr const char* geometry_emit =
    "{ gl_Position.y *= abl_vp.x; if(abl_vp.y!=0.0) gl_Position.z = gl_Position.z*2.0 - gl_Position.w; "
    "EmitVertex(); }";
constexpr const char* vertex_return_head =
    "{ gl_Position.y *= abl_vp.x; if(abl_vp.y!=0.0) gl_Position.z = gl_Position.z*2.0 - gl_Position.w;";
constexpr const char* layer_kill = " if(abl_lk) gl_Position=vec4(2.0,2.0,2.0,1.0);";

// The layer macro of layer mode 0 (no layer from the vertex shader): it kills
// vertices of other layers by abl_vp.z.
constexpr const char* mode0_layer = "bool abl_lk=false;\n#define ABL_SET_LAYER(v) abl_lk=(int(v)!=int(abl_vp.z))\n";
constexpr const char* mode0_macro = "#define ABL_SET_LAYER(v) abl_lk=(int(v)!=int(abl_vp.z))\n";

// Every occurrence of `from` at or after `start` replaced by `to`.
void replace_from(std::string& text, size_t start, const char* from, const std::string& to) {
  const size_t n = std::strlen(from);
  for (size_t at = text.find(from, start); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, n, to);
}

void replace_first(std::string& text, const char* from, const char* to) {
  const size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, std::strlen(from), to);
}

char* to_heap(const std::string& text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (!out) return nullptr;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

}  // namespace

char* shaders_patch_glsl(char* text, u32 stage) {
  if (!text || (stage != 0 && stage != 3 && stage != 4)) return text;
  std::string s(text);
  size_t main_at = s.find(main_start);
  if (main_at == std::string::npos) return text;

  if (stage == 4) {
    const bool has_colour = s.find("out vec4 frag_color0") != std::string::npos;
    if (has_colour) {
      s.insert(main_at, alpha_test_decl);
      main_at += std::strlen(alpha_test_decl);
      replace_from(s, main_at, "return;", alpha_test_return);
    } else if (s.find("abl_at.w") != std::string::npos) {
      s.insert(main_at, "uniform vec4 abl_at;\n");
    } else {
      return text;
    }
  } else if (stage == 3) {
    // gl_Layer is core in geometry programs: they keep their layer in every
    // layer mode, with no layer kill.
    replace_first(s, mode0_layer, "#define ABL_SET_LAYER(v) gl_Layer=(v)\n");
    main_at = s.find(main_start);
    s.insert(main_at, "uniform vec4 abl_vp;\n");
    main_at += std::strlen("uniform vec4 abl_vp;\n");
    replace_from(s, main_at, "EmitVertex();", geometry_emit);
  } else if (shaders_geometry_enabled(shaders_draw.regs)) {
    // The geometry program flips and sets the layer; this variant declares no
    // abl_vp, so the mode-0 macro (which reads it) becomes empty.
    if (s.find(mode0_macro) == std::string::npos) return text;
    replace_first(s, mode0_macro, "#define ABL_SET_LAYER(v)\n");
  } else {
    const bool kill = s.find("bool abl_lk") != std::string::npos;
    main_at = s.find(main_start);
    s.insert(main_at, "uniform vec4 abl_vp;\n");
    main_at += std::strlen("uniform vec4 abl_vp;\n");
    std::string ret = vertex_return_head;
    if (kill) ret += layer_kill;
    ret += " return; }";
    replace_from(s, main_at, "return;", ret);
  }
  char* out = to_heap(s);
  if (!out) return text;
  std::free(text);
  return out;
}

// ---- Keys ----

u64 shaders_glsl_key_of(u64 hash, u32 stage) { return (hash ^ (static_cast<u64>(stage) + 1) << 58) | 1; }

u64 shaders_sep_key_of(u64 glsl_key) { return glsl_key * 0x9e3779b97f4a7c15ull ^ 0x5e9a0000ull; }

u64 shaders_pair_key_of(u64 vertex_glsl_key, u64 fragment_glsl_key) {
  return vertex_glsl_key * 0x9e3779b97f4a7c15ull ^ fragment_glsl_key * 0xc2b2ae3d27d4eb4full ^ 0x5e9a0001ull;
}

u64 shaders_shader_key(ShaderEntry* entry) {
  if (!entry->glsl_key) {
    const u64 h = entry->glsl ? gpu_hash64(entry->glsl, std::strlen(entry->glsl), 0) : entry->key;
    entry->glsl_key = shaders_glsl_key_of(h, entry->stage);
  }
  return entry->glsl_key;
}

u64 shaders_sep_program_key(ShaderEntry* entry) { return shaders_sep_key_of(shaders_shader_key(entry)); }

u64 shaders_program_key(ShaderEntry* vertex, ShaderEntry* fragment) {
  return shaders_pair_key_of(shaders_shader_key(vertex), shaders_shader_key(fragment));
}

void shaders_gpu_id_of(const char* renderer, const char* version, char* out) {
  u64 h = SHADER_KEY_BASIS;
  if (renderer) h = shaders_fnv1a64(h, renderer, std::strlen(renderer));
  if (version) h = shaders_fnv1a64(h, version, std::strlen(version));
  std::snprintf(out, 9, "%08x", static_cast<unsigned>(static_cast<u32>(h ^ (h >> 32))));
}
