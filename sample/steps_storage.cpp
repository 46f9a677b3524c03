// Storage as a game uses it: fsp-srv, the RomFS read and searched through its
// hash tables, system data, a save written, committed and read back, a
// listing, a refused rename, paths that try to leave the save folder, and
// the SD card. Buffers live in the heap.
#include <cstring>

#include "guest_calls.h"
#include "steps.h"

namespace sample {
namespace {

constexpr u32 path_not_found = 0x202;
constexpr u32 path_already_exists = 0x402;
constexpr u32 none = 0xFFFFFFFF;

// The heap's layout while these steps run.
constexpr u64 heap_address = 0x100000000;
constexpr u64 heap_size = 0x200000;
constexpr u64 metadata_address = heap_address;             // the RomFS up to its file data
constexpr u64 metadata_room = 0x10000;
constexpr u64 data_address = heap_address + 0x10000;       // file and listing data
constexpr u64 path_address = heap_address + 0x20000;       // paths, 0x301 bytes each
constexpr u64 second_path_address = heap_address + 0x20400;
constexpr u32 path_buffer_size = 0x301;

u32 sm, fsp, romfs, save;
u64 romfs_total;

// Arguments laid out at their byte offsets.
struct Args {
  u8 bytes[0x48] = {};
  u32 size = 0;
  Args& put(u32 at, const void* v, u32 n) {
    std::memcpy(bytes + at, v, n);
    size = at + n > size ? at + n : size;
    return *this;
  }
  Args& u8_at(u32 at, u8 v) { return put(at, &v, 1); }
  Args& u32_at(u32 at, u32 v) { return put(at, &v, 4); }
  Args& u64_at(u32 at, u64 v) { return put(at, &v, 8); }
};

// The request keeps a pointer to its arguments until it is sent, so they are
// copied into one of a few slots that outlive the caller's temporary.
guest_ipc::Request request(u32 command, const Args& args) {
  static Args kept[4];
  static u32 next = 0;
  Args& slot = kept[next++ % 4];
  slot = args;
  return cmif(command, slot.bytes, (slot.size + 3) & ~3u);
}

// The request's path in an X descriptor, as the console's libraries send it.
void add_path(GuestContext* ctx, guest_ipc::Request& q, u64 address, const char* path) {
  std::memset(guest(ctx, address), 0, path_buffer_size);
  std::memcpy(guest(ctx, address), path, std::strlen(path));
  q.x[q.x_count] = {address, path_buffer_size, q.x_count};
  q.x_count++;
}

Sent on_path(GuestContext* ctx, u32 handle, u32 command, const char* path, const Args& args = {}) {
  guest_ipc::Request q = request(command, args);
  add_path(ctx, q, path_address, path);
  return send(ctx, handle, q);
}

bool ok(const Sent& s, u32 result = 0) {
  return s.x0 == 0 && s.reply.magic == guest_ipc::sfco && s.reply.result == result && s.reply.token == s.token;
}
u32 object(const Sent& s) { return ok(s) && s.reply.move_count == 1 ? s.reply.move_handles[0] : 0; }
u64 u64_of(const Sent& s) {
  u64 v = 0;
  if (s.reply.data_size >= 8) std::memcpy(&v, s.reply.data, 8);
  return v;
}

// Read of a storage or a file into guest memory; the storage takes the
// offset at 0, a file at 8 (after its option word).
Sent read_into(GuestContext* ctx, u32 handle, bool file, u64 offset, u64 size, u64 address) {
  guest_ipc::Request q = request(0, Args().u64_at(file ? 8 : 0, offset).u64_at(file ? 16 : 8, size));
  q.b[q.b_count++] = {address, size, 0};
  return send(ctx, handle, q);
}

u64 get_size(GuestContext* ctx, u32 handle) { return u64_of(send(ctx, handle, request(4, Args()))); }

// ---- The RomFS as a game reads it ----

struct Image {
  const u8* bytes;  // from offset 0
  u64 field[10];
};

u32 word(const Image& m, u64 at) {
  u32 v;
  std::memcpy(&v, m.bytes + at, 4);
  return v;
}

u32 hash(u32 parent, const char* name, u32 length) {
  u32 h = parent ^ 123456789u;
  for (u32 i = 0; i < length; i++) h = (h >> 5 | h << 27) ^ static_cast<u8>(name[i]);
  return h;
}

// Follows the bucket chain of (parent, name) in a directory (entry size 24)
// or file (entry size 32) table: the entry's offset, or none.
u32 find_entry(const Image& m, bool files, u32 parent, const char* name, u32 length) {
  const u64 table = m.field[files ? 7 : 3], buckets = m.field[files ? 6 : 2] / 4, head = m.field[files ? 5 : 1];
  const u32 entry_size = files ? 32 : 24;
  for (u32 e = word(m, head + 4 * (hash(parent, name, length) % buckets)); e != none;) {
    const u64 at = table + e;
    if (word(m, at) == parent && word(m, at + entry_size - 4) == length &&
        std::memcmp(m.bytes + at + entry_size, name, length) == 0)
      return e;
    e = word(m, at + (files ? 24 : 16));
  }
  return none;
}

// The absolute data offset and size of a file by its path.
bool locate(const Image& m, const char* path, u64* offset, u64* size) {
  u32 dir = 0;
  const char* part = path + 1;
  for (const char* slash; (slash = std::strchr(part, '/')); part = slash + 1) {
    dir = find_entry(m, false, dir, part, static_cast<u32>(slash - part));
    if (dir == none) return false;
  }
  const u32 file = find_entry(m, true, dir, part, static_cast<u32>(std::strlen(part)));
  if (file == none) return false;
  const u64 at = m.field[7] + file;
  std::memcpy(offset, m.bytes + at + 8, 8);
  std::memcpy(size, m.bytes + at + 16, 8);
  *offset += m.field[9];
  return true;
}

// Reads the header and metadata of a storage into guest memory.
bool read_metadata(GuestContext* ctx, u32 storage, Image* m) {
  if (!ok(read_into(ctx, storage, false, 0, 80, metadata_address))) return false;
  std::memcpy(m->field, guest(ctx, metadata_address), sizeof m->field);
  m->bytes = guest(ctx, metadata_address);
  return m->field[0] == 80 && m->field[9] <= metadata_room &&
         ok(read_into(ctx, storage, false, 0, m->field[9], metadata_address));
}

// The file's bytes read through the storage match what the generator wrote.
bool file_matches(GuestContext* ctx, const Image& m, u32 index) {
  char path[32];
  romfs_path(index, path);
  u64 offset, size;
  if (!locate(m, path, &offset, &size) || size != romfs_size(index)) return false;
  std::memset(guest(ctx, data_address), 0x55, size + 16);
  if (size && !ok(read_into(ctx, romfs, false, offset, size, data_address))) return false;
  for (u32 n = 0; n < size; n++)
    if (guest(ctx, data_address)[n] != romfs_byte(index, n)) return false;
  return guest(ctx, data_address)[size] == 0x55;
}

// The end of the last file's data: the image's size.
u64 end_of_files(const Image& m) {
  u64 end = m.field[9];
  for (u64 e = 0; e < m.field[8];) {
    const u64 at = m.field[7] + e;
    u64 offset, size;
    std::memcpy(&offset, m.bytes + at + 8, 8);
    std::memcpy(&size, m.bytes + at + 16, 8);
    if (m.field[9] + offset + size > end) end = m.field[9] + offset + size;
    e += 32 + ((word(m, at + 28) + 3) & ~3u);
  }
  return end;
}

// ---- Steps ----

u32 step_count();

void step_fsp(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  if (!connect_sm(ctx, &sm)) {
    // A kernel without the services (the kernel's own tests) has no "sm:".
    say(ctx, "ok no \"sm:\" port: the storage steps are skipped");
    ctx->pc = pc + step_stride * step_count();
    return;
  }
  const bool initialized = initialize_sm(ctx, sm);
  const u64 zero = 0;
  const Sent service = get_service(ctx, sm, "fsp-srv");
  fsp = service.reply.move_handles[0];
  guest_ipc::Request set_process = cmif(1, &zero, 8);
  set_process.send_pid = true;
  const Sent process = send(ctx, fsp, set_process);
  romfs = object(send(ctx, fsp, request(200, Args())));
  romfs_total = get_size(ctx, romfs);
  const bool heap = call(ctx, svc_set_heap_size, 0, heap_size) == 0 && ctx->x[1] == heap_address;
  if (!check(ctx, {{initialized && answered_handle(service), "fsp-srv from sm"},
                   {ok(process), "fsp-srv SetCurrentProcess"},
                   {romfs != 0 && romfs_total > 80, "OpenDataStorageByCurrentProcess and GetSize"},
                   {heap, "a heap for the storage buffers"}}))
    return;
  next_step(ctx, pc);
}

void step_romfs(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  Image m;
  const bool metadata = read_metadata(ctx, romfs, &m);
  bool named = metadata, many = metadata;
  for (u32 i = 0; metadata && i < romfs_named_count; i++) named = named && file_matches(ctx, m, i);
  for (u32 i = romfs_named_count; metadata && i < romfs_file_count; i++) many = many && file_matches(ctx, m, i);
  u64 offset, size;
  const bool missing = metadata && !locate(m, "/dir/none.bin", &offset, &size) && !locate(m, "/none/file.bin", &offset, &size);
  if (!check(ctx, {{metadata, "RomFS header and metadata read"},
                   {named, "RomFS /dir/file.bin and /a/b/c/d/deep.bin found through the hash tables, bytes match"},
                   {many, "RomFS twenty files of one folder found through their bucket chains"},
                   {missing, "RomFS paths that are not there are not found"},
                   {metadata && end_of_files(m) == romfs_total, "RomFS GetSize ends at the last file's data"}}))
    return;
  next_step(ctx, pc);
}

#ifdef SAMPLE_MUSIC
// The title's menu music, read whole from the RomFS as the title reads it:
// the runtime plays it itself until the game first decodes Opus. The game
// stays in its menu for a moment so the music is heard alone.
void step_romfs_music(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  Image m;
  u64 offset = 0, size = 0;
  const bool found = read_metadata(ctx, romfs, &m) && locate(m, romfs_music_path, &offset, &size);
  const bool read = found && size > 48 && size <= 0x10000 && ok(read_into(ctx, romfs, false, offset, size, data_address));
  u32 magic = 0;
  if (read) std::memcpy(&magic, guest(ctx, data_address + 8), 4);
  if (!check(ctx, {{read && magic == 0x80000001u, "RomFS /audio/menu.opus read whole: the menu's music"}})) return;
  call(ctx, svc_sleep_thread, 500'000'000);
  next_step(ctx, pc);
}
#endif

void step_system_data(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  const u32 words = object(send(ctx, fsp, request(202, Args().u64_at(8, 0x0100000000000806))));
  const u32 tables = object(send(ctx, fsp, request(202, Args().u64_at(8, 0x0100000000000823))));
  const u32 unknown = object(send(ctx, fsp, request(202, Args().u64_at(8, 0x0100000000000000))));
  Image m;
  u64 offset = 0, size = 0;
  const bool version = words && read_metadata(ctx, words, &m) && locate(m, "/version.dat", &offset, &size) &&
                       size == 4 && ok(read_into(ctx, words, false, offset, 4, data_address)) &&
                       std::memcmp(guest(ctx, data_address), "\0\0\0\x20", 4) == 0;
  const bool sizes = get_size(ctx, words) == 1472 && get_size(ctx, tables) == 4576 && get_size(ctx, unknown) == 512;
  bool closed = true;
  for (const u32 h : {words, tables, unknown}) closed = closed && call(ctx, svc_close_handle, h) == 0;
  if (!check(ctx, {{version, "system data 0806: version.dat through its hash table"},
                   {sizes && closed, "system data 0806, 0823 and an unknown id: their sizes"}}))
    return;
  next_step(ctx, pc);
}

void step_save(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  save = object(send(ctx, fsp, request(51, Args().u8_at(0, 1).u8_at(40, 1))));  // type 1: user
  // What an earlier run saved goes first (DeleteFile; its answer does not matter).
  on_path(ctx, save, 1, "/save.bin");
  on_path(ctx, save, 1, "/other.bin");
  const bool created = ok(on_path(ctx, save, 0, "/save.bin", Args().u64_at(8, 0))) &&
                       ok(on_path(ctx, save, 0, "/other.bin", Args().u64_at(8, 4)));
  const u32 file = object(on_path(ctx, save, 8, "/save.bin", Args().u32_at(0, 3)));
  const u64 length = sizeof save_text - 1;
  std::memcpy(guest(ctx, data_address), save_text, length);
  guest_ipc::Request write = request(1, Args().u32_at(0, 0).u64_at(8, 0).u64_at(16, length));
  write.a[write.a_count++] = {data_address, length, 0};
  const bool written = file && ok(send(ctx, file, write)) && ok(send(ctx, file, request(2, Args())));
  const bool committed = ok(send(ctx, save, request(10, Args())));
  const bool released = call(ctx, svc_close_handle, file) == 0;

  const u32 again = object(on_path(ctx, save, 8, "/save.bin", Args().u32_at(0, 1)));
  const bool sized = again && get_size(ctx, again) == length;
  std::memset(guest(ctx, data_address), 0, 0x100);
  const Sent read = read_into(ctx, again, true, 10, length - 10, data_address);
  const bool same = ok(read) && u64_of(read) == length - 10 &&
                    std::memcmp(guest(ctx, data_address), save_text + 10, length - 10) == 0;
  const bool closed = call(ctx, svc_close_handle, again) == 0;
  if (!check(ctx, {{save != 0 && created, "save type 1: CreateFile twice"},
                   {written && committed && released, "save OpenFile for writing, Write, Flush, Commit, release"},
                   {sized && same && closed, "save reopened: GetSize and Read give what was written"}}))
    return;
  next_step(ctx, pc);
}

void step_save_listing(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  const u32 listing = object(on_path(ctx, save, 9, "/", Args().u32_at(0, 3)));
  constexpr u64 record = 784;
  guest_ipc::Request q = request(0, Args());
  q.b[q.b_count++] = {data_address, 4 * record, 0};
  const Sent read = send(ctx, listing, q);
  bool names = ok(read) && u64_of(read) == 2;
  bool saw_save = false, saw_other = false;
  for (u64 i = 0; names && i < 2; i++) {
    const u8* r = guest(ctx, data_address + i * record);
    u64 size;
    std::memcpy(&size, r + 776, 8);
    const bool is_save = !std::strcmp(reinterpret_cast<const char*>(r), "save.bin");
    const bool is_other = !std::strcmp(reinterpret_cast<const char*>(r), "other.bin");
    names = names && r[772] == 1 && ((is_save && size == sizeof save_text - 1) || (is_other && size == 4));
    saw_save = saw_save || is_save;
    saw_other = saw_other || is_other;
  }
  const bool closed = call(ctx, svc_close_handle, listing) == 0;
  guest_ipc::Request rename = request(5, Args());
  add_path(ctx, rename, path_address, "/other.bin");
  add_path(ctx, rename, second_path_address, "/save.bin");
  const Sent refused = send(ctx, save, rename);
  bool contained = true;
  for (const char* path : {"/../escape", "/a/../../x", "\\..\\x", "/c:x"})
    contained = contained && ok(on_path(ctx, save, 0, path, Args().u64_at(8, 1)), path_not_found) &&
                ok(on_path(ctx, save, 8, path, Args().u32_at(0, 3)), path_not_found);
  if (!check(ctx, {{listing != 0 && names && saw_save && saw_other && closed, "save listing: two files, their sizes"},
                   {ok(refused, path_already_exists), "RenameFile onto an existing file: 0x402"},
                   {contained, "paths leaving the save folder: 0x202"}}))
    return;
  next_step(ctx, pc);
}

void step_sd_card(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  const u32 card = object(send(ctx, fsp, request(18, Args())));
  on_path(ctx, card, 1, "/sd.bin");  // an earlier run's file
  const bool created = ok(on_path(ctx, card, 0, "/sd.bin", Args().u64_at(8, 3)));
  const Sent type = on_path(ctx, card, 7, "/sd.bin");
  bool closed = true;
  for (const u32 h : {card, save, romfs, fsp, sm}) closed = closed && call(ctx, svc_close_handle, h) == 0;
  const bool released = call(ctx, svc_set_heap_size, 0, 0) == 0;
  if (!check(ctx, {{card != 0 && created && ok(type) && type.data0 == 1, "SD card: CreateFile and GetEntryType"},
                   {closed && released, "storage handles closed, heap released"}}))
    return;
  next_step(ctx, pc);
}

const GuestFunction steps[] = {step_fsp,  step_romfs,
#ifdef SAMPLE_MUSIC
                               step_romfs_music,
#endif
                               step_system_data, step_save, step_save_listing, step_sd_card};

u32 step_count() { return sizeof steps / sizeof steps[0]; }

}  // namespace

constinit const StepGroup storage_steps = step_group(steps);

}  // namespace sample
