#pragma once
// Maxwell program identity and instruction decoding.
//
// A program is an array of little-endian 64-bit words indexed from the first
// byte of its 80-byte header: words 0-9 are the header, and from word 10 on
// every fourth word (10 + 4k) is a scheduling word that is never decoded.
// The first instruction is word 11. The words come from guest memory, so
// every routine here is bounded by the size it is given.
#include "host/types.h"

using ShaderKey = u64;

// Offset basis of the runtime's keys (not the published FNV-1a basis).
inline constexpr u64 SHADER_KEY_BASIS = 0x14650fb0739d0383ull;
inline constexpr u64 FNV1A64_PUBLISHED_BASIS = 0xcbf29ce484222325ull;
inline constexpr u64 FNV1A64_PRIME = 0x100000001b3ull;

inline constexpr u32 SHADER_HEADER_WORDS = 10;
inline constexpr u32 SHADER_HEADER_BYTES = 80;
inline constexpr u32 SHADER_FIRST_INSTRUCTION = 11;
// The end scan gives up after this word index (the word after it is the last
// one considered).
inline constexpr u32 SHADER_SCAN_LIMIT = 0x4000;

// One row of the decode table. pattern holds bits 63 down to 48: '0' and '1'
// are fixed, '-' is free. mask, value and fixed_bits are filled by
// shaders_decode_init.
struct DecodeRow {
  const char* pattern;
  u32 id;
  const char* mnemonic;
  u64 mask;
  u64 value;
  i32 fixed_bits;
};

// Instruction ids (1-250). Forms of one instruction share a mnemonic:
// _R register, _C constant buffer, _I immediate; _RC and _CR name the
// forms whose second and third operands are (register, constant buffer)
// and (constant buffer, register).
enum ShaderOp : u32 {
  MX_FADD_R = 1, MX_FADD_C, MX_FADD_I, MX_FADD32I,
  MX_FMUL_R = 5, MX_FMUL_C, MX_FMUL_I, MX_FMUL32I,
  MX_FFMA_R = 9, MX_FFMA_RC, MX_FFMA_CR, MX_FFMA_I, MX_FFMA32I,
  MX_FMNMX_R = 14, MX_FMNMX_C, MX_FMNMX_I,
  MX_FSETP_R = 17, MX_FSETP_C, MX_FSETP_I,
  MX_FSET_R = 20, MX_FSET_C, MX_FSET_I,
  MX_FCMP_R = 23, MX_FCMP_RC, MX_FCMP_CR, MX_FCMP_I,
  MX_MUFU = 27,
  MX_RRO_R = 28, MX_RRO_C, MX_RRO_I,
  MX_F2F_R = 31, MX_F2F_C, MX_F2F_I,
  MX_F2I_R = 34, MX_F2I_C, MX_F2I_I,
  MX_I2F_R = 37, MX_I2F_C, MX_I2F_I,
  MX_I2I_R = 40, MX_I2I_C, MX_I2I_I,
  MX_MOV_R = 43, MX_MOV_C, MX_MOV_I, MX_MOV32I,
  MX_IADD_R = 47, MX_IADD_C, MX_IADD_I, MX_IADD32I,
  MX_IADD3_R = 51, MX_IADD3_C, MX_IADD3_I,
  MX_ISCADD_R = 54, MX_ISCADD_C, MX_ISCADD_I, MX_ISCADD32I,
  MX_IMNMX_R = 58, MX_IMNMX_C, MX_IMNMX_I,
  MX_ISETP_R = 61, MX_ISETP_C, MX_ISETP_I,
  MX_ISET_R = 64, MX_ISET_C, MX_ISET_I,
  MX_ICMP_R = 67, MX_ICMP_RC, MX_ICMP_CR, MX_ICMP_I,
  MX_LOP_R = 71, MX_LOP_C, MX_LOP_I, MX_LOP32I,
  MX_LOP3_R = 75, MX_LOP3_C, MX_LOP3_I,
  MX_SHL_R = 78, MX_SHL_C, MX_SHL_I,
  MX_SHR_R = 81, MX_SHR_C, MX_SHR_I,
  MX_SHF_L_R = 84, MX_SHF_L_I,
  MX_SHF_R_R = 86, MX_SHF_R_I,
  MX_BFE_R = 88, MX_BFE_C, MX_BFE_I,
  MX_BFI_R = 91, MX_BFI_RC, MX_BFI_CR, MX_BFI_I,
  MX_SEL_R = 95, MX_SEL_C, MX_SEL_I,
  MX_POPC_R = 98, MX_POPC_C, MX_POPC_I,
  MX_FLO_R = 101, MX_FLO_C, MX_FLO_I,
  MX_PRMT_R = 104, MX_PRMT_RC, MX_PRMT_CR, MX_PRMT_I,
  MX_XMAD_R = 108, MX_XMAD_RC, MX_XMAD_CR, MX_XMAD_I,
  MX_IMUL_R = 112, MX_IMUL_C, MX_IMUL_I, MX_IMUL32I,
  MX_IMAD_R = 116, MX_IMAD_RC, MX_IMAD_CR, MX_IMAD_I, MX_IMAD32I,
  MX_LEA_HI_R = 121, MX_LEA_HI_C, MX_LEA_R, MX_LEA_C, MX_LEA_I,
  MX_PSETP = 126, MX_PSET,
  MX_P2R_R = 128, MX_P2R_C, MX_P2R_I,
  MX_R2P_R = 131, MX_R2P_C, MX_R2P_I,
  MX_CSET = 134, MX_CSETP,
  MX_S2R = 136, MX_CS2R,
  MX_IPA = 138, MX_ALD, MX_AST,
  MX_OUT_R = 141, MX_OUT_C, MX_OUT_I,
  MX_LDC = 144, MX_LDG, MX_STG, MX_LDS, MX_STS, MX_LDL, MX_STL, MX_LD, MX_ST,
  MX_ATOM = 153, MX_ATOMS, MX_RED, MX_ATOM_CAS, MX_ATOMS_CAS,
  MX_TEX = 158, MX_TEX_B, MX_TEXS, MX_TLD, MX_TLDS, MX_TLD4, MX_TLD4S,
  MX_TXQ = 165, MX_TXQ_B, MX_TMML, MX_TMML_B, MX_TXD,
  MX_SULD = 170, MX_SUST, MX_SURED,
  MX_BRA = 173, MX_BRX, MX_SSY, MX_SYNC, MX_PBK, MX_BRK, MX_PCNT, MX_CONT,
  MX_EXIT = 181, MX_KIL, MX_JMP, MX_CAL, MX_RET, MX_PRET, MX_PEXIT,
  MX_NOP = 188, MX_BAR, MX_MEMBAR, MX_DEPBAR,
  MX_VOTE = 192, MX_VOTE_VTG, MX_SHFL, MX_FSWZADD,
  MX_FCHK_R = 196, MX_FCHK_C, MX_FCHK_I,
  MX_HADD2_R = 199, MX_HADD2_C, MX_HADD2_I, MX_HADD2_32I,
  MX_HMUL2_R = 203, MX_HMUL2_C, MX_HMUL2_I, MX_HMUL2_32I,
  MX_HFMA2_R = 207, MX_HFMA2_RC, MX_HFMA2_CR, MX_HFMA2_I, MX_HFMA2_32I,
  MX_HSETP2_R = 212, MX_HSETP2_C, MX_HSETP2_I,
  MX_HSET2_R = 215, MX_HSET2_C, MX_HSET2_I,
  MX_DADD_R = 218, MX_DADD_C, MX_DADD_I,
  MX_DMUL_R = 221, MX_DMUL_C, MX_DMUL_I,
  MX_DFMA_R = 224, MX_DFMA_RC, MX_DFMA_CR, MX_DFMA_I,
  MX_DSETP_R = 228, MX_DSETP_C, MX_DSETP_I,
  MX_DMNMX_R = 231, MX_DMNMX_C, MX_DMNMX_I,
  MX_VMNMX = 234, MX_VMAD, MX_VSETP, MX_VADD,
  MX_IDE = 238, MX_CCTL, MX_CCTLL, MX_BPT, MX_ISBERD, MX_AL2P, MX_PIXLD,
  MX_TXA = 245, MX_B2R, MX_R2B, MX_LEPC, MX_SETCRSPTR, MX_GETCRSPTR,
};

