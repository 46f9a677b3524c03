// Textures and surfaces on llvmpipe against texel models: known patterns in
// 2D, 2D-array, 3D, cube, depth and integer textures with distinct mip
// levels and nearest filtering, read by every sampling form and scalar code
// at texel centres; offsets against the neighbouring texel; gathers in their
// footprint order; size queries; traced bindless handles; surfaces round
// trip through the format conversions of every class.
#include <GL/glcorearb.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "shaders/emit_exec.h"
#include "shaders/glsl_check.h"

using emitexec::as_bits;
using emitexec::as_float;
using emitexec::Words;
using mxasm::encode;

namespace {

constexpr uint32_t kBase = 20;

// A float texel channel: level, layer, row, column and channel in its digits.
float texel_value(int level, int layer, int x, int y, int c) {
  return static_cast<float>(level * 1000 + layer * 100 + y * 10 + x) + 0.25f * static_cast<float>(c);
}

std::vector<uint8_t> float_bytes(const std::vector<float>& v) {
  std::vector<uint8_t> out(v.size() * 4);
  std::memcpy(out.data(), v.data(), out.size());
  return out;
}

// An RGBA32F texture of size^2 texels per layer with `levels` levels.
glslcheck::TextureData float_texture(GLenum target, int size, int layers, int levels) {
  glslcheck::TextureData t(target, GL_RGBA32F, GL_RGBA, GL_FLOAT, size, size, layers);
  for (int l = 0; l < levels; l++) {
    const int s = std::max(size >> l, 1);
    const int d = target == GL_TEXTURE_3D ? std::max(layers >> l, 1) : layers;
    std::vector<float> v;
    for (int layer = 0; layer < d; layer++)
      for (int y = 0; y < s; y++)
        for (int x = 0; x < s; x++)
          for (int c = 0; c < 4; c++) v.push_back(texel_value(l, layer, x, y, c));
    t.levels.push_back(float_bytes(v));
  }
  return t;
}

Words texel_words(int level, int layer, int x, int y) {
  Words w;
  for (int c = 0; c < 4; c++) w.push_back(as_bits(texel_value(level, layer, x, y, c)));
  return w;
}

float centre(int i, int size) { return (static_cast<float>(i) + 0.5f) / static_cast<float>(size); }

// r20 = slot 0's address, r0-r5 = c[1][0..20], the body, then r8 onward to
// words 0.. of slot 0.
std::vector<Words> run(const std::vector<uint64_t>& body, uint32_t outputs, glslcheck::Resources& res,
                       const std::vector<Words>& rows, uint32_t int_mask = 0, std::string* text_out = nullptr) {
  mxasm::Program p;
  p.emit(MX_MOV_C, {{"rd", kBase}, {"cb_index", 0}, {"cb_offset", 0x110}});
  for (uint32_t i = 0; i < 6; i++) p.emit(MX_MOV_C, {{"rd", i}, {"cb_index", 1}, {"cb_offset", 4 * i}});
  for (uint64_t w : body) p.emit(w);
  for (uint32_t k = 0; k < outputs; k++) p.emit(MX_STG, {{"rd", 8 + k}, {"ra", kBase}, {"offset", 4 * k}, {"size", 4}});
  p.emit(MX_EXIT, {{"cc", 15}});
  ShaderOptions options = glslcheck::driver_options();
  ShaderInfo info{};
  info.in.texture_int_mask = int_mask;
  const std::string text = glslcheck::translate(p.bytes(), 5, &info, &options);
  if (text_out) *text_out = text;
  EXPECT_EQ(info.untranslated_count, 0u) << info.first_untranslated << "\n" << text;
  Words cb0(0x110 / 4 + 1, 0);
  cb0[0x110 / 4] = 0x10000;
  std::vector<Words> padded = rows;
  for (Words& r : padded) r.resize(6, 0);
  std::string error;
  const std::vector<Words> got = glslcheck::run_compute(text, cb0, padded, outputs, &error, &res);
  EXPECT_EQ(got.size(), rows.size()) << error << "\n" << text;
  return got;
}

struct Expectation {
  Words row;
  Words want;
};

void expect_rows(const char* what, const std::vector<uint64_t>& body, glslcheck::Resources res,
                 const std::vector<Expectation>& cases, uint32_t int_mask = 0,
                 std::vector<emitexec::Divergence> divergences = {}) {
  std::vector<Words> rows;
  for (const Expectation& e : cases) rows.push_back(e.row);
  std::string text;
  const std::vector<Words> got = run(body, static_cast<uint32_t>(cases[0].want.size()), res, rows, int_mask, &text);
  int shown = 0;
  for (size_t i = 0; i < got.size(); i++) {
    bool same = got[i].size() == cases[i].want.size();
    for (size_t k = 0; same && k < got[i].size(); k++)
      same = got[i][k] == cases[i].want[k] ||
             emitexec::known_divergence(divergences, {}, emitexec::Match::exact, static_cast<uint32_t>(k), got[i][k],
                                        cases[i].want[k]);
    if (same) continue;
    std::string g, w;
    for (uint32_t v : got[i]) g += std::to_string(as_float(v)) + " ";
    for (uint32_t v : cases[i].want) w += std::to_string(as_float(v)) + " ";
    ADD_FAILURE() << what << ": row " << i << ": got " << g << "want " << w << (shown == 0 ? "\n" + text : "");
    if (++shown >= 4) return;
  }
}

Words fl(std::initializer_list<float> v) {
  Words w;
  for (float f : v) w.push_back(as_bits(f));
  return w;
}

TEST(TextureExec, FetchAndSampleEveryTexelOfEveryLevel) {
  glslcheck::Resources res;
  res.textures = {float_texture(GL_TEXTURE_2D, 4, 1, 3)};
  std::vector<Expectation> fetch, sample, texs, tlds;
  for (int l = 0; l < 3; l++) {
    const int s = 4 >> l;
    for (int y = 0; y < s; y++)
      for (int x = 0; x < s; x++) {
        const Words want = texel_words(l, 0, x, y);
        fetch.push_back({{static_cast<uint32_t>(x), static_cast<uint32_t>(y), 0, 0, static_cast<uint32_t>(l)}, want});
        sample.push_back({{as_bits(centre(x, s)), as_bits(centre(y, s)), 0, 0, as_bits(static_cast<float>(l))}, want});
        if (l == 0) {
          texs.push_back({{as_bits(centre(x, 4)), as_bits(centre(y, 4))}, {want[0], want[1], want[2], want[3]}});
          tlds.push_back({{static_cast<uint32_t>(x), static_cast<uint32_t>(y)}, want});
        }
      }
  }
  expect_rows("TLD with a LOD", {encode(MX_TLD, {{"rd", 8}, {"ra", 0}, {"rb", 4}, {"ttype", 2}, {"mask", 0xF}, {"lod", 1}})},
              res, fetch);
  expect_rows("TEX with a LOD", {encode(MX_TEX, {{"rd", 8}, {"ra", 0}, {"rb", 4}, {"ttype", 2}, {"mask", 0xF}, {"lod", 3}})},
              res, sample);
  // TEXS code 1 (Ra, Rb) into Rd, Rd + 1 and Rd2 = r10, r11; TLDS code 2.
  expect_rows("TEXS code 1",
              {encode(MX_TEXS, {{"rd", 8}, {"ra", 0}, {"rb", 1}, {"code", 1}, {"rd2", 10}, {"comp", 4}, {"fp32", 1}})},
              res, texs);
  expect_rows("TLDS code 2",
              {encode(MX_TLDS, {{"rd", 8}, {"ra", 0}, {"rb", 1}, {"code", 2}, {"rd2", 10}, {"comp", 4}, {"fp32", 1}})},
              res, tlds);
}

TEST(TextureExec, ByteTexelsReadBackTheirBytes) {
  // RGBA8: every texel's four bytes, through TLD and TEX.
  glslcheck::TextureData t(GL_TEXTURE_2D, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 4, 4);
  std::vector<uint8_t> bytes;
  for (int i = 0; i < 16; i++)
    for (int c = 0; c < 4; c++) bytes.push_back(static_cast<uint8_t>(i * 17 + c * 64 + (c == 3 ? 3 : 0)));
  t.levels = {bytes};
  glslcheck::Resources res;
  res.textures = {t};
  std::vector<Expectation> fetch, sample;
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 4; x++) {
      Words want;
      for (int c = 0; c < 4; c++) want.push_back(as_bits(static_cast<float>(bytes[(y * 4 + x) * 4 + c]) / 255.0f));
      fetch.push_back({{static_cast<uint32_t>(x), static_cast<uint32_t>(y)}, want});
      sample.push_back({{as_bits(centre(x, 4)), as_bits(centre(y, 4))}, want});
    }
  const std::vector<emitexec::Divergence> unorm = {emitexec::Divergence::unorm_by_reciprocal};
  expect_rows("TLD", {encode(MX_TLD, {{"rd", 8}, {"ra", 0}, {"ttype", 2}, {"mask", 0xF}})}, res, fetch, 0, unorm);
  expect_rows("TEX", {encode(MX_TEX, {{"rd", 8}, {"ra", 0}, {"ttype", 2}, {"mask", 0xF}})}, res, sample, 0, unorm);
}

