// "fsp-srv" as the game reaches it: sessions, its objects and their commands
// through SendSyncRequest, paths and data in guest memory, the host folders
// behind them.
#include <algorithm>
#include <filesystem>

#include "host/paths.h"
#include "services/fs/fs.h"
#include "services/fs/fs_host_support.h"
#include "services/fs/romfs.h"
#include "services/fs/romfs_fixture.h"
#include "support/ipc_session.h"
#include "support/log_capture.h"

namespace {

constexpr u64 path0_address = IpcSessionTest::buffer_address;
// The two path buffers lie 0x400 bytes apart, more than the 0x301 bytes add_path clears, so a
// request with two paths keeps them from overlapping.
constexpr u64 path1_address = IpcSessionTest::buffer_address + 0x400;
constexpr u64 data_address = 0x10100000;  // a 1 MiB data buffer
constexpr u64 data_size = 0x100000;
// First address after the data buffer (0x10100000 + 0x100000), used where a command has to refuse
// guest memory.
constexpr u64 unmapped_address = 0x10200000;
// 769 bytes: 768 characters and the terminator.
constexpr u32 path_buffer_size = 0x301;

// A request with its u8/u32/u64 arguments laid out at their offsets.
struct Args {
  u8 bytes[64] = {};
  u32 size = 0;
  Args& u32_at(u32 at, u32 v) { return put(at, &v, 4); }
  Args& u64_at(u32 at, u64 v) { return put(at, &v, 8); }
  Args& u8_at(u32 at, u8 v) { return put(at, &v, 1); }
  // Arguments may come in any order and leave gaps, which stay zero; size ends at the furthest
  // one. u8_at(0, 1).u8_at(40, type) gives 41. The caller keeps at + n within the 64 bytes.
  Args& put(u32 at, const void* v, u32 n) {
    std::memcpy(bytes + at, v, n);
    size = std::max(size, at + n);
    return *this;
  }
};

class FspSrvTest : public IpcSessionTest {
 protected:
  void SetUp() override {
    IpcSessionTest::SetUp();
    ASSERT_EQ(mem_map(data_address, data_size, mem_state_normal, mem_perm_rw), 0);
    // data_dir has to name this test's own folder before the services are registered and used, or
    // host files would go to whichever folder was set before. The resets drop what an earlier test
    // in the same process left.
    std::snprintf(data_dir, sizeof data_dir, "%s", dir.path.c_str());
    fs_romfs_reset_for_test();
    fs_log_not_found_reset_for_test();
    fs_register_services();
    fsp = ipc_session_create(fsp_srv_open_service());
  }
  void TearDown() override {
    fs_romfs_reset_for_test();
    IpcSessionTest::TearDown();
  }

  u8* guest(u64 address) { return mem_host_pointer(address); }

  guest_ipc::Request request(u32 command, const Args& args = {}) {
    // The request points at keep.bytes, not at the caller's Args, which is often a temporary.
    // There is one such block per test, so send a request before building the next, or its
    // arguments change under it.
    keep = args;
    guest_ipc::Request q = cmif(command);
    q.args = keep.bytes;
    // Rounded up to whole 32-bit words: 41 bytes go out as 44, the added ones zero.
    q.args_size = (keep.size + 3) / 4 * 4;
    return q;
  }
  // Paths go in X descriptors, as the console's libraries send them.
  void add_path(guest_ipc::Request& q, u64 address, const std::string& path, u32 size = path_buffer_size) {
    // The buffer is cleared first, so a path copied without its terminator still ends at a zero,
    // unless it fills all of size. A longer path is cut there, which is how the tests make
    // unterminated ones.
    std::memset(guest(address), 0, path_buffer_size);
    std::memcpy(guest(address), path.data(), std::min<size_t>(path.size(), size));
    // The third value numbers the descriptor: 0 for the first path, 1 for the second.
    q.x[q.x_count] = {address, size, q.x_count};
    q.x_count++;
  }
  guest_ipc::Request with_path(u32 command, const std::string& path, const Args& args = {}) {
    guest_ipc::Request q = request(command, args);
    add_path(q, path0_address, path);
    return q;
  }
  static void out_buffer(guest_ipc::Request& q, u64 address, u64 size) { q.b[q.b_count++] = {address, size, 0}; }
  static void in_buffer(guest_ipc::Request& q, u64 address, u64 size) { q.a[q.a_count++] = {address, size, 0}; }

