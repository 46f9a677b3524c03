// The shader pack from hand-built bytes: whole records become precompile
// entries, a torn or unknown tail is cut off so later appends stay readable,
// and a key is appended once whatever the number of runs.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "host/deferred_write.h"
#include "shaders/cache.h"
#include "shaders/pipeline.h"
#include "support/host_test_dir.h"

namespace {

// Appends the four bytes as they lie in memory, with no swap, so a hand-built record has the byte
// order of the machine running the test.
void put32(std::string& s, uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }
void put64(std::string& s, uint64_t v) { s.append(reinterpret_cast<const char*>(&v), 8); }

// Lays out magic, key, vertex length, vertex text, fragment length, fragment text, with no
// terminators or padding. Key 11 with "vs one" and "fs one" takes 4 + 8 + 4 + 6 + 4 + 6 = 32
// bytes.
std::string pair_record(uint64_t key, const std::string& vs, const std::string& fs) {
  std::string r = "SPCK";
  put64(r, key);
  put32(r, static_cast<uint32_t>(vs.size()));
  r += vs;
  put32(r, static_cast<uint32_t>(fs.size()));
  r += fs;
  return r;
}

// Differs from the pair in its magic, in the stage number after the key and in carrying a single
// text.
std::string shader_record(uint64_t key, uint32_t stage, const std::string& text) {
  std::string r = "SHP3";
  put64(r, key);
  put32(r, stage);
  put32(r, static_cast<uint32_t>(text.size()));
  r += text;
  return r;
}

class ShaderPack : public testing::Test {
 protected:
  // The order matters: shader_cache is made relative to the new working directory, and the reset
  // drops keys and entries an earlier test left in the process.
  void SetUp() override {
    ASSERT_NE(getcwd(old_dir, sizeof old_dir), nullptr);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    ASSERT_EQ(mkdir("shader_cache", 0755), 0);
    shaders_cache_reset_for_test();
  }
  // Drains before going back to old_dir, so queued writes are handled while the test's directory
  // is still current. The compile state is put back to -1 because one test sets it to 1.
  void TearDown() override {
    gl_write_file_drain(10'000'000'000ull);
    shaders_set_compile_state_for_test(-1);
    shaders_cache_reset_for_test();
    ASSERT_EQ(chdir(old_dir), 0);
  }
  // Writes directly, not through the deferred writer, and "wb" replaces the former pack, so a loop
  // can call it once per case.
  static void write_pack(const std::string& bytes) {
    FILE* f = fopen(shaders_pack_path, "wb");
    ASSERT_NE(f, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
  }
  // Appends are deferred, so the queue is drained before the file is read. A pack that does not
  // exist reads as "<missing>".
  static std::string pack() {
    gl_write_file_drain(10'000'000'000ull);
    return host_test_read_file(shaders_pack_path);
  }
  // A fresh process's view: nothing known, then the pack read.
  static void next_run() {
    // Records still queued must reach the file before the state is dropped, or the reload would
    // not see them.
    gl_write_file_drain(10'000'000'000ull);
    shaders_cache_reset_for_test();
    shaders_pack_load();
  }
  // Keeps the caller's pointer without copying, so the text must outlive the entry.
  static ShaderEntry entry(u32 stage, char* text) {
    ShaderEntry e = {};
    e.stage = stage;
    e.glsl = text;
    return e;
  }

  HostTestDir dir;
  char old_dir[4096];
};

TEST_F(ShaderPack, TornThirdRecordIsCutOffAndALaterAppendIsRead) {
  const std::string whole = pair_record(11, "vs one", "fs one") + pair_record(22, "vs two", "fs two");
  const std::string third = pair_record(33, "vs three", "fs three");
  // Leaves the key and both lengths of the third record whole; only its fragment text is short,
  // with 5 of 8 bytes.
  write_pack(whole + third.substr(0, third.size() - 3));
  next_run();
  ASSERT_EQ(shaders_pack_precompile_count(), 2u);
  EXPECT_EQ(shaders_pack_precompile_entry(0)->key, 11u);
  EXPECT_STREQ(shaders_pack_precompile_entry(1)->text1, "vs two");
  EXPECT_STREQ(shaders_pack_precompile_entry(1)->text2, "fs two");
  EXPECT_EQ(shaders_pack_precompile_entry(1)->separable, 0);
  EXPECT_EQ(pack(), whole) << "the torn record is gone";

  char vs[] = "vs four", fs[] = "fs four";
  ShaderEntry v = entry(0, vs), f = entry(4, fs);
  shaders_pack_add_program(44, &v, &f);
  // Had the torn bytes stayed, a reader would take the new record's "SPC" as the three missing
  // text bytes and then find no magic at "K".
  EXPECT_EQ(pack(), whole + pair_record(44, "vs four", "fs four"));
  next_run();
  EXPECT_EQ(shaders_pack_precompile_count(), 3u);
}

TEST_F(ShaderPack, ReadingStopsAtAnUnknownMagicOrAnOversizedText) {
  const std::string first = pair_record(1, "a", "b");
  struct Case {
    const char* name;
    std::string tail;
  };
  std::string oversized = "SPCK";
  put64(oversized, 2);
  put32(oversized, 0x800001);
  oversized += std::string(64, 'x');
  // Here the vertex text is complete and only the fragment length is too large, so the record must
  // be dropped as a whole.
  std::string oversized_fs = "SPCK";
  put64(oversized_fs, 3);
  put32(oversized_fs, 1);
  oversized_fs += "v";
  put32(oversized_fs, 0x800001);
  // The first tail is a well-formed record apart from its magic. The last holds the magic and
  // three of the key's eight bytes.
  const Case cases[] = {
      {"unknown magic", "SPCX" + pair_record(2, "c", "d").substr(4)},
      {"vertex length 0x800001", oversized},
      {"fragment length 0x800001", oversized_fs},
      {"a key cut short", std::string("SHP3\1\2\3", 7)},
  };
  for (const Case& c : cases) {
    write_pack(first + c.tail);
    next_run();
    EXPECT_EQ(shaders_pack_precompile_count(), 1u) << c.name;
    EXPECT_EQ(pack(), first) << c.name;
  }
}

TEST_F(ShaderPack, EveryKeyIsAppendedOncePerPackNotPerRun) {
  // The texts differ by one space, so a record with the two swapped would not match.
  char vs[] = "void main(){}", fs[] = "void main(){ }";
  ShaderEntry v = entry(0, vs), f = entry(4, fs);
  shaders_pack_load();  // no pack yet
  shaders_pack_add_program(77, &v, &f);
  shaders_pack_add_program(77, &v, &f);
  shaders_pack_add_shader(78, &v);
  shaders_pack_add_shader(78, &v);
  const std::string once = pair_record(77, vs, fs) + shader_record(78, 0, vs);
  EXPECT_EQ(pack(), once);

  // The next run knows both keys, the separable one too.
  next_run();
  shaders_pack_add_program(77, &v, &f);
  shaders_pack_add_shader(78, &v);
  EXPECT_EQ(pack(), once);
  EXPECT_EQ(shaders_pack_precompile_count(), 1u) << "only the pair is precompiled without compiler threads";

  // With compiler threads the separable text is precompiled as well.
  shaders_set_compile_state_for_test(1);
  // State 1 has to be set before this load, which picks the entries; the reset inside next_run
  // leaves it in place.
  next_run();
  ASSERT_EQ(shaders_pack_precompile_count(), 2u);
  EXPECT_EQ(shaders_pack_precompile_entry(1)->separable, 1);
  EXPECT_EQ(shaders_pack_precompile_entry(1)->stage, 0);
  EXPECT_EQ(shaders_pack_precompile_entry(1)->text2, nullptr);
}

TEST_F(ShaderPack, AMissingTextAppendsNothing) {
  ShaderEntry v = entry(0, nullptr);
  char fs[] = "x";
  ShaderEntry f = entry(4, fs);
  shaders_pack_add_shader(5, &v);
  // One missing text is enough to drop the pair, and the file is not even created.
  shaders_pack_add_program(6, &v, &f);
  EXPECT_EQ(pack(), "<missing>");
}

TEST(ShaderPackKeys, TheSetDoublesAndKeepsEveryKey) {
  shaders_cache_reset_for_test();
  // Multiplying by an odd constant modulo 2^64 keeps the 5000 keys distinct, and k = 0 supplies
  // key 0.
  for (u64 k = 0; k < 5000; k++) shaders_pack_key_add(k * 0x9e3779b97f4a7c15ull);
  for (u64 k = 0; k < 5000; k++) ASSERT_TRUE(shaders_pack_key_known(k * 0x9e3779b97f4a7c15ull)) << k;
  EXPECT_FALSE(shaders_pack_key_known(12345));
  // Key 0 is stored as 1.
  EXPECT_TRUE(shaders_pack_key_known(1));
  shaders_cache_reset_for_test();
}

TEST(ShaderJobRing, HoldsRingSizeJobsAndGivesThemInOrder) {
  static ShaderJobRing ring;
  // Three distinct addresses used in rotation let the pops below show the order.
  ShaderCompileJob jobs[3];
  u32 n = 0;
  while (shaders_job_push(&ring, &jobs[n % 3])) n++;
  EXPECT_EQ(n, shader_job_ring_size);
  // The two counters run on, and their difference is the number of jobs waiting.
  EXPECT_EQ(ring.pushed.load() - ring.taken.load(), shader_job_ring_size);
  for (u32 i = 0; i < n; i++) ASSERT_EQ(shaders_job_pop(&ring), &jobs[i % 3]);
  EXPECT_EQ(shaders_job_pop(&ring), nullptr);
}

}  // namespace
