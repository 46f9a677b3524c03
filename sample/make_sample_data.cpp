// Writes the sample game's data folder: "exefs/main" (NSO, with its dynamic
// symbols), "exefs/main.npdm", "exefs/subsdk0.nro", "fonts/FontStandard.bfttf"
// (DejaVu Sans in the console's scrambled form) and the RomFS image
// "romfs.bin" (or, with --romfs-folder, its files in a "romfs" folder).
// Options make the broken folders the end-to-end tests need, and --music adds
// the music variant's "/audio/menu.opus":
//   make_sample_data <folder> [--build-id-differs] [--without-main] [--romfs-folder] [--music]
// With --opus-header it writes instead the header the code module is built
// with: Opus packets that libopus encoded from a tone, and libopus's own
// decode of them, which the game's hwopus requests must reproduce; with
// --adpcm-header the DSP-ADPCM buffer its audio renderer voice plays.
//   make_sample_data --opus-header <file>
//   make_sample_data --adpcm-header <file>
#include <lz4.h>
#include <opus.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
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

struct RomfsEntry {
  std::string path;
  Bytes bytes;
};

// The layout's files, and what the options add.
std::vector<RomfsEntry> romfs_files(const std::vector<RomfsEntry>& extra) {
  std::vector<RomfsEntry> files;
  for (u32 i = 0; i < sample::romfs_file_count; i++) {
    char path[32];
    sample::romfs_path(i, path);
    Bytes b(sample::romfs_size(i));
    for (u32 n = 0; n < b.size(); n++) b[n] = sample::romfs_byte(i, n);
    files.push_back({path, b});
  }
  files.insert(files.end(), extra.begin(), extra.end());
  return files;
}

