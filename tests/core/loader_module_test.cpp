// The module loader on small NSO and NRO files in a scratch data folder:
// where each byte lands, which file names are tried, the memory state of each
// segment, and the refusals of files that do not fit their module.
#include <lz4.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/game_modules.h"
#include "core/memory.h"
#include "core/recompiled_code.h"
#include "sample/nro_writer.h"
#include "support/host_test_dir.h"

namespace {

using Bytes = std::vector<u8>;

constexpr u64 base = 0x8000000;
constexpr u64 module_size = 0x6000;  // text 0x2000, rodata 0x1000, data 0x1000, bss 0x2000

// Each block of 256 bytes equals the one before it plus 1, because 3 * 256 vanishes in a byte and
// i / 256 grows by one. Data that lands a block or a page off therefore does not compare equal.
Bytes pattern(u64 n, u8 seed) {
  Bytes b(n);
  for (u64 i = 0; i < n; i++) b[i] = static_cast<u8>(seed + i * 3 + i / 256);
  return b;
}

// Writes in host byte order and does not check the range; the vector must already hold at + 4
// bytes.
void put32(Bytes& b, u64 at, u32 v) { std::memcpy(b.data() + at, &v, 4); }

// An NSO under construction: three segments, each stored raw or with LZ4;
// the header fields can be overridden after build() to make bad files.
struct Nso {
  // Different seeds, so two segments that change places are noticed.
  Bytes segments[3] = {pattern(0x2000, 1), pattern(0x1000, 2), pattern(0x1000, 3)};
  u32 memory_offsets[3] = {0x0000, 0x2000, 0x3000};
  // Bit s set means that segment s is stored with LZ4; 0b011 compresses text and rodata and leaves
  // data raw.
  u32 flags = 0b011;
  u8 build_id_first = 0xB0;

  // Returns a 0x100-byte header followed by the stored segments back to back. Text therefore
  // starts at file offset 0x100, and the others wherever the one before ends.
  Bytes build() const {
    Bytes nso(0x100, 0);
    std::memcpy(nso.data(), "NSO0", 4);
    put32(nso, 0x0C, flags);
    for (u32 s = 0; s < 3; s++) {
      Bytes stored = segments[s];
      if (flags & (1u << s)) {
        // LZ4_compressBound is the worst-case size, so the compression cannot run out of room; the
        // buffer is then cut to the bytes really used.
        stored.resize(static_cast<u64>(LZ4_compressBound(static_cast<int>(segments[s].size()))));
        const int n = LZ4_compress_default(reinterpret_cast<const char*>(segments[s].data()),
                                           reinterpret_cast<char*>(stored.data()),
                                           static_cast<int>(segments[s].size()), static_cast<int>(stored.size()));
        stored.resize(static_cast<u64>(n));
      }
      // The current file size is where this segment will start, so it must be noted before the
      // insert below. Each segment has 0x10 header bytes for file offset, memory offset and
      // decoded size; the stored sizes sit apart from 0x60 on. For data these are 0x30, 0x34, 0x38
      // and 0x68.
      put32(nso, 0x10 + s * 0x10, static_cast<u32>(nso.size()));
      put32(nso, 0x14 + s * 0x10, memory_offsets[s]);
      put32(nso, 0x18 + s * 0x10, static_cast<u32>(segments[s].size()));
      put32(nso, 0x60 + s * 4, static_cast<u32>(stored.size()));
      nso.insert(nso.end(), stored.begin(), stored.end());
    }
    for (int i = 0; i < 32; i++) nso[0x40 + i] = static_cast<u8>(build_id_first + i);
    return nso;
  }
};

// A patterned file of at least 96 bytes with an NRO header giving `image_size`.
Bytes make_nro(u32 image_size, u64 file_size, u8 build_id_first = 0xB0) {
  // The header overwrites the start of the pattern, so a test should compare guest memory with the
  // returned bytes and not with pattern().
  Bytes nro = pattern(file_size, 9);
  sample::NroHeader header{};
  header.image_size = image_size;
  for (int i = 0; i < 32; i++) header.build_id[i] = static_cast<u8>(build_id_first + i);
  sample::nro_write_header(nro.data(), header);
  return nro;
}

// Describes one module whose layout and build id match a default Nso, so a test changes just the
// field it is about. Each test starts with guest memory reset and a scratch folder of its own.
class LoaderTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The address space is reserved once and kept for the whole process; another suite may have
    // done it already.
    if (!guest_memory_base) mem_reserve_guest_space();
  }
  void SetUp() override {
    mem_reset_for_test();
    mkdir((dir.path + "exefs").c_str(), 0755);
    module.name = "main";
    module.base = base;
    module.size = module_size;
    for (int i = 0; i < 32; i++) module.build_id[i] = static_cast<u8>(0xB0 + i);
    module.text_offset = 0x0000;
    module.text_size = 0x2000;
    module.rodata_offset = 0x2000;
    module.rodata_size = 0x1000;
    // The module gives no size for data: everything from here to the end of the module, bss
    // included, becomes read-write.
    module.data_offset = 0x3000;
    module.kind = 0;
  }

  void write(const std::string& name, const Bytes& bytes) {
    host_test_write_file(dir / name, std::string(bytes.begin(), bytes.end()));
  }
  i32 load() { return loader_load_module(&module, dir.path.c_str()); }
  // Reads through the host pointer, so the guest permission of the page does not matter.
  Bytes guest(u64 address, u64 n) const {
    const u8* p = mem_host_pointer(address);
    return Bytes(p, p + n);
  }
  void expect_state(u64 address, u32 state, u32 permission) const {
    const MemoryRegion r = mem_query(address);
    EXPECT_EQ(r.state, state) << std::hex << address;
    EXPECT_EQ(r.permission, permission) << std::hex << address;
  }

  HostTestDir dir;
  GuestModule module{};
};

