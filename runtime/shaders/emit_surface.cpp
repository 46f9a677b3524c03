// Surfaces: stores write the images of the image slots, loads fetch through
// a texture slot. Raw compute accesses go through the preamble's format
// conversions, driven by the format class and texel size the renderer sets
// per binding (abl_ic, abl_ib for images; abl_tc, abl_tb for textures).
#include "shaders/translate_internal.h"

namespace {

u32 rd_of(u64 word) { return shaders_bits(word, 0, 8); }
u32 ra_of(u64 word) { return shaders_bits(word, 8, 8); }

// The image slot of a store, or -1 when all 8 are taken.
i32 image_slot(TranslatorContext* ctx, i32 handle, u32 type, bool bindless, u32 buffer) {
  // Stores that agree in handle, type and binding kind share one slot. A new combination takes the
  // next free one, so slot numbers follow the order of first use.
  ShaderInfo* info = ctx->info;
  const u32 count = info->image_count < 8 ? info->image_count : 8;
  for (u32 n = 0; n < count; n++) {
    const ShaderImageSlot& s = info->images[n];
    // The buffer tells only bindless handles apart; bound slots hold 0 there.
    if (s.handle_offset == handle && s.type == type && s.bindless == bindless && (!bindless || s.bindless_buffer == buffer))
      return static_cast<i32>(n);
  }
  if (count >= 8) return -1;
  info->images[count] = ShaderImageSlot{handle, static_cast<u8>(type), bindless, static_cast<u8>(bindless ? buffer : 0)};
  if (bindless && buffer < 18) {
    info->used_cbufs |= 1u << buffer;
    // The handle counts 4-byte words, and the recorded size has to cover the word it names,
    // rounded up to 16 bytes: handle 5 is byte 20, 20 | 15 is 31, so end is 32.
    const u32 end = ((static_cast<u32>(handle) * 4) | 15) + 1;
    if (info->used_sizes[buffer] < end) info->used_sizes[buffer] = end;
  }
  info->image_count = count + 1;
  return static_cast<i32>(count);
}

// Integer coordinates by image type, x divided by divisor when given.
std::string coordinates(TranslatorContext* ctx, u32 type, u32 ra, const std::string& divisor) {
  const std::string x = "int(" + shaders_uint_reg(ctx, ra) + ")" + (divisor.empty() ? "" : " / " + divisor);
  if (type == 0) return x;
  const std::string y = "int(" + shaders_uint_reg(ctx, ra + 1) + ")";
  if (type == 2 || type == 3) return "ivec2(" + x + ", " + y + ")";
  // Types 4 and 5 end here with three consecutive registers; shaders_emit_surface has already
  // turned type 1 away.
  return "ivec3(" + x + ", " + y + ", int(" + shaders_uint_reg(ctx, ra + 2) + "))";
}

// Bytes per texel for a raw size code, needed where a load outside compute turns a byte address
// into a texel index. The mask keeps the index inside the table.
u32 texel_bytes(u32 size) {
  static const u32 bytes[8] = {1, 1, 2, 2, 4, 8, 16, 16};
  return bytes[size & 7];
}

// Emits one imageStore for either form. Bits 20 to 23 are read two ways: a raw store takes its
// size code from 20 to 22 and the byte-addressing flag from 23, a formatted store takes all four
// as its component mask. Bit 23 may therefore count as a flag only when raw is set.
void emit_store(TranslatorContext* ctx, u64 word, i32 handle, bool bindless, u32 buffer) {
  const u32 rd = rd_of(word), ra = ra_of(word), type = shaders_bits(word, 33, 3);
  const bool raw = word >> 52 & 1, byte_addressing = raw && (word >> 23 & 1);
  const u32 size = shaders_bits(word, 20, 3), words = size == 5 ? 2 : size == 6 ? 4 : 1;
  const i32 n = image_slot(ctx, handle, type, bindless, buffer);
  if (n < 0) {
    shaders_untranslated(ctx, "SUST (too many images)", word);
    return;
  }
  std::string divisor;
  if (byte_addressing) {
    ctx->image_conversion_used = 1;
    divisor = shaders_fmt("abl_ib[%d]", n);
  }
  const std::string coords = coordinates(ctx, type, ra, divisor);
  if (raw) {
    ctx->image_conversion_used = 1;
    // Components beyond the words moved are 0u: size 5 passes rd, rd + 1, 0, 0.
    auto data = [&](u32 k, bool present) { return present ? shaders_uint_reg(ctx, rd + k) : std::string("0u"); };
    shaders_emit_line(ctx, "imageStore(img%d, %s, abl_r2v(uvec4(%s, %s, %s, %s), %uu, %uu, abl_ic[%d]));", n,
                      coords.c_str(), data(0, true).c_str(), data(1, words >= 2).c_str(), data(2, words == 4).c_str(),
                      data(3, words == 4).c_str(), words, size, n);
    return;
  }
  // Components outside the mask keep these values, while the registers are packed: mask 0b1010
  // puts rd in y and rd + 1 in w.
  std::string values[4] = {"0.0", "0.0", "0.0", "1.0"};
  u32 reg = rd;
  const u32 mask = shaders_bits(word, 20, 4);
  for (u32 i = 0; i < 4; i++) {
    if (!(mask >> i & 1)) continue;
    if (reg == 255) continue;  // the zero register: 0.0, and the next value reads it again
    values[i] = "uintBitsToFloat(" + shaders_uint_reg(ctx, reg++) + ")";
  }
  shaders_emit_line(ctx, "imageStore(img%d, %s, vec4(%s, %s, %s, %s));", n, coords.c_str(), values[0].c_str(),
                    values[1].c_str(), values[2].c_str(), values[3].c_str());
}

// Fetches one texel from level 0 into t_, then fills registers from it in one of three ways: by
// component mask for formatted loads, through abl_v2r for raw loads in compute, and by packing the
// floats right here for raw loads in other stages. Without a texture slot, no fetch is emitted and
// rd becomes 0.
void emit_load(TranslatorContext* ctx, u64 word, i32 handle, bool bindless, u32 buffer) {
  const u32 rd = rd_of(word), ra = ra_of(word), type = shaders_bits(word, 33, 3);
  const bool raw = word >> 52 & 1, byte_addressing = raw && (word >> 23 & 1);
  const u32 size = shaders_bits(word, 20, 3), words = size == 5 ? 2 : size == 6 ? 4 : 1;
  const bool compute = ctx->stage == 5;
  const u32 dimension = type == 5 ? 2 : (type == 0 || type == 2) ? 0 : 1;
  const bool array = type == 2 || type == 4;
  u32 slot;
  if (!shaders_texture_slot_for(ctx, word, handle, dimension, array, false, true, bindless, buffer, &slot)) {
    shaders_write_reg(ctx, rd, "0u");
    return;
  }
  std::string divisor;
  if (byte_addressing && compute) {
    ctx->image_conversion_used = 1;
    ctx->info->converted_textures |= 1u << slot;
    divisor = shaders_fmt("abl_tb[%u]", slot);
  } else if (byte_addressing && texel_bytes(size) > 1) {
    // Written without a u suffix so that the division stays between signed ints; at size 4, byte
    // 12 is texel 3.
    divisor = shaders_fmt("%u", texel_bytes(size));
  }
  std::string coords = coordinates(ctx, type, ra, divisor);
  // 1D surfaces are 2D textures of one row.
  if (type == 0) coords = "ivec2(" + coords + ", 0)";
  // The second coordinate of a 1D array is its layer, which a 2D array expects in z: (7, 3)
  // becomes (7, 0, 3).
  if (type == 2) coords = "ivec3((" + coords + ").x, 0, (" + coords + ").y)";
  const std::string fetch =
      shaders_texture_int_view(ctx, slot, shaders_fmt("texelFetch(tex%u, %s, 0)", slot, coords.c_str()));
  if (!raw) {
    // The fetch is evaluated once, before any register is written, because the destination
    // registers may also hold the coordinates.
    shaders_emit_line(ctx, "{ vec4 t_ = %s;", fetch.c_str());
    ctx->indent++;
    shaders_write_masked(ctx, rd, shaders_bits(word, 20, 4), "t_");
  } else if (compute) {
    ctx->image_conversion_used = 1;
    ctx->info->converted_textures |= 1u << slot;
    shaders_emit_line(ctx, "{ uvec4 t_ = abl_v2r(%s, %uu, abl_tc[%u]);", fetch.c_str(), size, slot);
    ctx->indent++;
    // Without this test, rd + j would count on past register 255.
    if (rd != 255)
      for (u32 j = 0; j < words; j++) shaders_write_reg(ctx, rd + j, shaders_fmt("t_.%c", "xyzw"[j]));
  } else {
    shaders_emit_line(ctx, "{ vec4 t_ = %s;", fetch.c_str());
    ctx->indent++;
    if (rd != 255) {
      if (size < 2) {
        // Adding 0.5 before the truncation rounds to nearest: 0.5 gives 127.5 + 0.5, so 128.
        shaders_write_reg(ctx, rd, "uint(clamp(t_.x, 0.0, 1.0) * 255.0 + 0.5)");
      } else if (size < 4) {
        shaders_write_reg(ctx, rd, "uint(clamp(t_.x, 0.0, 1.0) * 65535.0 + 0.5)");
      } else if (size == 4) {
        shaders_write_reg(ctx, rd, "packUnorm4x8(t_)");
      } else {
        const u32 count = size == 6 ? 4 : 2;
        for (u32 j = 0; j < count; j++) shaders_write_reg(ctx, rd + j, shaders_fmt("floatBitsToUint(t_.%c)", "xyzw"[j]));
      }
    }
  }
  ctx->indent--;
  shaders_emit_line(ctx, "}");
}

}  // namespace

