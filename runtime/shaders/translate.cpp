// Translator driver: two analysis passes decide how control flow is written
// (straight, structured if/else, a chain of pc blocks, or a pc switch in a
// guarded loop), then every instruction word goes to the emitter in address
// order and the preamble is written around the body.
//
// Every index below comes from guest words: branch targets, indirect-branch
// tables, stack entries and skips are checked against the bitmaps' size and
// the word count before they index anything.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "shaders/translate_internal.h"

namespace {

enum class Mode { straight, structured, block, switched };

// The word after one of these starts a block even if the jump has a predicate, because the path
// that doesn't jump continues there.
bool ends_block(u32 id) {
  switch (id) {
    case MX_BRA: case MX_BRX: case MX_SYNC: case MX_BRK: case MX_CONT: case MX_EXIT: case MX_RET: case MX_JMP:
      return true;
    default:
      return false;
  }
}

// The field is a 3-bit predicate number with a negate bit above it, so 0xF is predicate 7 negated.
bool never_runs(u64 word) { return ((word >> 16) & 0xF) == 0xF; }

void mark_block_start(TranslatorContext* ctx, u32 index) {
  if (index < shaders_max_words) ctx->block_starts.set(index);
}

// Each branch target is a block start, but not the reverse. Block mode uses the difference to
// write fewer labels.
void mark_branch_target(TranslatorContext* ctx, u32 index) {
  if (index < shaders_max_words) {
    ctx->block_starts.set(index);
    ctx->branch_targets.set(index);
  }
}

bool is_block_start(const TranslatorContext* ctx, u32 index) {
  return index < shaders_max_words && ctx->block_starts.test(index);
}

bool is_branch_target(const TranslatorContext* ctx, u32 index) {
  return index < shaders_max_words && ctx->branch_targets.test(index);
}

// Zero means that no target was recorded, either because the stacks weren't resolved or because
// the pop wasn't reached.
u32 resolved_target(const TranslatorContext* ctx, u32 index) {
  return index < ctx->resolved_targets.size() ? ctx->resolved_targets[index] : 0;
}

const DecodeRow* decode_at(const TranslatorContext* ctx, u32 index) {
  return index < ctx->word_count ? shaders_decode(ctx->code[index]) : nullptr;
}

// ---- Static resolution of the SSY/PBK/PCNT stacks ----

struct StackState {
  // Stack 0 belongs to SSY and SYNC, 1 to PBK and BRK, 2 to PCNT and CONT. The entries are target
  // word indexes.
  u8 depth[3] = {};
  i32 entry[3][16] = {};

  // Compares only entries below the depth. A pop lowers the depth and leaves the old value behind,
  // and that must not make two states differ.
  bool operator==(const StackState& other) const {
    for (u32 s = 0; s < 3; s++) {
      if (depth[s] != other.depth[s]) return false;
      for (u32 e = 0; e < depth[s]; e++)
        if (entry[s][e] != other.entry[s][e]) return false;
    }
    return true;
  }
};

// Follows the program block by block with the stack contents known at each entry. A block is
// walked once, so it must be entered with the same stacks on every path; otherwise failed is set
// and the stacks must be handled at run time.
struct Resolver {
  TranslatorContext* ctx;
  u32 word_count;
  // When set, edges to the same or an earlier word are ignored.
  bool forward_only;
  std::vector<i32> block_of;  // word index -> block number, -1 when not a block start
  std::vector<u32> block_word;
  std::vector<StackState> states;
  std::vector<u8> visited;
  std::vector<u32> work;
  bool failed = false;

  void merge(u32 from, u32 to, const StackState& state) {
    // The range test has to come before block_of[to] is read, since the target comes from guest
    // code.
    if ((forward_only && to <= from) || to >= word_count || block_of[to] < 0) return;
    const u32 b = static_cast<u32>(block_of[to]);
    if (visited[b]) {
      // Two paths with different stacks could make one pop return to two places, which a single
      // resolved target can't express.
      if (!(states[b] == state)) failed = true;
      return;
    }
    states[b] = state;
    visited[b] = 1;
    work.push_back(b);
  }