  // The object a reply handed out (one move handle), or 0.
  static u32 object(const guest_ipc::Reply& r) { return r.result == 0 && r.move_count == 1 ? r.move_handles[0] : 0; }
  // Reply data shorter than 8 bytes counts as 0.
  static u64 u64_of(const guest_ipc::Reply& r) {
    u64 v = 0;
    if (r.data_size >= 8) std::memcpy(&v, r.data, 8);
    return v;
  }
  std::string object_name(u32 handle) {
    KernelObject* o = kernel_handle_acquire(handle, kernel_kind_session);
    // The name is copied before the release, which may drop the last reference to the session.
    const std::string name = o ? reinterpret_cast<IpcSession*>(o)->service->name : "<none>";
    kernel_object_release(o);
    return name;
  }

  // The type at offset 40 picks the folder under save/: the tests below expect 1 to give user, 3
  // device, 4 temp and 6 bcat.
  u32 open_save(u8 type) {
    return object(send(fsp, request(51, Args().u8_at(0, 1).u8_at(40, type))));
  }
  // Mode 1 opens for reading, 2 | 1 for writing as well. A file that can't be opened gives 0.
  u32 open_file(u32 file_system, const std::string& path, u32 mode) {
    return object(send(file_system, with_path(8, path, Args().u32_at(0, mode))));
  }
  // Returns the result code. The bytes pass through the same data buffer as read_file's, so they
  // must fit in data_size and last only until the next transfer.
  u32 write_file(u32 file, u64 offset, const std::string& bytes, u32 option = 0) {
    std::memcpy(guest(data_address), bytes.data(), bytes.size());
    guest_ipc::Request q = request(1, Args().u32_at(0, option).u64_at(8, offset).u64_at(16, bytes.size()));
    in_buffer(q, data_address, bytes.size());
    return send(file, q).result;
  }
  // Read of `size` bytes at `offset` into a `buffer`-byte output buffer; the bytes the reply counts.
  std::string read_file(u32 file, u64 offset, u64 size, u64 buffer) {
    // The 0x55 fill marks bytes the service did not write: if the reply counts more than was
    // copied, they show up in the returned string.
    std::memset(guest(data_address), 0x55, buffer);
    guest_ipc::Request q = request(0, Args().u64_at(8, offset).u64_at(16, size));
    out_buffer(q, data_address, buffer);
    const guest_ipc::Reply r = send(file, q);
    EXPECT_EQ(r.result, 0u);
    return std::string(reinterpret_cast<char*>(guest(data_address)), u64_of(r));
  }

