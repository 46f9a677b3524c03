#pragma once
// A compute program from the assembler, shared by the compute tests and the
// sample game's program generator: invocation i (blocks of 64) writes 3i + 1
// into word 2i + 1 of the global buffer whose descriptor is at c[0][0x110].
// The code alone: a launch reads no header.
#include <cstdint>
#include <vector>

#include "support/maxwell_asm.h"

namespace mxasm {

inline std::vector<uint8_t> odd_words_compute_program() {
  Program p;
  p.emit(MX_MOV_C, {{"rd", 8}, {"cb_index", 0}, {"cb_offset", 0x110}});
  p.emit(MX_S2R, {{"rd", 0}, {"sr", 0x21}});  // tid.x
  p.emit(MX_S2R, {{"rd", 1}, {"sr", 0x25}});  // ctaid.x
  p.emit(MX_ISCADD_R, {{"rd", 2}, {"ra", 1}, {"rb", 0}, {"shift", 6}});
  p.emit(MX_IMUL32I, {{"rd", 3}, {"ra", 2}, {"imm32", 3}});
  p.emit(MX_IADD32I, {{"rd", 3}, {"ra", 3}, {"imm32", 1}});
  p.emit(MX_ISCADD_R, {{"rd", 4}, {"ra", 2}, {"rb", 8}, {"shift", 3}});
  p.emit(MX_STG, {{"rd", 3}, {"ra", 4}, {"offset", 4}, {"size", 4}});
  p.emit(MX_EXIT, {{"cc", 15}});
  std::vector<uint8_t> bytes = p.bytes();
  bytes.erase(bytes.begin(), bytes.begin() + 80);
  return bytes;
}

}  // namespace mxasm