  void walk(u32 block, const std::vector<u32>& indirect) {
    StackState state = states[block];
    const u32 first = block_word[block];
    for (u32 k = first; k < word_count && !failed; k++) {
      if (!shaders_is_instruction_word(k)) continue;
      // Running into the next block is an edge like a jump. Passing k - 1 as the origin keeps it a
      // forward edge.
      if (k != first && block_of[k] >= 0) {
        merge(k - 1, k, state);
        return;
      }
      const u64 word = ctx->code[k];
      const DecodeRow* row = shaders_decode(word);
      if (!row) continue;
      const u32 id = row->id;
      // Other instructions also get 2 here, but they don't use the value.
      const u32 stack = (id == MX_SSY || id == MX_SYNC) ? 0 : (id == MX_PBK || id == MX_BRK) ? 1 : 2;
      const bool unconditional = shaders_is_unconditional(word);
      // Pushes are handled before the predicate is looked at, just as shaders_emit_instruction
      // writes them without a condition.
      if (id == MX_SSY || id == MX_PBK || id == MX_PCNT) {
        if (state.depth[stack] >= 16) {
          failed = true;
          return;
        }
        state.entry[stack][state.depth[stack]++] = static_cast<i32>(shaders_branch_target(word, k));
        continue;
      }
      if (never_runs(word)) continue;
      switch (id) {
        case MX_SYNC: case MX_BRK: case MX_CONT: {
          if (state.depth[stack] == 0) {
            failed = true;
            return;
          }
          const u32 target = static_cast<u32>(state.entry[stack][state.depth[stack] - 1]);
          if (ctx->resolved_targets[k] != 0 && ctx->resolved_targets[k] != target) {
            failed = true;
            return;
          }
          ctx->resolved_targets[k] = target;
          // The target sees the stack without the popped entry, while a pop with a predicate goes
          // on with the full one. With entries 30 and 40, control reaches 40 with only 30 left, or
          // falls through with both.
          StackState popped = state;
          popped.depth[stack]--;
          merge(k, target, popped);
          if (unconditional) return;
          break;
        }
        case MX_BRA:
          merge(k, shaders_branch_target(word, k), state);
          if (unconditional) return;
          break;
        case MX_BRX:
          // Which target is taken isn't known, so each candidate must accept the current stacks.
          for (u32 t : indirect) merge(k, t, state);
          if (unconditional) return;
          break;
        case MX_EXIT:
          if (unconditional) return;
          break;
        default:
          break;
      }
    }
  }
};

// Fills resolved_targets and returns false when some pop has no single answer. indirect lists the
// words a BRX may reach.
bool resolve_stacks(TranslatorContext* ctx, u32 word_count, bool forward_only, const std::vector<u32>& indirect) {
  Resolver r{ctx, word_count, forward_only, std::vector<i32>(word_count, -1), {}, {}, {}, {}};
  for (u32 w = SHADER_FIRST_INSTRUCTION; w < word_count; w++) {
    if (!shaders_is_instruction_word(w) || !is_block_start(ctx, w)) continue;
    r.block_of[w] = static_cast<i32>(r.block_word.size());
    r.block_word.push_back(w);
  }
  // Starts from zero on each call, so a second run with back edges isn't mixed with results of the
  // first.
  ctx->resolved_targets.assign(word_count, 0);
  if (r.block_word.empty() || r.block_word[0] != SHADER_FIRST_INSTRUCTION) return true;
  r.states.resize(r.block_word.size());
  r.visited.assign(r.block_word.size(), 0);
  // The program enters at block 0 with all stacks empty. The other blocks are reached only through
  // merge.
  r.visited[0] = 1;
  r.work.push_back(0);
  while (!r.failed && !r.work.empty()) {
    const u32 block = r.work.back();
    r.work.pop_back();
    r.walk(block, indirect);
  }
  return !r.failed;
}

// True when some SYNC or BRK lies at or after a target of an SSY or PBK.
bool backward_pop(const TranslatorContext* ctx) {
  // All ones stands for no push of that kind, which no word index reaches. The test is cautious:
  // it takes the lowest target in the whole program, not the one the pop would use. With a lowest
  // SSY target of 30, a SYNC at 42 gives true and one at 20 doesn't.
  u32 lowest_target[2] = {~0u, ~0u};
  for (u32 i = SHADER_FIRST_INSTRUCTION; i < ctx->word_count; i = shaders_next_instruction(i)) {
    const DecodeRow* row = shaders_decode(ctx->code[i]);
    if (row && (row->id == MX_SSY || row->id == MX_PBK)) {
      u32& low = lowest_target[row->id == MX_PBK];
      low = std::min(low, shaders_branch_target(ctx->code[i], i));
    }
  }
  for (u32 i = SHADER_FIRST_INSTRUCTION; i < ctx->word_count; i = shaders_next_instruction(i)) {
    const DecodeRow* row = shaders_decode(ctx->code[i]);
    if (!row || never_runs(ctx->code[i]) || (row->id != MX_SYNC && row->id != MX_BRK)) continue;
    if (lowest_target[row->id == MX_BRK] <= i) return true;
  }
  return false;
}

// ---- Structure test ----

struct Nest {
  // The word before which the open part closes. It first ends the if part and is replaced by
  // else_end once the else part opens.
  i32 end;
  i32 else_end;
  u8 has_else;
  u8 else_open;
};

// 0 no skip, -1 backward, else the word the skip at k reaches (the program's
// end for anything past it).
i32 skip_target(const TranslatorContext* ctx, u32 k, const DecodeRow* row) {
  if (!row) return 0;
  const u64 word = ctx->code[k];
  u32 target;
  if (row->id == MX_BRA)
    target = shaders_branch_target(word, k);
  else if (row->id == MX_SYNC || row->id == MX_BRK)
    target = resolved_target(ctx, k);
  else
    return 0;
  // A jump that can't run and a jump to the next instruction both change nothing, so they count as
  // no skip.
  if (never_runs(word)) return 0;
  // A pop without a resolved target has target 0 and so also lands here, which makes the structure
  // test give up.
  if (target <= k) return -1;
  if (target == shaders_next_instruction(k)) return 0;
  return static_cast<i32>(std::min(target, ctx->word_count));
}

// Closes the nests that end at word i; emit when the text is being written.
void close_nests(TranslatorContext* ctx, std::vector<Nest>& stack, u32 i, bool emit) {
  // Several nests can end at the same word, so this loops. After an else opens, the new end is
  // tested again. Both the structure test and the emitter use this function, which keeps their
  // nests in step.
  while (!stack.empty() && stack.back().end <= static_cast<i32>(i)) {
    Nest& top = stack.back();
    if (emit) ctx->indent = static_cast<i32>(stack.size());
    if (!top.has_else || top.else_open) {
      stack.pop_back();
      if (emit) shaders_emit_line(ctx, "}");
    } else {
      top.else_open = 1;
      top.end = top.else_end;
      if (emit) shaders_emit_line(ctx, "} else {");
    }
  }
}

// Checks whether the forward skips nest like if/else and notes in skip how to write each one: 0
// uses the jump's own target, -1 turns the enclosing block's end into an else, and any other value
// is a nearer word to skip to. Inner nests must end no later than outer ones.
bool structure(TranslatorContext* ctx, u32 word_count, std::vector<i32>& skip) {
  std::vector<Nest> stack;
  for (u32 i = SHADER_FIRST_INSTRUCTION; i < word_count; i = shaders_next_instruction(i)) {
    close_nests(ctx, stack, i, false);
    const DecodeRow* row = decode_at(ctx, i);
    if (!row) continue;
    i32 a = skip_target(ctx, i, row);
    if (a == 0) continue;
    if (a < 0) return false;
    // This jump leaves the enclosing nest, so it can't simply open another one inside it.
    if (!stack.empty() && stack.back().end < a) {
      Nest& top = stack.back();
      // Last instruction word before the top's end, after i.
      u32 b = static_cast<u32>(top.end) - 1;
      while (b > i && !shaders_is_instruction_word(b)) b--;
      const DecodeRow* brow = b > i ? decode_at(ctx, b) : nullptr;
      // If the enclosing part ends in an unconditional jump to the same place, skipping to that
      // jump has the same effect. With the nest ending at 20, a jump at 15 to 25 and an
      // unconditional one at 19 to 25, the jump at 15 is recorded as a skip to 19.
      if (brow && shaders_is_unconditional(ctx->code[b]) && skip_target(ctx, b, brow) == a) {
        skip[i] = static_cast<i32>(b);
        a = static_cast<i32>(b);
      } else {
        const Nest* below = stack.size() > 1 ? &stack[stack.size() - 2] : nullptr;
        // An else needs an unconditional jump as the nest's last instruction, no else so far, and
        // an end inside the nest below. A skip from 12 to 20 with a jump to 25 at 19, where 20
        // directly follows 19, becomes an if up to 20 and an else up to 25.
        if (!shaders_is_unconditional(ctx->code[i]) || shaders_next_instruction(i) != static_cast<u32>(top.end) ||
            static_cast<u32>(top.end) >= word_count || top.has_else ||
            (below && !(top.end < below->end && a <= below->end)))
          return false;
        top.has_else = 1;
        top.else_end = a;
        skip[i] = -1;
        continue;
      }
    }
    // Deeper programs are given up here and written as a chain of pc blocks instead.
    if (stack.size() >= 64) return false;
    stack.push_back({a, 0, 0, 0});
  }
  return true;
}

// ---- Emission ----

void emit_unknown(TranslatorContext* ctx, u64 word) {
  // The count reaches ShaderInfo, where the cache reads it to log the shader. The word stays
  // visible in the text as a comment.
  ctx->info->untranslated_count++;
  shaders_emit_line(ctx, "/* unknown %016llx */", static_cast<unsigned long long>(word));
}

// Repeats the walk of structure, this time writing text, so skip must come from a successful run
// over the same words.
void emit_structured(TranslatorContext* ctx, const std::vector<i32>& skip) {
  std::vector<Nest> stack;
  size_t exit_length = std::string::npos;
  for (u32 pos = SHADER_FIRST_INSTRUCTION; pos < ctx->word_count; pos = shaders_next_instruction(pos)) {
    close_nests(ctx, stack, pos, true);
    ctx->indent = static_cast<i32>(stack.size()) + 1;
    // Marks for registers are recorded only at depth 0, which shaders_apply_pending_mark checks.
    ctx->nesting_depth = static_cast<u32>(stack.size());
    const u64 word = ctx->code[pos];
    const DecodeRow* row = shaders_decode(word);
    if (!row) {
      emit_unknown(ctx, word);
      continue;
    }
    i32 w = skip_target(ctx, pos, row);
    if (w != 0) {
      // Nothing is written for this jump. close_nests prints the else when the walk reaches the
      // end of the if part.
      if (skip[pos] == -1) {
        if (stack.empty()) continue;  // the structure test saw an enclosing block here
        stack.back().has_else = 1;
        stack.back().else_end = w;
        continue;
      }
      if (skip[pos] != 0) w = skip[pos];
      // The braces hold the words jumped over, so the condition is the jump's predicate reversed:
      // a jump on predicate 0 gives a test of not 0, and a negated one gives the plain predicate.
      // An unconditional jump gives false, and its skipped words stay in the text without running.
      std::string cond;
      if (shaders_is_unconditional(word))
        cond = "false";
      else if (word >> 19 & 1)
        cond = shaders_pred_name(ctx, shaders_bits(word, 16, 3));
      else
        cond = "(!" + shaders_pred_name(ctx, shaders_bits(word, 16, 3)) + ")";
      shaders_emit_line(ctx, "if(%s) {", cond.c_str());
      stack.push_back({w, 0, 0, 0});
      continue;
    }
    // What is left here goes to the next instruction or can't run, so it needs no text.
    if (row->id == MX_BRA || row->id == MX_SYNC || row->id == MX_BRK) continue;
    shaders_emit_instruction(ctx, pos, word, row);
    // Only an exit outside all nests ends every path. If nothing is written after it, the closing
    // return is left out.
    if (stack.empty() && row->id == MX_EXIT && shaders_is_unconditional(word)) exit_length = ctx->body.size();
  }
  while (!stack.empty()) {
    ctx->indent = static_cast<i32>(stack.size());
    stack.pop_back();
    shaders_emit_line(ctx, "}");
  }
  ctx->nesting_depth = 0;
  if (ctx->body.size() != exit_length) {
    ctx->indent = 1;
    shaders_emit_line(ctx, "return;");
  }
}

// Writes the other three modes in address order. Blocks become labels, and jumps set pc and leave
// the current block.
void emit_linear(TranslatorContext* ctx, Mode mode, bool has_indirect, u32 loop_limit) {
  if (mode == Mode::block) ctx->body += "  uint pc = 11u;\n";
  // guard_ counts loop passes: with a limit of 16384 the pass after that number returns, which
  // bounds a guest loop that would not end.
  if (mode == Mode::switched)
    ctx->body += shaders_fmt(
        "  uint pc = 11u; uint guard_ = 0u;\n  while(true){\n    if(++guard_ > %uu) return;\n    switch(pc){\n",
        loop_limit);
  bool dead = false;
  std::string saved;
  size_t exit_length = std::string::npos;
  for (u32 t = SHADER_FIRST_INSTRUCTION; t < ctx->word_count; t = shaders_next_instruction(t)) {
    // Block mode needs labels only where a jump can land, so other block starts simply continue
    // the text. With indirect branches, and in switch mode, each block start gets one.
    const bool label = ctx->has_control_flow && is_block_start(ctx, t) &&
                       (t == SHADER_FIRST_INSTRUCTION || mode != Mode::block || has_indirect ||
                        is_branch_target(ctx, t));
    if (label && dead) {
      // Text written since the unconditional jump can't be reached, so the body goes back to its
      // state right after that jump.
      ctx->body = std::move(saved);
      saved.clear();
      dead = false;
    } else if (label && mode == Mode::block && t != SHADER_FIRST_INSTRUCTION) {
      // Control runs into the new block from above. The do block must be left with pc set, or the
      // next test wouldn't match.
      ctx->indent = 3;
      shaders_emit_line(ctx, "pc = %uu; break;", t);
    }
    if (label && mode == Mode::block) {
      ctx->indent = 2;
      if (t != SHADER_FIRST_INSTRUCTION) shaders_emit_line(ctx, "} while(false);");
      // The blocks are tested once, from top to bottom. That is enough only because each jump goes
      // forward, which is why this mode needs forward_only.
      shaders_emit_line(ctx, "if(pc == %uu) do {", t);
    } else if (label && mode == Mode::switched) {
      ctx->indent = 2;
      shaders_emit_line(ctx, "case %uu:", t);
    }
    if (label) ctx->indent = 3;
    // Other paths may arrive here with different values in the registers, so marks from the text
    // above no longer hold.
    if (is_block_start(ctx, t)) std::memset(ctx->interp_marks, 0, sizeof ctx->interp_marks);
    const u64 word = ctx->code[t];
    const DecodeRow* row = shaders_decode(word);
    if (!row) {
      emit_unknown(ctx, word);
      continue;
    }
    shaders_emit_instruction(ctx, t, word, row);
    const u32 id = row->id;
    const bool unconditional = shaders_is_unconditional(word);
    if (mode == Mode::straight && id == MX_EXIT && unconditional) exit_length = ctx->body.size();
    if (mode != Mode::straight && !dead && unconditional &&
        (id == MX_BRA || id == MX_BRX || id == MX_SYNC || id == MX_BRK || id == MX_CONT || id == MX_EXIT)) {
      // Code up to the next label can't run. It still goes through the emitter, but into an
      // emptied body that is dropped later.
      saved = std::move(ctx->body);
      ctx->body.clear();
      dead = true;
    }
  }
  // The program ended in unreachable words, so their text is dropped here. dead stays set to show
  // that the last block needs no return.
  if (dead) {
    ctx->body = std::move(saved);
  }
  if (mode == Mode::block) {
    ctx->indent = 3;
    if (!dead) shaders_emit_line(ctx, "return;");
    ctx->indent = 2;
    shaders_emit_line(ctx, "} while(false);");
    ctx->indent = 1;
    shaders_emit_line(ctx, "return;");
  } else if (mode == Mode::switched) {
    ctx->indent = 3;
    if (!dead) shaders_emit_line(ctx, "return;");
    // A pc without a matching case ends the program instead of spinning until the guard trips.
    ctx->body += "      default: return;\n    }\n  }\n";
  } else if (ctx->body.size() != exit_length) {
    // Only straight mode comes here, when text follows the last unconditional exit or there was
    // none. The program end is then written explicitly.
    ctx->indent = 1;
    shaders_emit_exit(ctx);
  }
}

// Gives 1 for 0, and 512 for 1000. The second test stops the doubling before it would wrap to 0.
u32 pow2_floor(u32 v) {
  u32 p = 1;
  while (p * 2 <= v && p < 0x80000000u) p *= 2;
  return p;
}

}  // namespace

