// Memory, atomics, the barrier and the warp operations on llvmpipe against
// byte-level models: loads and stores of every size at every byte offset and
// at offsets off the buffer, sub-word stores that keep the other bytes and
// survive racing writers, 64 invocations of every atomic on one word, and
// each warp operation as one invocation alone in its warp sees it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "shaders/emit_exec.h"
#include "shaders/glsl_check.h"

using emitexec::Words;
using mxasm::encode;

namespace {

constexpr uint32_t kBase = 20;      // slot 0's address (c[0][0x110])
constexpr uint32_t kTid = 30;       // invocation index
constexpr uint32_t kSlotBase = 0x10000;

uint32_t pattern(uint32_t i) { return i * 0x9E3779B1u + 0x80FF7F01u; }

Words patterned(uint32_t words) {
  Words w(words);
  for (uint32_t i = 0; i < words; i++) w[i] = pattern(i);
  return w;
}

// r20 = slot 0's address, r0-r5 = c[1][0..20], r30 = the invocation index.
mxasm::Program prologue() {
  mxasm::Program p;
  p.emit(MX_MOV_C, {{"rd", kBase}, {"cb_index", 0}, {"cb_offset", 0x110}});
  for (uint32_t i = 0; i < 6; i++) p.emit(MX_MOV_C, {{"rd", i}, {"cb_index", 1}, {"cb_offset", 4 * i}});
  p.emit(MX_S2R, {{"rd", kTid}, {"sr", 33}});
  return p;
}

struct RunSetup {
  uint32_t local_size = 1;
  int32_t shared_bytes = 0;
  Words initial;      // slot 0 before each run
  uint32_t words = 0;  // slot 0's length
  Words cb0;          // words of constant buffer 0 besides slot 0's descriptor
  Words marks;        // the write-mark buffer, when it tracks
};

// Translates p as a compute program and runs it once per row; slot 0 after each.
std::vector<Words> run(mxasm::Program p, RunSetup& s, const std::vector<Words>& rows, std::string* text_out = nullptr) {
  p.emit(MX_EXIT, {{"cc", 15}});
  ShaderOptions options = glslcheck::driver_options();
  ShaderInfo info{};
  info.in.local_size_x = s.local_size;
  info.in.shared_memory_size = s.shared_bytes;
  const std::string text = glslcheck::translate(p.bytes(), 5, &info, &options);
  if (text_out) *text_out = text;
  EXPECT_EQ(info.untranslated_count, 0u) << info.first_untranslated << "\n" << text;
  Words cb0 = s.cb0;
  cb0.resize(std::max<size_t>(cb0.size(), 0x110 / 4 + 1), 0);
  cb0[0x110 / 4] = kSlotBase;
  glslcheck::Resources res;
  res.global = s.initial;
  res.marks = s.marks;
  std::string error;
  std::vector<Words> padded = rows;
  for (Words& r : padded) r.resize(6, 0);
  const std::vector<Words> got = glslcheck::run_compute(text, cb0, padded, s.words, &error, &res);
  s.marks = res.marks;
  EXPECT_EQ(got.size(), rows.size()) << error << "\n" << text;
  return got;
}

// Compares each run's slot 0 with the model's; reports the first few words.
void expect_buffers(const char* what, const std::vector<Words>& rows, const std::vector<Words>& got,
                    const std::function<Words(const Words&)>& model, const std::string& text) {
  int shown = 0;
  for (size_t i = 0; i < got.size() && i < rows.size(); i++) {
    const Words want = model(rows[i]);
    for (size_t k = 0; k < want.size() && k < got[i].size(); k++) {
      if (got[i][k] == want[k]) continue;
      ADD_FAILURE() << what << ": row " << i << " (r0 = " << std::hex << rows[i][0] << "): word " << std::dec << k
                    << " is " << std::hex << got[i][k] << ", the model gives " << want[k] << std::dec
                    << (shown == 0 ? "\n" + text : std::string());
      if (++shown >= 4) return;
    }
  }
}

uint32_t sign_extend(uint32_t v, uint32_t bits) {
  return static_cast<uint32_t>(static_cast<int32_t>(v << (32 - bits)) >> (32 - bits));
}

// A load of a size code from a byte offset of words: each word past the end
// reads 0; sub-word loads extract from the word that holds them.
Words model_load(const Words& mem, uint32_t offset, uint32_t size, uint32_t index_mask = ~0u) {
  auto word = [&](uint32_t j) {
    j &= index_mask;
    return j < mem.size() ? mem[j] : 0u;
  };
  if (size >= 4) {
    const uint32_t count = size == 4 ? 1 : size == 5 ? 2 : 4;
    Words out;
    for (uint32_t k = 0; k < count; k++) out.push_back(word((offset >> 2) + k));
    return out;
  }
  const uint32_t bits = size < 2 ? 8 : 16;
  const uint32_t shift = (offset & (size < 2 ? 3u : 2u)) * 8;
  const uint32_t v = (word(offset >> 2) >> shift) & ((1u << bits) - 1);
  return {(size == 1 || size == 3) ? sign_extend(v, bits) : v};
}

void model_store(Words& mem, uint32_t offset, uint32_t size, const Words& values, uint32_t index_mask = ~0u) {
  if (size >= 4) {
    const uint32_t count = size == 4 ? 1 : size == 5 ? 2 : 4;
    for (uint32_t k = 0; k < count; k++) {
      const uint32_t j = ((offset >> 2) + k) & index_mask;
      if (j < mem.size()) mem[j] = values[k];
    }
    return;
  }
  const uint32_t j = (offset >> 2) & index_mask;
  if (j >= mem.size()) return;
  const uint32_t mask = size < 2 ? 0xFFu : 0xFFFFu, shift = (offset & (size < 2 ? 3u : 2u)) * 8;
  mem[j] = (mem[j] & ~(mask << shift)) | ((values[0] & mask) << shift);
}

uint32_t words_of(uint32_t size) { return size < 5 ? 1 : size == 5 ? 2 : 4; }
uint32_t alignment(uint32_t size) { return size < 2 ? 1 : size < 4 ? 2 : 4 * words_of(size); }

// Byte offsets for a size: each aligned place in the first words, the
// places around `end` (the end of the memory, where wide accesses are cut),
// and the given offsets far off it.
std::vector<Words> offsets_for(uint32_t size, uint32_t end, std::initializer_list<uint32_t> far) {
  std::vector<Words> rows;
  const uint32_t align = alignment(size);
  for (uint32_t off = 0; off < 24; off += align) rows.push_back({off});
  for (uint32_t off = end - 24; off < end + 8; off += align) rows.push_back({off});
  for (uint32_t off : far) rows.push_back({off & ~(align - 1)});
  return rows;
}

const Words kStoreValues = {0xA1B2C3D4u, 0x15263748u, 0x8899AABBu, 0x01234567u};

TEST(MemoryExec, GlobalLoadsOfEverySizeAndOffset) {
  // Slot 0 holds 46 words; the loaded words go to words 40-43. Reads past the
  // 46th word give 0, a word at a time.
  for (uint32_t size = 0; size < 8; size++) {
    mxasm::Program p = prologue();
    p.emit(MX_IADD_R, {{"rd", 21}, {"ra", kBase}, {"rb", 0}});
    p.emit(MX_LDG, {{"rd", 8}, {"ra", 21}, {"offset", 0}, {"size", size}});
    for (uint32_t k = 0; k < words_of(size); k++)
      p.emit(MX_STG, {{"rd", 8 + k}, {"ra", kBase}, {"offset", 4 * (40 + k)}, {"size", 4}});
    RunSetup s;
    s.initial = patterned(46);
    s.words = 46;
    const std::vector<Words> rows = offsets_for(size, 46 * 4, {0x7FFFFFF0u, 0xFFFFFFF0u, 0xFFFFFFFCu, 0x1000u});
    std::string text;
    const std::vector<Words> got = run(p, s, rows, &text);
    expect_buffers(("LDG size " + std::to_string(size)).c_str(), rows, got, [&](const Words& r) {
      Words want = patterned(46);
      const Words v = model_load(want, r[0], size);
      std::copy(v.begin(), v.end(), want.begin() + 40);
      return want;
    }, text);
  }
}

TEST(MemoryExec, GlobalStoresKeepTheOtherBytesAndDropWritesOffTheBuffer) {
  for (uint32_t size = 0; size < 8; size++) {
    mxasm::Program p = prologue();
    p.emit(MX_IADD_R, {{"rd", 21}, {"ra", kBase}, {"rb", 0}});
    p.emit(MX_STG, {{"rd", 1}, {"ra", 21}, {"offset", 0}, {"size", size}});
    RunSetup s;
    s.initial = patterned(46);
    s.words = 46;
    std::vector<Words> rows = offsets_for(size, 46 * 4, {0x7FFFFFF0u, 0xFFFFFFF0u, 0xFFFFFFFCu, 0x1000u});
    for (Words& r : rows) r.insert(r.end(), kStoreValues.begin(), kStoreValues.end());
    std::string text;
    const std::vector<Words> got = run(p, s, rows, &text);
    expect_buffers(("STG size " + std::to_string(size)).c_str(), rows, got, [&](const Words& r) {
      Words want = patterned(46);
      model_store(want, r[0], size, {r[1], r[2], r[3], r[4]});
      return want;
    }, text);
  }
}

TEST(MemoryExec, ConstantBufferLoadsOfEverySizeWithTheirIndexMasked) {
  // c[0] holds a pattern in its 64 KiB (slot 0's descriptor at 0x110 aside);
  // a byte offset past the buffer wraps into it.
  Words cb0(16384);
  for (uint32_t i = 0; i < cb0.size(); i++) cb0[i] = pattern(i);
  cb0[0x110 / 4] = kSlotBase;
  for (uint32_t size = 0; size < 6; size++) {
    mxasm::Program p = prologue();
    p.emit(MX_LDC, {{"rd", 8}, {"ra", 0}, {"cb_index", 0}, {"offset", 4}, {"size", size}});
    for (uint32_t k = 0; k < words_of(size); k++)
      p.emit(MX_STG, {{"rd", 8 + k}, {"ra", kBase}, {"offset", 4 * k}, {"size", 4}});
    RunSetup s;
    s.cb0 = cb0;
    s.words = 2;
    const std::vector<Words> rows = offsets_for(size, 65536, {0x10000u + 8, 0xFFFFFFF8u, 0x7FFFFFF0u});
    std::string text;
    const std::vector<Words> got = run(p, s, rows, &text);
    expect_buffers(("LDC size " + std::to_string(size)).c_str(), rows, got, [&](const Words& r) {
      Words want = model_load(cb0, r[0] + 4, size, 16383);
      want.resize(2, 0);
      return want;
    }, text);
  }
}

TEST(MemoryExec, StoresAndAtomicsMarkExactlyTheWordsTheyWrite) {
  // The write-mark buffer tracks slot 0's 46 words in a bitmap at word 32.
  struct Case {
    const char* what;
    uint64_t word;
    uint32_t offset;
    std::vector<uint32_t> marked;
  } cases[] = {
      {"a word", encode(MX_STG, {{"rd", 1}, {"ra", 21}, {"size", 4}}), 8, {2}},
      {"a byte", encode(MX_STG, {{"rd", 1}, {"ra", 21}, {"size", 0}}), 45, {11}},
      {"128 bits", encode(MX_STG, {{"rd", 1}, {"ra", 21}, {"size", 6}}), 32, {8, 9, 10, 11}},
      {"128 bits cut by the end", encode(MX_STG, {{"rd", 1}, {"ra", 21}, {"size", 6}}), 176, {44, 45}},
      {"off the buffer", encode(MX_STG, {{"rd", 1}, {"ra", 21}, {"size", 5}}), 0xFFFFFFF8u, {}},
      {"an atomic", encode(MX_ATOM, {{"rd", 8}, {"ra", 21}, {"rb", 1}, {"type", 0}, {"op", 0}}), 100, {25}},
      {"a reduction", encode(MX_RED, {{"rd", 1}, {"ra", 21}, {"type", 0}, {"op", 6}}), 124, {31}},
      {"a shared atomic", encode(MX_ATOMS, {{"rd", 8}, {"ra", 255}, {"rb", 1}, {"type", 0}, {"op", 0}}), 0, {}},
  };
  for (const Case& k : cases) {
    mxasm::Program p = prologue();
    p.emit(MX_IADD_R, {{"rd", 21}, {"ra", kBase}, {"rb", 0}});
    p.emit(k.word);
    RunSetup s;
    s.initial = patterned(46);
    s.words = 46;
    s.marks.assign(64, 0);
    s.marks[0] = 32;
    s.marks[16] = 46;
    run(p, s, {{k.offset, 5, 6, 7, 8}});
    uint64_t want = 0;
    for (uint32_t w : k.marked) want |= 1ull << w;
    EXPECT_EQ(s.marks[32] | uint64_t{s.marks[33]} << 32, want) << k.what;
  }
}

// Copies slot 0's words 0-15 into shared or local memory, clears r8-r11,
// runs the access at offset r0 (stores from r1-r4, loads into r8-r11), then
// writes the 16 memory words to slot 0's words 16-31 and r8-r11 to 32-35.
mxasm::Program memory_program(bool shared, bool store, uint32_t size) {
  mxasm::Program p = prologue();
  const uint32_t load_id = shared ? MX_LDS : MX_LDL, store_id = shared ? MX_STS : MX_STL;
  for (uint32_t k = 0; k < 4; k++) {
    p.emit(MX_LDG, {{"rd", 8}, {"ra", kBase}, {"offset", 16 * k}, {"size", 6}});
    p.emit(store_id, {{"rd", 8}, {"ra", 255}, {"offset", 16 * k}, {"size", 6}});
  }
  for (uint32_t k = 0; k < 4; k++) p.emit(MX_MOV_R, {{"rd", 8 + k}, {"rb", 255}});
  p.emit(store ? store_id : load_id, {{"rd", store ? 1u : 8u}, {"ra", 0}, {"offset", 0}, {"size", size}});
  p.emit(MX_STG, {{"rd", 8}, {"ra", kBase}, {"offset", 4 * 32}, {"size", 6}});
  for (uint32_t k = 0; k < 4; k++) {
    p.emit(load_id, {{"rd", 12}, {"ra", 255}, {"offset", 16 * k}, {"size", 6}});
    p.emit(MX_STG, {{"rd", 12}, {"ra", kBase}, {"offset", 4 * (16 + 4 * k)}, {"size", 6}});
  }
  return p;
}

TEST(MemoryExec, SharedAndLocalAccessesOfEverySizeWithMaskedIndexes) {
  // Shared memory of 64 bytes is 16 words, index mask 15; local memory's
  // mask is 1023, so its far offsets are ones that land in words 0-15. Size
  // 7 moves one word here.
  for (bool shared : {true, false}) {
    for (bool store : {false, true}) {
      for (uint32_t access = 0; access < 8; access++) {
        const uint32_t size = access == 7 ? 4 : access;  // the model's size
        RunSetup s;
        s.shared_bytes = 64;
        s.initial = patterned(16);
        s.words = 36;
        std::vector<Words> rows =
            shared ? offsets_for(size, 64, {0x7FFFFFF0u, 0xFFFFFFF0u, 0x1008u})
                   : offsets_for(size, 64 - 24 + 24, {4096 + 8, 0xFFFFF000u + 4, 0x40000000u + 32});
        if (!shared)  // local memory is larger: stay where the copy put known words
          rows.erase(std::remove_if(rows.begin(), rows.end(), [](const Words& r) { return r[0] >= 64 && r[0] < 4096; }),
                     rows.end());
        for (Words& r : rows) r.insert(r.end(), kStoreValues.begin(), kStoreValues.end());
        const uint32_t mask = shared ? 15 : 1023;
        std::string text;
        const std::vector<Words> got = run(memory_program(shared, store, access), s, rows, &text);
        const uint32_t id = shared ? (store ? MX_STS : MX_LDS) : (store ? MX_STL : MX_LDL);
        const std::string what = std::string(shaders_decode_row(id)->mnemonic) + " size " + std::to_string(access);
        expect_buffers(what.c_str(), rows, got, [&](const Words& r) {
          Words mem = patterned(16);
          Words loaded = {0, 0, 0, 0};
          if (store) {
            model_store(mem, r[0], size, {r[1], r[2], r[3], r[4]}, mask);
          } else {
            const Words v = model_load(mem, r[0], size, mask);
            std::copy(v.begin(), v.end(), loaded.begin());
          }
          Words want = patterned(16);
          want.insert(want.end(), mem.begin(), mem.end());
          want.insert(want.end(), loaded.begin(), loaded.end());
          return want;
        }, text);
      }
    }
  }
}

constexpr uint32_t kInvocations = 64;

// Data of invocation i for the word operations: r3 = (i * 0x9E3779B1) ^ r0.
void per_invocation_data(mxasm::Program& p) {
  p.emit(MX_IMUL32I, {{"rd", 3}, {"ra", kTid}, {"imm32", 0x9E3779B1}});
  p.emit(MX_LOP_R, {{"rd", 3}, {"ra", 3}, {"rb", 0}, {"op", 2}, {"pred_out", 7}});
}
uint32_t data_of(uint32_t i, uint32_t r0) { return (i * 0x9E3779B1u) ^ r0; }

uint32_t fbits(float f) { return emitexec::as_bits(f); }

struct AtomicCase {
  const char* what;
  uint32_t type, op;
  bool equal_data;  // every invocation gives r0 itself
  uint32_t init, r0;
};

// Old values to word 1 + i, the word itself is word 0.
uint32_t atomic_step(uint32_t type, uint32_t op, uint32_t old, uint32_t d) {
  const int32_t so = static_cast<int32_t>(old), sd = static_cast<int32_t>(d);
  switch (op) {
    case 0: return type == 3 ? fbits(emitexec::as_float(old) + emitexec::as_float(d)) : old + d;
    case 1: return type == 1 ? static_cast<uint32_t>(std::min(so, sd)) : std::min(old, d);
    case 2: return type == 1 ? static_cast<uint32_t>(std::max(so, sd)) : std::max(old, d);
    case 3: return old >= d ? 0 : old + 1;
    case 4: return (old == 0 || old > d) ? d : old - 1;
    case 5: return old & d;
    case 6: return old | d;
    case 7: return old ^ d;
    default: return d;
  }
}

// The final word is the same in every order, and with equal data so are the
// old values as a set: every state from the first to the one before the last.
void expect_atomic_results(const AtomicCase& k, const Words& got, bool olds, const std::string& text) {
  uint32_t v = k.init;
  std::vector<uint32_t> states;
  for (uint32_t i = 0; i < kInvocations; i++) {
    states.push_back(v);
    v = atomic_step(k.type, k.op, v, k.equal_data ? k.r0 : data_of(i, k.r0));
  }
  if (k.op != 8) {
    EXPECT_EQ(got[0], v) << k.what << "\n" << text;
  }
  if (!olds) return;
  std::vector<uint32_t> seen(got.begin() + 1, got.begin() + 1 + kInvocations);
  if (k.op == 8) {
    // Exchanges: the olds and the last value are the first value and the data.
    seen.push_back(got[0]);
    std::vector<uint32_t> all = {k.init};
    for (uint32_t i = 0; i < kInvocations; i++) all.push_back(data_of(i, k.r0));
    std::sort(all.begin(), all.end());
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, all) << k.what;
  } else if (k.equal_data) {
    std::sort(states.begin(), states.end());
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, states) << k.what;
  }
}

