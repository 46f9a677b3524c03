// Whole images: pictures encoded by the astcenc command at every footprint,
// decoded here, by the driver (bit for bit) and by astcenc itself (within 1,
// since it rounds the 16-bit result where the driver and this decoder
// truncate); edge clipping; and row ranges split over threads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>

#include "support/astc_picture.h"
#include "texdec/astc.h"
#include "texdec/astc_fixture.h"

namespace {

using astctest::Footprint;

class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/abl-astc-XXXXXX";
    path_ = mkdtemp(name) ? name : "";
  }
  ~TempDir() {
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  std::string file(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_tga(const std::string& path, int w, int h, const std::vector<std::uint8_t>& rgba) {
  std::vector<std::uint8_t> data(18, 0);
  data[2] = 2;  // uncompressed true colour
  data[12] = static_cast<std::uint8_t>(w), data[13] = static_cast<std::uint8_t>(w >> 8);
  data[14] = static_cast<std::uint8_t>(h), data[15] = static_cast<std::uint8_t>(h >> 8);
  data[16] = 32;
  data[17] = 0x28;  // 8 alpha bits, top row first
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    data.insert(data.end(), {rgba[i + 2], rgba[i + 1], rgba[i], rgba[i + 3]});
  }
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
}

// Reads the 24- or 32-bit TGA files that astcenc writes (run-length coded or
// not, either row order) into RGBA words; empty on anything else.
std::vector<std::uint32_t> read_tga(const std::string& path, int w, int h) {
  const std::vector<std::uint8_t> file = read_file(path);
  if (file.size() < 18 || (file[2] != 2 && file[2] != 10)) return {};
  const int bytes = file[16] / 8;
  if ((bytes != 3 && bytes != 4) || file[12] + 256 * file[13] != w || file[14] + 256 * file[15] != h) return {};
  std::vector<std::uint32_t> pixels;
  std::size_t pos = 18 + file[0];
  auto pixel = [&]() -> std::uint32_t {
    if (pos + bytes > file.size()) return 0;
    const std::uint8_t* p = &file[pos];
    pos += bytes;
    return p[2] | p[1] << 8 | p[0] << 16 | static_cast<std::uint32_t>(bytes == 4 ? p[3] : 255) << 24;
  };
  while (pixels.size() < static_cast<std::size_t>(w) * h && pos < file.size()) {
    int run = 1;
    bool repeat = false;
    if (file[2] == 10) {
      run = (file[pos] & 0x7F) + 1;
      repeat = file[pos++] & 0x80;
    }
    if (repeat) {
      pixels.insert(pixels.end(), run, pixel());
    } else {
      for (int i = 0; i < run; ++i) pixels.push_back(pixel());
    }
  }
  pixels.resize(static_cast<std::size_t>(w) * h);
  if (!(file[17] & 0x20)) {
    for (int y = 0; y < h / 2; ++y) {
      std::swap_ranges(&pixels[y * w], &pixels[y * w] + w, &pixels[(h - 1 - y) * w]);
    }
  }
  return pixels;
}

struct Encoded {
  std::vector<std::uint8_t> blocks;
  std::vector<std::uint32_t> astcenc_decoded;  // astcenc's own 8-bit decode
};

// Encodes the picture with the astcenc command and decodes it back with it.
bool encode(const Footprint& fp, int w, int h, Encoded& out) {
  TempDir dir;
  write_tga(dir.file("in.tga"), w, h, astc_test_picture(w, h));
  const std::string size = std::to_string(fp.w) + "x" + std::to_string(fp.h);
  const std::string encode = "astcenc -cl '" + dir.file("in.tga") + "' '" + dir.file("out.astc") + "' " +
                             size + " -fast -silent -j 1 >/dev/null 2>&1";
  const std::string decode = "astcenc -dl '" + dir.file("out.astc") + "' '" + dir.file("dec.tga") +
                             "' -silent -j 1 >/dev/null 2>&1";
  if (std::system(encode.c_str()) != 0 || std::system(decode.c_str()) != 0) {
    ADD_FAILURE() << "the astcenc command failed for " << size;
    return false;
  }
  const std::vector<std::uint8_t> file = read_file(dir.file("out.astc"));
  const std::size_t data = astctest::block_count(fp, w, h) * 16;
  // 16-byte header: magic, block size, then 24-bit dimensions.
  if (file.size() != 16 + data || file[0] != 0x13 || file[3] != 0x5C || file[4] != fp.w || file[5] != fp.h) {
    ADD_FAILURE() << "unexpected .astc file for " << size;
    return false;
  }
  out.blocks.assign(file.begin() + 16, file.end());
  out.astcenc_decoded = read_tga(dir.file("dec.tga"), w, h);
  EXPECT_FALSE(out.astcenc_decoded.empty()) << "unreadable astcenc output for " << size;
  return true;
}

int largest_channel_difference(std::uint32_t a, std::uint32_t b) {
  int most = 0;
  for (int c = 0; c < 32; c += 8) most = std::max(most, std::abs(int((a >> c) & 255) - int((b >> c) & 255)));
  return most;
}

// 125x93 is a whole number of blocks in no footprint, so every image is clipped.
constexpr int kW = 125, kH = 93;

// One encoded picture per footprint, shared by the tests below.
class AstcImage : public ::testing::TestWithParam<Footprint> {
 protected:
  void SetUp() override {
    static std::map<int, Encoded> cache;
    auto [it, added] = cache.try_emplace(fp.w * 16 + fp.h);
    if (added && !encode(fp, kW, kH, it->second)) {
      cache.erase(it);
      FAIL();
    }
    enc = &it->second;
  }
  const Footprint fp = GetParam();
  const Encoded* enc = nullptr;
};

TEST_P(AstcImage, EncodedPictureMatchesTheDriverExactlyAndAstcencWithin1) {
  const std::vector<std::uint32_t> ours = astctest::decode_image(fp, enc->blocks, kW, kH);
  std::vector<std::uint32_t> ref;
  ASSERT_TRUE(astctest::driver_decode(fp, enc->blocks, kW, kH, ref));
  int differences = 0, rounded = 0, worst = 0;
  for (std::size_t i = 0; i < ours.size(); ++i) {
    differences += ours[i] != ref[i];
    if (i < enc->astcenc_decoded.size()) {
      const int d = largest_channel_difference(ours[i], enc->astcenc_decoded[i]);
      rounded += d != 0;
      worst = std::max(worst, d);
    }
  }
  EXPECT_EQ(differences, 0);
  EXPECT_LE(worst, 1) << rounded << " texels differ from astcenc";
}

// Row ranges decoded on four threads give the one-thread image.
TEST_P(AstcImage, RowRangesOnFourThreadsMatchOneThread) {
  const std::vector<std::uint32_t> whole = astctest::decode_image(fp, enc->blocks, kW, kH);
  std::vector<std::uint32_t> split(whole.size(), 0);
  const std::uint32_t rows = (kH + fp.h - 1) / fp.h;
  std::vector<std::thread> threads;
  for (std::uint32_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      textures_astc_decode_rows(enc->blocks.data(), kW, kH, fp.w, fp.h, split.data(), rows * t / 4,
                                rows * (t + 1) / 4);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(split, whole);
}

INSTANTIATE_TEST_SUITE_P(Footprints, AstcImage, ::testing::ValuesIn(astctest::kFootprints),
                         [](const ::testing::TestParamInfo<Footprint>& info) {
                           return std::to_string(info.param.w) + "x" + std::to_string(info.param.h);
                         });

// 30x17 texels in 8x8 blocks: 4x3 blocks, the last column cut after x = 29 and
// the last row after y = 16. The output has exactly 30x17 texels, so a write
// past the clip lands in the next row (or past the end, under the sanitizer).
TEST(AstcImageEdges, ThirtyBySeventeenIn8x8BlocksIsClipped) {
  const Footprint& fp = astctest::kFootprints[7];
  ASSERT_EQ(fp.w, 8);
  Encoded enc;
  ASSERT_TRUE(encode(fp, 30, 17, enc));
  ASSERT_EQ(enc.blocks.size(), 12u * 16);
  const std::vector<std::uint32_t> clipped = astctest::decode_image(fp, enc.blocks, 30, 17);
  const std::vector<std::uint32_t> full = astctest::decode_image(fp, enc.blocks, 32, 24);
  for (int y = 0; y < 17; ++y) {
    for (int x = 0; x < 30; ++x) ASSERT_EQ(clipped[y * 30 + x], full[y * 32 + x]) << x << "," << y;
  }
  std::vector<std::uint32_t> ref;
  ASSERT_TRUE(astctest::driver_decode(fp, enc.blocks, 30, 17, ref));
  EXPECT_EQ(clipped, ref);
}

// Block rows past the image are ignored rather than read.
TEST(AstcImageEdges, RowsPastTheImageAreIgnored) {
  const Footprint& fp = astctest::kFootprints[7];
  Encoded enc;
  ASSERT_TRUE(encode(fp, 30, 17, enc));
  std::vector<std::uint32_t> out(30 * 17, 0);
  textures_astc_decode_rows(enc.blocks.data(), 30, 17, 8, 8, out.data(), 0, 1000);
  EXPECT_EQ(out, astctest::decode_image(fp, enc.blocks, 30, 17));
}

}  // namespace
