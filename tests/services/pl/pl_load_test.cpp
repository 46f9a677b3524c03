// Building the font block: the order, headers and alignment, the scrambled
// form, the shared fallback, files that do not fit or do not count, and
// real Debian fonts opened by FreeType at every offset and size.
#include <ft2build.h>
#include FT_FREETYPE_H

#include "pl_fixture.h"

namespace {

class PlLoad : public testing::Test {
 protected:
  // Loads with a block of `capacity` bytes; the log while loading in `log_text`.
  PlFontTable load(u64 capacity = 0x10000, u32 system_count = 1) {
    block.assign(capacity, 0);
    LogCapture log;
    PlFontTable table;
    pl_load_fonts(block.data(), capacity, folder.sources(system_count), &table);
    log_text = log.text();
    return table;
  }
  // The header before a font's data and the data itself.
  void expect_font(const PlFontTable& t, u32 type, const std::vector<u8>& data) {
    SCOPED_TRACE(type);
    ASSERT_GE(t.offsets[type], 8u);
    EXPECT_EQ(t.offsets[type] % 16, 8u);  // headers sit on 16 bytes
    EXPECT_EQ(t.sizes[type], data.size());
    const u8* header = block.data() + t.offsets[type] - 8;
    EXPECT_EQ(be32_at(header), pl_header_magic);
    EXPECT_EQ(be32_at(header + 4) ^ pl_size_key, data.size());
    EXPECT_EQ(std::memcmp(block.data() + t.offsets[type], data.data(), data.size()), 0);
  }
  static u32 next_offset(u32 data_offset, u64 file_size) {
    return static_cast<u32>((data_offset - 8 + (file_size + 3) / 4 * 4 + 8 + 15) / 16 * 16 + 8);
  }

