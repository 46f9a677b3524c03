// The text around a translated body: version and extensions, the resources
// the body used at the bindings the renderer binds, support functions, and
// main with its local variables. Written after the body, so it declares
// exactly what the emitter marked.
#include <algorithm>
#include <cstring>

#include "shaders/translate_internal.h"

namespace {

// Picks the text for writing a layer from the shader. Modes 1 to 3 differ only in the extension
// that makes gl_Layer writable. The default text, which also serves unknown modes, must stay
// identical to mode0_layer and mode0_macro in post_patch.cpp: shaders_patch_glsl finds it by exact
// match, and adds the abl_vp uniform the macro reads.
const char* layer_prefix(i32 mode) {
  switch (mode) {
    case 1:
      return "#extension GL_ARB_shader_viewport_layer_array : require\n#define ABL_SET_LAYER(v) gl_Layer=(v)\n";
    case 2:
      return "#extension GL_AMD_vertex_shader_layer : require\n#define ABL_SET_LAYER(v) gl_Layer=(v)\n";
    case 3:
      return "#extension GL_NV_viewport_array2 : require\n#define ABL_SET_LAYER(v) gl_Layer=(v)\n";
    default:
      return "bool abl_lk=false;\n#define ABL_SET_LAYER(v) abl_lk=(int(v)!=int(abl_vp.z))\n";
  }
}

// Header words are addressed by word index, so word 3 starts at byte 12. The memcpy avoids reading
// the bytes through a u32 pointer.
u32 header_word(const ShaderInfo* info, u32 n) {
  u32 v;
  std::memcpy(&v, info->header + n * 4, 4);
  return v;
}

// Interpolation mode (1 constant, 2 perspective, 3 screen-linear) of one
// component of a fragment input.
u32 input_mode(const ShaderInfo* info, u32 attr, u32 component) {
  // Each input has one byte from byte 24 on, with two bits per component. A byte of 0x0F gives
  // mode 3 for components 0 and 1, and mode 0 for the other two.
  return (info->header[24 + attr] >> (component * 2)) & 3;
}

// The signed mask counts only when the integer bit is set, so a signed bit alone still gives vec4.
// The masks hold one bit per slot, so n must stay below 32.
const char* vec_type(u32 int_mask, u32 signed_mask, u32 n) {
  if (!(int_mask >> n & 1)) return "vec4";
  return (signed_mask >> n & 1) ? "ivec4" : "uvec4";
}

// Types of 6 and above fall back to image2D, which keeps the table index in range.
const char* image_type(u8 type) {
  static const char* const names[] = {"image1D", "imageBuffer", "image1DArray", "image2D", "image2DArray", "image3D"};
  return type < 6 ? names[type] : "image2D";
}

// True when the body calls name( and the call is not the tail of a longer name
// ending in the same letters (so "ffmz(" does not count as "fmz(").
bool calls(const std::string& body, const char* name) {
  // The search moves on by one character after a rejected match, so a later genuine call in the
  // same body is still found.
  for (size_t at = body.find(name); at != std::string::npos; at = body.find(name, at + 1)) {
    if (at == 0 || body[at - 1] != 'f') return true;
  }
  return false;
}

// abl_r2v turns raw texel words into a colour and abl_v2r does the reverse. cls selects half
// floats (1), 8-bit unorm (2), 16-bit unorm (3) or plain 32-bit floats, and sz is the texel size
// in bytes. Channels the texel lacks read as 0, alpha as 1. With sz 1 and cls 2, a raw 0x80
// becomes 128/255, about 0.502.
const char* const convert_functions =
    "vec4 abl_r2v(uvec4 r, uint n, uint sz, int cls){\n"
    "  if(sz < 4u){\n"
    "    uint v = sz < 2u ? (r.x & 0xFFu) : (r.x & 0xFFFFu);\n"
    "    if(cls == 1) return vec4(unpackHalf2x16(v).x, 0.0, 0.0, 1.0);\n"
    "    if(cls == 2) return vec4(float(v & 0xFFu) / 255.0, 0.0, 0.0, 1.0);\n"
    "    if(cls == 3) return vec4(float(v) / 65535.0, 0.0, 0.0, 1.0);\n"
    "    return vec4(uintBitsToFloat(v), 0.0, 0.0, 1.0);\n"
    "  }\n"
    "  if(cls == 1) return n >= 2u ? vec4(unpackHalf2x16(r.x), unpackHalf2x16(r.y)) : vec4(unpackHalf2x16(r.x), 0.0, 1.0);\n"
    "  if(cls == 2) return unpackUnorm4x8(r.x);\n"
    "  if(cls == 3) return n >= 2u ? vec4(unpackUnorm2x16(r.x), unpackUnorm2x16(r.y)) : vec4(unpackUnorm2x16(r.x), 0.0, 1.0);\n"
    "  return vec4(uintBitsToFloat(r.x), n >= 2u ? uintBitsToFloat(r.y) : 0.0,\n"
    "              n >= 4u ? uintBitsToFloat(r.z) : 0.0, n >= 4u ? uintBitsToFloat(r.w) : 1.0);\n"
    "}\n"
    "uvec4 abl_v2r(vec4 v, uint sz, int cls){\n"
    "  uvec4 r;\n"
    "  if(cls == 1) r = uvec4(packHalf2x16(v.xy), packHalf2x16(v.zw), 0u, 0u);\n"
    "  else if(cls == 2) r = uvec4(packUnorm4x8(v), 0u, 0u, 0u);\n"
    "  else if(cls == 3) r = uvec4(packUnorm2x16(v.xy), packUnorm2x16(v.zw), 0u, 0u);\n"
    "  else r = floatBitsToUint(v);\n"
    "  if(sz < 2u) r.x &= 0xFFu; else if(sz < 4u) r.x &= 0xFFFFu;\n"
    "  return r;\n"
    "}\n";

}  // namespace