const AtomicCase kAtomicCases[] = {
    {"unsigned add", 0, 0, true, 7, 3},
    {"add of varied data", 0, 0, false, 7, 0x1234},
    {"signed minimum", 1, 1, false, 0x40000000u, 0x5A5A5A5Au},
    {"signed maximum", 1, 2, false, 0xC0000000u, 0x5A5A5A5Au},
    {"unsigned minimum", 0, 1, false, 0xF0000000u, 0x5A5A5A5Au},
    {"unsigned maximum", 0, 2, false, 1, 0x5A5A5A5Au},
    {"increment wraps at the limit", 0, 3, true, 5, 40},
    {"decrement wraps at zero", 0, 4, true, 3, 40},
    {"and", 0, 5, false, 0xFFFFFFFFu, 0xFFFF0000u},
    {"or", 0, 6, false, 0x10u, 0x0000FFFFu},
    {"xor", 0, 7, false, 0x12345678u, 0xFFu},
    {"exchange", 0, 8, false, 0xDEADBEEFu, 0x77u},
    {"float add to an exact total", 3, 0, true, 0x3F000000u /* 0.5 */, 0x3FC00000u /* 1.5 */},
    {"float exchange", 3, 8, false, 0x3F800000u, 0x40000000u},
};

TEST(MemoryExec, SixtyFourInvocationsOfEveryGlobalAtomicOnOneWord) {
  for (bool reduce : {false, true}) {
    for (const AtomicCase& k : kAtomicCases) {
      if (reduce && k.op == 8) continue;  // RED has no exchange
      mxasm::Program p = prologue();
      if (k.equal_data)
        p.emit(MX_MOV_R, {{"rd", 3}, {"rb", 0}});
      else
        per_invocation_data(p);
      if (reduce) {
        p.emit(MX_RED, {{"rd", 3}, {"ra", kBase}, {"type", k.type}, {"op", k.op}, {"offset", 0}});
      } else {
        p.emit(MX_ATOM, {{"rd", 8}, {"ra", kBase}, {"rb", 3}, {"type", k.type}, {"op", k.op}, {"offset", 0}});
        p.emit(MX_ISCADD_R, {{"rd", 9}, {"ra", kTid}, {"rb", kBase}, {"shift", 2}});
        p.emit(MX_STG, {{"rd", 8}, {"ra", 9}, {"offset", 4}, {"size", 4}});
      }
      RunSetup s;
      s.local_size = kInvocations;
      s.initial = {k.init};
      s.words = 1 + kInvocations;
      std::string text;
      const std::vector<Words> got = run(p, s, {{k.r0}}, &text);
      if (got.size() == 1) expect_atomic_results(k, got[0], !reduce, text);
    }
  }
}

