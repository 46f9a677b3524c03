// Writes the sample game's data folder: "exefs/main" (NSO, with its dynamic
// symbols), "exefs/main.npdm", "exefs/subsdk0.nro" and "fonts/FontStandard.bfttf"
// (DejaVu Sans in the console's scrambled form). Options make the broken folders the end-to-end
// tests need:
//   make_sample_data <folder> [--build-id-differs] [--without-main]
// With --opus-header it writes instead the header the code module is built
// with: Opus packets that libopus encoded from a tone, and libopus's own
// decode of them, which the game's hwopus requests must reproduce.
//   make_sample_data --opus-header <file>
#include <lz4.h>
#include <opus.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "module_symbols.h"
#include "nro_writer.h"
#include "sample_layout.h"

namespace {

using Bytes = std::vector<u8>;

void put32(Bytes& b, size_t at, u32 v) {
  if (b.size() < at + 4) b.resize(at + 4);
  std::memcpy(b.data() + at, &v, 4);
}

bool write_file(const std::string& path, const Bytes& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    std::fprintf(stderr, "make_sample_data: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

bool make_dir(const std::string& path) {
  if (mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return true;
  std::fprintf(stderr, "make_sample_data: cannot create %s: %s\n", path.c_str(), std::strerror(errno));
  return false;
}

Bytes main_text() {
  Bytes b(sample::main_text_size);
  for (u32 i = 0; i < sample::main_text_size / 4; i++) {
    const u32 w = sample::main_text_word(i);
    std::memcpy(b.data() + i * 4, &w, 4);
  }
  return b;
}

Bytes segment(u32 size, u8 (*byte)(u32)) {
  Bytes b(size);
  for (u32 i = 0; i < size; i++) b[i] = byte(i);
  return b;
}

Bytes main_rodata() {
  Bytes b(sample::main_rodata_size);
  sample::main_rodata_write(b.data());
  return b;
}

Bytes lz4(const Bytes& in) {
  Bytes out(static_cast<size_t>(LZ4_compressBound(static_cast<int>(in.size()))));
  const int n = LZ4_compress_default(reinterpret_cast<const char*>(in.data()), reinterpret_cast<char*>(out.data()),
                                     static_cast<int>(in.size()), static_cast<int>(out.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// NSO: a 0x100-byte header, then text and rodata LZ4-compressed, data raw.
Bytes make_nso(bool build_id_differs) {
  const Bytes segments[3] = {main_text(), main_rodata(),
                             segment(sample::main_data_file_size, sample::main_data_byte)};
  const u32 memory_offsets[3] = {sample::main_text_offset, sample::main_rodata_offset, sample::main_data_offset};
  const Bytes stored[3] = {lz4(segments[0]), lz4(segments[1]), segments[2]};
  Bytes nso(0x100, 0);
  std::memcpy(nso.data(), "NSO0", 4);
  put32(nso, 0x0C, 0b011);  // text and rodata compressed
  for (u32 s = 0; s < 3; s++) {
    put32(nso, 0x10 + s * 0x10, static_cast<u32>(nso.size()));
    put32(nso, 0x14 + s * 0x10, memory_offsets[s]);
    put32(nso, 0x18 + s * 0x10, static_cast<u32>(segments[s].size()));
    put32(nso, 0x60 + s * 4, static_cast<u32>(stored[s].size()));
    nso.insert(nso.end(), stored[s].begin(), stored[s].end());
  }
  for (int i = 0; i < 32; i++) nso[0x40 + i] = sample::main_build_id_byte(i);
  if (build_id_differs) nso[0x40 + 31] ^= 0xFF;
  return nso;
}

Bytes make_nro() {
  Bytes nro(sample::nro_image_size);
  nro.resize(sample::nro_write_sample(nro.data(), nro.size()));
  return nro;
}

bool read_file(const std::string& path, Bytes* bytes) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    std::fprintf(stderr, "make_sample_data: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  u8 chunk[65536];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes->insert(bytes->end(), chunk, chunk + got);
  std::fclose(f);
  return !bytes->empty();
}

// A ".bfttf" as the console keeps its fonts: a word that gives the file's
// key (XOR 0x1A879BD9), the font's size, then every big-endian word of the
// font, each XORed with the key and stored little-endian.
Bytes scramble_font(const Bytes& font) {
  constexpr u32 file_key = 0x1A879BD9, key = 0x2C5E0D71;
  Bytes out;
  auto put_le = [&out](u32 v) {
    for (int i = 0; i < 4; i++) out.push_back(static_cast<u8>(v >> (8 * i)));
  };
  const u32 size = static_cast<u32>(font.size());
  put_le(key ^ file_key);
  put_le(((size & 0xFF) << 24 | (size & 0xFF00) << 8 | (size >> 8 & 0xFF00) | size >> 24) ^ key);
  for (size_t at = 0; at < font.size(); at += 4) {
    u32 word = 0;
    for (size_t i = 0; i < 4; i++) word = word << 8 | (at + i < font.size() ? font[at + i] : 0);
    put_le(word ^ key);
  }
  return out;
}

constexpr char standard_font[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// npdm: the META header with a 39-bit address space and the resource size.
Bytes make_npdm() {
  Bytes npdm(0x80, 0);
  std::memcpy(npdm.data(), "META", 4);
  npdm[0x0C] = 1 | (2 << 1);  // 64-bit code, address-space type 2 (39 bits)
  put32(npdm, 0x14, sample::npdm_system_resource_size);
  return npdm;
}

// A stereo tone in 20 ms packets at 64 kb/s.
bool write_opus_header(const std::string& path) {
  constexpr int packets = 8, frame = 960, channels = 2;
  int error = 0;
  OpusEncoder* enc = opus_encoder_create(48000, channels, OPUS_APPLICATION_AUDIO, &error);
  OpusDecoder* dec = opus_decoder_create(48000, channels, &error);
  if (!enc || !dec) return false;
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(64000));
  std::string sizes, bytes, decoded;
  char text[32];
  for (int p = 0; p < packets; p++) {
    i16 pcm[frame * channels];
    for (int i = 0; i < frame; i++) {
      const double t = (p * frame + i) / 48000.0;
      pcm[2 * i] = static_cast<i16>(10000 * std::sin(2 * M_PI * 440 * t));
      pcm[2 * i + 1] = static_cast<i16>(10000 * std::sin(2 * M_PI * 660 * t));
    }
    u8 packet[1500];
    const int n = opus_encode(enc, pcm, frame, packet, sizeof packet);
    i16 out[frame * channels];
    if (n <= 0 || opus_decode(dec, packet, n, out, frame, 0) != frame) return false;
    std::snprintf(text, sizeof text, "%d,", n);
    sizes += text;
    for (int i = 0; i < n; i++) {
      std::snprintf(text, sizeof text, "%s%u,", i % 24 ? "" : "\n    ", packet[i]);
      bytes += text;
    }
    for (int i = 0; i < frame * channels; i++) {
      std::snprintf(text, sizeof text, "%s%d,", i % 16 ? "" : "\n    ", out[i]);
      decoded += text;
    }
  }
  opus_encoder_destroy(enc);
  opus_decoder_destroy(dec);
  std::string h =
      "// Written by make_sample_data --opus-header: Opus packets libopus encoded\n"
      "// from a stereo tone, and libopus's own decode of them.\n"
      "#pragma once\n#include \"host/types.h\"\nnamespace sample::opus {\n";
  h += "inline constexpr u32 packet_count = " + std::to_string(packets) + ";\n";
  h += "inline constexpr u32 frame_size = " + std::to_string(frame) + ";\n";
  h += "inline constexpr u32 channels = " + std::to_string(channels) + ";\n";
  h += "inline constexpr u32 packet_sizes[] = {" + sizes + "};\n";
  h += "inline constexpr u8 packet_bytes[] = {" + bytes + "\n};\n";
  h += "inline constexpr i16 decoded[] = {" + decoded + "\n};\n}  // namespace sample::opus\n";
  return write_file(path, Bytes(h.begin(), h.end()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && !std::strcmp(argv[1], "--opus-header")) return write_opus_header(argv[2]) ? 0 : 1;
  if (argc < 2) {
    std::fprintf(stderr, "usage: make_sample_data <folder> [--build-id-differs] [--without-main]\n");
    return 2;
  }
  bool build_id_differs = false, without_main = false;
  for (int i = 2; i < argc; i++) {
    if (!std::strcmp(argv[i], "--build-id-differs"))
      build_id_differs = true;
    else if (!std::strcmp(argv[i], "--without-main"))
      without_main = true;
    else {
      std::fprintf(stderr, "make_sample_data: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  const std::string root = argv[1];
  const std::string exefs = root + "/exefs/";
  if (!make_dir(root) || !make_dir(exefs)) return 1;
  bool ok = write_file(exefs + "main.npdm", make_npdm()) && write_file(exefs + "subsdk0.nro", make_nro());
  if (ok && !without_main) ok = write_file(exefs + "main", make_nso(build_id_differs));
  Bytes font;
  ok = ok && make_dir(root + "/fonts") && read_file(standard_font, &font) &&
       write_file(root + "/fonts/FontStandard.bfttf", scramble_font(font));
  return ok ? 0 : 1;
}