inline constexpr u32 SHADERS_DECODE_ROWS = 250;

// Builds masks, the specificity order and the 65,536-entry lookup once per
// process; safe to call from any thread, and called by the functions below
// when needed.
void shaders_decode_init();

// The row of an instruction word, or null when no row matches. EXIT with a
// condition-code test of 0x1C decodes as NOP.
const DecodeRow* shaders_decode(u64 word);

// The table in id order (row id i at index i - 1), SHADERS_DECODE_ROWS long,
// with its masks built.
const DecodeRow* shaders_decode_table();

// The row of an id, or null outside 1-250.
const DecodeRow* shaders_decode_row(u32 id);

// Word index reached by the branch at word `index`: the signed 24-bit byte
// offset of bits 20-43 relative to the next word, moved past a scheduling
// word. Unsigned arithmetic: a target before the program wraps to a large
// index, which callers must bound-check like any other.
u32 shaders_branch_target(u64 word, u32 index);

// Finds where the program ends and returns its key. size is the number of
// bytes readable at program (any value; only whole words are scanned);
// *length, when given, receives the bytes the key covers (at most size).
ShaderKey shaders_program_hash(const void* program, u32 size, u32* length = nullptr);

// FNV-1a 64 over size bytes from the given offset basis.
u64 shaders_fnv1a64(u64 basis, const void* data, size_t size);

// True for word indices that hold instructions (not header, not scheduling).
inline constexpr bool shaders_is_instruction_word(u32 index) {
  return index >= SHADER_FIRST_INSTRUCTION && (index - SHADER_HEADER_WORDS) % 4 != 0;
}

// Guard (bits 16-19) is PT, not negated.
inline constexpr bool shaders_is_unconditional(u64 word) {
  return ((word >> 16) & 0xF) == 0x7;
}