// A level-3 RomFS image of the sample's files: folders in the order their
// paths first appear, files in the list's order, one hash bucket per entry,
// file data 16-aligned with nothing after the last file.
Bytes make_romfs(const std::vector<RomfsEntry>& contents) {
  constexpr u32 none = 0xFFFFFFFF;
  struct Entry {
    std::string name;
    u32 parent;  // folder index
    u32 offset = 0;
    u32 sibling = none, child = none, file = none, next_in_bucket = none;  // entry offsets
    u64 data = 0;
    u32 size = 0, index = 0;
  };
  std::vector<Entry> dirs = {{"", 0}}, files;
  std::map<std::string, u32> dir_index = {{"", 0}};
  for (u32 i = 0; i < contents.size(); i++) {
    const std::string& p = contents[i].path;
    u32 parent = 0;
    for (size_t at = p.find('/', 1); at != std::string::npos; at = p.find('/', at + 1)) {
      const std::string folder = p.substr(0, at);
      if (!dir_index.count(folder)) {
        dir_index[folder] = static_cast<u32>(dirs.size());
        dirs.push_back({folder.substr(folder.rfind('/') + 1), parent});
      }
      parent = dir_index[folder];
    }
    Entry f{p.substr(p.rfind('/') + 1), parent};
    f.size = static_cast<u32>(contents[i].bytes.size());
    f.index = i;
    files.push_back(f);
  }
  auto pad4 = [](size_t n) { return static_cast<u32>((n + 3) & ~size_t{3}); };
  u32 dir_table = 0, file_table = 0;
  for (Entry& d : dirs) d.offset = dir_table, dir_table += 24 + pad4(d.name.size());
  for (Entry& f : files) f.offset = file_table, file_table += 32 + pad4(f.name.size());
  // Each new child goes at the end of its parent's chain.
  std::vector<u32> last_child(dirs.size(), none), last_file(dirs.size(), none);
  for (u32 i = 1; i < dirs.size(); i++) {
    u32& last = last_child[dirs[i].parent];
    (last == none ? dirs[dirs[i].parent].child : dirs[last].sibling) = dirs[i].offset;
    last = i;
  }
  u64 data = 0;
  for (u32 i = 0; i < files.size(); i++) {
    u32& last = last_file[files[i].parent];
    (last == none ? dirs[files[i].parent].file : files[last].sibling) = files[i].offset;
    last = i;
    data = (data + 15) & ~u64{15};
    files[i].data = data;
    data += files[i].size;
  }
  const u32 dir_buckets = static_cast<u32>(dirs.size()), file_buckets = static_cast<u32>(files.size());
  auto hash = [](u32 parent, const std::string& name) {
    u32 h = parent ^ 123456789u;
    for (const unsigned char c : name) h = (h >> 5 | h << 27) ^ c;
    return h;
  };
  std::vector<u32> dir_heads(dir_buckets, none), file_heads(file_buckets, none);
  for (Entry& d : dirs) {
    u32& head = dir_heads[hash(d.offset == 0 ? 0 : dirs[d.parent].offset, d.name) % dir_buckets];
    d.next_in_bucket = head;
    head = d.offset;
  }
  for (Entry& f : files) {
    u32& head = file_heads[hash(dirs[f.parent].offset, f.name) % file_buckets];
    f.next_in_bucket = head;
    head = f.offset;
  }
  const u64 dir_hash_at = 80, dir_table_at = dir_hash_at + 4 * dir_buckets;
  const u64 file_hash_at = dir_table_at + dir_table, file_table_at = file_hash_at + 4 * file_buckets;
  const u64 data_at = (file_table_at + file_table + 15) & ~u64{15};
  Bytes image(data_at + data, 0);
  auto put64 = [&](u64 at, u64 v) { std::memcpy(image.data() + at, &v, 8); };
  const u64 header[10] = {80, dir_hash_at, 4ull * dir_buckets, dir_table_at, dir_table,
                          file_hash_at, 4ull * file_buckets, file_table_at, file_table, data_at};
  for (u32 i = 0; i < 10; i++) put64(8 * i, header[i]);
  for (u32 i = 0; i < dir_buckets; i++) put32(image, dir_hash_at + 4 * i, dir_heads[i]);
  for (u32 i = 0; i < file_buckets; i++) put32(image, file_hash_at + 4 * i, file_heads[i]);
  for (const Entry& d : dirs) {
    const u64 at = dir_table_at + d.offset;
    const u32 fields[6] = {dirs[d.parent].offset, d.sibling, d.child, d.file, d.next_in_bucket,
                           static_cast<u32>(d.name.size())};
    for (u32 i = 0; i < 6; i++) put32(image, at + 4 * i, fields[i]);
    std::memcpy(image.data() + at + 24, d.name.data(), d.name.size());
  }
  for (const Entry& f : files) {
    const u64 at = file_table_at + f.offset;
    put32(image, at, dirs[f.parent].offset);
    put32(image, at + 4, f.sibling);
    put64(at + 8, f.data);
    put64(at + 16, f.size);
    put32(image, at + 24, f.next_in_bucket);
    put32(image, at + 28, static_cast<u32>(f.name.size()));
    std::memcpy(image.data() + at + 32, f.name.data(), f.name.size());
    const Bytes& bytes = contents[f.index].bytes;
    if (!bytes.empty()) std::memcpy(image.data() + data_at + f.data, bytes.data(), bytes.size());
  }
  return image;
}

