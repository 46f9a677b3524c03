// The game's modules as start-up mapped them: every segment's bytes, the
// NRO's image as its file holds it and its zeroed tail, and the segments'
// memory types and permissions.
#include <cstring>

#include "module_symbols.h"
#include "nro_writer.h"
#include "steps.h"

namespace sample {
namespace {

// Compares the memory of two loaded modules, main and an NRO, with bytes regenerated here, then
// asks for the type and permissions of main's segments. Each step sets the guest pc, evaluates all
// its conditions and hands them to check together; next_step is reached only when check returns
// true. Marker patterns cover the plain areas, while the structured parts are rebuilt by the same
// writers into static buffers and compared whole.
bool main_dynamic_as_written(GuestContext* ctx) {
  static u8 rodata[main_rodata_size];
  main_rodata_write(rodata);
  return std::memcmp(guest(ctx, main_base + main_rodata_offset + main_dynamic_area), rodata + main_dynamic_area,
                     main_rodata_size - main_dynamic_area) == 0;
}

void step_main_bytes(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  const u64 rodata = main_base + main_rodata_offset;
  const u64 data = main_base + main_data_offset;
  // The zeroed part begins where the file's data bytes end, and the check stops at shared_address,
  // so bytes from there on are not compared.
  const u64 bss = data + main_data_file_size;
  if (!check(ctx, {{text_matches(ctx, text_address, 0, main_text_size / 4, main_text_word), "main text"},
                   {bytes_match(ctx, rodata, main_dynamic_area, main_rodata_byte), "main rodata marker"},
                   {main_dynamic_as_written(ctx), "main rodata: MOD0, dynamic section and symbols"},
                   {bytes_match(ctx, data, main_data_file_size, main_data_byte), "main data marker"},
                   {all_zero(ctx, bss, shared_address - bss), "main bss zero"}}))
    return;
  next_step(ctx, pc);
}

bool nro_image_as_written(GuestContext* ctx) {
  static u8 image[nro_image_size];
  // The length is tested first, so a writer that returns another size fails the step before any
  // bytes are compared.
  return nro_write_sample(image, sizeof image) == sizeof image &&
         std::memcmp(guest(ctx, nro_base), image, sizeof image) == 0;
}

void step_nro_bytes(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  const u64 rodata = nro_base + nro_rodata_offset;
  // Bytes past the file's image have no source in the file, so they are compared with zero up to
  // nro_size.
  const u64 tail = nro_base + nro_image_size;
  if (!check(ctx, {{text_matches(ctx, nro_base, nro_header_size / 4, nro_text_size / 4, text_word), "nro text"},
                   {bytes_match(ctx, rodata, nro_rodata_size, nro_rodata_byte), "nro rodata marker"},
                   {nro_image_as_written(ctx), "nro image as its file holds it"},
                   {all_zero(ctx, tail, nro_size - nro_image_size), "nro tail past its file zero"}}))
    return;
  next_step(ctx, pc);
}

void step_query_memory(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  if (!check(ctx, {{query_is(ctx, main_base + main_text_offset, type_code, perm_rx), "QueryMemory text: code, read-execute"},
                   {query_is(ctx, main_base + main_rodata_offset, type_code, perm_r), "QueryMemory rodata: code, read-only"},
                   {query_is(ctx, main_base + main_data_offset, type_code_data, perm_rw),
                    "QueryMemory data: code data, read-write"},
                   {query_is(ctx, shared_address, type_code_data, perm_rw), "QueryMemory bss: code data, read-write"}}))
    return;
  next_step(ctx, pc);
}

const GuestFunction steps[] = {step_main_bytes, step_nro_bytes, step_query_memory};

}  // namespace

// constinit demands a constant initializer, so the group is ready before any dynamic
// initialization runs.
constinit const StepGroup module_steps = step_group(steps);

}  // namespace sample