// GL's cube face and texel for a direction (face size n).
struct CubeTexel {
  int face, x, y;
};
CubeTexel cube_texel(float rx, float ry, float rz, int n) {
  const float ax = std::fabs(rx), ay = std::fabs(ry), az = std::fabs(rz);
  int face;
  float sc, tc, ma;
  if (ax >= ay && ax >= az) {
    face = rx > 0 ? 0 : 1;
    sc = rx > 0 ? -rz : rz;
    tc = -ry;
    ma = ax;
  } else if (ay >= az) {
    face = ry > 0 ? 2 : 3;
    sc = rx;
    tc = ry > 0 ? rz : -rz;
    ma = ay;
  } else {
    face = rz > 0 ? 4 : 5;
    sc = rz > 0 ? rx : -rx;
    tc = -ry;
    ma = az;
  }
  const float s = (sc / ma + 1) / 2, t = (tc / ma + 1) / 2;
  return {face, static_cast<int>(s * static_cast<float>(n)), static_cast<int>(t * static_cast<float>(n))};
}

TEST(TextureExec, ScalarCodesOnTheirTextures) {
  // Each TEXS code on a texture of its kind, at texel centres; the first
  // component into r8 (floats).
  struct Code {
    uint32_t code;
    GLenum target;
    int layers;
  };
  const float h = centre(1, 4), v = centre(2, 4);
  auto tex_s = [](uint32_t code) {
    return encode(MX_TEXS, {{"rd", 8}, {"ra", 0}, {"rb", 3}, {"code", code}, {"rd2", 255}, {"comp", 0}, {"fp32", 1}});
  };
  // 2D codes 0-3 and 14: (Ra, Rb) is (r0, r3), (Ra, Ra+1) is (r0, r1); LOD r3.
  for (uint32_t code : {1u, 2u}) {
    glslcheck::Resources res;
    res.textures = {float_texture(GL_TEXTURE_2D, 4, 1, 1)};
    expect_rows(("TEXS " + std::to_string(code)).c_str(), {tex_s(code)}, res,
                {{{as_bits(h), 0, 0, as_bits(v)}, {as_bits(texel_value(0, 0, 1, 2, 0))}}});
  }
  {
    glslcheck::Resources res;
    res.textures = {float_texture(GL_TEXTURE_2D, 4, 1, 3)};
    expect_rows("TEXS 3 at level 1", {tex_s(3)}, res,
                {{{as_bits(centre(1, 2)), as_bits(centre(0, 2)), 0, as_bits(1.0f)}, {as_bits(texel_value(1, 0, 1, 0, 0))}}});
    // A 1D coordinate samples y = 0.5: row 2 of four.
    expect_rows("TEXS 0: a 1D row", {tex_s(0)}, res, {{{as_bits(centre(3, 4))}, {as_bits(texel_value(0, 0, 3, 2, 0))}}});
    expect_rows("TEXS 14: the origin", {tex_s(14)}, res, {{{}, {as_bits(texel_value(0, 0, 0, 0, 0))}}});
  }
  {
    // 2D array codes 7 and 8: layer r0, coordinates (r1, r3).
    glslcheck::Resources res;
    res.textures = {float_texture(GL_TEXTURE_2D_ARRAY, 4, 3, 1)};
    for (uint32_t code : {7u, 8u})
      expect_rows(("TEXS " + std::to_string(code)).c_str(), {tex_s(code)}, res,
                  {{{2, as_bits(h), 0, as_bits(v)}, {as_bits(texel_value(0, 2, 1, 2, 0))}},
                   {{1, as_bits(v), 0, as_bits(h)}, {as_bits(texel_value(0, 1, 2, 1, 0))}}});
  }
  {
    // 3D codes 10 and 11: (r0, r1, r3).
    glslcheck::Resources res;
    res.textures = {float_texture(GL_TEXTURE_3D, 4, 4, 1)};
    for (uint32_t code : {10u, 11u})
      expect_rows(("TEXS " + std::to_string(code)).c_str(), {tex_s(code)}, res,
                  {{{as_bits(h), as_bits(v), 0, as_bits(centre(3, 4))}, {as_bits(texel_value(0, 3, 1, 2, 0))}}});
  }
  {
    // Cube codes 12 and 13 (LOD r4): a direction toward each face.
    glslcheck::Resources res;
    res.textures = {float_texture(GL_TEXTURE_CUBE_MAP, 2, 6, 1)};
    const float dirs[6][3] = {{1, -0.5f, 0.5f}, {-1, 0.5f, 0.5f}, {0.5f, 1, -0.5f},
                              {-0.5f, -1, 0.5f}, {0.5f, 0.5f, 1}, {-0.5f, -0.5f, -1}};
    std::vector<Expectation> cases;
    for (const auto& d : dirs) {
      const CubeTexel c = cube_texel(d[0], d[1], d[2], 2);
      cases.push_back({{as_bits(d[0]), as_bits(d[1]), 0, as_bits(d[2])}, {as_bits(texel_value(0, c.face, c.x, c.y, 0))}});
    }
    for (uint32_t code : {12u, 13u}) expect_rows(("TEXS " + std::to_string(code)).c_str(), {tex_s(code)}, res, cases);
  }
}