  // The path ends in a separator, since the tests append "save/user" or "sdmc" straight to it.
  HostTestDir dir;
  u32 fsp = 0;
  Args keep;
};

TEST_F(FspSrvTest, ASaveWrittenCommittedReleasedAndReadBack) {
  const u32 save = open_save(1);
  ASSERT_NE(save, 0u);
  EXPECT_EQ(object_name(save), "IFileSystem");
  EXPECT_TRUE(std::filesystem::is_directory(dir.path + "save/user"));
  // Created with size 0, so the 17-byte write below also has to grow the file.
  EXPECT_EQ(send(save, with_path(0, "/slot.sav", Args().u64_at(8, 0))).result, 0u);
  const u32 file = open_file(save, "/slot.sav", 2 | 1);
  ASSERT_NE(file, 0u);
  EXPECT_EQ(object_name(file), "IFile");
  EXPECT_EQ(write_file(file, 0, "progress: level 7", 1), 0u);
  EXPECT_EQ(send(file, request(2)).result, 0u);  // Flush
  EXPECT_EQ(host_test_read_file(dir.path + "save/user/slot.sav"), "");  // not yet published
  EXPECT_EQ(send(save, request(10)).result, 0u);  // Commit
  EXPECT_EQ(host_test_read_file(dir.path + "save/user/slot.sav"), "progress: level 7");
  // Offset 10 is just past "progress: ", so the seven bytes replace "level 7" in place and the
  // size stays 17.
  EXPECT_EQ(write_file(file, 10, "LEVEL 8"), 0u);
  close_handle(file);  // the release publishes
  EXPECT_EQ(host_test_read_file(dir.path + "save/user/slot.sav"), "progress: LEVEL 8");

  const u32 again = open_file(save, "/slot.sav", 1);
  const guest_ipc::Reply size = send(again, request(4));
  EXPECT_EQ(u64_of(size), 17u);
  // 100 bytes are asked for and 17 counted: the read stops at the end of the file.
  EXPECT_EQ(read_file(again, 0, 100, 100), "progress: LEVEL 8");
  EXPECT_EQ(read_file(again, 10, 100, 4), "LEVE");  // cut to the output buffer
  const guest_ipc::Reply range = send(again, request(5));
  EXPECT_EQ(range.data_size, 64u);
  close_handle(again);
  close_handle(save);
  // The next test expects "/c:x" to be refused, so a host name with a colon would not be the
  // game's. None may be left once the handles are closed.
  for (const auto& [path, kind] : fs_snapshot(dir.path + "save/")) EXPECT_EQ(path.find(':'), std::string::npos) << path;
}

TEST_F(FspSrvTest, PathsComeFromXOrInputBuffersAndMustBeTerminated) {
  const u32 sd = object(send(fsp, request(18)));
  ASSERT_NE(sd, 0u);
  EXPECT_TRUE(std::filesystem::is_directory(dir.path + "sdmc"));
  // In an A descriptor instead of an X one.
  guest_ipc::Request q = request(2);
  // The terminator is written by hand, as in_buffer does not clear the buffer the way add_path
  // does.
  std::memcpy(guest(path0_address), "/from_a\0", 8);
  in_buffer(q, path0_address, path_buffer_size);
  EXPECT_EQ(send(sd, q).result, 0u);
  EXPECT_TRUE(std::filesystem::is_directory(dir.path + "sdmc/from_a"));
  // No terminator inside a short buffer, though one follows it in memory.
  guest_ipc::Request cut = request(2);
  add_path(cut, path0_address, "/cut_here", 4);
  // add_path has copied "/cut" with zeros after it. Putting 'X' in byte 4 means that reading past
  // the descriptor would find "/cutX", while taking the 4 bytes without looking for a terminator
  // would create sdmc/cut.
  guest(path0_address)[4] = 'X';
  EXPECT_EQ(send(sd, cut).result, fs_result_path_not_found);
  EXPECT_FALSE(std::filesystem::exists(dir.path + "sdmc/cut"));
  // 768 characters and no terminator in the whole buffer.
  guest_ipc::Request full = request(2);
  // The 801 characters are cut to the 769 of the buffer, which leaves no zero byte in it.
  add_path(full, path0_address, "/" + std::string(800, 'p'));
  EXPECT_EQ(send(sd, full).result, fs_result_path_not_found);
  // A path buffer past the guest space.
  guest_ipc::Request far = request(2);
  // Filled in by hand, because add_path would write the path to the address first.
  far.x[far.x_count++] = {unmapped_address, path_buffer_size, 0};
  EXPECT_EQ(send(sd, far).result, fs_result_path_not_found);

  const auto before = fs_snapshot(dir.path);
  // The second path goes down one folder and up two, ending above the root; the third does the
  // same kind of climb with backslashes. Creating and asking for the type are both tried, and the
  // snapshot shows that neither left a trace on the host.
  for (const char* bad : {"/../escape", "/a/../../x", "\\..\\x", "/c:x"}) {
    EXPECT_EQ(send(sd, with_path(0, bad, Args().u64_at(8, 4))).result, fs_result_path_not_found) << bad;
    EXPECT_EQ(send(sd, with_path(7, bad)).result, fs_result_path_not_found) << bad;
  }
  EXPECT_EQ(fs_snapshot(dir.path), before);

  EXPECT_EQ(send(sd, with_path(0, "/a.bin", Args().u64_at(8, 10))).result, 0u);
  EXPECT_EQ(send(sd, with_path(0, "/b.bin", Args().u64_at(8, 1))).result, 0u);
  // Rename takes the old path in the first X descriptor and the new one in the second. /a.bin
  // holds 10 zero bytes and /b.bin one, so reading back 10 shows that the target was not replaced.
  guest_ipc::Request rename = with_path(5, "/b.bin");
  add_path(rename, path1_address, "/a.bin");
  EXPECT_EQ(send(sd, rename).result, fs_result_path_already_exists);
  EXPECT_EQ(host_test_read_file(dir.path + "sdmc/a.bin"), std::string(10, '\0'));
  // /b.bin still exists after the refused rename, so the error here can only come from the second
  // path.
  guest_ipc::Request escape = with_path(5, "/b.bin");
  add_path(escape, path1_address, "/../b.bin");
  EXPECT_EQ(send(sd, escape).result, fs_result_path_not_found);
  const guest_ipc::Reply type = send(sd, with_path(7, "/a.bin"));
  ASSERT_EQ(type.result, 0u);
  // 1 means a file, as in byte 772 of a directory record.
  EXPECT_EQ(guest_ipc::word_at(type.data, 0), 1u);
  close_handle(sd);
}

TEST_F(FspSrvTest, DirectoryRecordsLandInTheGuestBuffer) {
  const u32 save = open_save(0);
  for (const char* name : {"/one", "/two", "/three"})
    EXPECT_EQ(send(save, with_path(0, name, Args().u64_at(8, 5))).result, 0u);
  EXPECT_EQ(send(save, with_path(2, "/folder")).result, 0u);
  // Mode 2 lists files only: /folder is in the same directory, yet the count below is 3.
  const u32 listing = object(send(save, with_path(9, "/", Args().u32_at(0, 2))));
  ASSERT_NE(listing, 0u);
  EXPECT_EQ(object_name(listing), "IDirectory");
  std::vector<std::string> names;
  for (int call = 0; call < 4; call++) {
    // Filled to 2000 bytes, beyond the 1000 offered, so that the byte after the record can be
    // checked.
    std::memset(guest(data_address), 0x55, 2000);
    guest_ipc::Request q = request(0);
    // A record takes 784 bytes, with the size in its last 8 at offset 776, so a second one does
    // not fit in 1000.
    out_buffer(q, data_address, 1000);  // room for one record
    const guest_ipc::Reply r = send(listing, q);
    const u64 count = u64_of(r);
    if (call < 3) {
      ASSERT_EQ(count, 1u) << call;
      const u8* record = guest(data_address);
      names.push_back(reinterpret_cast<const char*>(record));
      EXPECT_EQ(record[772], 1u);
      u64 size;
      std::memcpy(&size, record + 776, 8);
      EXPECT_EQ(size, 5u);
      EXPECT_EQ(guest(data_address)[784], 0x55) << "past the record";
    } else {
      EXPECT_EQ(count, 0u);
    }
    if (call == 1) {  // counting leaves the listing where it was
      EXPECT_EQ(u64_of(send(listing, request(1))), 3u);
    }
  }
  // Sorted because the test does not rely on the order in which the listing returns names.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"one", "three", "two"}));
  close_handle(listing);
  close_handle(save);
}

TEST_F(FspSrvTest, TheRomfsStorageChecksItsRange) {
  // 3008 is 188 * 16, so write_image adds nothing after the file and the image's last bytes are
  // 'f'.
  const romfs_test::Files files = {{"/dir/file.bin", std::string(3008, 'f')}};  // no padding at the end
  host_test_write_file(dir.path + "romfs.bin", romfs_test::write_image(files));
  // Must follow the writing of romfs.bin, as this is where the image is picked up.
  fs_romfs_init();
  const u64 total = fs_romfs_total_size();
  const u32 storage = object(send(fsp, request(200)));
  ASSERT_NE(storage, 0u);
  EXPECT_EQ(object_name(storage), "IStorage(romfs)");
  EXPECT_EQ(u64_of(send(storage, request(4))), total);
  // A storage read has its offset at 0 and its size at 8, where a file read has them at 8 and 16.
  // The fill goes to data_address whatever the target, so an unmapped target is never touched
  // here.
  auto read = [&](u64 offset, u64 size, u64 buffer, u64 address = data_address) {
    std::memset(guest(data_address), 0x55, 0x10000);
    guest_ipc::Request q = request(0, Args().u64_at(0, offset).u64_at(8, size));
    out_buffer(q, address, buffer);
    return send(storage, q).result;
  };
  // An offset equal to the size is still in range and copies nothing; one more is an error.
  EXPECT_EQ(read(total, 16, 16), 0u);
  EXPECT_EQ(guest(data_address)[0], 0x55) << "nothing to copy at the end";
  EXPECT_EQ(read(total + 1, 16, 16), fs_result_out_of_range);
  // Adding 16 to this offset wraps round to 15, so a check on the sum alone would let it through.
  EXPECT_EQ(read(~0ull, 16, 16), fs_result_out_of_range);
  // Only 4 bytes are left, so 4 are copied and the rest of the buffer keeps its fill.
  EXPECT_EQ(read(total - 4, 16, 16), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(guest(data_address)), 6), "ffff\x55\x55");
  EXPECT_EQ(read(0, 80, 8), 0u);  // cut to the buffer
  // The image starts with its header size, 80, in little-endian order.
  EXPECT_EQ(guest(data_address)[0], 80u);
  EXPECT_EQ(guest(data_address)[8], 0x55);
  // Offset and size are valid here, so the error comes from the output address alone.
  EXPECT_EQ(read(0, 16, 16, unmapped_address), 0xCC01u);
  for (u32 command : {1u, 2u, 3u}) EXPECT_EQ(send(storage, request(command)).result, fs_result_unsupported);
  close_handle(storage);
}

