// "fsp-srv" and its objects: file systems over host folders, their files and
// listings, the save data info reader, the RomFS storage and the system data
// storages. "fsp-pr" and "fsp-ldr" answer every command with success.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "host/log.h"
#include "host/paths.h"
#include "ipc/ipc.h"
#include "services/fs/fs.h"
#include "services/fs/fs_host.h"
#include "services/fs/romfs.h"
#include "services/sm/sm.h"

namespace {

// A guest buffer that is not wholly mapped.
constexpr u32 result_invalid_address = 0xCC01;
// Size of one record in the guest's buffer. Commands that list a folder divide the buffer size by
// it, so a partial record at the end is never written.
constexpr u32 directory_entry_size = sizeof(FsDirectoryEntry);

// The service state holds one pointer, stored by object_over. T must be the type that was stored,
// since the cast is not checked.
template <typename T>
T* state_of(IpcService* service) {
  return *static_cast<T**>(service->state);
}

// A new object whose state is one pointer.
template <typename T>
IpcService* object_over(const char* name, IpcHandler handler, IpcDestroy destroy, T* pointer) {
  // The state is only as large as the pointer. What it points to belongs to the new object and is
  // given up by the destroy callback, so the caller must not release it after this call.
  IpcService* s = ipc_service_create(name, handler, sizeof(T*));
  *static_cast<T**>(s->state) = pointer;
  s->destroy = destroy;
  return s;
}

// The count may be at most 64, the size of the static array. Callers here push 32 or 64.
void push_zero_bytes(IpcRequest* r, u32 count) {
  static const u8 zeros[64] = {};
  hle_push_bytes(r, zeros, count);
}

// Path `index` of the request: the X buffer of that index when it has an
// address, else its input buffer. False without a terminator inside the
// buffer and within the path length, or when the buffer is not mapped.
bool fs_read_path(IpcRequest* r, i32 index, std::string* path) {
  u64 address = 0, size = 0;
  // An X buffer with address 0 counts as absent, so the lookup moves on to the input buffer of the
  // same index.
  if (!ipc_get_x_buffer(r, index, &address, &size) || address == 0) ipc_get_in_buffer(r, index, &address, &size);
  // One byte more than the longest path, so a path of exactly 768 characters still has room for
  // its terminator. A larger guest buffer is cut to 769 bytes and a smaller one is copied whole.
  u8 bytes[fs_max_path + 1];
  const u64 length = std::min<u64>(size, sizeof bytes);
  return address != 0 && ipc_copy_from_guest(bytes, address, length) && fs_path_from_buffer(bytes, length, path);
}

// ---- IFile ----

struct GuestRead {
  // Carries the arguments and the result of a read through the untyped pointer of
  // ipc_with_guest_buffer, because its callback cannot capture variables.
  FsHostFile* file;
  u64 offset;
  u64 done;
};

u32 fs_file_handler(IpcService* service, IpcRequest* r) {
  FsHostFile* file = state_of<FsHostFile>(service);
  u64 address, size;
  switch (r->command) {
    case 0: {  // Read
      ipc_get_out_buffer(r, 0, &address, &size);
      GuestRead read = {file, hle_read_u64(r, 8), 0};
      // The count asked for is held to the guest buffer's size: 0x4000 bytes asked into a buffer
      // of 0x1000 reads 0x1000.
      const u64 length = std::min(hle_read_u64(r, 16), size);
      if (!ipc_with_guest_buffer(
              address, length,
              [](u8* host, u64 n, void* arg) {
                GuestRead* g = static_cast<GuestRead*>(arg);
                // The result code is dropped because a failed host read still counts as success.
                // The game learns of it from the count pushed below, which is then 0.
                fs_file_read(g->file, g->offset, host, n, &g->done);
              },
              &read))
        return result_invalid_address;
      hle_push_u64(r, read.done);
      return 0;
    }
    case 1: {  // Write
      ipc_get_in_buffer(r, 0, &address, &size);
      const u64 length = std::min(hle_read_u64(r, 16), size);
      // Copied out first: the host write, and a save file's private copy,
      // do not hold up the guest memory lock.
      std::vector<u8> bytes(length);
      if (!ipc_copy_from_guest(bytes.data(), address, length)) return result_invalid_address;
      const u32 result = fs_file_write(file, hle_read_u64(r, 8), bytes.data(), length);
      if (result) return result;
      // Bit 0 of the first word asks for a flush straight after the write. A failed write has
      // already returned, so its error is not hidden by the flush result.
      return hle_read_u32(r, 0) & 1 ? fs_file_flush(file) : 0;
    }
    case 2:
      return fs_file_flush(file);
    case 3:
      return fs_file_set_size(file, hle_read_u64(r, 0));
    case 4: {
      // Starts at 0 because the size is pushed whatever the result is.
      u64 file_size = 0;
      const u32 result = fs_file_get_size(file, &file_size);
      hle_push_u64(r, file_size);
      return result;
    }
    case 5:  // OperateRange
      push_zero_bytes(r, 64);
      return 0;
    default:
      return ipc_stub_handler(service, r);
  }
}

// ---- IDirectory ----

u32 fs_directory_handler(IpcService* service, IpcRequest* r) {
  FsHostDir* dir = state_of<FsHostDir>(service);
  switch (r->command) {
    case 0: {  // Read
      u64 address, size;
      ipc_get_out_buffer(r, 0, &address, &size);
      // Whole records only: a buffer of 2000 bytes has room for 2 records of 784, and one below
      // 784 gives a count of 0 without touching the listing.
      const u64 capacity = size / directory_entry_size;
      // The empty callback only tests that the whole range is mapped. It must come before the
      // first fs_dir_read, because that call moves the listing on and entries taken for a bad
      // buffer would be lost to the game.
      if (!ipc_with_guest_buffer(address, capacity * directory_entry_size, [](u8*, u64, void*) {}, nullptr))
        return result_invalid_address;
      // Entries pass through this local array in batches, so the host folder is not read inside a
      // guest buffer callback. A buffer for 40 records is filled in batches of 16, 16 and 8.
      FsDirectoryEntry chunk[16];
      u64 count = 0;
      while (count < capacity) {
        const u32 want = static_cast<u32>(std::min<u64>(capacity - count, 16));
        const u32 got = fs_dir_read(dir, chunk, want);
        ipc_copy_to_guest(address + count * directory_entry_size, chunk, got * directory_entry_size);
        count += got;
        // Fewer entries than asked for means the listing has ended. A full last batch ends the
        // loop through the capacity instead.
        if (got < want) break;
      }
      hle_push_u64(r, count);
      return 0;
    }
    case 1:  // GetEntryCount
      hle_push_u64(r, fs_dir_count(dir));
      return 0;
    default:
      return ipc_stub_handler(service, r);
  }
}

// ---- IFileSystem ----

u32 fs_file_system_handler(IpcService* service, IpcRequest* r) {
  FsHostFs* fs = state_of<FsHostFs>(service);
  const u32 command = r->command;
  std::string path, second;
  // Commands 0 to 15 carry a path, except 10, the commit. Checking it once here lets every case
  // below use it, and means that even the commands with fixed answers, such as 11 and 12, fail on
  // a bad path.
  if (command <= 15 && command != 10) {
    if (!fs_read_path(r, 0, &path) || fs_path_is_unsafe(path)) return fs_result_path_not_found;
    // Both renames take their target as path 1, and it passes the same test as the source. A path
    // with ".." or ":" is answered as not found, before the host folder is touched.
    if ((command == 5 || command == 6) && (!fs_read_path(r, 1, &second) || fs_path_is_unsafe(second)))
      return fs_result_path_not_found;
  }
  switch (command) {
    case 0:
      return fs_host_create_file(fs, path.c_str(), hle_read_u64(r, 8));
    case 1:
      return fs_host_delete_file(fs, path.c_str());
    case 2:
      return fs_host_create_directory(fs, path.c_str());
    case 3:
    case 4:
      // Commands 3 and 4 share one path, so both remove the folder together with its contents.
      return fs_host_delete_directory(fs, path.c_str());
    case 5:
    case 6:
      return fs_host_rename(fs, path.c_str(), second.c_str());
    case 7: {
      u32 type = 0;
      const u32 result = fs_host_entry_type(fs, path.c_str(), &type);
      // The type is pushed only on success; after an error the reply carries just the result.
      if (result == 0) hle_push_u32(r, type);
      return result;
    }
    case 8: {
      FsHostFile* file = nullptr;
      // The object made below owns the open file. When the game drops it, the destroy callback
      // closes the file, which for a save file system is also the moment its writes are published.
      const u32 result = fs_host_open_file(fs, path.c_str(), hle_read_u32(r, 0), &file);
      if (result) return result;
      ipc_push_out_object(r, object_over("IFile", fs_file_handler,
                                         [](IpcService* s) { fs_file_close(state_of<FsHostFile>(s)); }, file));
      return 0;
    }
    case 9: {
      FsHostDir* dir = nullptr;
      const u32 result = fs_host_open_directory(fs, path.c_str(), hle_read_u32(r, 0), &dir);
      if (result) return result;
      ipc_push_out_object(r, object_over("IDirectory", fs_directory_handler,
                                         [](IpcService* s) { fs_dir_close(state_of<FsHostDir>(s)); }, dir));
      return 0;
    }
    case 10:
      return fs_host_commit(fs);
    case 11:  // GetFreeSpaceSize
      // A fixed 4 GiB free, and 8 GiB in total for the next command, whatever the host disk holds.
      hle_push_u64(r, 0x100000000);
      return 0;
    case 12:  // GetTotalSpaceSize
      hle_push_u64(r, 0x200000000);
      return 0;
    case 13:
      return fs_host_clean_directory(fs, path.c_str());
    case 14:  // GetFileTimeStampRaw
      push_zero_bytes(r, 32);
      return 0;
    case 15:  // QueryEntry
      return 0;
    case 16:  // GetFileSystemAttribute
      hle_push_u64(r, 0);
      return 0;
    default:
      return ipc_stub_handler(service, r);
  }
}

// Takes over the caller's reference to the file system and releases it with the IPC object. Files
// opened from it may outlive that object, since each keeps the file system alive. A null file
// system, one whose root could not be opened, becomes path not found.
u32 answer_file_system(IpcRequest* r, FsHostFs* fs) {
  if (!fs) return fs_result_path_not_found;
  ipc_push_out_object(r, object_over("IFileSystem", fs_file_system_handler,
                                     [](IpcService* s) { fs_host_fs_release(state_of<FsHostFs>(s)); }, fs));
  return 0;
}

// ---- ISaveDataInfoReader ----

u32 fs_save_data_info_reader_handler(IpcService*, IpcRequest* r) {
  // Command 0 pushes a count of zero, which ends the game's enumeration at once. Other commands
  // succeed with no data.
  if (r->command == 0) hle_push_u64(r, 0);  // ReadSaveDataInfo: no entries
  return 0;
}

// ---- Storages ----

struct ImageRead {
  // Arguments for the read callback. The image is borrowed and must outlive the call, which holds
  // because the storage object or static data owns it.
  const u8* image;
  u64 image_size;
  u64 offset;
};

// Read, GetSize and OperateRange of an in-memory image; other commands are unsupported.
u32 image_storage(IpcRequest* r, const u8* image, u64 image_size) {
  switch (r->command) {
    case 0: {
      u64 address, size;
      ipc_get_out_buffer(r, 0, &address, &size);
      ImageRead read = {image, image_size, hle_read_u64(r, 0)};
      // The length is held to the guest buffer, while the image size travels with the offset so
      // that fs_image_read knows where the image ends.
      const bool copied = ipc_with_guest_buffer(
          address, std::min(hle_read_u64(r, 8), size),
          [](u8* host, u64 n, void* arg) {
            const ImageRead* g = static_cast<const ImageRead*>(arg);
            fs_image_read(g->image, g->image_size, g->offset, host, n);
          },
          &read);
      return copied ? 0 : result_invalid_address;
    }
    case 4:
      hle_push_u64(r, image_size);
      return 0;
    case 5:
      push_zero_bytes(r, 64);
      return 0;
    default:
      return fs_result_unsupported;
  }
}

u32 fs_system_storage_handler(IpcService* service, IpcRequest* r) {
  // The vector belongs to this object, is not changed after it is opened, and is deleted by the
  // destroy callback set in open_system_data.
  const std::vector<u8>* image = state_of<std::vector<u8>>(service);
  return image_storage(r, image->data(), image->size());
}

u32 fs_empty_system_storage_handler(IpcService*, IpcRequest* r) {
  // All objects of this kind serve the same built-in image, so they need no state and no destroy
  // callback.
  return image_storage(r, fs_empty_system_image(), fs_empty_system_image_size);
}

u32 fs_romfs_storage_handler(IpcService* service, IpcRequest* r) {
  switch (r->command) {
    case 0: {  // Read
      u64 address, size;
      ipc_get_out_buffer(r, 0, &address, &size);
      const u64 total = fs_romfs_total_size();
      const u64 offset = hle_read_u64(r, 0);
      // An offset equal to the total is allowed and reads nothing. Anything beyond must be refused
      // here, or the subtraction below would wrap to a huge length.
      if (offset > total) return fs_result_out_of_range;
      // The smallest of the count asked for, the buffer and what is left of the image. With a
      // total of 1000 and an offset of 900, a request for 4096 bytes reads 100.
      const u64 length = std::min({hle_read_u64(r, 8), size, total - offset});
      u64 at = offset;
      // Straight into guest memory; what the image cannot give reads as zeros.
      const bool copied = ipc_with_guest_buffer(
          address, length, [](u8* host, u64 n, void* arg) { fs_romfs_read(*static_cast<u64*>(arg), host, n); }, &at);
      return copied ? 0 : result_invalid_address;
    }
    case 1:
    case 2:
    case 3:
      return fs_result_unsupported;
    case 4:
      hle_push_u64(r, fs_romfs_total_size());
      return 0;
    case 5:
      push_zero_bytes(r, 64);
      return 0;
    default:
      return ipc_stub_handler(service, r);
  }
}

// Succeeds for any id: data that cannot be supplied is opened as an empty storage, so the game
// gets an object in either case.
u32 open_system_data(IpcRequest* r) {
  const u64 id = hle_read_u64(r, 8);
  std::vector<u8> image = fs_system_data_image(id);
  if (image.empty()) {
    log_printf(1, "fs: system data %016llx (not available on PC: provided empty)\n", static_cast<unsigned long long>(id));
    ipc_push_out_object(r, ipc_service_create("IStorage(system)", fs_empty_system_storage_handler, 0));
    return 0;
  }
  log_printf(1, "fs: system data %016llx (synthetic copy)\n", static_cast<unsigned long long>(id));
  // The image moves to the heap because it must live as long as the storage object, well past this
  // call.
  ipc_push_out_object(r, object_over("IStorage(system)", fs_system_storage_handler,
                                     [](IpcService* s) { delete state_of<std::vector<u8>>(s); },
                                     new std::vector<u8>(std::move(image))));
  return 0;
}

}  // namespace