glslcheck::TextureData depth_texture(GLenum target, int layers) {
  glslcheck::TextureData t(target, GL_DEPTH_COMPONENT32F, GL_DEPTH_COMPONENT, GL_FLOAT, 4, 4, layers);
  std::vector<float> v;
  for (int layer = 0; layer < layers; layer++)
    for (int i = 0; i < 16; i++) v.push_back(static_cast<float>(i + layer * 16) / 64.0f);
  t.levels = {float_bytes(v)};
  t.compare = true;
  return t;
}

TEST(TextureExec, DepthComparisonsPassWhereTheReferenceIsAtMostTheTexel) {
  // Texel (x, y) of layer l holds (4y + x + 16l) / 64; the comparison is
  // less-or-equal.
  auto pass = [](int x, int y, int layer, float ref) {
    return ref <= static_cast<float>(y * 4 + x + 16 * layer) / 64.0f ? 1.0f : 0.0f;
  };
  std::vector<Expectation> flat, layered;
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 4; x++)
      for (float ref : {0.1f, 0.3f, 0.55f}) {
        flat.push_back({{as_bits(centre(x, 4)), as_bits(centre(y, 4)), 0, as_bits(ref)}, fl({pass(x, y, 0, ref)})});
        layered.push_back({{1, as_bits(centre(x, 4)), as_bits(centre(y, 4)), as_bits(ref)}, fl({pass(x, y, 1, ref)})});
      }
  glslcheck::Resources res;
  res.textures = {depth_texture(GL_TEXTURE_2D, 1)};
  // TEX depth: comparison value after the coordinates (r3), LOD zero.
  expect_rows("TEX depth", {encode(MX_TEX, {{"rd", 8}, {"ra", 0}, {"rb", 3}, {"ttype", 2}, {"mask", 1}, {"shadow", 1}})},
              res, flat);
  expect_rows("TEX depth at LOD zero",
              {encode(MX_TEX, {{"rd", 8}, {"ra", 0}, {"rb", 3}, {"ttype", 2}, {"mask", 1}, {"shadow", 1}, {"lod", 1}})},
              res, flat);
  // TEXS code 4: (Ra, Ra+1), comparison Rb.
  expect_rows("TEXS 4",
              {encode(MX_TEXS, {{"rd", 8}, {"ra", 0}, {"rb", 3}, {"code", 4}, {"rd2", 255}, {"comp", 0}, {"fp32", 1}})},
              res, flat);
  res.textures = {depth_texture(GL_TEXTURE_2D_ARRAY, 2)};
  // 2D array at LOD zero: the zero-gradient form; layer r0, coordinates r1, r2, comparison r3.
  expect_rows("TEX 2D-array depth at LOD zero",
              {encode(MX_TEX, {{"rd", 8}, {"ra", 0}, {"rb", 3}, {"ttype", 3}, {"mask", 1}, {"shadow", 1}, {"lod", 1}})},
              res, layered);
}