// The same three segments must arrive whichever of them are compressed. The states are checked at
// the first and last byte of text and of data with bss, and the byte after the module must still
// be free.
TEST_F(LoaderTest, NsoSegmentsLandAtTheirOffsetsWithTheirStates) {
  for (u32 flags : {0b011u, 0b000u, 0b111u}) {  // the sample's mix, all raw, all LZ4
    SCOPED_TRACE(flags);
    mem_reset_for_test();
    Nso nso;
    nso.flags = flags;
    write("exefs/main", nso.build());
    ASSERT_EQ(load(), 0);
    for (u32 s = 0; s < 3; s++) EXPECT_TRUE(guest(base + nso.memory_offsets[s], nso.segments[s].size()) == nso.segments[s]);
    EXPECT_TRUE(guest(base + 0x4000, 0x2000) == Bytes(0x2000, 0));  // bss
    expect_state(base + 0x0000, mem_state_code, mem_perm_rx);
    expect_state(base + 0x1FFF, mem_state_code, mem_perm_rx);
    expect_state(base + 0x2000, mem_state_code, mem_perm_r);
    expect_state(base + 0x3000, mem_state_code_data, mem_perm_rw);
    expect_state(base + 0x5FFF, mem_state_code_data, mem_perm_rw);
    EXPECT_EQ(mem_query(base + module_size).state, mem_state_free);
  }
}

TEST_F(LoaderTest, SegmentSizesRoundUpToPages) {
  // text 0x1801 bytes: its last page is code RX too; rodata starts on the next page.
  module.text_size = 0x1801;
  write("exefs/main", Nso{}.build());
  ASSERT_EQ(load(), 0);
  expect_state(base + 0x1FFF, mem_state_code, mem_perm_rx);
  expect_state(base + 0x2000, mem_state_code, mem_perm_r);
}

TEST_F(LoaderTest, FileNamesTriedByKind) {
  struct Case {
    const char* name;
    const char* file;
    u32 kind;
    i32 result;
  };
  const Case cases[] = {
      {"kind 0 in exefs", "exefs/main", 0, 0},
      {"kind 0 present only as .nro is not found", "exefs/main.nro", 0, -1},
      {"kind 1 finds the .nro", "exefs/main.nro", 1, 0},
      {"kind 1 takes an NSO under the plain name", "exefs/main", 1, 0},
      {"kind 0 beside the exefs folder", "main", 0, 0},
      {"kind 1 .nro beside the exefs folder", "main.nro", 1, 0},
  };
  const Bytes nso = Nso{}.build();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mem_reset_for_test();
    // Clears all four candidates, so the file of the case is the only one that can be found.
    for (const char* f : {"exefs/main", "exefs/main.nro", "main", "main.nro"}) std::remove((dir / f).c_str());
    write(c.file, nso);  // the magic, not the name, picks NSO
    module.kind = c.kind;
    EXPECT_EQ(load(), c.result);
    if (c.result == 0) {
      EXPECT_TRUE(guest(base, 0x2000) == Nso{}.segments[0]);
    }
  }
}