TEST(MemoryExec, SixtyFourInvocationsOfEverySharedAtomicOnOneWord) {
  for (const AtomicCase& k : kAtomicCases) {
    if (k.type == 3) continue;  // shared atomics have no float form
    // Invocation 0 puts the first value in shared word 3, all take their
    // turn, invocation 0 reads the word back to word 0.
    mxasm::Program p = prologue();
    p.emit(MX_ISETP_I, {{"pa", 0}, {"pb", 7}, {"ra", kTid}, {"imm20", 0}, {"cmp", 2}, {"pred", 7}});
    p.emit(MX_MOV32I, {{"rd", 4}, {"imm32", k.init}});
    p.emit(MX_STS, {{"rd", 4}, {"ra", 255}, {"offset", 12}, {"size", 4}, {"guard", 0}});
    p.emit(MX_BAR);
    if (k.equal_data)
      p.emit(MX_MOV_R, {{"rd", 3}, {"rb", 0}});
    else
      per_invocation_data(p);
    p.emit(MX_MOV32I, {{"rd", 5}, {"imm32", 8}});
    p.emit(MX_ATOMS, {{"rd", 8}, {"ra", 5}, {"rb", 3}, {"type", k.type}, {"op", k.op}, {"offset", 4}});
    p.emit(MX_ISCADD_R, {{"rd", 9}, {"ra", kTid}, {"rb", kBase}, {"shift", 2}});
    p.emit(MX_STG, {{"rd", 8}, {"ra", 9}, {"offset", 4}, {"size", 4}});
    p.emit(MX_BAR);
    p.emit(MX_LDS, {{"rd", 10}, {"ra", 255}, {"offset", 12}, {"size", 4}, {"guard", 0}});
    p.emit(MX_STG, {{"rd", 10}, {"ra", kBase}, {"offset", 0}, {"size", 4}, {"guard", 0}});
    RunSetup s;
    s.local_size = kInvocations;
    s.words = 1 + kInvocations;
    std::string text;
    const std::vector<Words> got = run(p, s, {{k.r0}}, &text);
    if (got.size() == 1) expect_atomic_results(k, got[0], true, text);
  }
}