TEST(TextureExec, EveryScalarFetchCodeAndTheDepthSampleCodes) {
  // TLDS on a 4x4 texture of three levels: coordinates from r0, r1 and
  // Rb = r3, the LOD from r3, the offset from r4 (code 12: LOD r3, offset r4).
  glslcheck::Resources res;
  res.textures = {float_texture(GL_TEXTURE_2D, 4, 1, 3)};
  struct Fetch {
    uint32_t code;
    Words row;
    int level, x, y;
  } fetches[] = {
      {0, {3}, 0, 3, 0},          {1, {0, 0, 0, 2}, 2, 0, 0}, {1, {1, 0, 0, 1}, 1, 1, 0},
      {3, {2, 0, 0, 3}, 0, 2, 3}, {5, {1, 1, 0, 1}, 1, 1, 1}, {6, {3, 2}, 0, 3, 2},
      {9, {1, 0, 0, 2}, 0, 1, 2}, {10, {2, 0, 0, 1}, 0, 2, 1}, {11, {0, 0, 0, 3}, 0, 0, 3},
      {12, {0, 1, 0, 1, 0x1}, 1, 1, 1}, {13, {3, 0, 0, 3}, 0, 3, 3}, {14, {1, 0, 0, 1}, 0, 1, 1},
      {15, {2, 0, 0, 2}, 0, 2, 2},
  };
  for (const Fetch& f : fetches)
    expect_rows(("TLDS " + std::to_string(f.code)).c_str(),
                {encode(MX_TLDS, {{"rd", 8}, {"ra", 0}, {"rb", 3}, {"code", f.code}, {"rd2", 10}, {"comp", 4}, {"fp32", 1}})},
                res, {{f.row, texel_words(f.level, 0, f.x, f.y)}});
  // TEXS depth codes 5 (LOD r3, comparison r4), 6 (comparison r3) and 9
  // (layer r0, coordinates r1 and r3, comparison r4); code 15 samples the origin.
  const float u = centre(2, 4), v = centre(1, 4);  // texel (2, 1): 6 / 64 + 16 l / 64
  auto tex_s = [](uint32_t code) {
    return encode(MX_TEXS, {{"rd", 8}, {"ra", 0}, {"rb", 3}, {"code", code}, {"rd2", 255}, {"comp", 0}, {"fp32", 1}});
  };
  res.textures = {depth_texture(GL_TEXTURE_2D, 1)};
  for (float ref : {0.05f, 0.2f}) {
    const Words pass = fl({ref <= 6.0f / 64 ? 1.0f : 0.0f});
    expect_rows("TEXS 5", {tex_s(5)}, res, {{{as_bits(u), as_bits(v), 0, as_bits(0.0f), as_bits(ref)}, pass}});
    expect_rows("TEXS 6", {tex_s(6)}, res, {{{as_bits(u), as_bits(v), 0, as_bits(ref)}, pass}});
  }
  res.textures = {depth_texture(GL_TEXTURE_2D_ARRAY, 2)};
  for (float ref : {0.3f, 0.4f})
    expect_rows("TEXS 9", {tex_s(9)}, res,
                {{{1, as_bits(u), 0, as_bits(v), as_bits(ref)}, fl({ref <= 22.0f / 64 ? 1.0f : 0.0f})}});
  res.textures = {float_texture(GL_TEXTURE_2D, 4, 1, 1)};
  expect_rows("TEXS 15", {tex_s(15)}, res, {{{as_bits(u), as_bits(v)}, {as_bits(texel_value(0, 0, 0, 0, 0))}}});
}