// The two files differ only in the seed of their text, which tells which one was loaded.
TEST_F(LoaderTest, ExefsIsTriedBeforeTheDataFolder) {
  Nso other;
  other.segments[0] = pattern(0x2000, 77);
  write("main", other.build());
  write("exefs/main", Nso{}.build());
  ASSERT_EQ(load(), 0);
  EXPECT_TRUE(guest(base, 0x2000) == Nso{}.segments[0]);
}

// A wrong build id has its own result, -2, apart from the -1 for files that are missing or
// malformed. Both formats are checked.
TEST_F(LoaderTest, BuildIdThatDiffersIsRefused) {
  Nso nso;
  nso.build_id_first = 0xB1;
  write("exefs/main", nso.build());
  EXPECT_EQ(load(), -2);
  mem_reset_for_test();
  module.kind = 1;
  write("exefs/main.nro", make_nro(0x3000, 0x3000, 0xB1));
  // The NSO from the first half would be refused with -2 as well, so it must go for the result to
  // come from the NRO.
  std::remove((dir / "exefs/main").c_str());
  EXPECT_EQ(load(), -2);
}

// The length copied is the smallest of file size, image size and module size: min(0x3800, 0x5000,
// 0x6000) = 0x3800 in the first case. The module beyond that must read as zero; in the last case
// nothing is left to check.
TEST_F(LoaderTest, NroCopiesTheLeastOfFileImageAndModule) {
  struct Case {
    const char* name;
    u32 image_size;
    u64 file_size;
    u64 copied;
  };
  const Case cases[] = {
      {"file shorter than its image: the rest stays zero", 0x5000, 0x3800, 0x3800},
      {"image shorter than its file", 0x2000, 0x3800, 0x2000},
      {"image larger than the module", 0x9000, 0x9000, module_size},
  };
  module.kind = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mem_reset_for_test();
    const Bytes nro = make_nro(c.image_size, c.file_size);
    write("exefs/main.nro", nro);
    ASSERT_EQ(load(), 0);
    EXPECT_TRUE(guest(base, c.copied) == Bytes(nro.begin(), nro.begin() + static_cast<long>(c.copied)));
    EXPECT_TRUE(guest(base + c.copied, module_size - c.copied) == Bytes(module_size - c.copied, 0));
  }
}