// Rejects unsupported types and stages first, then settles the handle, taken from the instruction
// when bound or traced back to a constant buffer when not, and hands over to the store or load
// emitter. A rejected load still sets rd to 0, so later code does not read a stale value.
void shaders_emit_surface(TranslatorContext* ctx, u32 index, u64 word, const DecodeRow* row) {
  const bool store = row->id == MX_SUST;
  const bool raw = word >> 52 & 1, bound = word >> 51 & 1;
  const u32 type = shaders_bits(word, 33, 3);
  const u32 rd = rd_of(word);
  // Stores need images: compute, and formatted stores in fragment programs.
  const bool storable = ctx->stage == 5 || (ctx->stage == 4 && !raw);
  if (type == 1 || type > 5 || (store && !storable)) {
    shaders_untranslated(ctx, row->mnemonic, word);
    if (!store) shaders_write_reg(ctx, rd, "0u");
    return;
  }
  i32 handle = static_cast<i32>(shaders_bits(word, 36, 13));
  u32 buffer = 0;
  if (!bound) {
    u32 offset = 0;
    if (!shaders_track_bindless(ctx, index, shaders_bits(word, 39, 8), &buffer, &offset)) {
      shaders_untranslated(ctx, store ? "SUST.B (untracked handle)" : "SULD.B (untracked handle)", word);
      if (!store) shaders_write_reg(ctx, rd, "0u");
      return;
    }
    // The tracked offset is in bytes, while slots keep handles in words like the bound form:
    // offset 40 becomes handle 10.
    handle = static_cast<i32>(offset >> 2);
  }
  if (store)
    emit_store(ctx, word, handle, !bound, buffer);
  else
    emit_load(ctx, word, handle, !bound, buffer);
}