// The same files as a folder tree.
bool write_romfs_folder(const std::string& folder, const std::vector<RomfsEntry>& contents) {
  bool ok = make_dir(folder);
  for (const RomfsEntry& file : contents) {
    const std::string& p = file.path;
    for (size_t at = p.find('/', 1); ok && at != std::string::npos; at = p.find('/', at + 1))
      ok = make_dir(folder + p.substr(0, at));
    ok = ok && write_file(folder + p, file.bytes);
  }
  return ok;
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

// A header the code module is built with: its opening lines, then each
// constant or array in turn.
struct HeaderText {
  std::string text;
  HeaderText(const char* option, const char* about, const char* space) {
    text = std::string("// Written by make_sample_data ") + option + ": " + about +
           "\n#pragma once\n#include \"host/types.h\"\nnamespace sample::" + space + " {\n";
    name_space = space;
  }
  void value(const char* declaration, long long v) {
    text += std::string("inline constexpr ") + declaration + " = " + std::to_string(v) + ";\n";
  }
  template <typename T>
  void array(const char* declaration, const std::vector<T>& values, size_t per_line) {
    text += std::string("inline constexpr ") + declaration + "[] = {";
    for (size_t i = 0; i < values.size(); i++)
      text += (i % per_line ? "" : "\n    ") + std::to_string(static_cast<long long>(values[i])) + ",";
    text += "\n};\n";
  }
  bool write(const std::string& path) {
    text += "}  // namespace sample::" + name_space + "\n";
    return write_file(path, Bytes(text.begin(), text.end()));
  }
  std::string name_space;
};

// A stereo tone in 20 ms packets at 64 kb/s.
bool write_opus_header(const std::string& path) {
  constexpr int packets = 8, frame = 960, channels = 2;
  int error = 0;
  OpusEncoder* enc = opus_encoder_create(48000, channels, OPUS_APPLICATION_AUDIO, &error);
  OpusDecoder* dec = opus_decoder_create(48000, channels, &error);
  if (!enc || !dec) return false;
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(64000));
  std::vector<u32> sizes;
  std::vector<u8> bytes;
  std::vector<i16> decoded;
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
    sizes.push_back(static_cast<u32>(n));
    bytes.insert(bytes.end(), packet, packet + n);
    decoded.insert(decoded.end(), out, out + frame * channels);
  }
  opus_encoder_destroy(enc);
  opus_decoder_destroy(dec);
  HeaderText h("--opus-header",
               "Opus packets libopus encoded\n// from a stereo tone, and libopus's own decode of them.", "opus");
  h.value("u32 packet_count", packets);
  h.value("u32 frame_size", frame);
  h.value("u32 channels", channels);
  h.array("u32 packet_sizes", sizes, 16);
  h.array("u8 packet_bytes", bytes, 24);
  h.array("i16 decoded", decoded, 16);
  return h.write(path);
}

// The title's music container: a 48-byte header (loop start and end, fixed
// values, pre-skip, the packet area's size), then each Opus packet after its
// big-endian length and a word nobody reads.
bool make_music(Bytes* file) {
  constexpr int frame = 960, channels = 2;
  int error = 0;
  OpusEncoder* enc = opus_encoder_create(48000, channels, OPUS_APPLICATION_AUDIO, &error);
  if (!enc) return false;
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(96000));
  opus_int32 preskip = 0;
  opus_encoder_ctl(enc, OPUS_GET_LOOKAHEAD(&preskip));
  Bytes packets;
  // Enough packets that the loop end is reached after the pre-skip.
  const int count = static_cast<int>((sample::music_loop_end + preskip + frame - 1) / frame) + 1;
  bool ok = true;
  for (int p = 0; ok && p < count; p++) {
    i16 pcm[frame * channels];
    for (int i = 0; i < frame; i++) {
      const double t = (p * frame + i) / 48000.0;
      pcm[2 * i] = pcm[2 * i + 1] =
          static_cast<i16>(std::lrint(sample::music_tone_amplitude * std::sin(2 * M_PI * sample::music_tone_hz * t)));
    }
    u8 packet[1500];
    const int n = opus_encode(enc, pcm, frame, packet, sizeof packet);
    ok = n > 0;
    for (int shift = 24; ok && shift >= 0; shift -= 8) packets.push_back(static_cast<u8>(n >> shift));
    packets.insert(packets.end(), 4, 0);
    if (ok) packets.insert(packets.end(), packet, packet + n);
  }
  opus_encoder_destroy(enc);
  Bytes& b = *file;
  b.assign(48, 0);
  put32(b, 0, 0);
  put32(b, 4, sample::music_loop_end);
  put32(b, 8, 0x80000001u);
  b[17] = channels;
  put32(b, 20, 48000);
  put32(b, 24, 32);
  put32(b, 36, static_cast<u32>(preskip));
  put32(b, 40, 0x80000004u);
  put32(b, 44, static_cast<u32>(packets.size()));
  b.insert(b.end(), packets.begin(), packets.end());
  return ok;
}