TEST_F(LoaderTest, FilesThatDoNotFitTheirModuleAreRefused) {
  struct Case {
    const char* name;
    void (*spoil)(Bytes& nso);
  };
  // Each case breaks one header field or the file itself. Data moved to 0x5800 would end at
  // 0x6800, past the module's 0x6000. Text at 0xFFFFF000 plus 0x2000 wraps to 0x1000 in 32 bits,
  // so a plain sum would seem to fit. A decoded size that is off by one either way must be refused
  // too.
  const Case cases[] = {
      {"text file offset past the file", [](Bytes& b) { put32(b, 0x10, 0x7FFFFFF0); }},
      {"compressed rodata size past the file", [](Bytes& b) { put32(b, 0x64, 0x100000); }},
      {"raw data size past the file", [](Bytes& b) { put32(b, 0x38, 0x100000); }},
      {"data memory offset past the module", [](Bytes& b) { put32(b, 0x34, 0x5800); }},
      {"memory offset that would wrap", [](Bytes& b) { put32(b, 0x14, 0xFFFFF000); }},
      {"text one byte longer than it decodes to", [](Bytes& b) { put32(b, 0x18, 0x2001); }},
      {"text one byte shorter than it decodes to", [](Bytes& b) { put32(b, 0x18, 0x1FFF); }},
      {"header cut short", [](Bytes& b) { b.resize(0x50); }},
      {"neither NSO nor NRO", [](Bytes& b) { std::memcpy(b.data(), "ELF\x7f", 4); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mem_reset_for_test();
    Nso nso;
    nso.flags = 0b011;  // text and rodata LZ4, data raw
    Bytes file = nso.build();
    c.spoil(file);
    write("exefs/main", file);
    EXPECT_EQ(load(), -1);
  }
}

// The file has to be longer than 96 bytes: 96 is refused and 97 loads.
TEST_F(LoaderTest, AFileOf96BytesIsNoNro) {
  module.kind = 1;
  write("exefs/main.nro", make_nro(96, 96));
  EXPECT_EQ(load(), -1);
  mem_reset_for_test();
  write("exefs/main.nro", make_nro(97, 97));
  EXPECT_EQ(load(), 0);
}

TEST_F(LoaderTest, ModulesThatCannotBeMappedAreRefused) {
  write("exefs/main", Nso{}.build());
  module.base = 0x4000000;  // below the first mappable address
  EXPECT_EQ(load(), -1);
  module.base = guest_space_size - 0x2000;  // past the end of the guest space
  EXPECT_EQ(load(), -1);
  // Not on a page: the pages mapped would end before the module does, here
  // with its last 0x800 bytes past the guest space.
  module.base = guest_space_size - module_size + 0x800;
  EXPECT_EQ(load(), -1);
  // Well inside the guest space, so only the misaligned base can be the reason for the refusal.
  module.base = base + 0x800;
  EXPECT_EQ(load(), -1);
  module.base = base;
  // Loading at the proper base works after the four refusals, so none of them left pages mapped in
  // this range.
  ASSERT_EQ(load(), 0);
  EXPECT_EQ(load(), -1);  // the same range twice

  // An empty module maps nothing, yet its base must lie in the guest space.
  mem_reset_for_test();
  module.kind = 1;
  module.size = 0;
  write("exefs/main.nro", make_nro(0x100, 0x100));
  std::remove((dir / "exefs/main").c_str());
  module.base = guest_space_size + 0x1000;
  EXPECT_EQ(load(), -1);
}

TEST_F(LoaderTest, LoadModulesSkipsKind2AndStopsAtTheFirstFailure) {
  GuestModule modules[3] = {module, module, module};
  modules[1].name = "ro_only";
  modules[1].kind = 2;  // the game loads it itself: no file needed
  modules[2].name = "missing";
  // A range of its own, so the failure comes from the absent file and not from an overlap with
  // main.
  modules[2].base = base + 0x100000;
  ModuleDescriptor d{};
  d.module_count = 2;
  d.modules = modules;
  const ModuleDescriptor* saved = module_descriptor;
  module_descriptor = &d;
  write("exefs/main", Nso{}.build());
  EXPECT_EQ(loader_load_modules(dir.path.c_str()), 0);

  mem_reset_for_test();
  d.module_count = 3;
  // The order is now missing, ro_only, main. The free state at main's base afterwards shows that
  // the loop stopped at the failure.
  std::swap(modules[0], modules[2]);  // the missing one first: main is never reached
  EXPECT_EQ(loader_load_modules(dir.path.c_str()), -1);
  EXPECT_EQ(mem_query(base).state, mem_state_free);
  module_descriptor = saved;
}

TEST(LoaderReadFile, WholeFilesOnly) {
  HostTestDir dir;
  host_test_write_file(dir / "empty", "");
  host_test_write_file(dir / "three", "abc");
  // Neither 0 nor 3, so the sizes checked below must have been written by the calls.
  u64 size = 99;
  u8* empty = loader_read_file((dir / "empty").c_str(), &size);
  ASSERT_NE(empty, nullptr);  // a 1-byte buffer
  EXPECT_EQ(size, 0u);
  // The caller owns the buffer and releases it with free, even for an empty file.
  std::free(empty);
  u8* three = loader_read_file((dir / "three").c_str(), &size);
  ASSERT_NE(three, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(three), size), "abc");
  std::free(three);
  EXPECT_EQ(loader_read_file((dir / "absent").c_str(), &size), nullptr);
  EXPECT_EQ(loader_read_file(dir.path.c_str(), &size), nullptr);  // a folder cannot be read whole
}

}  // namespace