TEST(TextureExec, ArrayAnd3DTexturesSelectTheirLayer) {
  glslcheck::Resources res;
  res.textures = {float_texture(GL_TEXTURE_2D_ARRAY, 4, 3, 1)};
  std::vector<Expectation> fetch, sample;
  for (uint32_t layer = 0; layer < 3; layer++) {
    fetch.push_back({{layer, 3, 1}, texel_words(0, static_cast<int>(layer), 3, 1)});
    sample.push_back({{layer, as_bits(centre(3, 4)), as_bits(centre(1, 4))}, texel_words(0, static_cast<int>(layer), 3, 1)});
  }
  expect_rows("TLD 2D array", {encode(MX_TLD, {{"rd", 8}, {"ra", 0}, {"ttype", 3}, {"mask", 0xF}})}, res, fetch);
  expect_rows("TEX 2D array", {encode(MX_TEX, {{"rd", 8}, {"ra", 0}, {"ttype", 3}, {"mask", 0xF}})}, res, sample);
  // TLDS code 8: coordinates (Ra+1, Rb), layer Ra.
  std::vector<Expectation> tlds;
  for (uint32_t layer = 0; layer < 3; layer++)
    tlds.push_back({{layer, 2, 0, 1}, texel_words(0, static_cast<int>(layer), 2, 1)});
  expect_rows("TLDS 8", {encode(MX_TLDS, {{"rd", 8}, {"ra", 0}, {"rb", 3}, {"code", 8}, {"rd2", 10}, {"comp", 4}, {"fp32", 1}})},
              res, tlds);
  res.textures = {float_texture(GL_TEXTURE_3D, 4, 4, 1)};
  std::vector<Expectation> volume;
  for (uint32_t z = 0; z < 4; z++) volume.push_back({{1, 2, z}, texel_words(0, static_cast<int>(z), 1, 2)});
  expect_rows("TLD 3D", {encode(MX_TLD, {{"rd", 8}, {"ra", 0}, {"ttype", 4}, {"mask", 0xF}})}, res, volume);
  // TLDS code 7: (Ra, Ra+1, Rb).
  std::vector<Expectation> volume_s;
  for (uint32_t z = 0; z < 4; z++) volume_s.push_back({{1, 2, 0, z}, texel_words(0, static_cast<int>(z), 1, 2)});
  expect_rows("TLDS 7", {encode(MX_TLDS, {{"rd", 8}, {"ra", 0}, {"rb", 3}, {"code", 7}, {"rd2", 10}, {"comp", 4}, {"fp32", 1}})},
              res, volume_s);
}

