#pragma once
// Font files made by the tests: fake TrueType bytes, and a scrambler of the
// console's ".bfttf" form written here from the format alone.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/paths.h"
#include "services/pl/pl.h"
#include "support/host_test_dir.h"
#include "support/log_capture.h"
#include "support/service_test.h"

// `size` bytes: the TrueType version, then a pattern of the seed.
inline std::vector<u8> fake_font(u32 size, u8 seed) {
  std::vector<u8> b(size);
  for (u32 i = 0; i < size; i++) b[i] = static_cast<u8>(seed + i * 7 + (i >> 5));
  const u8 version[4] = {0x00, 0x01, 0x00, 0x00};
  std::memcpy(b.data(), version, std::min<u32>(size, 4));
  return b;
}

// The scrambled file of a font: the key's word, the size's, then each of the
// font's big-endian words XORed with the key, stored little-endian. The size
// word may claim another size.
inline std::vector<u8> scramble(const std::vector<u8>& font, u32 key, u32 claimed_size) {
  auto put_le = [](std::vector<u8>& out, u32 v) {
    for (int i = 0; i < 4; i++) out.push_back(static_cast<u8>(v >> (8 * i)));
  };
  std::vector<u8> out;
  put_le(out, key ^ pl_file_key);
  put_le(out, __builtin_bswap32(claimed_size) ^ key);
  std::vector<u8> padded = font;
  padded.resize((font.size() + 3) & ~size_t{3}, 0);
  for (size_t at = 0; at < padded.size(); at += 4) {
    const u32 big = u32{padded[at]} << 24 | u32{padded[at + 1]} << 16 | u32{padded[at + 2]} << 8 | padded[at + 3];
    put_le(out, big ^ key);
  }
  return out;
}
inline std::vector<u8> scramble(const std::vector<u8>& font, u32 key) {
  return scramble(font, key, static_cast<u32>(font.size()));
}

inline void write_bytes(const std::string& path, const std::vector<u8>& bytes) {
  host_test_write_file(path, std::string(bytes.begin(), bytes.end()));
}
inline std::vector<u8> read_bytes(const std::string& path) {
  const std::string text = host_test_read_file(path);
  return std::vector<u8>(text.begin(), text.end());
}

inline u32 be32_at(const u8* p) { return u32{p[0]} << 24 | u32{p[1]} << 16 | u32{p[2]} << 8 | p[3]; }

// A data folder with a fonts folder, and a system font of its own.
struct FontFolder {
  HostTestDir dir;
  std::string system_font = dir / "system.ttf";
  const char* system_fonts[1] = {nullptr};

  FontFolder() {
    mkdir((dir / "fonts").c_str(), 0755);
    system_fonts[0] = system_font.c_str();
  }
  std::string font(const char* name, const char* extension) const {
    return dir / (std::string("fonts/") + name + extension);
  }
  PlFontSources sources(u32 system_count = 1) const { return {dir.path.c_str(), system_fonts, system_count}; }
};

inline std::string line_of(const char* name, const std::string& path) {
  return std::string("pl: ") + name + " <- " + path + "\n";
}

// The service over a data folder of the test's own and its system font.
class PlServiceTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    std::memcpy(saved_data_dir, data_dir, sizeof data_dir);
    std::snprintf(data_dir, sizeof data_dir, "%s", folder.dir.path.c_str());
    pl_set_system_fonts_for_test(folder.system_fonts, 1);
    pl_reset_for_test();
  }
  void TearDown() override {
    pl_reset_for_test();
    pl_set_system_fonts_for_test(nullptr, 0);
    std::memcpy(data_dir, saved_data_dir, sizeof data_dir);
    ServiceTest::TearDown();
  }

  FontFolder folder;
  char saved_data_dir[sizeof data_dir];
};