// A DSP-ADPCM buffer chosen frame by frame: predictor 1 with coefficients
// (4096, -2048) continues the last step, s[n] = 2 s[n-1] - s[n-2] + d[n], so
// a triangle wave needs a nonzero d only where its slope turns. The context
// gives the two samples before the first.
bool write_adpcm_header(const std::string& path) {
  constexpr int amplitude = 12288, period = 96, slope = 4 * amplitude / period;  // 0.375 of full scale, 500 Hz
  constexpr int frames = 14 * period / 2 / 14 * 36, samples = frames * 14;    // a whole number of periods
  constexpr int shift = 8, header = 1 << 4 | shift;
  const i16 coefficients[16] = {0, 0, 4096, -2048};
  auto triangle = [&](int n) {
    const int t = ((n % period) + period) % period;
    return t <= period / 4 ? slope * t : t <= 3 * period / 4 ? 2 * amplitude - slope * t : slope * t - 4 * amplitude;
  };
  Bytes data(frames * 8, 0);
  int history1 = triangle(-1), history2 = triangle(-2);
  for (int n = 0; n < samples; n++) {
    const int step = triangle(n) - (2 * history1 - history2);
    const int nibble = step / (1 << shift);
    if (nibble * (1 << shift) != step || nibble < -8 || nibble > 7) return false;
    u8& byte = data[n / 14 * 8 + 1 + n % 14 / 2];
    byte |= static_cast<u8>((nibble & 15) << (n % 2 ? 0 : 4));
    if (n % 14 == 0) data[n / 14 * 8] = header;
    // The published decoding rule, as the runtime must apply it.
    const i64 v = (static_cast<i64>(nibble) * (1 << shift) * 2048 + coefficients[2] * i64{history1} +
                   coefficients[3] * i64{history2} + 1024) >> 11;
    if (v != triangle(n)) return false;
    history2 = history1;
    history1 = static_cast<int>(v);
  }
  HeaderText h("--adpcm-header",
               "a DSP-ADPCM buffer of a\n// triangle wave, frame by frame, with its coefficients and context.", "adpcm");
  h.value("u32 sample_count", samples);
  h.value("i16 amplitude", amplitude);
  h.array("i16 coefficients", std::vector<i16>(coefficients, coefficients + 16), 16);
  h.array("i16 context", std::vector<int>{header, triangle(-1), triangle(-2)}, 16);
  h.array("u8 frames", data, 24);
  return h.write(path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && !std::strcmp(argv[1], "--opus-header")) return write_opus_header(argv[2]) ? 0 : 1;
  if (argc == 3 && !std::strcmp(argv[1], "--adpcm-header")) return write_adpcm_header(argv[2]) ? 0 : 1;
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: make_sample_data <folder> [--build-id-differs] [--without-main] [--romfs-folder] [--music]\n");
    return 2;
  }
  bool build_id_differs = false, without_main = false, romfs_folder = false, music = false;
  for (int i = 2; i < argc; i++) {
    if (!std::strcmp(argv[i], "--build-id-differs"))
      build_id_differs = true;
    else if (!std::strcmp(argv[i], "--without-main"))
      without_main = true;
    else if (!std::strcmp(argv[i], "--romfs-folder"))
      romfs_folder = true;
    else if (!std::strcmp(argv[i], "--music"))
      music = true;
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
  std::vector<RomfsEntry> extra;
  if (ok && music) {
    extra.push_back({sample::romfs_music_path, {}});
    ok = make_music(&extra.back().bytes);
  }
  const std::vector<RomfsEntry> contents = romfs_files(extra);
  if (ok)
    ok = romfs_folder ? write_romfs_folder(root + "/romfs", contents)
                      : write_file(root + "/romfs.bin", make_romfs(contents));
  return ok ? 0 : 1;
}