void shaders_apply_target_limits(TranslatorContext* ctx) {
  const GlslTargetConfig& cfg = ctx->options.target;
  const ShaderInfo* info = ctx->info;
  // Bytes are rounded up to words, and words up to a power of two: 1000 bytes are 250 words, the
  // floor is 128, doubled to 256. The result is then capped by the target's own limit.
  const u32 want = (ctx->stage == 5 && info->in.shared_memory_size > 0)
                       ? (static_cast<u32>(info->in.shared_memory_size) + 3) / 4
                       : 16384;
  u32 words = pow2_floor(want);
  if (words < want) words *= 2;
  const u32 max_words = pow2_floor(std::max<u32>(cfg.max_compute_shared_bytes / 4, 1));
  ctx->smem_words = std::min(words, max_words);
  // A stage outside the table falls back to entry 0.
  const u32 ssbo = cfg.ssbo_limit[ctx->stage < 6 ? ctx->stage : 0];
  // Compute gets one buffer fewer than the limit, between 1 and 16: a limit of 12 gives 11. Other
  // stages get 8.
  ctx->gbuf_limit = ctx->stage == 5 ? std::min<u32>(16, ssbo > 1 ? ssbo - 1 : 1) : 8;
}

void shaders_options_from_env(ShaderOptions* options) {
  // Only the presence of a variable counts, so setting one to 0 still switches it on. These four
  // switches overwrite what the caller had, while gbuf_range_hi changes only if its variable is
  // set.
  auto set = [](const char* name) { return std::getenv(name) != nullptr; };
  options->always_switch = set("ABL_SHADER_SWITCH");
  options->dynamic_stacks = set("ABL_SHADER_DYNSTACK");
  options->no_structure = set("ABL_SHADER_NOSTRUCT");
  options->precise_vertex = !set("ABL_NO_PRECISE_VS");
  if (const char* text = std::getenv("ABL_GBUF_RANGE_HI"))
    options->gbuf_range_hi = static_cast<u32>(std::strtoul(text, nullptr, 0));
}

