// The synthesised system data archives and the shared empty image, read as a
// game reads them.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

#include <map>
#include <string>
#include <vector>

#include "services/fs/romfs.h"
#include "services/fs/romfs_fixture.h"

namespace {

using romfs_test::Reader;

// Builds the system data archives, the shared empty image and a flat image in memory, parses them
// with the fixture's Reader and compares header fields, names and contents with literal values.
// The gzip members are also inflated with zlib, and fs_image_read is tried on ranges inside,
// across and past the end of an image. as_text turns the built bytes into the string that the
// Reader setup and the comparisons work on.
std::string as_text(const std::vector<u8>& image) { return std::string(image.begin(), image.end()); }

TEST(SystemData, ArchiveLayouts) {
  // Offsets and sizes are in bytes. In both rows the data starts at the next multiple of 16 after
  // the file table: 180 + 728 = 908 gives 912, and 328 + 2492 = 2820 gives 2832.
  struct Case {
    u64 id;
    u64 file_table, file_table_size, data, size;
    size_t files;
    std::string version;
  };
  const Case cases[] = {{fs_system_data_0806, 180, 728, 912, 1472, 18, std::string("\0\0\0\x20", 4)},
                        {fs_system_data_0823, 328, 2492, 2832, 4576, 55, std::string("\0\0\0\x1A", 4)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string image = as_text(fs_system_data_image(c.id));
    ASSERT_EQ(image.size(), c.size);
    const Reader reader(romfs_test::read_from(image));
    EXPECT_EQ(reader.header().file_table(), c.file_table);
    EXPECT_EQ(reader.header().file_table_size(), c.file_table_size);
    EXPECT_EQ(reader.header().data(), c.data);
    EXPECT_EQ(reader.header().file_hash_size(), 4 * c.files);  // one bucket per file
    const std::vector<std::string> order = reader.file_order();
    ASSERT_EQ(order.size(), c.files);
    // The version file comes last in the file table, after the other members.
    EXPECT_EQ(order.back(), "/version.dat");
    const auto files = reader.walk();
    EXPECT_EQ(files.size(), c.files);
    EXPECT_EQ(files.at("/version.dat"), c.version);
    // Each path must also be found by name and give the same bytes as the walk over the whole
    // tree.
    for (const std::string& path : order) {
      std::string bytes;
      ASSERT_TRUE(reader.find(path, &bytes)) << path;
      EXPECT_EQ(bytes, files.at(path)) << path;
    }
  }
}

TEST(SystemData, WordListsAreUtf16BigEndianText) {
  const std::string image = as_text(fs_system_data_image(fs_system_data_0806));
  const auto files = Reader(romfs_test::read_from(image)).walk();
  // The length is explicit because the text is full of zero bytes: 2 for the byte order mark and
  // 14 characters of 2 bytes each make 30.
  const std::string expected("\xFE\xFF\0^\0v\0e\0r\0y\0b\0a\0d\0w\0o\0r\0d\0$\0\n", 30);
  for (const std::string name : {"/0.txt", "/9.txt", "/10.txt", "/15.txt", "/common.txt"})
    EXPECT_EQ(files.at(name), expected) << name;
}

TEST(SystemData, TablesInflateTo256ZeroBytes) {
  const std::string image = as_text(fs_system_data_image(fs_system_data_0823));
  const auto files = Reader(romfs_test::read_from(image)).walk();
  for (const std::string name : {"/ac_0_b1_nx", "/ac_15_not_b_nx", "/ac_common_b2_nx", "/ac_not_b_nx"}) {
    SCOPED_TRACE(name);
    // A copy that is not const, since its data is handed to zlib as a plain Bytef pointer.
    std::string member = files.at(name);
    ASSERT_EQ(member.size(), 30u);
    z_stream z{};
    ASSERT_EQ(inflateInit2(&z, 16 + MAX_WBITS), Z_OK);  // gzip framing
    // Twice the expected output, so a stream that is too long shows up as a wrong total_out
    // instead of being cut at 256.
    u8 out[512];
    z.next_in = reinterpret_cast<Bytef*>(member.data());
    z.avail_in = static_cast<uInt>(member.size());
    z.next_out = out;
    z.avail_out = sizeof out;
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);  // the trailer's CRC and length check out
    EXPECT_EQ(z.total_out, 256u);
    inflateEnd(&z);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 256), std::string(256, '\0'));
    EXPECT_EQ(crc32(0, out, 256), 0x0D968558u);
    EXPECT_EQ(member.substr(3, 7), std::string("\x08\0\0\0\0\x02\xFF", 7));  // name flag, time 0, flags 2, OS 255
    // The stored name ends with a zero byte and fills bytes 10 to 15. With the 8-byte trailer,
    // that leaves 30 - 16 - 8 = 6 bytes of deflate data.
    EXPECT_EQ(member.substr(10, 6), std::string("acraw\0", 6));
  }
}