TEST(TextureExec, OffsetsReachTheNeighbouringTexel) {
  // TEX with an offset register (signed 4-bit x and y) samples the texel at
  // the offset, clamped to the edge, as textureOffset does; TLDS adds it to
  // the fetched coordinates.
  glslcheck::Resources res;
  res.textures = {float_texture(GL_TEXTURE_2D, 4, 1, 1)};
  std::vector<Expectation> sample, fetch;
  for (int dx : {-8, -1, 0, 1, 2, 7})
    for (int dy : {-2, 0, 1}) {
      const uint32_t packed = (static_cast<uint32_t>(dx) & 15) | ((static_cast<uint32_t>(dy) & 15) << 4);
      const int x = std::clamp(1 + dx, 0, 3), y = std::clamp(2 + dy, 0, 3);
      sample.push_back({{as_bits(centre(1, 4)), as_bits(centre(2, 4)), 0, 0, packed}, texel_words(0, 0, x, y)});
      if (1 + dx >= 0 && 1 + dx < 4 && 2 + dy >= 0 && 2 + dy < 4)
        fetch.push_back({{1, 2, 0, 0, packed}, texel_words(0, 0, 1 + dx, 2 + dy)});
    }
  expect_rows("TEX offset", {encode(MX_TEX, {{"rd", 8}, {"ra", 0}, {"rb", 4}, {"ttype", 2}, {"mask", 0xF}, {"aoffi", 1}})},
              res, sample);
  expect_rows("TLDS 4", {encode(MX_TLDS, {{"rd", 8}, {"ra", 0}, {"rb", 4}, {"code", 4}, {"rd2", 10}, {"comp", 4}, {"fp32", 1}})},
              res, fetch);
}

