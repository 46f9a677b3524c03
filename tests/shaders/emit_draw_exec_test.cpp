// Attribute, interpolation, discard, derivative, geometry and fragment
// surface instructions drawn on llvmpipe into a 4x4 render target, against
// the same draw with GLSL written by hand, or a per-pixel model.
#include <GL/glcorearb.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "shaders/emit_exec.h"
#include "shaders/glsl_check.h"

using emitexec::as_bits;
using emitexec::as_float;
using mxasm::encode;

namespace {

// Draws small programs into a kSize by kSize target and checks the pixels as raw 32-bit words,
// four per pixel, row by row. A test assembles a program, translate turns it into GLSL, and a Draw
// collects the stages, vertex attributes and resources before draw runs it. Most tests share the
// same vertex program and full-screen triangle, so differences come from the stage under test. The
// expected pixels come from a hand-written fragment shader or from arithmetic on pixel centres.
constexpr int kSize = 4;

std::string translate(const mxasm::Program& p, int stage, ShaderInfo* info = nullptr) {
  // Works on a copy, so the caller's program is unchanged and must not carry its own final exit;
  // one is appended here.
  mxasm::Program q = p;
  q.emit(MX_EXIT, {{"cc", 15}});
  ShaderInfo local{};
  // The info struct works both ways: the geometry test sets its input primitive before the call,
  // and other tests read results from it afterwards. Callers that need neither get a local one.
  ShaderInfo* i = info ? info : &local;
  const ShaderOptions options = glslcheck::driver_options();
  const std::string text = glslcheck::translate(q.bytes(), stage, i, &options);
  EXPECT_EQ(i->untranslated_count, 0u) << i->first_untranslated << "\n" << text;
  return text;
}

// A vertex program that passes attribute 0 to the position and attribute 1
// to output 0 directly and to output 1 through a computed address.
std::string pass_through_vertex() {
  mxasm::Program p;
  p.emit(MX_ALD, {{"rd", 0}, {"ra", 255}, {"attr", 0x80}, {"size", 3}});
  p.emit(MX_ALD, {{"rd", 4}, {"ra", 255}, {"attr", 0x90}, {"size", 3}});
  p.emit(MX_AST, {{"rd", 0}, {"ra", 255}, {"attr", 0x70}, {"size", 3}});
  p.emit(MX_AST, {{"rd", 4}, {"ra", 255}, {"attr", 0x80}, {"size", 3}});
  // Register 9 holds 0x10, so the next store goes to 0x80 + 0x10 = 0x90, which is output 1.
  p.emit(MX_MOV32I, {{"rd", 9}, {"imm32", 0x10}});
  p.emit(MX_AST, {{"rd", 4}, {"ra", 9}, {"attr", 0x80}, {"size", 3}});
  return translate(p, 0);
}

// The screen's triangle with w = 1, 2 and 4, and an attribute per vertex.
glslcheck::Draw screen_draw() {
  glslcheck::Draw d;
  const float w[3] = {1, 2, 4};
  const float xy[3][2] = {{-1, -1}, {3, -1}, {-1, 3}};
  std::vector<float> position, attribute;
  for (int v = 0; v < 3; v++) {
    // Positions are multiplied by w beforehand, so the division by w gives back (-1, -1), (3, -1)
    // and (-1, 3), a triangle that covers the viewport. The unequal w values make perspective
    // interpolation differ from linear.
    position.insert(position.end(), {xy[v][0] * w[v], xy[v][1] * w[v], 0.0f, w[v]});
    // Vertex v, component c holds 10 * (4v + c + 1): vertex 2's y is 10 * 10 = 100.
    for (int c = 0; c < 4; c++) attribute.push_back(static_cast<float>(10 * (4 * v + c + 1)));
  }
  d.attributes = {position, attribute};
  return d;
}

// Takes the draw by reference because image contents after the draw are read back from it. A wrong
// pixel count is recorded without stopping the test, which is why callers check for an empty
// result before indexing.
std::vector<uint32_t> draw(glslcheck::Draw& d) {
  std::string error;
  const std::vector<uint32_t> pixels = glslcheck::run_draw(d, &error);
  EXPECT_EQ(pixels.size(), static_cast<size_t>(kSize * kSize * 4)) << error;
  return pixels;
}

// Declares the four components of inputs 0 and 1 with one mode per input, and enables all four
// components of colour output 0.
mxasm::Header fragment_header(uint32_t mode0, uint32_t mode1) {
  mxasm::Header h;
  for (uint32_t c = 0; c < 4; c++) h.input_mode(0, c, mode0).input_mode(1, c, mode1);
  h.output_mask(0, 0xF);
  return h;
}

const char* const kReference =
    "#version 440 core\n"
    "layout(location=0) in vec4 in_attr0;\nlayout(location=1) in vec4 in_attr1;\n"
    "layout(location=0) out vec4 frag_color0;\n"
    "void main(){ frag_color0 = vec4(in_attr0.x, in_attr0.y, in_attr1.x, in_attr1.w); }\n";

TEST(DrawExec, InterpolationTimesTheReciprocalOfWIsTheAttribute) {
  // IPA of position w, its reciprocal, and IPA of perspective attributes
  // multiplied by it: what GLSL interpolates, to the bit.
  mxasm::Program f(fragment_header(mxasm::kInputPerspective, mxasm::kInputPerspective));
  // Attribute 124 gives 1/w at the pixel, and the reciprocal in register 9 turns it into w. The
  // later interpolations multiply by it, which undoes the division that perspective needs.
  f.emit(MX_IPA, {{"rd", 8}, {"rb", 255}, {"attr", 124}});
  f.emit(MX_MUFU, {{"rd", 9}, {"ra", 8}, {"func", 4}});
  // The same components, in the same order, as in kReference: input 0 x and y, input 1 x and w.
  // They land in registers 0 to 3, the output colour.
  const uint32_t attrs[4] = {0x80, 0x84, 0x90, 0x9C};
  for (uint32_t k = 0; k < 4; k++) f.emit(MX_IPA, {{"rd", k}, {"rb", 9}, {"attr", attrs[k]}, {"mode", 1}});
  glslcheck::Draw translated = screen_draw();
  translated.vertex = pass_through_vertex();
  translated.fragment = translate(f, 4);
  glslcheck::Draw reference = screen_draw();
  // Both draws use the same vertex text, so a mismatch points at the fragment stage.
  reference.vertex = translated.vertex;
  reference.fragment = kReference;
  const std::vector<uint32_t> got = draw(translated), want = draw(reference);
  EXPECT_EQ(got, want) << translated.fragment;
  // The draw covers every pixel with interpolated, not constant, values.
  EXPECT_NE(want[0], want[4 * 5]);
  // 0xBF800000 is -1.0, the x that vertex 0 carries in attribute 0; the first pixel has to differ
  // from it.
  EXPECT_NE(want[0], 0xBF800000u);
}

TEST(DrawExec, WindowPositionDepthAndConstantInputs) {
  // Render scale 2: the program sees guest pixels twice the host's. A
  // constant input takes the last vertex's value.
  mxasm::Program f(fragment_header(mxasm::kInputPerspective, mxasm::kInputConstant));
  f.emit(MX_IPA, {{"rd", 0}, {"rb", 255}, {"attr", 112}});
  f.emit(MX_IPA, {{"rd", 1}, {"rb", 255}, {"attr", 116}});
  f.emit(MX_IPA, {{"rd", 2}, {"rb", 255}, {"attr", 120}});
  f.emit(MX_IPA, {{"rd", 3}, {"rb", 255}, {"attr", 0x94}});
  ShaderInfo info{};
  glslcheck::Draw d = screen_draw();
  d.vertex = pass_through_vertex();
  d.fragment = translate(f, 4, &info);
  // The scale belongs to the draw, not to the translated text: pixel 3 has its centre at 3.5 and
  // the program has to see 7.
  d.render_scale = 2.0f;
  EXPECT_EQ(info.position_read, 1u);
  const std::vector<uint32_t> got = draw(d);
  for (int y = 0; y < kSize && !got.empty(); y++)
    for (int x = 0; x < kSize; x++) {
      const uint32_t* px = &got[static_cast<size_t>(4 * (y * kSize + x))];
      EXPECT_EQ(as_float(px[0]), 2.0f * (static_cast<float>(x) + 0.5f)) << x << "," << y;
      EXPECT_EQ(as_float(px[1]), 2.0f * (static_cast<float>(y) + 0.5f)) << x << "," << y;
      // z is 0 at all vertices, and the default depth range maps 0 to 0.5.
      EXPECT_EQ(as_float(px[2]), 0.5f) << x << "," << y;
      EXPECT_EQ(as_float(px[3]), 100.0f) << x << "," << y;  // vertex 2's y
    }
}

TEST(DrawExec, KilDiscardsTheFragmentsItsPredicateSelects) {
  // Pixels right of x = 2 are discarded and keep the clear value.
  mxasm::Program f(fragment_header(mxasm::kInputPerspective, mxasm::kInputPerspective));
  f.emit(MX_IPA, {{"rd", 0}, {"rb", 255}, {"attr", 112}});
  // Comparison 4 is greater-than. Pixel centres lie at 0.5, 1.5, 2.5 and 3.5, so none equals 2 and
  // the last two columns are discarded.
  f.emit(MX_FSETP_I, {{"pa", 0}, {"pb", 7}, {"ra", 0}, {"fimm", as_bits(2.0f)}, {"cmp", 4}, {"pred", 7}});
  f.emit(MX_KIL, {{"guard", 0}});
  // The colours are written after the discard, so a pixel that wrongly survived would show 1 to 4
  // instead of the clear value.
  for (uint32_t k = 0; k < 4; k++) f.emit(MX_MOV32I, {{"rd", k}, {"imm32", as_bits(static_cast<float>(k + 1))}});
  glslcheck::Draw d = screen_draw();
  d.vertex = pass_through_vertex();
  d.fragment = translate(f, 4);
  const std::vector<uint32_t> got = draw(d);
  for (int y = 0; y < kSize && !got.empty(); y++)
    for (int x = 0; x < kSize; x++)
      for (uint32_t k = 0; k < 4; k++)
        EXPECT_EQ(got[static_cast<size_t>(4 * (y * kSize + x) + k)],
                  x + 0.5 > 2 ? d.clear : as_bits(static_cast<float>(k + 1)))
            << x << "," << y << " " << k;
}

TEST(DrawExec, SwizzledAddsAreDerivativesInFragmentPrograms) {
  // Attribute 1 holds the window x and y: its derivatives are 1 in x and y.
  glslcheck::Draw d;
  // The triangle spans 8 pixels each way, as -1 to 3 is twice the viewport's width. Values from 0
  // to 8 along its edges therefore grow by 1 per pixel.
  d.attributes = {{-1, -1, 0, 1, 3, -1, 0, 1, -1, 3, 0, 1}, {0, 0, 0, 0, 8, 0, 0, 0, 0, 8, 0, 0}};
  d.vertex = pass_through_vertex();
  mxasm::Program f(fragment_header(mxasm::kInputScreenLinear, mxasm::kInputScreenLinear));
  f.emit(MX_IPA, {{"rd", 4}, {"rb", 255}, {"attr", 0x90}});
  f.emit(MX_IPA, {{"rd", 5}, {"rb", 255}, {"attr", 0x94}});
  f.emit(MX_FSWZADD, {{"rd", 0}, {"ra", 5}, {"rb", 4}, {"swz", 0x99}});
  f.emit(MX_FSWZADD, {{"rd", 1}, {"ra", 4}, {"rb", 5}, {"swz", 0xA5}});
  f.emit(MX_FSWZADD, {{"rd", 2}, {"ra", 5}, {"rb", 4}, {"swz", 0x66}});
  f.emit(MX_FSWZADD, {{"rd", 3}, {"ra", 4}, {"rb", 5}, {"swz", 0x12}});
  d.fragment = translate(f, 4);
  const std::vector<uint32_t> got = draw(d);
  // The tolerance is absolute up to 1 and relative above it, because differences of interpolated
  // values carry rounding errors.
  auto near = [](float a, float b) { return std::fabs(a - b) <= 1e-5f * std::fmax(1.0f, std::fabs(b)); };
  for (int y = 0; y < kSize && !got.empty(); y++)
    for (int x = 0; x < kSize; x++) {
      const uint32_t* px = &got[static_cast<size_t>(4 * (y * kSize + x))];
      // 0x66 is 0x99 with the values 1 and 2 exchanged in its two-bit fields, and its slope has
      // the opposite sign. For 0x12 the expected value is the plain sum at the pixel centre, (x +
      // 0.5) + (y + 0.5).
      const float want[4] = {1.0f, 1.0f, -1.0f, static_cast<float>(x + y) + 1.0f};
      for (int k = 0; k < 4; k++) EXPECT_TRUE(near(as_float(px[k]), want[k])) << x << "," << y << " " << k << ": " << as_float(px[k]);
    }
}

TEST(DrawExec, GeometryReadsEachInputVertexAndEmitsAMirroredTriangle) {
  // The geometry program reads vertex i's position (vertex 7 clamps to 2),
  // negates x, adds 0.5 to output 0's x, emits each and ends the strip. The
  // fragment program shows the flat (last vertex's) output.
  mxasm::Header gh;
  gh.output_topology(7).max_output_vertices(3);
  mxasm::Program g(gh);
  for (uint32_t v : {0u, 1u, 7u}) {
    // Register 10 selects the input vertex for both loads below.
    g.emit(MX_MOV32I, {{"rd", 10}, {"imm32", v}});
    g.emit(MX_ALD, {{"rd", 0}, {"ra", 10}, {"attr", 0x70}, {"size", 3}});
    g.emit(MX_ALD, {{"rd", 4}, {"ra", 10}, {"attr", 0x80}, {"size", 3}});
    g.emit(MX_FADD_R, {{"rd", 0}, {"ra", 0}, {"rb", 255}, {"neg_a", 1}});
    g.emit(MX_FADD_I, {{"rd", 4}, {"ra", 4}, {"fimm", as_bits(0.5f)}});
    // Both outputs are stored again before each emit, since GLSL leaves output values undefined
    // after a vertex is emitted.
    g.emit(MX_AST, {{"rd", 0}, {"ra", 255}, {"attr", 0x70}, {"size", 3}});
    g.emit(MX_AST, {{"rd", 4}, {"ra", 255}, {"attr", 0x80}, {"size", 3}});
    g.emit(MX_OUT_R, {{"rd", 11}, {"ra", 255}, {"emit", 1}});
  }
  g.emit(MX_OUT_R, {{"rd", 11}, {"ra", 255}, {"cut", 1}});
  ShaderInfo info{};
  // Has to be set before translate, which receives this struct.
  info.in.input_primitive = 3;
  glslcheck::Draw d;
  d.attributes = {{-1, -1, 0, 1, 0, -1, 0, 1, -1, 3, 0, 1}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}};
  d.vertex = pass_through_vertex();
  d.geometry = translate(g, 3, &info);
  d.fragment =
      "#version 440 core\nlayout(location=0) flat in vec4 in_attr0;\nlayout(location=0) out vec4 frag_color0;\n"
      "void main(){ frag_color0 = in_attr0; }\n";
  const std::vector<uint32_t> got = draw(d);
  // The mirrored triangle: window (4, 0), (2, 0), (4, 8).
  for (int y = 0; y < kSize && !got.empty(); y++)
    for (int x = 0; x < kSize; x++) {
      const float cx = static_cast<float>(x) + 0.5f, cy = static_cast<float>(y) + 0.5f;
      // The slanted edge runs from (2, 0) to (4, 8), so x = 2 + y / 4. In row 0 it is at 2.125 and
      // two pixels are covered; in row 3 it is at 2.875 and only the last one is. No pixel centre
      // lies on it.
      const bool covered = cx > 2.0f + cy / 4.0f;
      // The third emitted vertex supplies the flat value: its attribute is (9, 10, 11, 12), with
      // 0.5 added to x.
      const float want[4] = {9.5f, 10, 11, 12};
      for (int k = 0; k < 4; k++)
        EXPECT_EQ(got[static_cast<size_t>(4 * (y * kSize + x) + k)], covered ? as_bits(want[k]) : d.clear)
            << x << "," << y << " " << k << "\n" << d.geometry;
    }
}