TEST(SystemData, OtherIdsGetTheEmptyImage) {
  // An id without an archive gives an empty vector, which is not the same as the empty image
  // below: that one is a complete RomFS with a root folder.
  EXPECT_TRUE(fs_system_data_image(0x0100000000000000).empty());
  const u8* empty = fs_empty_system_image();
  EXPECT_EQ(empty, fs_empty_system_image());  // shared
  const std::string image(reinterpret_cast<const char*>(empty), fs_empty_system_image_size);
  const Reader reader(romfs_test::read_from(image));
  // The header length, then an offset and a size for each table, and last the data offset. The
  // tables follow each other: 80 + 4 = 84, 84 + 24 = 108, 108 + 4 = 112. The data offset 512 is
  // also the end of the image.
  const u64 header[10] = {80, 80, 4, 84, 24, 108, 4, 112, 0, 512};
  for (int i = 0; i < 10; i++) EXPECT_EQ(reader.header().field[i], header[i]) << i;
  EXPECT_TRUE(reader.walk().empty());
  EXPECT_EQ(reader.folder_order(), std::vector<std::string>{"/"});
  // Everything past the root's entry and file bucket is zero.
  EXPECT_EQ(image.substr(112), std::string(400, '\0'));

  u8 out[16];
  std::memset(out, 0x55, sizeof out);
  // Offset 600 lies wholly past the 512 bytes, so the whole buffer must be overwritten with zeros.
  fs_image_read(empty, fs_empty_system_image_size, 600, out, sizeof out);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 16), std::string(16, '\0'));
}

TEST(SystemData, InMemoryReadsZeroPastTheEndWithoutWrapping) {
  const std::vector<u8> image = fs_system_data_image(fs_system_data_0806);
  struct Case {
    u64 offset, size;
    u64 inside;  // bytes copied from the image
  };
  // The image is 1472 bytes long, so 16 bytes at 1464 give 8 real ones and 8 zeros. In the last
  // row the end wraps to 4, which would pass a check that looks only at offset + size.
  const Case cases[] = {{0, 16, 16}, {1464, 16, 8}, {1472, 16, 0}, {1473, 4, 0}, {~0ull - 3, 8, 0}};
  for (const Case& c : cases) {
    std::vector<u8> out(c.size, 0x55);
    fs_image_read(image.data(), image.size(), c.offset, out.data(), c.size);
    for (u64 i = 0; i < c.size; i++)
      EXPECT_EQ(out[i], i < c.inside ? image[c.offset + i] : 0) << c.offset << "+" << i;
  }
}

TEST(SystemData, AFlatImageWithoutFilesHasOneBucketAndNoFirstFile) {
  const std::string image = as_text(fs_romfs_build_flat(nullptr, 0));
  const Reader reader(romfs_test::read_from(image));
  // A hash table keeps one 4-byte bucket even without files.
  EXPECT_EQ(reader.header().file_hash_size(), 4u);
  EXPECT_EQ(reader.header().file_table_size(), 0u);
  EXPECT_EQ(reader.header().data(), 112u);
  // The image ends where its data would start; unlike the shared empty image it has no padding up
  // to 512.
  EXPECT_EQ(image.size(), 112u);
  EXPECT_TRUE(reader.walk().empty());
}

}  // namespace