TEST_F(FspSrvTest, AMissingRomfsIsLoggedOnEveryRequest) {
  fs_romfs_init();
  LogCapture log;
  for (int i = 0; i < 2; i++) close_handle(object(send(fsp, request(200))));
  const std::string line =
      "fs: the game requests the RomFS but there is none (put the romfs folder in " + dir.path + ")\n";
  const std::string text = log.text();
  ASSERT_NE(text.find(line), std::string::npos) << text;
  // The first and last matches differ only if the line was logged at least twice.
  EXPECT_NE(text.find(line), text.rfind(line));
}

TEST_F(FspSrvTest, SystemDataStorages) {
  LogCapture log;
  const u32 words = object(send(fsp, request(202, Args().u64_at(8, fs_system_data_0806))));
  const u32 empty = object(send(fsp, request(202, Args().u64_at(8, 0x0100000000000000))));
  ASSERT_NE(words, 0u);
  ASSERT_NE(empty, 0u);
  EXPECT_NE(log.text().find("fs: system data 0100000000000806 (synthetic copy)\n"), std::string::npos);
  EXPECT_NE(log.text().find("fs: system data 0100000000000000 (not available on PC: provided empty)\n"),
            std::string::npos);
  EXPECT_EQ(object_name(words), "IStorage(system)");
  EXPECT_EQ(u64_of(send(words, request(4))), 1472u);
  EXPECT_EQ(u64_of(send(empty, request(4))), 512u);
  // Offset 600 lies past the 512 bytes the storage reports, yet the read succeeds and gives zeros,
  // unlike the RomFS storage, which answers out of range. The 0x55 fill proves that the zeros were
  // written.
  guest_ipc::Request q = request(0, Args().u64_at(0, 600).u64_at(8, 16));
  std::memset(guest(data_address), 0x55, 16);
  out_buffer(q, data_address, 16);
  EXPECT_EQ(send(empty, q).result, 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(guest(data_address)), 16), std::string(16, '\0'));
  // The image as the game reads it through the storage.
  const std::vector<u8> expected = fs_system_data_image(fs_system_data_0806);
  // Asks for more than the 1472 bytes there are; the read still succeeds and delivers the image.
  guest_ipc::Request all = request(0, Args().u64_at(0, 0).u64_at(8, 2000));
  out_buffer(all, data_address, 2000);
  EXPECT_EQ(send(words, all).result, 0u);
  EXPECT_EQ(std::memcmp(guest(data_address), expected.data(), expected.size()), 0);
  EXPECT_EQ(guest(data_address)[1500], 0u);
  EXPECT_EQ(send(words, request(1)).result, fs_result_unsupported);
  EXPECT_EQ(send(empty, request(7)).result, fs_result_unsupported);
  close_handle(words);
  close_handle(empty);
}

