// The post-patch against golden texts, each result through both GLSL
// compilers; the key arithmetic and the GpuId against hand-computed values.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "shaders/cache.h"
#include "shaders/cache_internal.h"
#include "shaders/glsl_check.h"

namespace {

// Allocates with malloc because patch() releases the returned text with free, and that may be this
// very block.
char* heap(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// The patch of one text; *same tells whether the text came back untouched.
std::string patch(const std::string& text, u32 stage, bool geometry_enabled, bool* same = nullptr) {
  // Word 0x840 of the register block is what tells the patch whether a geometry program is
  // enabled.
  std::vector<u32> regs(0x1000, 0);
  regs[0x840] = geometry_enabled ? 1 : 0;
  shaders_set_draw_context(regs.data(), 3);
  char* in = heap(text);
  char* out = shaders_patch_glsl(in, stage);
  // Compares addresses, not contents, and has to do so before the text is freed.
  if (same) *same = out == in;
  std::string result(out);
  std::free(out);
  // The context points into regs, which ends with this function, so it must be cleared before
  // returning.
  shaders_set_draw_context(nullptr, 0);
  return result;
}

// Has a conditional return in the middle and a plain one at the end, since the test must run on
// both ways out.
const std::string kFragment =
    "#version 440 core\n"
    "layout(location=0) out vec4 frag_color0;\n"
    "void main(){\n"
    "  frag_color0 = vec4(1.0);\n"
    "  if (gl_FragCoord.x < 1.0) return;\n"
    "  frag_color0.w = 0.5;\n"
    "  return;\n"
    "}\n";

// abl_at.y picks the comparison and abl_at.z is the reference. With y = 4 and z = 0.5, an alpha of
// 0.5 gives 0.5 > 0.5, which is false, so the fragment is discarded if abl_at.x is not zero.
const std::string kAlphaDecl =
    "uniform vec4 abl_at;\nbool abl_atest(float a){ int f=int(abl_at.y); float r=abl_at.z;\n"
    "  if(f==0) return false; if(f==1) return a<r; if(f==2) return a==r; if(f==3) return a<=r; if(f==4) return "
    "a>r; if(f==5) return a!=r; if(f==6) return a>=r; return true; }\n";
// The braces keep the whole replacement under a preceding if, as in "if (gl_FragCoord.x < 1.0)
// return;".
const std::string kAlphaReturn = "{ if(abl_at.x!=0.0 && !abl_atest(frag_color0.w)) discard; return; }";

// Writes no frag_color0 but reads abl_at.w, so it needs the uniform declared and no alpha test.
const std::string kLayerOnly =
    "#version 440 core\n"
    "layout(location=0) out uvec4 frag_color1;\n"
    "void main(){\n"
    "  frag_color1 = uvec4(uint(abl_at.w));\n"
    "  return;\n"
    "}\n";

// Mode 0 cannot write gl_Layer; the macro records whether the requested layer differs from the one
// in abl_vp.z.
const std::string kMode0 = "bool abl_lk=false;\n#define ABL_SET_LAYER(v) abl_lk=(int(v)!=int(abl_vp.z))\n";

// Built from kMode0 at start-up, so kMode0 must stay defined above it in this file.
const std::string kVertex =
    "#version 440 core\n" + kMode0 +
    "void main(){\n"
    "  gl_Position = vec4(0.0,0.0,0.0,1.0);\n"
    "  ABL_SET_LAYER(int(1u));\n"
    "  if (gl_VertexID == 7) return;\n"
    "  return;\n"
    "}\n";
// The depth step maps 0..w to -w..w: z = 0 becomes -w and z = w stays w. A vertex of another layer
// is moved to (2,2,2,1), outside the clip volume, after the flip so that nothing alters it again.
const std::string kFlipReturn =
    "{ gl_Position.y *= abl_vp.x; if(abl_vp.y!=0.0) gl_Position.z = gl_Position.z*2.0 - gl_Position.w; if(abl_lk) "
    "gl_Position=vec4(2.0,2.0,2.0,1.0); return; }";

const std::string kGeometry =
    "#version 440 core\n"
    "layout(triangles) in;\nlayout(triangle_strip, max_vertices=3) out;\n" +
    kMode0 +
    "void main(){\n"
    "  for (int i = 0; i < 3; i++) { gl_Position = gl_in[i].gl_Position; ABL_SET_LAYER(3); EmitVertex(); }\n"
    "  EndPrimitive();\n"
    "}\n";
// The position is adjusted before EmitVertex because that call captures the outputs as they stand.
// There is no layer kill, as this stage sets gl_Layer itself.
const std::string kEmit =
    "{ gl_Position.y *= abl_vp.x; if(abl_vp.y!=0.0) gl_Position.z = gl_Position.z*2.0 - gl_Position.w; "
    "EmitVertex(); }";

// The search resumes behind the inserted text. kEmit itself contains "EmitVertex();", so starting
// again at the same place would never end.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}
// The text must contain exactly "void main(){"; otherwise find gives npos and insert throws.
std::string before_main(std::string text, const std::string& decl) {
  return text.insert(text.find("void main(){"), decl);
}

TEST(PostPatch, GoldenTextsCompile) {
  struct Case {
    const char* name;
    std::string in;
    u32 stage;
    bool geometry;
    std::string want;
  };
  // The goldens replace "return;\n" with its newline after adding the declarations. The returns
  // inside abl_atest carry values and do not match, so only those of main change. With geometry
  // enabled the vertex text gets no flip, because the geometry program applies it.
  const Case cases[] = {
      {"fragment: alpha test around every return", kFragment, 4, false,
       replaced(before_main(kFragment, kAlphaDecl), "return;\n", kAlphaReturn + "\n")},
      {"fragment reading only the layer", kLayerOnly, 4, false, before_main(kLayerOnly, "uniform vec4 abl_at;\n")},
      {"vertex: flip and layer kill in every return", kVertex, 0, false,
       replaced(before_main(kVertex, "uniform vec4 abl_vp;\n"), "return;\n", kFlipReturn + "\n")},
      {"vertex before a geometry program: the layer is the geometry program's", kVertex, 0, true,
       replaced(kVertex, "#define ABL_SET_LAYER(v) abl_lk=(int(v)!=int(abl_vp.z))\n", "#define ABL_SET_LAYER(v)\n")},
      {"geometry: flip around EmitVertex, gl_Layer in every mode", kGeometry, 3, false,
       replaced(before_main(replaced(kGeometry, kMode0, "#define ABL_SET_LAYER(v) gl_Layer=(v)\n"),
                            "uniform vec4 abl_vp;\n"),
                "EmitVertex();", kEmit)},
  };
  for (const Case& c : cases) {
    const std::string out = patch(c.in, c.stage, c.geometry);
    EXPECT_EQ(out, c.want) << c.name;
    EXPECT_EQ(glslcheck::compile_errors(out, static_cast<int>(c.stage)), "") << c.name << "\n" << out;
  }
}

TEST(PostPatch, TextsWithNothingToAddComeBackUntouched) {
  const std::string no_colour = "#version 440 core\nvoid main(){\n  return;\n}\n";
  const std::string vertex_no_layer = "#version 440 core\nvoid main(){\n  gl_Position = vec4(0.0);\n  return;\n}\n";
  struct Case {
    const char* name;
    std::string text;
    u32 stage;
    bool geometry;
  };
  const Case cases[] = {
      {"fragment without colour or layer", no_colour, 4, false},
      {"vertex before a geometry program", vertex_no_layer, 0, true},
      {"compute", no_colour, 5, false},
      {"no main", "#version 440 core\n", 0, false},
  };
  for (const Case& c : cases) {
    bool same = false;
    EXPECT_EQ(patch(c.text, c.stage, c.geometry, &same), c.text) << c.name;
    // The same pointer must come back, not an equal copy.
    EXPECT_TRUE(same) << c.name;
  }
  EXPECT_EQ(shaders_patch_glsl(nullptr, 4), nullptr);
}

TEST(TitlePatch, OnlyItsTwoKeysAndTheUnitsFoundChange) {
  const std::string unit0 = "  v = texture(tex0, vec2(uintBitsToFloat(r1),uintBitsToFloat(r2)));\n";
  const std::string unit2 = "  w = texture(tex2, vec2(uintBitsToFloat(r6),uintBitsToFloat(r7)));\n";
  const std::string text = unit0 + unit2;
  const auto patched = [&](u64 key) {
    std::string copy = text;
    shaders_title_patch(key, copy.data());
    return copy;
  };
  const std::string fetch0 = "texelFetch(tex0, ivec2(gl_FragCoord.xy), 0)";
  const std::string fetch2 = "texelFetch(tex2, ivec2(gl_FragCoord.xy), 0)";
  // Builds the expected line at its old length, since the patch works in place. For unit 0 the
  // call has 60 characters and the fetch 43, so 17 spaces follow. A fetch longer than the call
  // would make the subtraction wrap.
  const auto blanked = [](const std::string& line, const std::string& fetch) {
    const size_t call = line.find("texture(");
    const size_t length = line.size() - call - 2;  // the whole call, up to ";\n"
    std::string out = line;
    out.replace(call, length, fetch + std::string(length - fetch.size(), ' '));
    return out;
  };
  EXPECT_EQ(patched(0x1234), text) << "any other key";
  // Unit 0 with r1, r2: unit 2 of the text is not its.
  EXPECT_EQ(patched(0x0e8afbdf3b3f098aull), blanked(unit0, fetch0) + unit2);
  // Units 0-3 with r6, r7: unit 0 of the text has other registers, unit 2 matches.
  EXPECT_EQ(patched(0x8a468e315f3a42d5ull), unit0 + blanked(unit2, fetch2));
  EXPECT_EQ(patched(0x8a468e315f3a42d5ull).size(), text.size());
}

TEST(ShaderKeys, ArithmeticAgainstHandComputedValues) {
  // The values fit the hash XORed with (stage + 1) << 58, with the lowest bit then set: stage 4
  // gives 5 << 58, which is 0x14 in the top byte. The all-ones hash loses only bit 58, where an
  // addition would have carried.
  EXPECT_EQ(shaders_glsl_key_of(0, 0), 0x0400000000000001ull);
  EXPECT_EQ(shaders_glsl_key_of(0, 4), 0x1400000000000001ull);
  EXPECT_EQ(shaders_glsl_key_of(~0ull, 0), 0xFBFFFFFFFFFFFFFFull);
  EXPECT_EQ(shaders_sep_key_of(1), 0x9e3779b921d07c15ull);
  EXPECT_EQ(shaders_pair_key_of(3, 5), 0x17db0a1de46decb5ull);

  // GlslKey of an entry: the text's hash, or its ShaderKey without text; memoised.
  ShaderEntry entry = {};
  entry.key = 0x1234;
  entry.stage = 3;
  EXPECT_EQ(shaders_shader_key(&entry), shaders_glsl_key_of(0x1234, 3));
  entry.key = 0x9999;  // memoised: not recomputed
  EXPECT_EQ(shaders_shader_key(&entry), shaders_glsl_key_of(0x1234, 3));
}

TEST(ShaderKeys, GpuIdFoldsRendererThenVersion) {
  struct Case {
    const char* renderer;
    const char* version;
    const char* id;
  };
  // Null counts as an empty string, and the strings are folded with no separator: "ab" with "c"
  // gives the same id as "abc" with null.
  const Case cases[] = {
      {nullptr, nullptr, "67f80c33"},
      {"", "", "67f80c33"},
      {"llvmpipe (LLVM 15.0.6, 256 bits)", "4.5 (Core Profile) Mesa 22.3.6", "9aa48558"},
      {"ab", "c", "ecd09fac"},
      {"abc", nullptr, "ecd09fac"},
  };
  for (const Case& c : cases) {
    // Eight hex digits and the terminator.
    char id[9];
    shaders_gpu_id_of(c.renderer, c.version, id);
    EXPECT_STREQ(id, c.id) << (c.renderer ? c.renderer : "(null)");
  }
}

}  // namespace