TEST(TextureExec, GathersInFootprintOrderAndQueries) {
  glslcheck::Resources res;
  res.textures = {float_texture(GL_TEXTURE_2D, 4, 1, 3)};
  // Between texels (x, y) and (x + 1, y + 1): (x, y+1), (x+1, y+1), (x+1, y), (x, y).
  std::vector<Expectation> gather, gather_s, offset_s;
  for (int comp = 0; comp < 4; comp += 3)
    for (int y = 0; y < 3; y++)
      for (int x = 0; x < 3; x++) {
        const Words want = {as_bits(texel_value(0, 0, x, y + 1, comp)), as_bits(texel_value(0, 0, x + 1, y + 1, comp)),
                            as_bits(texel_value(0, 0, x + 1, y, comp)), as_bits(texel_value(0, 0, x, y, comp))};
        const uint32_t u = as_bits(static_cast<float>(x + 1) / 4), v = as_bits(static_cast<float>(y + 1) / 4);
        if (comp == 0) gather.push_back({{u, v}, want});
        if (comp == 3) gather_s.push_back({{u, 0, 0, v}, want});
        // The same footprint from the origin's corner moved by (x, y).
        if (comp == 0)
          offset_s.push_back({{as_bits(0.25f), as_bits(0.25f), 0, static_cast<uint32_t>(x) | static_cast<uint32_t>(y) << 8},
                              want});
      }
  expect_rows("TLD4", {encode(MX_TLD4, {{"rd", 8}, {"ra", 0}, {"ttype", 2}, {"mask", 0xF}, {"comp", 0}})}, res, gather);
  expect_rows("TLD4S component 3 of (Ra, Rb)",
              {encode(MX_TLD4S, {{"rd", 8}, {"ra", 0}, {"rb", 3}, {"comp", 3}, {"rd2", 10}})}, res, gather_s);
  expect_rows("TLD4S with offsets",
              {encode(MX_TLD4S, {{"rd", 8}, {"ra", 0}, {"rb", 3}, {"aoffi", 1}, {"comp", 0}, {"rd2", 10}})}, res, offset_s);
  // Width, height and level count (mask 0b1011) at levels 0 and 1.
  expect_rows("TXQ", {encode(MX_TXQ, {{"rd", 8}, {"ra", 0}, {"query", 1}, {"mask", 0xB}})}, res,
              {{{0}, {4, 4, 3}}, {{1}, {2, 2, 3}}});
}

TEST(TextureExec, IntegerTexelsKeepTheirBits) {
  glslcheck::TextureData t(GL_TEXTURE_2D, GL_RGBA32UI, GL_RGBA_INTEGER, GL_UNSIGNED_INT, 2, 2);
  const Words texels = {0, 1, 0x7F800001u, 0xFFFFFFFFu, 0x80000000u, 0x12345678u, 0xFFC00000u, 3,
                        5, 6, 7, 8, 0xDEADBEEFu, 0x00800000u, 0x7FFFFFFFu, 42};
  std::vector<uint8_t> bytes(texels.size() * 4);
  std::memcpy(bytes.data(), texels.data(), bytes.size());
  t.levels = {bytes};
  glslcheck::Resources res;
  res.textures = {t};
  std::vector<Expectation> fetch;
  for (uint32_t i = 0; i < 4; i++) fetch.push_back({{i & 1, i >> 1}, Words(texels.begin() + 4 * i, texels.begin() + 4 * i + 4)});
  expect_rows("TLD of integers", {encode(MX_TLD, {{"rd", 8}, {"ra", 0}, {"ttype", 2}, {"mask", 0xF}})}, res, fetch, 1);
}

TEST(TextureExec, TracedBindlessHandlesSampleTheirSlot) {
  // The handle register comes from c[1][0x40]; the sampler is slot 0.
  glslcheck::Resources res;
  res.textures = {float_texture(GL_TEXTURE_2D, 4, 1, 1)};
  expect_rows("TEX.B",
              {encode(MX_LDC, {{"rd", 6}, {"ra", 255}, {"cb_index", 1}, {"offset", 0x40}, {"size", 4}}),
               encode(MX_TEX_B, {{"rd", 8}, {"ra", 0}, {"rb", 6}, {"ttype", 2}, {"mask", 0xF}})},
              res, {{{as_bits(centre(2, 4)), as_bits(centre(3, 4))}, texel_words(0, 0, 2, 3)}});
  expect_rows("TXQ.B",
              {encode(MX_LDC, {{"rd", 6}, {"ra", 255}, {"cb_index", 1}, {"offset", 0x40}, {"size", 4}}),
               encode(MX_TXQ_B, {{"rd", 8}, {"ra", 6}, {"query", 1}, {"mask", 0x3}})},
              res, {{{}, {4, 4}}});
}