// Dimension 0 is treated as 2D, and 4 wraps round to the 1D name. Dimension 1 with array and
// shadow both set gives sampler2DArrayShadow.
std::string shaders_sampler_type(u32 dimension, bool array, bool shadow) {
  static const char* const dims[] = {"1D", "2D", "3D", "Cube"};
  const u32 code = dimension == 0 ? 1 : dimension;
  return shaders_fmt("sampler%s%s%s", dims[code % 4], array ? "Array" : "", shadow ? "Shadow" : "");
}

// Assembles the final text in the order GLSL needs: declarations, helpers, then main around
// ctx->body. It also fills demoted_cbufs, attributes_read and attributes_written in info, so those
// fields describe this text only after the call.
std::string shaders_write_program(TranslatorContext* ctx) {
  ShaderInfo* info = ctx->info;
  const GlslTargetConfig& cfg = ctx->options.target;
  const u32 stage = ctx->stage;
  const u32 g = shaders_stage_group(stage);
  const bool vertex = stage == 0, geometry = stage == 3, fragment = stage == 4, compute = stage == 5;
  std::string out = shaders_fmt("#version %u core\n", cfg.glsl_version);

  // Must directly follow the version line, because #extension lines have to come before any
  // ordinary GLSL token.
  if (!fragment && info->layer_written) out += layer_prefix(cfg.layer_mode);
  if (fragment && info->position_read)
    out += shaders_fmt("layout(std140, binding=%d) uniform ABL_RS { vec4 abl_rs; };\n", cfg.render_scale_binding);

  // Demotion, highest-numbered first. The limit is kept high enough that at
  // most shaders_max_demoted buffers move (every GL 4.3 driver allows 14).
  info->demoted_cbufs = 0;
  // A stage can need 19 uniform blocks: 18 constant buffers plus ABL_RS. With an effective limit
  // of 14 and all 19 in use, buffers 17 down to 13 become storage buffers and the loop stops.
  // Low-numbered buffers keep their uniform blocks longest.
  if (!compute) {
    u32 limit = cfg.ubo_limit[stage < 6 ? stage : 0];
    if (limit < 1) limit = 18;
    if (limit < 19 - shaders_max_demoted) limit = 19 - shaders_max_demoted;
    u32 used = __builtin_popcount(info->used_cbufs & 0x3FFFF) + ((fragment && info->position_read) ? 1 : 0);
    for (i32 b = 17; b >= 0 && used > limit; b--) {
      if (info->used_cbufs >> b & 1) {
        info->demoted_cbufs |= 1u << b;
        used--;
      }
    }
  }

  // Graphics stages each own eight storage bindings starting at g * 8, so the stages of one draw
  // do not collide. Compute numbers its buffers from 0.
  for (u32 n = 0; n < info->gbuf_count; n++) {
    out += shaders_fmt("layout(std430, binding=%u) %sbuffer S%u_G%u { uint d[]; } g%u;\n", compute ? n : g * 8 + n,
                       (info->gbuf_written >> n & 1) ? "" : "readonly ", stage, n, n);
  }
  if (info->gbuf_written) {
    // The write map takes the binding just after the last buffer, so a graphics stage has room for
    // it only with fewer than eight buffers. Word b of the map gives the start of buffer b's
    // bitmap and word 16 + b its limit. Marking w = 70 sets bit 6 of the bitmap's word 2, provided
    // 70 is below that limit.
    if (compute || info->gbuf_count < 8) {
      out += shaders_fmt(
          "layout(std430, binding=%u) buffer ABL_WM { uint d[]; } abl_wm;\n"
          "void abl_wmark(uint b, uint w){ if(w < abl_wm.d[16u+b]) atomicOr(abl_wm.d[abl_wm.d[b] + (w>>5u)], 1u << "
          "(w&31u)); }\n",
          compute ? info->gbuf_count : g * 8 + info->gbuf_count);
    } else {
      // An empty function keeps the body's calls valid when no binding is left for the map.
      out += "void abl_wmark(uint b, uint w){}\n";
    }
  }
  if (compute) {
    // GLSL rejects a local size of zero, so an unset dimension becomes 1.
    out += shaders_fmt("layout(local_size_x=%u, local_size_y=%u, local_size_z=%u) in;\n",
                       info->in.local_size_x ? info->in.local_size_x : 1, info->in.local_size_y ? info->in.local_size_y : 1,
                       info->in.local_size_z ? info->in.local_size_z : 1);
  }

  // Counts only the demoted buffers, in rising buffer order, so their storage bindings are packed.
  // If buffers 13 and 15 are demoted they get k = 0 and k = 1.
  u32 k = 0;
  for (u32 i = 0; i < 18; i++) {
    if (!(info->used_cbufs >> i & 1)) continue;
    if (info->demoted_cbufs >> i & 1) {
      // The instance name and the vec4 array match those of the uniform form, so the body indexes
      // cbN the same way wherever the buffer lives.
      out += shaders_fmt("layout(std430, binding=%u) readonly buffer S%u_CB%u { vec4 d[4096]; } cb%u;\n",
                         shaders_demoted_binding(g, k++), stage, i, i);
    } else {
      out += shaders_fmt("layout(std140, binding=%u) uniform S%u_CB%u { vec4 d[4096]; } cb%u;\n", g * 18 + i, stage,
                         i, i);
    }
  }

  const u32 texture_count = info->texture_count < 32 ? info->texture_count : 32;
  for (u32 n = 0; n < texture_count; n++) {
    const ShaderTextureSlot& slot = info->textures[n];
    std::string type = shaders_sampler_type(slot.dimension, slot.array, slot.shadow);
    // Shadow samplers return a comparison result and have no integer form here, so the integer
    // mask is ignored for them.
    if (!slot.shadow && (info->in.texture_int_mask >> n & 1)) type = ((info->in.texture_signed_mask >> n & 1) ? "i" : "u") + type;
    // The uniform name carries the stage because equally named uniforms of two linked stages would
    // be one uniform. The macro lets the body say texN whatever the stage.
    out += shaders_fmt("layout(binding=%u) uniform %s S%u_tex%u;\n#define tex%u S%u_tex%u\n", g * 32 + n, type.c_str(),
                       stage, n, n, stage, n);
  }

  info->attributes_read = 0;
  info->attributes_written = 0;
  if (vertex) {
    for (u32 n = 0; n < 32; n++) {
      if (!ctx->inputs_used[n]) continue;
      const char* type = vec_type(info->in.vertex_attr_int_mask, info->in.vertex_attr_signed_mask, n);
      // An attribute beyond the driver's limit becomes an initialised global and is left out of
      // attributes_read. With a limit of 16, attribute 20 reads (0,0,0,1) and needs no vertex
      // input.
      if (n < cfg.max_vertex_attribs) {
        out += shaders_fmt("layout(location=%u) in %s in_attr%u;\n", n, type, n);
        info->attributes_read |= 1u << n;
      } else {
        // Past the driver's attribute count: the default a missing attribute reads.
        out += shaders_fmt("%s in_attr%u = %s(0,0,0,1);\n", type, n, type);
      }
    }
    for (u32 n = 0; n < 32; n++) {
      if (!ctx->outputs_used[n]) continue;
      out += shaders_fmt("layout(location=%u) out vec4 out_attr%u;\n", n, n);
      info->attributes_written |= 1u << n;
    }
    // Both forms mark the position invariant, so different programs computing it by the same
    // expressions get identical values, as multi-pass depth tests need.
    if (info->layer_written)
      out += "invariant gl_Position;\nout float gl_ClipDistance[8];\n";
    else
      out += "out gl_PerVertex { invariant vec4 gl_Position; float gl_PointSize; float gl_ClipDistance[8]; };\n";
  } else if (geometry) {
    const char* in_prim;
    switch (info->in.input_primitive) {
      case 1: in_prim = "points"; break;
      case 2: in_prim = "lines"; break;
      case 4: in_prim = "lines_adjacency"; break;
      case 6: in_prim = "triangles_adjacency"; break;
      default: in_prim = "triangles"; break;
    }
    // Only points and line strips have their own codes here; every other value is declared as a
    // triangle strip.
    const u32 topology = header_word(info, 3) >> 24 & 15;
    const char* out_prim = topology == 1 ? "points" : topology == 6 ? "line_strip" : "triangle_strip";
    u32 max_vertices = header_word(info, 4) & 0xFFF;
    if (max_vertices == 0) max_vertices = 1;
    // Within the driver's output limits: a larger declaration does not link.
    u32 outputs = 0;
    for (u32 n = 0; n < 32; n++) outputs += ctx->outputs_used[n];
    // Each emitted vertex costs four components for the position and four for each output. With a
    // total of 1024 and seven outputs that is 1024 / 32 = 32 vertices. The limit never goes below
    // 1.
    const u32 by_components = cfg.max_geometry_total_output_components / (4 * (1 + outputs));
    max_vertices = std::min({max_vertices, cfg.max_geometry_output_vertices, std::max<u32>(by_components, 1)});
    const u32 invocations = std::min(header_word(info, 2) >> 24 & 0xFF, cfg.max_geometry_invocations);
    if (invocations < 2)
      out += shaders_fmt("layout(%s) in;\n", in_prim);
    else
      out += shaders_fmt("layout(%s, invocations=%u) in;\n", in_prim, invocations);
    out += shaders_fmt("layout(%s, max_vertices=%u) out;\n", out_prim, max_vertices);
    out += "in gl_PerVertex { vec4 gl_Position; } gl_in[];\nout gl_PerVertex { vec4 gl_Position; };\n";
    for (u32 n = 0; n < 32; n++) {
      if (!ctx->inputs_used[n]) continue;
      // The arrays are unsized and take their length from the input primitive declared above, so
      // that layout line must stay first.
      out += shaders_fmt("layout(location=%u) in vec4 in_attr%u[];\n", n, n);
      info->attributes_read |= 1u << n;
    }
    for (u32 n = 0; n < 32; n++) {
      if (!ctx->outputs_used[n]) continue;
      out += shaders_fmt("layout(location=%u) out vec4 out_attr%u;\n", n, n);
      info->attributes_written |= 1u << n;
    }
  } else if (fragment) {
    for (u32 n = 0; n < 32; n++) {
      if (!ctx->inputs_used[n]) continue;
      const u32 x = input_mode(info, n, 0), y = input_mode(info, n, 1);
      // Flat wins if either of the first two components is constant or the input is in
      // flat_inputs. Screen-linear is decided by the first component alone.
      const char* qual = (x == 1 || y == 1 || (info->in.flat_inputs >> n & 1)) ? "flat " : x == 3 ? "noperspective " : "";
      out += shaders_fmt("layout(location=%u) %sin vec4 in_attr%u;\n", n, qual, n);
      info->attributes_read |= 1u << n;
    }
    // Four bits per render target, where any set bit declares the output: 0xF0F gives frag_color0
    // and frag_color2. shaders_patch_glsl searches for "out vec4 frag_color0", so an integer
    // target 0 gets no alpha test.
    const u32 omap = header_word(info, 18);
    for (u32 j = 0; j < 8; j++) {
      if (!(omap >> (j * 4) & 15)) continue;
      out += shaders_fmt("layout(location=%u) out %s frag_color%u;\n", j,
                         vec_type(info->in.rt_int_mask, info->in.rt_signed_mask, j), j);
    }
  }

  if (ctx->local_used) out += "uint lmem[1024];\n";
  if (ctx->shared_used) {
    // Shared storage exists only in compute; elsewhere the same name is a
    // private array so the text still compiles.
    out += shaders_fmt("%suint smem[%u];\n", compute ? "shared " : "", ctx->smem_words);
  }

  // Clamped to 8, the size of the per-image uniform arrays declared below.
  const u32 image_count = info->image_count < 8 ? info->image_count : 8;
  if (fragment || compute) {
    for (u32 n = 0; n < image_count; n++)
      out += shaders_fmt("layout(binding=%u) writeonly uniform %s img%u;\n", n, image_type(info->images[n].type), n);
  }
  if (compute && ctx->image_conversion_used) {
    out += "uniform int abl_ic[8];\nuniform int abl_tc[32];\nuniform int abl_ib[8];\nuniform int abl_tb[32];\n";
    out += convert_functions;
  }

  // A plain search for "fmz(" would also hit "ffmz(", hence calls(). Both helpers make a product
  // with a zero factor exactly 0, even when the other factor is infinite or NaN.
  if (calls(ctx->body, "fmz(")) out += "float fmz(float a, float b){ return (a==0.0 || b==0.0) ? 0.0 : a*b; }\n";
  if (ctx->body.find("ffmz(") != std::string::npos)
    out += "float ffmz(float a, float b, float c){ return (a==0.0 || b==0.0) ? c : fma(a,b,c); }\n";

  // This exact spelling is the marker shaders_patch_glsl looks for. It inserts its uniforms before
  // it and rewrites each "return;" after it, so changing even a space here would silently turn the
  // patch off.
  out += "void main(){\n";
  // GLSL outputs are undefined until written, so each starts from a default that the body may
  // overwrite.
  if (vertex) {
    if (!info->point_size_written) out += "  gl_PointSize = 1.0;\n";
    out += "  gl_Position = vec4(0.0,0.0,0.0,1.0);\n";
    for (u32 n = 0; n < 32; n++)
      if (ctx->outputs_used[n]) out += shaders_fmt("  out_attr%u = vec4(0.0,0.0,0.0,1.0);\n", n);
  }
  // precise stops the compiler from fusing or reordering the arithmetic behind vertex registers,
  // which could shift positions slightly between programs.
  const char* reg_type = (vertex && ctx->options.precise_vertex) ? "precise uint" : "uint";
  for (u32 r = 0; r < 255; r++)
    if (ctx->reg_used[r]) out += shaders_fmt("  %s r%u = 0u;\n", reg_type, r);
  for (u32 p = 0; p < 7; p++)
    if (ctx->pred_used[p]) out += shaders_fmt("  bool p%u = false;\n", p);
  if (ctx->cc_used || ctx->body.find("cc_c") != std::string::npos || ctx->body.find("cc_z") != std::string::npos ||
      ctx->body.find("cc_s") != std::string::npos)
    out += "  bool cc_z=false, cc_s=false, cc_c=false;\n";
  // Zeroed, so a pop of an empty stack reads 0, which no block or case has.
  static const char* const stacks[3] = {"ssy", "pbk", "pcnt"};
  for (u32 s = 0; s < 3; s++)
    if (ctx->glsl_stacks_used[s])
      out += shaders_fmt("  uint %s[16] = uint[16](0u,0u,0u,0u,0u,0u,0u,0u,0u,0u,0u,0u,0u,0u,0u,0u); int %s_sp=0;\n",
                         stacks[s], stacks[s]);
  // Starts every declared target at zero, alpha included, so a component the body leaves alone has
  // a defined value. The test on omap must match the declarations above.
  if (fragment) {
    const u32 omap = header_word(info, 18);
    for (u32 j = 0; j < 8; j++)
      if (omap >> (j * 4) & 15)
        out += shaders_fmt("  frag_color%u = %s(0);\n", j, vec_type(info->in.rt_int_mask, info->in.rt_signed_mask, j));
  }
  out += ctx->body;
  out += "}\n";
  return out;
}