TEST_F(FspSrvTest, FixedAnswersTouchNothingOnTheHost) {
  std::filesystem::create_directories(dir.path + "save/user");
  host_test_write_file(dir.path + "save/user/kept", "k");
  const auto before = fs_snapshot(dir.path);
  struct Case {
    u32 command;
    u32 result;
    u32 data_size;
  };
  // The command, its result and the size of its reply data. 1005 is the only one here that returns
  // data, 4 bytes.
  const Case cases[] = {{1, 0, 0},     {2, 0x7D202, 0},  {7, 0x7D202, 0},  {8, 0x7D202, 0},  {11, 0x7D202, 0},
                        {17, 0x7D202, 0}, {19, 0x7D202, 0}, {31, 0x7D202, 0}, {203, 0x7D202, 0}, {22, 0, 0},
                        {23, 0, 0},    {25, 0, 0},       {26, 0, 0},       {27, 0, 0},       {28, 0, 0},
                        {32, 0, 0},    {33, 0, 0},       {34, 0, 0},       {35, 0, 0},       {36, 0, 0},
                        {37, 0, 0},    {620, 0, 0},      {800, 0, 0},      {1003, 0, 0},     {1005, 0, 4},
                        {1013, 0, 0},  {0, 0, 0},        {1010, 0, 0}};
  for (const Case& c : cases) {
    // The same arguments go to each command, so one that acted on them could change the host
    // folder, which the snapshot comparison would catch. No reply may hand out an object.
    const guest_ipc::Reply r = send(fsp, request(c.command, Args().u64_at(0, 1).u64_at(8, 1 << 20)));
    EXPECT_EQ(r.result, c.result) << c.command;
    EXPECT_EQ(r.data_size, c.data_size) << c.command;
    EXPECT_EQ(r.move_count, 0u) << c.command;
  }
  EXPECT_EQ(fs_snapshot(dir.path), before);
  const std::pair<u32, const char*> objects[] = {
      {400, "IDeviceOperator"}, {500, "IEventNotifier"}, {1009, "IFileSystemProxyAccessLog"}, {60, "ISaveDataInfoReader"}};
  for (const auto& [command, name] : objects) {
    const u32 h = object(send(fsp, request(command)));
    EXPECT_EQ(object_name(h), name) << command;
    if (command == 60) {
      // The reader counts no saves although save/user holds a file.
      EXPECT_EQ(u64_of(send(h, request(0))), 0u);
    }
    close_handle(h);
  }
}

TEST_F(FspSrvTest, SaveTypesAndTheProgramRegistryServices) {
  const std::pair<u8, const char*> cases[] = {{4, "temp"}, {6, "bcat"}, {3, "device"}};
  for (const auto& [type, word] : cases) {
    const u32 h = open_save(type);
    EXPECT_NE(h, 0u);
    EXPECT_TRUE(std::filesystem::is_directory(dir.path + "save/" + word)) << word;
    close_handle(h);
  }
  for (const char* name : {"fsp-pr", "fsp-ldr"}) {
    IpcService* service = sm_create_service(name);
    ASSERT_NE(service, nullptr);
    const u32 h = ipc_session_create(service);
    // These services accept the three commands with success and an empty reply, whatever the
    // command number.
    for (u32 command : {0u, 1u, 256u}) {
      const guest_ipc::Reply r = send(h, request(command));
      EXPECT_EQ(r.result, 0u);
      EXPECT_EQ(r.data_size, 0u);
    }
    close_handle(h);
  }
}

}  // namespace