TEST(DrawExec, FragmentSurfaceStoresWriteTheirTexel) {
  // Each fragment stores (x, y, 1, 2) at its own texel of a 4x4 image; the
  // program has no colour output.
  mxasm::Program f;
  f.emit(MX_IPA, {{"rd", 4}, {"rb", 255}, {"attr", 112}});
  f.emit(MX_IPA, {{"rd", 5}, {"rb", 255}, {"attr", 116}});
  // Floor turns the pixel centre into a texel index, 2.5 into 2. The store takes its coordinates
  // from registers 2 and 3 and its data from 4 to 7, so the unrounded centres stay in 4 and 5 as
  // data.
  f.emit(MX_F2I_R, {{"rd", 2}, {"rb", 4}, {"src_size", 2}, {"round", 1}});
  f.emit(MX_F2I_R, {{"rd", 3}, {"rb", 5}, {"src_size", 2}, {"round", 1}});
  f.emit(MX_MOV32I, {{"rd", 6}, {"imm32", as_bits(1.0f)}});
  f.emit(MX_MOV32I, {{"rd", 7}, {"imm32", as_bits(2.0f)}});
  f.emit(MX_SUST, {{"rd", 4}, {"ra", 2}, {"bound", 1}, {"handle", 3}, {"itype", 3}, {"mask", 0xF}});
  ShaderInfo info{};
  glslcheck::Draw d = screen_draw();
  d.vertex = pass_through_vertex();
  d.fragment = translate(f, 4, &info);
  // Stops the test here, because the next line indexes the first image.
  ASSERT_EQ(info.image_count, 1u);
  EXPECT_EQ(info.images[0].handle_offset, 3);
  glslcheck::ImageData im(GL_TEXTURE_2D, GL_RGBA32F, GL_RGBA, GL_FLOAT, kSize, kSize);
  // Sixteen bytes per texel, four 32-bit floats, starting at zero so that a missed store shows.
  im.texels.assign(kSize * kSize * 16, 0);
  // The list holds its own copy of im, so the result has to be read from d.resources and not from
  // im.
  d.resources.images = {im};
  draw(d);
  const std::vector<uint8_t>& after = d.resources.images[0].after;
  // The size has to match before the loop copies 16 bytes per texel at computed offsets.
  ASSERT_EQ(after.size(), im.texels.size());
  for (int y = 0; y < kSize; y++)
    for (int x = 0; x < kSize; x++) {
      float t[4];
      std::memcpy(t, after.data() + 16 * (y * kSize + x), 16);
      EXPECT_EQ(t[0], static_cast<float>(x) + 0.5f) << x << "," << y;
      EXPECT_EQ(t[1], static_cast<float>(y) + 0.5f) << x << "," << y;
      EXPECT_EQ(t[2], 1.0f);
      EXPECT_EQ(t[3], 2.0f);
    }
}

}  // namespace