// Returns text from malloc that the caller must free. info may be null. A null program or negative
// size is handled as an empty program.
char* shaders_translate(const u8* program, i32 size, i32 stage, ShaderInfo* info, const ShaderOptions* options,
                        ShaderCbReader reader) {
  shaders_decode_init();
  ShaderInfo scratch{};
  if (!info) info = &scratch;
  if (!program || size < 0) size = 0;

  TranslatorContext ctx;
  ctx.info = info;
  ctx.stage = static_cast<u32>(stage);
  if (options) ctx.options = *options;
  ctx.reader = reader;

  // Keep the inputs, clear the rest.
  const ShaderInputs in = info->in;
  *info = ShaderInfo{};
  info->in = in;
  info->stage = ctx.stage;
  if (size > 0) std::memcpy(info->header, program, std::min<size_t>(static_cast<size_t>(size), sizeof info->header));

  u32 length = 0;
  if (size > 0) shaders_program_hash(program, static_cast<u32>(size), &length);
  // The cap matches the size of the block bitmaps. From here on the private copy in ctx.code is
  // read, not the caller's bytes.
  ctx.word_count = std::min<u32>(length / 8, shaders_max_words);
  ctx.code.resize(ctx.word_count);
  if (ctx.word_count) std::memcpy(ctx.code.data(), program, static_cast<size_t>(ctx.word_count) * 8);
  const u32 wc = ctx.word_count;

  shaders_apply_target_limits(&ctx);

  const bool always_switch = ctx.options.always_switch;
  const bool dynamic_stacks = ctx.options.dynamic_stacks;
  const bool no_structure = ctx.options.no_structure;
  // Limits below 64, including an unset 0, are replaced by 16384.
  const u32 loop_limit = ctx.options.loop_limit >= 64 ? ctx.options.loop_limit : 16384;

  // First pass: block starts, branch targets, indirect branches.
  mark_block_start(&ctx, SHADER_FIRST_INSTRUCTION);
  bool has_cf = false, has_pushes = false, has_indirect = false, indirect_unresolved = false;
  std::vector<u32> brx_list(64);
  for (u32 i = SHADER_FIRST_INSTRUCTION; i < wc; i = shaders_next_instruction(i)) {
    const DecodeRow* row = shaders_decode(ctx.code[i]);
    if (!row) continue;
    const u32 id = row->id;
    if (id == MX_BRA || id == MX_SSY || id == MX_PBK || id == MX_PCNT) {
      mark_branch_target(&ctx, shaders_branch_target(ctx.code[i], i));
      has_cf = true;
      if (id != MX_BRA) has_pushes = true;
    } else if (id == MX_BRX) {
      has_indirect = true;
      has_cf = true;
      const i32 n = shaders_brx_targets(ctx.code.data(), i, wc, ctx.reader, brx_list.data(), 64);
      if (n < 0) {
        // When the table can't be read, the branch may go anywhere, so each instruction becomes a
        // possible target.
        indirect_unresolved = true;
        for (u32 w = SHADER_FIRST_INSTRUCTION; w < wc; w = shaders_next_instruction(w)) mark_branch_target(&ctx, w);
      } else {
        for (i32 k = 0; k < n; k++) mark_branch_target(&ctx, brx_list[static_cast<u32>(k)]);
      }
    }
    if (ends_block(id)) {
      mark_block_start(&ctx, shaders_next_instruction(i));
      // An exit alone doesn't count as control flow, so a program whose only jumps are exits stays
      // in straight mode.
      if (id != MX_EXIT) has_cf = true;
    }
  }
  ctx.has_control_flow = has_cf ? 1 : 0;

  // Forward-only test.
  bool forward_only = has_cf && !always_switch;
  for (u32 l = SHADER_FIRST_INSTRUCTION; forward_only && l < wc; l = shaders_next_instruction(l)) {
    const DecodeRow* row = shaders_decode(ctx.code[l]);
    if (!row) continue;
    switch (row->id) {
      case MX_BRX: {
        const i32 n = shaders_brx_targets(ctx.code.data(), l, wc, ctx.reader, brx_list.data(), 64);
        if (n < 0) forward_only = false;
        for (i32 k = 0; k < n; k++)
          if (brx_list[static_cast<u32>(k)] <= l) forward_only = false;
        break;
      }
      case MX_PCNT: case MX_CONT: case MX_CAL: case MX_RET: case MX_JMP:
        forward_only = false;
        break;
      case MX_BRA: case MX_SSY: case MX_PBK:
        if (shaders_branch_target(ctx.code[l], l) <= l) forward_only = false;
        break;
      default:
        break;
    }
  }

  // Static stack resolution. It also tells whether every pop returns
  // forward, which block mode needs even with the run-time stacks.
  bool stacks_resolved = false, stacks_known = false;
  if (has_cf && has_pushes && !indirect_unresolved) {
    std::vector<u32> indirect;
    if (has_indirect) {
      // Offers all block starts as BRX targets, which is wider than the tables. That can make the
      // resolution fail but not miss a target.
      for (u32 w = SHADER_FIRST_INSTRUCTION; w < wc; w = shaders_next_instruction(w))
        if (is_block_start(&ctx, w)) indirect.push_back(w);
    }
    stacks_known = resolve_stacks(&ctx, wc, forward_only, indirect);
    // A pop that returns to a push target at or before it is a backward
    // jump, which only switch mode can take; resolve again with back edges.
    if (stacks_known && forward_only) {
      for (u32 k = SHADER_FIRST_INSTRUCTION; k < wc && forward_only; k++)
        if (ctx.resolved_targets[k] != 0 && ctx.resolved_targets[k] <= k) forward_only = false;
      if (!forward_only) stacks_known = resolve_stacks(&ctx, wc, false, indirect);
    }
    // The dynamic_stacks option only keeps the result from being used for the text. stacks_known
    // still counts for the backward test below.
    stacks_resolved = stacks_known && !dynamic_stacks;
  }
  // Unknown stacks: any target of the matching pushes may come back, and one
  // at or before a pop makes the program loop.
  if (forward_only && has_pushes && !stacks_known && backward_pop(&ctx)) forward_only = false;
  ctx.stacks_resolved = stacks_resolved ? 1 : 0;

  // Structure test.
  std::vector<i32> skip;
  bool structured = false;
  // Indirect jumps have no single target to nest, and a pop can be treated as a skip only when its
  // target is resolved.
  if (forward_only && !has_indirect && (!has_pushes || stacks_resolved) && !no_structure) {
    skip.assign(static_cast<size_t>(wc) + 1, 0);
    structured = structure(&ctx, wc, skip);
  }

  const Mode mode = structured ? Mode::structured
                    : forward_only ? Mode::block
                    : has_cf       ? Mode::switched
                                   : Mode::straight;
  ctx.indent = has_cf ? 3 : 1;
  if (mode == Mode::structured)
    emit_structured(&ctx, skip);
  else
    emit_linear(&ctx, mode, has_indirect, loop_limit);

  const std::string text = shaders_write_program(&ctx);
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (!out) std::abort();
  std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

// Finds assignments by scanning the text added since start. A mark describes a register's earlier
// value, so "r12 = r3" clears the mark of 12 and leaves 3, while "r12 == r3" clears nothing.
void shaders_clear_assigned_marks(TranslatorContext* ctx, size_t start) {
  const std::string& body = ctx->body;
  for (size_t p = start; p < body.size(); p++) {
    if (body[p] != 'r' || p + 1 >= body.size() || body[p + 1] < '0' || body[p + 1] > '9') continue;
    // A letter, digit or underscore in front means the r belongs to a longer name.
    if (p > start) {
      const char c = body[p - 1];
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') continue;
    }
    // At most three digits name a register; a longer run names none.
    size_t q = p + 1;
    u32 n = 0, digits = 0;
    for (; q < body.size() && body[q] >= '0' && body[q] <= '9'; q++, digits++)
      if (digits < 3) n = n * 10 + static_cast<u32>(body[q] - '0');
    if (digits <= 3 && n < 256 && q + 1 < body.size() && body[q] == ' ' && body[q + 1] == '=' &&
        (q + 2 >= body.size() || body[q + 2] != '='))
      ctx->interp_marks[n] = 0;
    // Continues behind the digits, since the loop adds one.
    p = q - 1;
  }
}

void shaders_emit_instruction(TranslatorContext* ctx, u32 index, u64 word, const DecodeRow* row) {
  const size_t start = ctx->body.size();
  ctx->pending_mark_reg = -1;
  ctx->pending_mark_value = 0;
  const u32 id = row->id;
  // These are written without a condition whatever their predicate field says, which the stack
  // resolver relies on for the pushes.
  const bool always = id == MX_SSY || id == MX_PBK || id == MX_PCNT || id == MX_CAL || id == MX_PRET || id == MX_PEXIT;
  if (always || shaders_is_unconditional(word)) {
    shaders_emit_op(ctx, index, word, row);
  } else if (never_runs(word)) {
    shaders_emit_line(ctx, "/* never: %s */", row->mnemonic);
  } else {
    shaders_emit_line(ctx, "if(%s) {", shaders_pred_ref(ctx, shaders_bits(word, 16, 3), word >> 19 & 1).c_str());
    ctx->indent++;
    shaders_emit_op(ctx, index, word, row);
    ctx->indent--;
    shaders_emit_line(ctx, "}");
  }
  // The order matters. The instruction's own assignment clears its register's mark first, and only
  // then is the new mark set; the other way round it would be erased at once.
  shaders_clear_assigned_marks(ctx, start);
  shaders_apply_pending_mark(ctx, word);
}

void shaders_apply_pending_mark(TranslatorContext* ctx, u64 word) {
  // A mark is kept only if the write happens on every path, so a predicate or an enclosing if
  // drops it. Register 255 is left out.
  if (ctx->pending_mark_reg >= 0 && ctx->pending_mark_reg <= 254 && ctx->nesting_depth == 0 &&
      shaders_is_unconditional(word))
    ctx->interp_marks[ctx->pending_mark_reg] = static_cast<u8>(ctx->pending_mark_value);
  ctx->pending_mark_reg = -1;
}
