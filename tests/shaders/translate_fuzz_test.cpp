// Random programs: random rows of the decode table with random free bits,
// branches to random places (inside and far outside the program, the header,
// around its end and the bitmaps' bound), random headers and indirect-branch
// tables; the memory, texture and surface forms with registers that hold
// addresses and handles. The translator must not fault (this suite runs
// under the sanitizers in CI) and every text must compile.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "shaders/glsl_check.h"
#include "support/maxwell_asm.h"
#include "shaders/translate_internal.h"

namespace {

std::mt19937_64 g_rng;

u64 rnd() { return g_rng(); }
u32 below(u32 n) { return static_cast<u32>(rnd() % n); }

// A word of the given row: its fixed bits, everything else random.
u64 word_of(const DecodeRow& row) { return row.value | (rnd() & ~row.mask); }

// Sets a signed 24-bit byte offset (bits 20-43) to reach about `to` from `from`.
u64 with_offset(u64 word, u32 from, i64 to) {
  const i64 offset = (to - static_cast<i64>(from) - 1) * 8;
  return (word & ~(0xFFFFFFull << 20)) | ((static_cast<u64>(offset) & 0xFFFFFF) << 20);
}

u64 with_field(u64 word, u32 lo, u32 width, u64 value) {
  const u64 mask = ((1ull << width) - 1) << lo;
  return (word & ~mask) | ((value << lo) & mask);
}

u64 with_guard(u64 word) {
  const u32 r = below(4);
  const u64 guard = r == 0 ? 7 : r == 1 ? 0xF : rnd() & 0xF;  // PT, never, any
  return (word & ~(0xFull << 16)) | (guard << 16);
}

const u32 kFocus[] = {MX_MOV_R,  MX_MOV_C, MX_MOV_I, MX_MOV32I, MX_IADD_R, MX_IADD_C, MX_IADD_I, MX_ISETP_R,
                      MX_ISETP_C, MX_ISETP_I, MX_STG,  MX_LDC,    MX_BRA,    MX_BRX,    MX_SSY,    MX_SYNC,
                      MX_PBK,    MX_BRK,   MX_PCNT,  MX_CONT,   MX_EXIT,   MX_RET,    MX_KIL,    MX_PRET,
                      MX_LOP_R,  MX_IPA,   MX_ALD,   MX_AST,    MX_OUT_R,  MX_LDG,    MX_LDS,    MX_STS,
                      MX_LDL,    MX_STL,   MX_ATOM,  MX_ATOMS,  MX_RED,    MX_TEX,    MX_TEX_B,  MX_TEXS,
                      MX_TLD,    MX_TLDS,  MX_TLD4,  MX_TLD4S,  MX_TXQ,    MX_TXQ_B,  MX_TMML_B, MX_SULD,
                      MX_SUST,   MX_BAR,   MX_VOTE,  MX_SHFL,   MX_FSWZADD};

std::vector<u8> random_program(u32 instructions) {
  const DecodeRow* table = shaders_decode_table();
  std::vector<u64> words(10, 0);
  for (u32 i = 0; i < 10; i++) words[i] = rnd();
  const u32 end = 11 + instructions + instructions / 3 + 1;
  while (words.size() < end) {
    const u32 index = static_cast<u32>(words.size());
    if (!shaders_is_instruction_word(index)) {
      words.push_back(rnd());
      continue;
    }
    const u32 r = below(10);
    u64 w;
    if (r < 6) {
      w = word_of(table[kFocus[below(std::size(kFocus))] - 1]);
    } else if (r < 9) {
      w = word_of(table[below(SHADERS_DECODE_ROWS)]);
    } else {
      w = rnd();  // often no row at all
    }
    const DecodeRow* row = shaders_decode(w);
    if (row && (row->id >= MX_BRA && row->id <= MX_PCNT)) {
      const u32 k = below(14);
      i64 to;
      if (k < 8) to = 11 + below(end - 10);
      else if (k == 8) to = -static_cast<i64>(below(1000));
      else if (k == 9) to = end + below(100000);
      else if (k == 10) to = below(11);                            // the header
      else if (k == 11) to = static_cast<i64>(end) - 1 + below(3);  // around the end
      else if (k == 12) to = 65534 + below(4);                      // around the bitmaps' bound
      else to = static_cast<i64>(index) + 1 - 0x100000 + below(4);  // the most negative offsets
      w = with_offset(w, index, to);
    }
    // Indirect branches use a few registers, and often follow a load of
    // their register from a constant buffer: their table is then read.
    if (row && row->id == MX_BRX && below(4) != 0) {
      const u32 reg = below(4);
      w = with_field(with_field(w, 8, 8, reg), 20, 24, static_cast<u64>(8 * static_cast<i64>(below(4)) - 8));
      const u32 before = static_cast<u32>(words.size()) - ((words.size() - 10) % 4 == 1 ? 2 : 1);
      if (below(2) && before >= SHADER_FIRST_INSTRUCTION) {
        const u64 ldc = with_field(word_of(*shaders_decode_row(MX_LDC)), 0, 8, reg);
        words[before] = below(4) ? with_field(ldc, 20, 16, 4 * below(64)) : ldc;
      }
    }
    // Memory and bindless forms often name registers 0-3, which moves from
    // descriptors and handle words fill: their tags and traces are then used.
    if (row && below(2)) {
      switch (row->id) {
        case MX_MOV_C:
          w = with_field(with_field(with_field(w, 0, 8, below(4)), 34, 5, 0), 20, 14, (0x110 + 16 * below(4)) / 4);
          break;
        case MX_LDG: case MX_STG: case MX_ATOM: case MX_RED: case MX_TXQ_B: w = with_field(w, 8, 8, below(4)); break;
        case MX_TEX_B: case MX_TMML_B: w = with_field(w, 20, 8, below(4)); break;
        case MX_SULD: case MX_SUST: w = with_field(w, 39, 8, below(4)); break;
        default: break;
      }
    }
    if (row && row->id == MX_EXIT && below(3) == 0) w = (w & ~0x1Full) | 0xF;
    if (below(3) == 0) w = with_guard(w);
    words.push_back(w);
  }
  return mxasm::to_bytes(words);
}

u32 g_table[64];

i32 random_reader(void*, u32, u32 offset, u32* out) {
  if (offset / 4 % 64 == 63) return 0;
  *out = g_table[offset / 4 % 64];
  return 1;
}

// Table entries: mostly forward targets; also backward, into the header,
// misaligned, and anything at all.
u32 table_entry() {
  switch (below(6)) {
    case 0: return static_cast<u32>(rnd());
    case 1: return static_cast<u32>(-8 * static_cast<i32>(below(200)));
    case 2: return 8 * below(40) + 1 + below(7);
    default: return 8 * below(40);
  }
}

// Indirect branches of the program that find a table through the reader.
int tables_read(const std::vector<u8>& bytes, const ShaderCbReader& reader) {
  u32 length = 0;
  shaders_program_hash(bytes.data(), static_cast<u32>(bytes.size()), &length);
  std::vector<u64> code(length / 8);
  if (!code.empty()) std::memcpy(code.data(), bytes.data(), code.size() * 8);
  int found = 0;
  u32 list[64];
  for (u32 i = SHADER_FIRST_INSTRUCTION; i < code.size(); i++) {
    const DecodeRow* row = shaders_is_instruction_word(i) ? shaders_decode(code[i]) : nullptr;
    if (row && row->id == MX_BRX && shaders_brx_targets(code.data(), i, static_cast<u32>(code.size()), reader, list, 64) >= 0)
      found++;
  }
  return found;
}

}  // namespace

