#pragma once
// Test-side Maxwell assembler: builds instruction words from each form's
// fixed bits and named fields, and whole programs (80-byte header, then
// scheduling word + three instructions per group from word 10).
//
// Its pattern and field tables are written apart from the decoder's, so a
// slip in either shows up when a test decodes what this one encodes.
//
// Errors (unknown id or field, value out of range, a field touching a fixed
// bit, two fields disagreeing on a shared bit, an unbound label) throw
// std::invalid_argument, which fails the calling test with the message.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "shaders/decode.h"

namespace mxasm {

struct FieldValue {
  std::string_view name;
  int64_t value;
};

// Field names (a form has only the ones the text gives it; see fields_of):
//   guard (16-18, defaults to 7 = PT), guard_neg (19), cc (0-4, condition-code
//   test of BRA and EXIT), rd, ra, rb, rc, pa (3-5), pb (0-2),
//   cb_index, cb_offset (a BYTE offset, multiple of 4; stored as words),
//   imm20 (signed 20-bit, top bit in 56), fimm (float bit pattern whose low
//   12 bits are 0: top 19 bits in 20-38, sign in 56), imm32 (20-51),
//   himm (two halves packed low | high << 16, each with low 6 bits 0),
//   pred/pred_neg (39-41/42), offset (byte offsets of branches and memory),
//   attr (attribute byte address), and the per-family modifier names.
uint64_t encode(uint32_t id, std::initializer_list<FieldValue> fields = {});

// Byte offset that makes the branch at word `from` reach instruction word `to`.
int64_t branch_offset(uint32_t from, uint32_t to);

// Bit pattern of a float, for fimm/imm32 operands.
uint32_t float_bits(float f);

// Shader program header (twenty 32-bit words), zero by default as compute
// programs use it. Setters place the fields the translator reads.
struct Header {
  uint32_t word[20] = {};

  // Geometry: output topology (word 3 bits 24-27), maximum output vertices
  // (word 4 bits 0-11), invocation count (word 2 bits 24-31).
  Header& output_topology(uint32_t topology);
  Header& max_output_vertices(uint32_t count);
  Header& invocations(uint32_t count);
  // Fragment input map: byte 24 + attribute, two bits per component
  // (1 constant, 2 perspective, 3 screen-linear).
  Header& input_mode(uint32_t attribute, uint32_t component, uint32_t mode);
  // Fragment output map: word 18, four component-enable bits per target 0-7.
  Header& output_mask(uint32_t target, uint32_t component_mask);
  // Fragment depth output: word 19 bit 1.
  Header& depth_written(bool on);
};

enum InputMode : uint32_t { kInputConstant = 1, kInputPerspective = 2, kInputScreenLinear = 3 };

struct Label {
  int id = -1;
};

// Appends instructions from word 11 on, putting a scheduling word before
// every group of three.
class Program {
 public:
  // Decodes as an unconditional EXIT: a pass that wrongly decodes a
  // scheduling word ends the program early and shows it.
  static constexpr uint64_t kSchedulingWord = 0xE30000000007000Full;

  Program() = default;
  explicit Program(const Header& header) : header_(header) {}

  Header& header() { return header_; }

  // Word index the next instruction will take.
  uint32_t here() const;
  // Appends one instruction word; returns its word index.
  uint32_t emit(uint64_t word);
  // Word literals written as ...ull are unsigned long long, which is not
  // uint64_t here; without this they would be ambiguous with emit(id).
  template <typename W, typename = std::enable_if_t<std::is_same_v<W, unsigned long long> &&
                                                    !std::is_same_v<W, uint64_t>>>
  uint32_t emit(W word) {
    return emit(static_cast<uint64_t>(word));
  }
  uint32_t emit(uint32_t id, std::initializer_list<FieldValue> fields = {});
  // Replaces the instruction at a word index returned by emit.
  void patch(uint32_t index, uint64_t word);

  Label new_label();
  // Binds the label to here().
  void bind(Label label);
  // Appends a branch-type instruction (BRA, SSY, PBK, PCNT, ...) whose
  // offset is filled in once the label is bound (by words()/bytes()).
  uint32_t emit_branch(uint32_t id, Label target, std::initializer_list<FieldValue> fields = {});
  // Same with a known target word index.
  uint32_t emit_branch_to(uint32_t id, uint32_t target, std::initializer_list<FieldValue> fields = {});

  // Header words 0-9 followed by the code words.
  std::vector<uint64_t> words() const;
  std::vector<uint8_t> bytes() const;

 private:
  struct Fixup {
    uint32_t index;
    uint32_t id;
    int label;
    std::vector<std::pair<std::string, int64_t>> fields;
  };
  Header header_;
  std::vector<uint64_t> code_;  // from word 10 on, scheduling words included
  std::vector<int64_t> labels_;
  std::vector<Fixup> fixups_;
};

// Little-endian bytes of words.
std::vector<uint8_t> to_bytes(const std::vector<uint64_t>& words);

// --- Table introspection, for the consistency check ---

struct FieldInfo {
  std::string name;
  uint64_t mask;       // bits the field occupies
  std::string group;   // fields of one group with different choices are
  std::string choice;  // alternatives selected by a mode bit, and may overlap
  int64_t all_ones;    // a value that sets every bit of the field
};

// Fields of a form, guard and guard_neg included; empty for an unknown id.
std::vector<FieldInfo> fields_of(uint32_t id);

// The form's own copy of its opcode pattern (bits 63..48), or null.
const char* pattern_of(uint32_t id);

struct Conflict {
  uint32_t id;
  std::string field;
  std::string other;  // empty: the field touches the form's fixed bits
  uint64_t bits;
};

// Every field touching a fixed bit, and every pair of fields of one form
// that share bits without being alternatives.
std::vector<Conflict> check_table();

}  // namespace mxasm
