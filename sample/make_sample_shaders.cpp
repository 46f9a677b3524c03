// Writes the sample game's Maxwell programs as a header of u32 words, built
// with the test assembler: a vertex program that passes attribute 0 to the
// position, and a fragment program whose colour is the first four words of
// constant bank 1, fragment programs that sample a texture, and the compute
// program the game launches.
#include <cstdio>
#include <vector>

#include "support/maxwell_asm.h"
#include "support/odd_words_program.h"

namespace {

std::vector<uint8_t> vertex_program() {
  mxasm::Program p;
  p.emit(MX_ALD, {{"rd", 0}, {"ra", 255}, {"attr", 0x80}, {"size", 3}});
  p.emit(MX_AST, {{"rd", 0}, {"ra", 255}, {"attr", 0x70}, {"size", 3}});
  p.emit(MX_EXIT, {{"cc", 15}});
  return p.bytes();
}

std::vector<uint8_t> bank_colour_fragment_program() {
  mxasm::Header h;
  h.output_mask(0, 0xF);
  mxasm::Program p(h);
  for (int c = 0; c < 4; c++) p.emit(MX_MOV_C, {{"rd", c}, {"cb_index", 1}, {"cb_offset", 4 * c}});
  p.emit(MX_EXIT, {{"cc", 15}});
  return p.bytes();
}

// Attribute 0 to the position, attribute 1 to output 0.
std::vector<uint8_t> colour_vertex_program() {
  mxasm::Program p;
  p.emit(MX_ALD, {{"rd", 0}, {"ra", 255}, {"attr", 0x80}, {"size", 3}});
  p.emit(MX_ALD, {{"rd", 4}, {"ra", 255}, {"attr", 0x90}, {"size", 3}});
  p.emit(MX_AST, {{"rd", 0}, {"ra", 255}, {"attr", 0x70}, {"size", 3}});
  p.emit(MX_AST, {{"rd", 4}, {"ra", 255}, {"attr", 0x80}, {"size", 3}});
  p.emit(MX_EXIT, {{"cc", 15}});
  return p.bytes();
}

// The colour is input 0, constant over each primitive.
std::vector<uint8_t> input_colour_fragment_program() {
  mxasm::Header h;
  for (uint32_t c = 0; c < 4; c++) h.input_mode(0, c, mxasm::kInputConstant);
  h.output_mask(0, 0xF);
  mxasm::Program p(h);
  for (int c = 0; c < 4; c++) p.emit(MX_IPA, {{"rd", c}, {"rb", 255}, {"attr", 0x80 + 4 * c}});
  p.emit(MX_EXIT, {{"cc", 15}});
  return p.bytes();
}

// Stores 0x600D to word 2 of the global buffer whose descriptor is at
// c[0][0x110], and draws white.
std::vector<uint8_t> global_store_fragment_program() {
  mxasm::Header h;
  h.output_mask(0, 0xF);
  mxasm::Program p(h);
  p.emit(MX_MOV_C, {{"rd", 8}, {"cb_index", 0}, {"cb_offset", 0x110}});
  p.emit(MX_MOV32I, {{"rd", 9}, {"imm32", 0x600D}});
  p.emit(MX_STG, {{"rd", 9}, {"ra", 8}, {"offset", 8}, {"size", 4}});
  for (int c = 0; c < 4; c++) p.emit(MX_MOV32I, {{"rd", c}, {"imm32", mxasm::float_bits(1.0f)}});
  p.emit(MX_EXIT, {{"cc", 15}});
  return p.bytes();
}

// Samples the texture whose handle is word 0 of the texture bank (the bank
// register's) at input 0's components `first` and `first` + 1, with a third
// coordinate `third` for a volume or a cube (0 for 2D), with the sampler type
// `ttype` (2 2D, 4 3D, 6 cube); the texel is the colour.
std::vector<uint8_t> texture_fragment_program(uint32_t ttype, int first, float third) {
  mxasm::Header h;
  for (uint32_t c = 0; c < 4; c++) h.input_mode(0, c, mxasm::kInputScreenLinear);
  h.output_mask(0, 0xF);
  mxasm::Program p(h);
  for (int c = 0; c < 2; c++) p.emit(MX_IPA, {{"rd", c}, {"rb", 255}, {"attr", 0x80 + 4 * (first + c)}});
  if (ttype != 2) p.emit(MX_MOV32I, {{"rd", 2}, {"imm32", mxasm::float_bits(third)}});
  p.emit(MX_TEX, {{"rd", 0}, {"ra", 0}, {"handle", 0}, {"ttype", ttype}, {"mask", 0xF}});
  p.emit(MX_EXIT, {{"cc", 15}});
  return p.bytes();
}

void write_words(FILE* f, const char* name, const std::vector<uint8_t>& bytes) {
  std::fprintf(f, "inline constexpr u32 %s[] = {", name);
  for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    const uint32_t w = bytes[i] | bytes[i + 1] << 8 | bytes[i + 2] << 16 | static_cast<uint32_t>(bytes[i + 3]) << 24;
    std::fprintf(f, "%s%s0x%08X", i ? "," : "", i % 32 == 0 ? "\n    " : " ", w);
  }
  std::fprintf(f, "};\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_sample_shaders <header>\n");
    return 2;
  }
  FILE* f = std::fopen(argv[1], "w");
  if (!f) return 1;
  std::fprintf(f, "#pragma once\n// Written by make_sample_shaders: the sample game's Maxwell programs.\n");
  std::fprintf(f, "#include \"host/types.h\"\n\nnamespace sample {\n");
  write_words(f, "vertex_program_words", vertex_program());
  write_words(f, "bank_colour_program_words", bank_colour_fragment_program());
  write_words(f, "colour_vertex_program_words", colour_vertex_program());
  write_words(f, "input_colour_program_words", input_colour_fragment_program());
  write_words(f, "global_store_program_words", global_store_fragment_program());
  // The textured panels: input 0 holds (u, v) then a cube direction's x and y.
  write_words(f, "texture_2d_program_words", texture_fragment_program(2, 0, 0.0f));
  write_words(f, "texture_cube_program_words", texture_fragment_program(6, 2, 0.3f));
  write_words(f, "texture_3d_program_words", texture_fragment_program(4, 0, 0.53f));
  write_words(f, "odd_words_compute_words", mxasm::odd_words_compute_program());
  std::fprintf(f, "}  // namespace sample\n");
  return std::fclose(f) == 0 ? 0 : 1;
}