// Surfaces: a texture of one format class read raw by SULD into r8.., and
// the same words written raw by SUST into an image of that format.
struct SurfaceClass {
  const char* what;
  int cls;
  GLenum internal_format, format, type;
  uint32_t size;        // size code of the access
  uint32_t bytes;       // per texel
  std::vector<uint32_t> words;  // the texel's raw words
};

TEST(SurfaceExec, RawAccessesRoundTripEveryFormatClass) {
  const SurfaceClass classes[] = {
      {"other: 32-bit floats", 0, GL_R32F, GL_RED, GL_FLOAT, 4, 4, {0x40490FDBu}},
      {"other: 128-bit", 0, GL_RGBA32F, GL_RGBA, GL_FLOAT, 6, 16, {0x3F800000u, 0xC0000000u, 0x00000001u, 0x7F7FFFFFu}},
      {"half floats", 1, GL_RGBA16F, GL_RGBA, GL_HALF_FLOAT, 5, 8, {0x3C00C000u, 0x7BFF0001u}},
      {"8-bit unorm", 2, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 4, 4, {0x80FF017Fu}},
      {"8-bit unorm, one byte", 2, GL_R8, GL_RED, GL_UNSIGNED_BYTE, 0, 1, {0xC3u}},
      {"16-bit unorm", 3, GL_RGBA16, GL_RGBA, GL_UNSIGNED_SHORT, 5, 8, {0xFFFF0001u, 0x80007FFFu}},
      {"16-bit unorm, one channel", 3, GL_R16, GL_RED, GL_UNSIGNED_SHORT, 2, 2, {0xBEEFu}},
  };
  for (const SurfaceClass& k : classes) {
    // A 4x2 surface whose texel (x, y) holds the words xor'd with 0x01010101 * (x + 4y).
    const uint32_t n = static_cast<uint32_t>(k.words.size());
    std::vector<uint8_t> bytes(8 * k.bytes);
    auto texel = [&](uint32_t i) {
      Words w = k.words;
      const uint32_t mask = k.bytes < 4 ? (1u << (8 * k.bytes)) - 1 : ~0u;
      for (uint32_t& v : w) v = (v ^ (0x01010101u * (i & 1))) & mask;  // keeps unorm ends in range
      return w;
    };
    for (uint32_t i = 0; i < 8; i++) {
      const Words w = texel(i);
      std::memcpy(bytes.data() + i * k.bytes, w.data(), k.bytes);
    }
    glslcheck::TextureData t(GL_TEXTURE_2D, k.internal_format, k.format, k.type, 4, 2);
    t.levels = {bytes};
    glslcheck::Resources res;
    res.textures = {t};
    res.tc[0] = k.cls;
    res.tb[0] = static_cast<int>(k.bytes);
    // SULD raw, byte addressed: x in bytes.
    std::vector<Expectation> loads;
    for (uint32_t i = 0; i < 8; i++) loads.push_back({{(i & 3) * k.bytes, i >> 2}, texel(i)});
    expect_rows((std::string("SULD ") + k.what).c_str(),
                {encode(MX_SULD, {{"rd", 8}, {"ra", 0}, {"raw", 1}, {"bound", 1}, {"itype", 3}, {"size", k.size},
                                  {"byte_addr", 1}})},
                res, loads);
    // SUST raw of texel (x, y)'s words from r2.. into a zeroed image, x in bytes.
    for (uint32_t i = 0; i < 8; i++) {
      glslcheck::ImageData im(GL_TEXTURE_2D, k.internal_format, k.format, k.type, 4, 2);
      im.texels.assign(8 * k.bytes, 0);
      glslcheck::Resources out;
      out.images = {im};
      out.ic[0] = k.cls;
      out.ib[0] = static_cast<int>(k.bytes);
      Words row = {(i & 3) * k.bytes, i >> 2};
      const Words w = texel(i);
      row.insert(row.end(), w.begin(), w.end());
      run({encode(MX_SUST, {{"rd", 2}, {"ra", 0}, {"raw", 1}, {"bound", 1}, {"itype", 3}, {"size", k.size}, {"byte_addr", 1}})},
          0, out, {row});
      std::vector<uint8_t> want(8 * k.bytes, 0);
      std::memcpy(want.data() + i * k.bytes, w.data(), std::min<size_t>(k.bytes, 4 * n));
      EXPECT_EQ(out.images[0].after, want) << "SUST " << k.what << " texel " << i;
    }
  }
}

}  // namespace