u32 fsp_srv_handler(IpcService* service, IpcRequest* r) {
  switch (r->command) {
    case 1:  // SetCurrentProcess
      return 0;
    case 2:
    case 7:
    case 8:
    case 11:
    case 17:
    case 19:
    case 31:
    case 203:  // OpenPatchDataStorageByCurrentProcess
      // These commands all report that the target does not exist, and no object is pushed.
      return fs_result_target_not_found;
    case 18:  // OpenSdCardFileSystem
      return answer_file_system(r, fs_open_sd_card());
    case 22:
    case 23:
    case 25:
    case 26:
    case 27:
    case 28:
    case 32:
    case 33:
    case 34:
    case 35:
    case 36:
    case 37:
    case 620:
    case 630:
    case 631:
    case 632:
    case 800:
    case 1003:
    case 1004:
    case 1006:
    case 1007:
    case 1008:
    case 1011:
    case 1012:
    case 1013:
      // Accepted and ignored: the reply is success without data or an object.
      return 0;
    case 51:  // OpenSaveDataFileSystem
    case 52:  // OpenSaveDataFileSystemBySystemSaveDataId
    case 53:  // OpenReadOnlySaveDataFileSystem
      // The save data type inside the save data attribute.
      return answer_file_system(r, fs_open_save_data(hle_read_u8(r, 40)));
    case 60:
    case 61:
    case 62:
      ipc_push_out_object(r, ipc_service_create("ISaveDataInfoReader", fs_save_data_info_reader_handler, 0));
      return 0;
    case 200:  // OpenDataStorageByCurrentProcess
      // A missing RomFS is only logged. The storage still opens with size 0, so a read past offset
      // 0 is refused by its handler.
      if (fs_romfs_total_size() == 0)
        log_printf(0, "fs: the game requests the RomFS but there is none (put the romfs folder in %s)\n", data_dir);
      ipc_push_out_object(r, ipc_service_create("IStorage(romfs)", fs_romfs_storage_handler, 0));
      return 0;
    case 202:  // OpenDataStorageByDataId
      return open_system_data(r);
    case 400:
      ipc_push_out_object(r, ipc_service_create("IDeviceOperator", hle_generic_handler, 0));
      return 0;
    case 500:
      ipc_push_out_object(r, ipc_service_create("IEventNotifier", hle_generic_handler, 0));
      return 0;
    case 1005:  // GetGlobalAccessLogMode
      hle_push_u32(r, 0);
      return 0;
    case 1009:
      ipc_push_out_object(r, ipc_service_create("IFileSystemProxyAccessLog", hle_generic_handler, 0));
      return 0;
    default:
      return ipc_stub_handler(service, r);
  }
}

u32 fsp_pr_handler(IpcService*, IpcRequest*) { return 0; }

IpcService* fsp_srv_open_service() { return ipc_service_create("fsp-srv", fsp_srv_handler, 0); }
IpcService* fsp_pr_open_service() { return ipc_service_create("fsp-pr", fsp_pr_handler, 0); }

void fs_register_services() {
  sm_register_service("fsp-srv", fsp_srv_open_service);
  sm_register_service("fsp-pr", fsp_pr_open_service);
  // "fsp-ldr" shares the opener of "fsp-pr", since both answer every command with plain success.
  sm_register_service("fsp-ldr", fsp_pr_open_service);
}