TEST(MemoryExec, RacingByteStoresKeepEveryByte) {
  // Invocation i stores byte 2i + 1 of a word it shares with another: global
  // words 0-31, and the same in shared memory copied out to words 32-63.
  // The even bytes keep their first value.
  mxasm::Program p = prologue();
  p.emit(MX_IMUL32I, {{"rd", 3}, {"ra", kTid}, {"imm32", 7}});
  p.emit(MX_IADD32I, {{"rd", 3}, {"ra", 3}, {"imm32", 1}});        // the byte: 7i + 1
  p.emit(MX_ISCADD_I, {{"rd", 4}, {"ra", kTid}, {"imm20", 1}, {"shift", 1}});  // its offset: 2i + 1
  p.emit(MX_IADD_R, {{"rd", 5}, {"ra", kBase}, {"rb", 4}});
  p.emit(MX_ISCADD_R, {{"rd", 6}, {"ra", kTid}, {"rb", kBase}, {"shift", 2}});
  p.emit(MX_ISETP_I, {{"pa", 0}, {"pb", 7}, {"ra", kTid}, {"imm20", 32}, {"cmp", 1}, {"pred", 7}});  // i < 32
  p.emit(MX_SHL_I, {{"rd", 7}, {"ra", kTid}, {"imm20", 2}});
  p.emit(MX_LDG, {{"rd", 8}, {"ra", 6}, {"offset", 0}, {"size", 4}, {"guard", 0}});
  p.emit(MX_STS, {{"rd", 8}, {"ra", 7}, {"offset", 0}, {"size", 4}, {"guard", 0}});
  p.emit(MX_BAR);
  p.emit(MX_STG, {{"rd", 3}, {"ra", 5}, {"offset", 0}, {"size", 0}});
  p.emit(MX_STS, {{"rd", 3}, {"ra", 4}, {"offset", 0}, {"size", 0}});
  p.emit(MX_BAR);
  p.emit(MX_LDS, {{"rd", 9}, {"ra", 7}, {"offset", 0}, {"size", 4}, {"guard", 0}});
  p.emit(MX_STG, {{"rd", 9}, {"ra", 6}, {"offset", 128}, {"size", 4}, {"guard", 0}});
  RunSetup s;
  s.local_size = kInvocations;
  s.initial = patterned(32);
  s.words = 64;
  std::string text;
  const std::vector<Words> got = run(p, s, {{0}}, &text);
  ASSERT_EQ(got.size(), 1u);
  Words want = patterned(32);
  for (uint32_t i = 0; i < kInvocations; i++) model_store(want, 2 * i + 1, 0, {7 * i + 1});
  for (uint32_t w = 0; w < 32; w++) {
    EXPECT_EQ(got[0][w], want[w]) << "global word " << w << "\n" << (w == 0 ? text : "");
    EXPECT_EQ(got[0][32 + w], want[w]) << "shared word " << w;
  }
}

