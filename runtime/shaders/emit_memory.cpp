// Memory: constant buffers read at a computed offset, global memory through
// the storage buffers of the global-buffer slots, shared and local memory,
// and the atomics on global and shared memory.
//
// Offsets come from guest registers: constant-buffer indexes are masked to
// the 4,096 vectors a buffer declares, global accesses are checked against
// the bound buffer's length (a read outside gives 0, a write is dropped), and
// shared and local indexes are masked to their arrays' power-of-two lengths.
// Sub-word stores keep the other bytes of their word; where other
// invocations can write the same word (global and compute shared memory) the
// merge is one compare-and-swap, so racing writers never mix their bytes.
#include "shaders/translate_internal.h"

namespace {

u32 rd_of(u64 word) { return shaders_bits(word, 0, 8); }
u32 ra_of(u64 word) { return shaders_bits(word, 8, 8); }
u32 rb_of(u64 word) { return shaders_bits(word, 20, 8); }

// Words moved by a global access of a size code above 3; shared and local
// accesses of size 7 move one.
u32 wide_words(u32 size, bool global) { return size == 5 ? 2 : size == 6 || (size == 7 && global) ? 4 : 1; }

std::string address(TranslatorContext* ctx, u32 ra, u32 immediate) {
  if (ra == 255) return shaders_fmt("%uu", immediate);
  return shaders_fmt("(%s + %uu)", shaders_uint_reg(ctx, ra).c_str(), immediate);
}

const char* sub_word_mask(u32 size) { return size < 2 ? "0xFFu" : "0xFFFFu"; }

// Bit offset of a sub-word access in its word: 16-bit accesses stay inside it.
std::string bit_offset(const char* address_name, u32 size) {
  return shaders_fmt("int(((%s)&%su)*8u)", address_name, size < 2 ? "3" : "2");
}

// Replaces the bytes of mask << s_ in target with value's, in one
// compare-and-swap loop (it ends: a failed round means another writer won).
void emit_cas_merge(TranslatorContext* ctx, const std::string& target, const char* shift, const char* mask,
                    const std::string& value) {
  shaders_emit_line(ctx,
                    "{ uint m_ = %s<<(%s); uint v_ = (%s & %s)<<(%s); uint old_ = %s; for(;;){ uint r_ = "
                    "atomicCompSwap(%s, old_, (old_ & ~m_) | v_); if(r_==old_) break; old_ = r_; } }",
                    mask, shift, value.c_str(), mask, shift, target.c_str(), target.c_str());
}

void emit_ldc(TranslatorContext* ctx, u64 word) {
  ShaderInfo* info = ctx->info;
  const u32 rd = rd_of(word), ra = ra_of(word);
  const u32 buffer = shaders_bits(word, 36, 5), size = shaders_bits(word, 48, 3);
  const i32 offset = shaders_sbits(word, 20, 16);
  info->used_cbufs |= 1u << buffer;
  if (buffer < 18) info->used_sizes[buffer] = 65536;
  if (ra != 255) info->indexed_cbufs |= 1u << buffer;
  if (rd != 255) {
    const bool descriptor = buffer == 0 && ra == 255 && (size == 4 || size == 5);
    ctx->reg_tags[rd] = static_cast<u8>(descriptor ? shaders_gbuf_slot(ctx, static_cast<u32>(offset)) : 0);
  }
  shaders_emit_line(ctx, "{ uint ca_ = %s;", address(ctx, ra, static_cast<u32>(offset)).c_str());
  ctx->indent++;
  auto word_at = [&](const char* at) {
    if (buffer >= 18) return std::string("0u");  // past the buffers a stage declares
    return shaders_fmt("floatBitsToUint(cb%u.d[((%s)>>4)&4095u][((%s)>>2)&3u])", buffer, at, at);
  };
  const std::string w = word_at("ca_");
  switch (size) {
    case 0: shaders_write_reg(ctx, rd, "bitfieldExtract(" + w + ", " + bit_offset("ca_", 0) + ", 8)"); break;
    case 1: shaders_write_reg(ctx, rd, "uint(bitfieldExtract(int(" + w + "), " + bit_offset("ca_", 1) + ", 8))"); break;
    case 2: shaders_write_reg(ctx, rd, "bitfieldExtract(" + w + ", " + bit_offset("ca_", 2) + ", 16)"); break;
    case 3: shaders_write_reg(ctx, rd, "uint(bitfieldExtract(int(" + w + "), " + bit_offset("ca_", 3) + ", 16))"); break;
    case 5:
      shaders_write_reg(ctx, rd, w);
      if (rd != 255) shaders_write_reg(ctx, rd + 1, word_at("ca_+4u"));
      break;
    default: shaders_write_reg(ctx, rd, w); break;
  }
  ctx->indent--;
  shaders_emit_line(ctx, "}");
}

// The slot of the address register, or -1 (untranslated) when it has none.
i32 global_slot(TranslatorContext* ctx, u32 ra) {
  ShaderInfo* info = ctx->info;
  info->global_memory_used = 1;
  const u32 tag = ctx->reg_tags[ra];
  return tag == 0 || tag > info->gbuf_count ? -1 : static_cast<i32>(tag - 1);
}

// Opens the block that computes o_, the byte offset in slot n's buffer, and
// l_, the buffer's length in words.
void open_global(TranslatorContext* ctx, u32 n, u32 ra, u32 immediate) {
  const std::string base = shaders_cbuf_uint(ctx, 0, ctx->info->gbuf_offsets[n]);
  shaders_emit_line(ctx, "{ uint o_ = %s + %uu - %s; uint l_ = uint(g%u.d.length());", shaders_uint_reg(ctx, ra).c_str(),
                    immediate, base.c_str(), n);
  ctx->indent++;
}

void close_block(TranslatorContext* ctx) {
  ctx->indent--;
  shaders_emit_line(ctx, "}");
}

void emit_global(TranslatorContext* ctx, u64 word, const DecodeRow* row, bool store) {
  const u32 rd = rd_of(word), ra = ra_of(word), size = shaders_bits(word, 48, 3);
  const u32 immediate = static_cast<u32>(shaders_sbits(word, 20, 24));
  const u32 words = size > 3 ? wide_words(size, true) : 1;
  const i32 slot = global_slot(ctx, ra);
  if (slot < 0) {
    shaders_untranslated(ctx, row->mnemonic, word);
    if (!store)
      for (u32 k = 0; k < words; k++) shaders_write_reg(ctx, rd + k, "0u");
    return;
  }
  const u32 n = static_cast<u32>(slot);
  if (store) ctx->info->gbuf_written |= 1u << n;
  open_global(ctx, n, ra, immediate);
  if (size > 3) {
    for (u32 k = 0; k < words; k++) {
      if (store) {
        shaders_emit_line(ctx, "if((o_>>2u)+%uu < l_) { g%u.d[(o_>>2u)+%uu] = %s; abl_wmark(%uu, (o_>>2u)+%uu); }", k, n,
                          k, shaders_uint_reg(ctx, rd + k).c_str(), n, k);
      } else {
        shaders_write_reg(ctx, rd + k, shaders_fmt("((o_>>2u)+%uu < l_ ? g%u.d[(o_>>2u)+%uu] : 0u)", k, n, k));
      }
    }
  } else if (store) {
    shaders_emit_line(ctx, "if((o_>>2u) < l_) {");
    ctx->indent++;
    emit_cas_merge(ctx, shaders_fmt("g%u.d[o_>>2u]", n), "(o_&3u)*8u", sub_word_mask(size), shaders_uint_reg(ctx, rd));
    shaders_emit_line(ctx, "abl_wmark(%uu, o_>>2u);", n);
    close_block(ctx);
  } else {
    std::string v = shaders_fmt("((((o_>>2u) < l_ ? g%u.d[o_>>2u] : 0u) >> ((o_&3u)*8u)) & %s)", n, sub_word_mask(size));
    if (size == 1) v = "uint(int(" + v + "<<24u)>>24)";
    if (size == 3) v = "uint(int(" + v + "<<16u)>>16)";
    shaders_write_reg(ctx, rd, v);
  }
  close_block(ctx);
}

// LDS, STS, LDL, STL.
void emit_shared_local(TranslatorContext* ctx, u64 word, bool shared, bool store) {
  const u32 rd = rd_of(word), ra = ra_of(word), size = shaders_bits(word, 48, 3);
  const u32 immediate = static_cast<u32>(shaders_sbits(word, 20, 24));
  if (shared)
    ctx->shared_used = 1;
  else
    ctx->local_used = 1;
  const char* array = shared ? "smem" : "lmem";
  const u32 mask = shared ? ctx->smem_words - 1 : 0x3FF;
  shaders_emit_line(ctx, "{ uint la_ = %s;", address(ctx, ra, immediate).c_str());
  ctx->indent++;
  const u32 words = size > 3 ? wide_words(size, false) : 1;
  for (u32 k = 0; k < words; k++) {
    const std::string element = shaders_fmt("%s[(((la_)>>2)+%uu) & 0x%Xu]", array, k, mask);
    const std::string value = shaders_uint_reg(ctx, rd + k);
    if (size > 3) {
      if (store)
        shaders_emit_line(ctx, "%s = %s;", element.c_str(), value.c_str());
      else
        shaders_write_reg(ctx, rd + k, element);
    } else if (!store) {
      const int bits = size < 2 ? 8 : 16;
      if (size == 1 || size == 3)
        shaders_write_reg(ctx, rd, shaders_fmt("uint(bitfieldExtract(int(%s), %s, %d))", element.c_str(),
                                               bit_offset("la_", size).c_str(), bits));
      else
        shaders_write_reg(ctx, rd, shaders_fmt("bitfieldExtract(%s, %s, %d)", element.c_str(),
                                               bit_offset("la_", size).c_str(), bits));
    } else if (shared && ctx->stage == 5) {
      emit_cas_merge(ctx, element, shaders_fmt("((la_)&%su)*8u", size < 2 ? "3" : "2").c_str(), sub_word_mask(size),
                     value);
    } else {
      // Local memory, and shared memory outside compute, belong to this
      // invocation alone.
      shaders_emit_line(ctx, "%s = bitfieldInsert(%s, %s, %s, %d);", element.c_str(), element.c_str(), value.c_str(),
                        bit_offset("la_", size).c_str(), size < 2 ? 8 : 16);
    }
  }
  close_block(ctx);
}

// The value an atomic operation (0 ADD, 1 MIN, 2 MAX, 3 INC, 4 DEC, 5 AND,
// 6 OR, 7 XOR, 8 EXCH) stores, from the old value old_ and the data d.
std::string atomic_value(u32 op, u32 type, const std::string& d) {
  const char* v = d.c_str();
  switch (op) {
    case 0:
      return type == 3 ? shaders_fmt("floatBitsToUint(uintBitsToFloat(old_) + uintBitsToFloat(%s))", v)
                       : shaders_fmt("(old_ + %s)", v);
    case 1: return type == 1 ? shaders_fmt("uint(min(int(old_), int(%s)))", v) : shaders_fmt("min(old_, %s)", v);
    case 2: return type == 1 ? shaders_fmt("uint(max(int(old_), int(%s)))", v) : shaders_fmt("max(old_, %s)", v);
    case 3: return shaders_fmt("(old_>=%s? 0u : old_+1u)", v);
    case 4: return shaders_fmt("((old_==0u || old_>%s)? %s : old_-1u)", v, v);
    case 5: return shaders_fmt("(old_ & %s)", v);
    case 6: return shaders_fmt("(old_ | %s)", v);
    case 7: return shaders_fmt("(old_ ^ %s)", v);
    default: return d;
  }
}

// One atomic operation on target, its old value into old_. Without atomics
// (shared memory outside compute is a private array) a plain read and write.
void emit_atomic_line(TranslatorContext* ctx, const std::string& target, u32 op, u32 type, const std::string& d,
                      bool atomics) {
  const char* t = target.c_str();
  const std::string value = atomic_value(op, type, d);
  if (!atomics) {
    shaders_emit_line(ctx, "old_ = %s; %s = %s;", t, t, value.c_str());
    return;
  }
  const bool loop = (type == 3 && op == 0) || (type == 1 && (op == 1 || op == 2)) || op == 3 || op == 4;
  if (loop) {
    shaders_emit_line(ctx,
                      "old_ = %s; for(;;){ uint n_ = %s; uint r_ = atomicCompSwap(%s, old_, n_); if(r_==old_) break; "
                      "old_ = r_; }",
                      t, value.c_str(), t);
    return;
  }
  static const char* const functions[9] = {"atomicAdd", "atomicMin", "atomicMax", nullptr,         nullptr,
                                           "atomicAnd", "atomicOr",  "atomicXor", "atomicExchange"};
  shaders_emit_line(ctx, "old_ = %s(%s, %s);", functions[op], t, d.c_str());
}

// ATOM and RED.
void emit_global_atomic(TranslatorContext* ctx, u64 word, const DecodeRow* row) {
  const bool reduce = row->id == MX_RED;
  const u32 rd = rd_of(word), ra = ra_of(word);
  const u32 data = reduce ? rd : rb_of(word);
  const u32 type = reduce ? shaders_bits(word, 20, 3) : shaders_bits(word, 49, 3);
  const u32 op = reduce ? shaders_bits(word, 23, 3) : shaders_bits(word, 52, 4);
  const u32 immediate = static_cast<u32>(shaders_sbits(word, 28, 20));
  const i32 slot = global_slot(ctx, ra);
  // Floats: an addition and an exchange; no other operation has a form here.
  const bool supported = (type == 0 || type == 1 || (type == 3 && (op == 0 || op == 8))) && op <= 8;
  if (slot < 0 || !supported) {
    shaders_untranslated(ctx, row->mnemonic, word);
    if (!reduce) shaders_write_reg(ctx, rd, "0u");
    return;
  }
  const u32 n = static_cast<u32>(slot);
  ctx->info->gbuf_written |= 1u << n;
  const std::string d = shaders_uint_reg(ctx, data);
  open_global(ctx, n, ra, immediate);
  shaders_emit_line(ctx, "uint old_ = 0u;");
  shaders_emit_line(ctx, "if((o_>>2u) < l_) {");
  ctx->indent++;
  emit_atomic_line(ctx, shaders_fmt("g%u.d[o_>>2u]", n), op, type, d, true);
  shaders_emit_line(ctx, "abl_wmark(%uu, o_>>2u);", n);
  close_block(ctx);
  if (!reduce) shaders_write_reg(ctx, rd, "old_");
  close_block(ctx);
}

void emit_shared_atomic(TranslatorContext* ctx, u64 word, const DecodeRow* row) {
  const u32 rd = rd_of(word), ra = ra_of(word);
  const u32 type = shaders_bits(word, 28, 2), op = shaders_bits(word, 52, 4);
  const u32 offset = static_cast<u32>(shaders_sbits(word, 30, 22)) * 4;
  if (type > 1 || op > 8) {
    shaders_untranslated(ctx, row->mnemonic, word);
    shaders_write_reg(ctx, rd, "0u");
    return;
  }
  ctx->shared_used = 1;
  const std::string d = shaders_uint_reg(ctx, rb_of(word));
  shaders_emit_line(ctx, "{ uint sa_ = %s; uint old_;", address(ctx, ra, offset).c_str());
  ctx->indent++;
  emit_atomic_line(ctx, shaders_fmt("smem[(sa_>>2u) & 0x%Xu]", ctx->smem_words - 1), op, type, d, ctx->stage == 5);
  shaders_write_reg(ctx, rd, "old_");
  close_block(ctx);
}

}  // namespace

void shaders_emit_memory(TranslatorContext* ctx, u32, u64 word, const DecodeRow* row) {
  switch (row->id) {
    case MX_LDC: emit_ldc(ctx, word); return;
    case MX_LDG: emit_global(ctx, word, row, false); return;
    case MX_STG: emit_global(ctx, word, row, true); return;
    case MX_LDS: emit_shared_local(ctx, word, true, false); return;
    case MX_STS: emit_shared_local(ctx, word, true, true); return;
    case MX_LDL: emit_shared_local(ctx, word, false, false); return;
    default: emit_shared_local(ctx, word, false, true); return;
  }
}

void shaders_emit_atomic(TranslatorContext* ctx, u32, u64 word, const DecodeRow* row) {
  if (row->id == MX_ATOMS)
    emit_shared_atomic(ctx, word, row);
  else
    emit_global_atomic(ctx, word, row);
}