TEST(TranslateFuzz, RandomProgramsTranslateToValidGlsl) {
  ASSERT_TRUE(glslcheck::gl_ready());
  g_rng.seed(0x5eed1234);
  const int stages[] = {0, 3, 4, 5};
  constexpr int kPrograms = 600;
  std::vector<std::pair<std::string, int>> texts;
  std::string mesa_failures;
  int mesa_failed = 0, tables = 0;
  for (int n = 0; n < kPrograms; n++) {
    const int stage = stages[n % 4];
    std::vector<u8> bytes = random_program(4 + below(60));
    // Sometimes cut the last word in half or hand over less than a header.
    if (below(8) == 0) bytes.resize(bytes.size() - 1 - below(7));
    if (below(40) == 0) bytes.resize(below(90));
    for (u32& t : g_table) t = table_entry();
    ShaderOptions options = glslcheck::driver_options();
    for (bool* flag : {&options.always_switch, &options.dynamic_stacks, &options.no_structure}) *flag = below(4) == 0;
    ShaderCbReader reader;
    if (below(2)) reader.read = random_reader;
    ShaderInfo info{};
    info.in.input_primitive = below(7);
    info.in.rt_int_mask = static_cast<u32>(rnd());
    info.in.rt_signed_mask = static_cast<u32>(rnd());
    info.in.vertex_attr_int_mask = static_cast<u32>(rnd());
    info.in.local_size_x = below(3);
    const std::string text = glslcheck::translate(bytes, stage, &info, &options, reader);
    if (reader.read) tables += tables_read(bytes, reader);
    ASSERT_EQ(text.rfind("#version 440 core\n", 0), 0u);
    EXPECT_LE(info.gbuf_count, 16u);
    EXPECT_LE(info.untranslated_count, bytes.size() / 8);
    const std::string mesa = glslcheck::mesa_errors(text, stage);
    if (!mesa.empty() && mesa_failed++ < 2) mesa_failures += mesa;
    texts.emplace_back(text, stage);
  }
  EXPECT_EQ(mesa_failed, 0) << mesa_failures;
  // The generator reaches every layout and the run-time stacks.
  int sw = 0, block = 0, structured = 0, stacks = 0;
  for (const auto& [text, stage] : texts) {
    sw += text.find("switch(pc){") != std::string::npos;
    block += text.find("if(pc == 11u) do {") != std::string::npos;
    structured += text.find("pc") == std::string::npos && text.find("  if(") != std::string::npos;
    stacks += text.find("_sp=0;") != std::string::npos;
  }
  std::printf("switch %d, block %d, structured %d, run-time stacks %d of %d; %d indirect-branch tables read\n", sw,
              block, structured, stacks, kPrograms, tables);
  EXPECT_GT(tables, 20);
  EXPECT_GT(sw, 10);
  EXPECT_GT(block, 10);
  EXPECT_GT(structured, 10);
  EXPECT_GT(stacks, 10);
  for (size_t at = 0; at < texts.size(); at += 80) {
    const std::vector<std::pair<std::string, int>> batch(texts.begin() + static_cast<long>(at),
                                                         texts.begin() + static_cast<long>(std::min(at + 80, texts.size())));
    const std::string errors = glslcheck::glslang_errors(batch);
    EXPECT_EQ(errors, "") << errors.substr(0, 20000);
  }
}