  FontFolder folder;
  std::vector<u8> block;
  std::string log_text;
};

TEST_F(PlLoad, OnlyFontStandardGivesTheRestOneSharedFallbackPlacedRightAfterIt) {
  const std::vector<u8> standard = fake_font(1001, 1), system = fake_font(600, 2);
  write_bytes(folder.font("FontStandard", ".ttf"), standard);
  write_bytes(folder.system_font, system);
  const PlFontTable t = load();
  EXPECT_EQ(t.offsets[0], 8u);
  expect_font(t, 0, standard);
  expect_font(t, 1, system);
  EXPECT_EQ(t.offsets[1], next_offset(8, standard.size()));
  for (u32 type = 2; type < pl_font_count; type++) {
    EXPECT_EQ(t.offsets[type], t.offsets[1]);
    EXPECT_EQ(t.sizes[type], t.sizes[1]);
  }
  // Nothing past the fallback.
  const u64 end = t.offsets[1] + (system.size() + 3) / 4 * 4;
  for (u64 i = end; i < block.size(); i++) ASSERT_EQ(block[i], 0) << "at " << i;
  EXPECT_NE(log_text.find(line_of("FontStandard", folder.font("FontStandard", ".ttf"))), std::string::npos);
  EXPECT_NE(log_text.find("pl: system font -> " + folder.system_font + "\n"), std::string::npos);
  EXPECT_EQ(log_text.find("system font"), log_text.rfind("system font"));  // read once
}

TEST_F(PlLoad, TheScrambledFormWinsAndUnscramblesWordByWord) {
  const std::vector<u8> fonts[pl_font_count] = {fake_font(803, 3), fake_font(64, 4),  fake_font(5, 5),
                                                fake_font(400, 6), fake_font(401, 7), fake_font(402, 8)};
  const u32 keys[pl_font_count] = {0x12345678, 0, 0xFFFFFFFF, 0xA5A5A5A5, 0x0F0F0F0F, 0x80000001};
  for (u32 i = 0; i < pl_font_count; i++) {
    write_bytes(folder.font(pl_font_names[i], ".bfttf"), scramble(fonts[i], keys[i]));
    write_bytes(folder.font(pl_font_names[i], ".ttf"), fake_font(100, 99));  // loses
  }
  const PlFontTable t = load();
  u32 offset = 8;
  for (u32 i = 0; i < pl_font_count; i++) {
    expect_font(t, i, fonts[i]);
    EXPECT_EQ(t.offsets[i], offset);
    offset = next_offset(offset, scramble(fonts[i], keys[i]).size());
    EXPECT_NE(log_text.find(line_of(pl_font_names[i], folder.font(pl_font_names[i], ".bfttf"))), std::string::npos);
  }
  EXPECT_EQ(log_text.find(".ttf\n"), std::string::npos);
  EXPECT_EQ(log_text.find("system font"), std::string::npos);
}

TEST_F(PlLoad, AScrambledSizeClaimingMoreThanTheFileHoldsIsCutToIt) {
  const std::vector<u8> font = fake_font(40, 9);
  write_bytes(folder.font("FontStandard", ".bfttf"), scramble(font, 0x1111, 1'000'000));
  write_bytes(folder.font("FontChineseSimplified", ".bfttf"), scramble(font, 0x2222, 12));
  write_bytes(folder.system_font, fake_font(16, 1));
  const PlFontTable t = load();
  expect_font(t, 0, font);  // the file's 40 bytes
  EXPECT_EQ(t.sizes[1], 12u);
  EXPECT_EQ(std::memcmp(block.data() + t.offsets[1], font.data(), 12), 0);
}

TEST_F(PlLoad, AShortScrambledFileCountsAsMissing) {
  const std::vector<u8> plain = fake_font(77, 10), system = fake_font(50, 11);
  write_bytes(folder.font("FontStandard", ".bfttf"), {1, 2, 3, 4, 5});
  write_bytes(folder.font("FontStandard", ".ttf"), plain);
  write_bytes(folder.font("FontKorean", ".bfttf"), {1, 2, 3, 4, 5, 6, 7});
  write_bytes(folder.system_font, system);
  const PlFontTable t = load();
  expect_font(t, 0, plain);
  expect_font(t, 4, system);  // no ".ttf" to fall back on
  EXPECT_NE(log_text.find("pl: " + folder.font("FontStandard", ".bfttf") + " is too short"), std::string::npos);
  EXPECT_NE(log_text.find("pl: " + folder.font("FontKorean", ".bfttf") + " is too short"), std::string::npos);
}

TEST_F(PlLoad, FontsThatDoNotFitAreSkippedAndLaterOnesStillFit) {
  // A 0x1000-byte block: 0x800 fits, 0x900 more does not, 0x400 does, and
  // a file larger than the whole block is never read.
  write_bytes(folder.font("FontStandard", ".ttf"), fake_font(0x800, 1));
  write_bytes(folder.font("FontChineseSimplified", ".ttf"), fake_font(0x900, 2));
  write_bytes(folder.font("FontExtendedChineseSimplified", ".ttf"), fake_font(0x400, 3));
  write_bytes(folder.font("FontChineseTraditional", ".ttf"), fake_font(0x2000, 4));
  write_bytes(folder.font("FontKorean", ".ttf"), fake_font(0x10, 5));
  write_bytes(folder.font("FontNintendoExtended", ".ttf"), fake_font(0x10, 6));
  const PlFontTable t = load(0x1000);
  expect_font(t, 0, fake_font(0x800, 1));
  EXPECT_EQ(t.offsets[1], 0u);
  EXPECT_EQ(t.sizes[1], 0u);
  expect_font(t, 2, fake_font(0x400, 3));
  EXPECT_EQ(t.offsets[2], next_offset(8, 0x800));
  EXPECT_EQ(t.sizes[3], 0u);
  expect_font(t, 4, fake_font(0x10, 5));
  expect_font(t, 5, fake_font(0x10, 6));
  for (const char* name : {"FontChineseSimplified", "FontChineseTraditional"})
    EXPECT_NE(log_text.find(std::string("pl: font ") + name + " does not fit\n"), std::string::npos) << name;
  EXPECT_EQ(log_text.find("system font"), std::string::npos);  // a font that does not fit is no missing one
}

TEST_F(PlLoad, OnlyRegularFilesCount) {
  mkdir(folder.font("FontStandard", ".ttf").c_str(), 0755);
  ASSERT_EQ(mkfifo(folder.font("FontStandard", ".bfttf").c_str(), 0644), 0);  // would block a read
  write_bytes(folder.font("FontKorean", ".ttf"), {});                         // empty
  const std::vector<u8> system = fake_font(32, 1);
  write_bytes(folder.system_font, system);
  const PlFontTable t = load();
  for (u32 type = 0; type < pl_font_count; type++) expect_font(t, type, system);
}

TEST_F(PlLoad, NoFontAndNoFallbackLeaveTheBlockEmptyWithOneLine) {
  write_bytes(folder.system_font, {'t', 't', 'c', 'f', 0, 0, 0, 0});  // a collection: no single face
  for (const u32 system_count : {0u, 1u}) {
    const PlFontTable t = load(0x10000, system_count);
    for (u32 type = 0; type < pl_font_count; type++) {
      EXPECT_EQ(t.sizes[type], 0u);
      EXPECT_EQ(t.offsets[type], 0u);
    }
    for (const u8 b : block) ASSERT_EQ(b, 0);
    const std::string line = "pl: no TTF font found; system text will not be shown\n";
    EXPECT_NE(log_text.find(line), std::string::npos);
    EXPECT_EQ(log_text.find(line), log_text.rfind(line));
  }
}

TEST_F(PlLoad, MissingEverywhereStopsAtTheFirstMissingType) {
  // With no fallback, the first missing type ends the load: later files stay out.
  write_bytes(folder.font("FontStandard", ".ttf"), fake_font(20, 1));
  write_bytes(folder.font("FontKorean", ".ttf"), fake_font(20, 2));
  const PlFontTable t = load(0x10000, 0);
  expect_font(t, 0, fake_font(20, 1));
  EXPECT_EQ(t.sizes[4], 0u);
}

// FreeType opens what the block holds at each (offset, size) and finds glyphs.
TEST(PlFreeType, ABlockOfDebianFontsOpensAtEveryOffsetAndSize) {
  const char* dejavu = pl_debian_system_fonts[0];
  const char* droid = pl_debian_system_fonts[2];
  FontFolder folder;
  write_bytes(folder.font("FontStandard", ".ttf"), read_bytes(dejavu));
  write_bytes(folder.font("FontChineseSimplified", ".bfttf"), scramble(read_bytes(droid), 0x6B1E2C3D));
  std::vector<u8> block(pl_font_memory_size, 0);
  PlFontTable t;
  pl_load_fonts(block.data(), block.size(), {folder.dir.path.c_str(), pl_debian_system_fonts, 3}, &t);

  FT_Library library;
  ASSERT_EQ(FT_Init_FreeType(&library), 0);
  for (u32 type = 0; type < pl_font_count; type++) {
    SCOPED_TRACE(pl_font_names[type]);
    ASSERT_GT(t.sizes[type], 0u);
    FT_Face face;
    ASSERT_EQ(FT_New_Memory_Face(library, block.data() + t.offsets[type], t.sizes[type], 0, &face), 0);
    // DejaVu has Latin letters; Droid Sans Fallback only the ideographs.
    EXPECT_NE(FT_Get_Char_Index(face, type == 1 ? 0x4E2D : 'A'), 0u);
    FT_Done_Face(face);
  }
  FT_Done_FreeType(library);
  EXPECT_EQ(t.sizes[0], read_bytes(dejavu).size());
  EXPECT_EQ(t.sizes[1], read_bytes(droid).size());
  // Types 2-5 share the fallback, DejaVu Sans again, placed once after Droid.
  EXPECT_EQ(t.sizes[2], t.sizes[0]);
  EXPECT_GT(t.offsets[2], t.offsets[1]);
  EXPECT_EQ(std::memcmp(block.data() + t.offsets[2], block.data() + t.offsets[0], t.sizes[0]), 0);
  for (u32 type = 3; type < pl_font_count; type++) EXPECT_EQ(t.offsets[type], t.offsets[2]);
}

}  // namespace