TEST(MemoryExec, WarpOperationsAsOneInvocationSeesThem) {
  // Each invocation alone: its vote is its own predicate (all equal is
  // true), the shuffle reads its own register, FSWZADD outside fragment
  // programs adds. Predicate p1 = invocation odd; results from word 4i.
  mxasm::Program p = prologue();
  p.emit(MX_LOP_I, {{"rd", 3}, {"ra", kTid}, {"imm20", 1}, {"op", 0}, {"pred_out", 7}});
  p.emit(MX_ISETP_I, {{"pa", 1}, {"pb", 7}, {"ra", 3}, {"imm20", 0}, {"cmp", 5}, {"pred", 7}});
  p.emit(MX_VOTE, {{"rd", 8}, {"pred", 1}, {"mode", 0}, {"pd", 2}});
  p.emit(MX_VOTE, {{"rd", 9}, {"pred", 1}, {"pred_neg", 1}, {"mode", 1}, {"pd", 3}});
  p.emit(MX_VOTE, {{"rd", 255}, {"pred", 1}, {"mode", 2}, {"pd", 4}});
  p.emit(MX_I2F_R, {{"rd", 5}, {"rb", kTid}, {"dst_size", 2}, {"src_size", 2}});
  p.emit(MX_SHFL, {{"rd", 10}, {"ra", 5}, {"pred_out", 5}});
  p.emit(MX_FSWZADD, {{"rd", 11}, {"ra", 5}, {"rb", 5}, {"swz", 0x99}});
  p.emit(MX_MOV32I, {{"rd", 7}, {"imm32", 1}});
  for (uint32_t k = 0; k < 4; k++) p.emit(MX_SEL_R, {{"rd", 12 + k}, {"ra", 7}, {"rb", 255}, {"pred", 2 + k}});
  p.emit(MX_ISCADD_R, {{"rd", 6}, {"ra", kTid}, {"rb", kBase}, {"shift", 5}});
  p.emit(MX_STG, {{"rd", 8}, {"ra", 6}, {"offset", 0}, {"size", 6}});
  p.emit(MX_STG, {{"rd", 12}, {"ra", 6}, {"offset", 16}, {"size", 6}});
  RunSetup s;
  s.local_size = kInvocations;
  s.words = 8 * kInvocations;
  std::string text;
  const std::vector<Words> got = run(p, s, {{0}}, &text);
  ASSERT_EQ(got.size(), 1u);
  for (uint32_t i = 0; i < kInvocations; i++) {
    const bool odd = i & 1;
    const float f = static_cast<float>(i);
    const Words want = {odd, !odd, fbits(f), fbits(f + f), odd, !odd, 1, 1};
    const Words have(got[0].begin() + 8 * i, got[0].begin() + 8 * i + 8);
    EXPECT_EQ(have, want) << "invocation " << i << (i == 0 ? "\n" + text : "");
  }
}

}  // namespace
