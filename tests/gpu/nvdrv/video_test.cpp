// host1x video channels: submissions and their fences, buffer maps, the
// command parser and its latch, and the jobs nvdec answers without decoding.
#include "gpu/nvdrv/video.h"

#include "nvdrv_fixture.h"
#include "support/log_capture.h"

namespace {

// Tests the video channels from the submit ioctl down to single register writes. Helpers build a
// submit as a header followed by buffer, increment and fence records; the channel then parses the
// command words in the named nvmap buffers, where one method latches a register number and another
// writes it. Writing register 0xC0 on nvdec runs a job, so its inputs have to be set first.
// Results are read from the reply, the syncpoints, the channel's registers, guest memory and the
// log.
struct CommandBuffer {
  u32 handle, offset, words;
};
// Id 0 stands for the channel's own syncpoint: submits with {0, 1} move the one that
// channel_syncpoint returns. Other ids name a syncpoint directly.
struct Increment {
  u32 id, count;
};

// Method 16 latches the register, method 17 writes it: one incrementing
// pair at offset 16.
std::vector<u32> reg_write(u32 reg, u32 value) { return {0x10100002, reg, value}; }

class VideoTest : public NvdrvTest {
 protected:
  void SetUp() override {
    NvdrvTest::SetUp();
    nvmap = open("/dev/nvmap");
    nvdec = open("/dev/nvhost-nvdec");
    vic = open("/dev/nvhost-vic");
  }

  // Words into guest memory at `address` and an nvmap buffer of `size` bytes there.
  u32 command_buffer(u64 address, const std::vector<u32>& words, u32 size = 0x1000) {
    // The check matters because an empty vector may give a null pointer, which memcpy must not get
    // even for zero bytes.
    if (!words.empty()) std::memcpy(guest(address), words.data(), 4 * words.size());
    return nvmap_buffer(nvmap, size, address);
  }
  NvReply submit(u32 fd, const std::vector<CommandBuffer>& buffers, const std::vector<Increment>& increments,
                 u32 fences, u32 size_cut = 0) {
    // The header is 16 bytes: buffer count, relocation count (0 here), increment count and fence
    // count. After it come 12 bytes per buffer, 20 per increment and 4 per fence, in that order.
    NvArgs a(16);
    a.u32_at(0, static_cast<u32>(buffers.size())).u32_at(4, 0).u32_at(8, static_cast<u32>(increments.size()));
    a.u32_at(12, fences);
    u64 at = 16;
    for (const CommandBuffer& b : buffers) {
      a.u32_at(at, b.handle).u32_at(at + 4, b.offset).u32_at(at + 8, b.words);
      at += 12;
    }
    for (const Increment& i : increments) {
      a.u32_at(at, i.id).u32_at(at + 4, i.count).u32_at(at + 16, 0);
      at += 20;
    }
    // The filler makes an answered fence distinguishable from one left alone.
    for (u32 f = 0; f < fences; f++, at += 4) a.u32_at(at, 0xEEEEEEEE);
    // Cuts the bytes but leaves the counts in the header, which gives a submit shorter than it
    // claims. The command's size field follows the cut length.
    if (size_cut) a.bytes.resize(size_cut);
    return ioctl_io(fd, nv_cmd(3, 0, 1, static_cast<u32>(a.bytes.size())), a);
  }
  u32 channel_syncpoint(u32 fd) { return ioctl_io(fd, nv_cmd(3, 0, 2, 8), NvArgs(8)).u32_at(4); }
  NvReply map_buffers(u32 fd, const std::vector<u32>& handles) {
    // A 12-byte header and then 8 bytes per buffer: entry i has its handle at 12 + 8i and gets its
    // device address at 16 + 8i.
    NvArgs a(12 + 8 * handles.size());
    a.u32_at(0, static_cast<u32>(handles.size()));
    for (size_t i = 0; i < handles.size(); i++) a.u32_at(12 + 8 * i, handles[i]);
    return ioctl_io(fd, nv_cmd(3, 0, 9, static_cast<u32>(a.bytes.size())), a);
  }

  u32 nvmap = 0, nvdec = 0, vic = 0;
};

TEST_F(VideoTest, ASubmitShorterThanItsRecordsIsRefused) {
  const u32 id = channel_syncpoint(vic);
  const u32 handle = command_buffer(heap_area, reg_write(0xC0, 1));
  // One buffer, one increment and one fence need 16 + 12 + 20 + 4 = 52 bytes, so 48 lacks just the
  // fence. The whole size is checked before anything runs, which is why neither the syncpoint nor
  // the register moves.
  EXPECT_EQ(submit(vic, {{handle, 0, 3}}, {{0, 1}}, 1, 48).nv, nv_result_refused);
  EXPECT_EQ(nvdrv_syncpoint_read(id), 0u);
  EXPECT_EQ(video_channel(1)->regs[0xC0], 0u);
  const NvReply ok = submit(vic, {{handle, 0, 3}}, {{0, 1}}, 1, 52);
  EXPECT_EQ(ok.nv, 0u);
  EXPECT_EQ(nvdrv_syncpoint_read(id), 1u);
  // The fence follows the other records, at 16 + 12 + 20 = 48.
  EXPECT_EQ(ok.u32_at(48), 1u);
  EXPECT_EQ(video_channel(1)->regs[0xC0], 1u);
}

TEST_F(VideoTest, IncrementsAreCappedAndFencesFollowThem) {
  LogCapture log;
  const u32 id = channel_syncpoint(nvdec);
  EXPECT_GE(id, 20u);
  nvdrv_syncpoint_set_for_test(50, 7);
  // The count of 100 is capped at 64. Syncpoint 50 goes from 7 to 9 and then to 10, as 0x132 is
  // 0x100 + 50 and only the low part counts.
  const NvReply r = submit(nvdec, {}, {{0, 100}, {50, 2}, {0x132, 1}}, 2);
  EXPECT_EQ(r.nv, 0u);
  EXPECT_EQ(nvdrv_syncpoint_read(id), 64u);
  EXPECT_EQ(nvdrv_syncpoint_read(50), 10u);  // 0x132 is syncpoint 50 too
  const u64 fences = 16 + 3 * 20;
  EXPECT_EQ(r.u32_at(fences), 64u);
  // Each fence holds the value right after its own increment, so this one is 9 although the
  // syncpoint ends at 10.
  EXPECT_EQ(r.u32_at(fences + 4), 9u);
  EXPECT_EQ(occurrences(log.text(), "video: nvdec submit: 0 command buffers, 0 relocs, 3 syncpoint increments, 2 fences (84 bytes)\n"), 1)
      << log.text();
  // Only the first three submits in the process are logged.
  for (int i = 0; i < 4; i++) submit(vic, {}, {{0, 1}}, 0);
  // The nvdec submit above took the first of the three lines, so four vic submits add only two.
  EXPECT_EQ(occurrences(log.text(), "video: vic submit:"), 2);
}

TEST_F(VideoTest, CountsThatWrapIn32BitsAreRefused) {
  // 16 + 12 x 0x15555556 is 24 in 32 bits.
  NvArgs a(64);
  a.u32_at(0, 0x15555556).u32_at(16, 1).u32_at(20, 0).u32_at(24, 1000);
  EXPECT_EQ(ioctl_io(vic, nv_cmd(3, 0, 1, 64), a).nv, nv_result_refused);
  // With the header that makes 20 bytes in 32-bit arithmetic, well inside the 64 given, so the
  // size has to be computed in 64 bits.
  a.u32_at(0, 0).u32_at(8, 0x0CCCCCCD);  // 20 x N wraps to 4
  EXPECT_EQ(ioctl_io(vic, nv_cmd(3, 0, 1, 64), a).nv, nv_result_refused);
}

TEST_F(VideoTest, BufferMapsGiveDeviceAddressesWithGaps) {
  const u32 a = nvmap_buffer(nvmap, 0x1000, heap_area);
  const u32 b = nvmap_buffer(nvmap, 0x1000, heap_area + 0x1000);
  const u32 c = nvmap_buffer(nvmap, 0x24000, heap_area + 0x2000);
  // The buffers of 0x1000 bytes each move the next address on by 0x20000 and the one of 0x24000 by
  // 0x40000, which leaves unmapped space after each buffer.
  const NvReply r = map_buffers(vic, {a, b, a, c, 9000});
  EXPECT_EQ(r.u32_at(16), 0x10000000u);
  EXPECT_EQ(r.u32_at(24), 0x10020000u);
  EXPECT_EQ(r.u32_at(32), 0x10000000u);  // the same buffer again
  EXPECT_EQ(r.u32_at(40), 0x10040000u);
  EXPECT_EQ(r.u32_at(48), 0u);  // unknown handle
  EXPECT_EQ(map_buffers(nvdec, {c}).u32_at(16), 0x10040000u);  // one table for both devices
  EXPECT_EQ(video_map_buffer(nvmap_buffer(nvmap, 0x1000, heap_area + 0x30000)), 0x10080000u);
  EXPECT_EQ(video_iova_to_guest(0x10040000 + 0x100, 0x10), heap_area + 0x2100);
  // 0x23FF0 + 0x20 = 0x24010, past the buffer's 0x24000 bytes. The whole range has to fit, not
  // just its start.
  EXPECT_EQ(video_iova_to_guest(0x10040000 + 0x23FF0, 0x20), 0u);  // runs past the buffer
  EXPECT_EQ(video_iova_to_guest(0x10010000, 4), 0u);               // in a gap

  // Only the entries the size holds are answered.
  const NvReply cut = ioctl(vic, nv_cmd(3, 0, 9, 24), NvArgs(24).u32_at(0, 2).u32_at(12, a).u32_at(20, b), 32);
  EXPECT_EQ(cut.u32_at(16), 0x10000000u);
  EXPECT_EQ(cut.u32_at(24), 0u);
}

TEST_F(VideoTest, TheLatchSequenceRunsTheJobAndClassOneIsIgnored) {
  // Each pair is a set-class word with one mask bit and its data: the first sends 0xC0 to method
  // 16, the second sends 1 to method 17. The host1x version differs only in carrying class 1 in
  // the bits above the mask.
  const u32 latch[] = {0x00100001, 0x000000C0, 0x00110001, 0x00000001};
  const u32 host1x[] = {0x00100041, 0x000000C0, 0x00110041, 0x00000001};
  // The ignored sequence goes first, while the latch and the register are still 0, so any effect
  // would show.
  video_host1x_parse(video_channel(1), host1x, 4);
  EXPECT_EQ(video_channel(1)->regs[0xC0], 0u);
  EXPECT_EQ(video_channel(1)->offset_latch, 0u);
  video_host1x_parse(video_channel(1), latch, 4);
  EXPECT_EQ(video_channel(1)->offset_latch, 0xC0u);
  EXPECT_EQ(video_channel(1)->regs[0xC0], 1u);
}

TEST_F(VideoTest, ParserOpcodes) {
  struct Row {
    const char* what;
    std::vector<u32> words;
    u32 reg, value;  // what regs[reg] holds after
  };
  // The top four bits are the opcode and the next twelve the method. 0x10100002 sends two words to
  // methods 16 and 17, so 0x20 is latched and 0x55 written, while 0x20100003 sends all three to
  // method 16 and writes nothing. In 0x30100003 the low bits are a mask for methods 16 and 17;
  // 0x40100026 carries its value in the word itself. The rows share one channel, so each uses a
  // register of its own.
  const Row rows[] = {
      {"incrementing", {0x10100002, 0x20, 0x55}, 0x20, 0x55},
      {"non-incrementing: only the latch moves", {0x20100003, 0x21, 0x22, 0x23}, 0x21, 0},
      {"non-incrementing to 17", {0x10100001, 0x24, 0x20110002, 1, 2}, 0x24, 2},
      {"mask", {0x30100003, 0x25, 0x66}, 0x25, 0x66},
      {"immediate", {0x40100026, 0x40110077}, 0x26, 0x77},
      {"set class with two mask bits", {0x00103C03, 0x27, 0x88}, 0x27, 0x88},
      {"a set class whose data runs out", {0x00103C03, 0x28}, 0x28, 0},
      {"opcode 5 abandons the rest", {0x10100001, 0x29, 0x50000000, 0x40110001}, 0x29, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    VideoChannel* c = video_channel(1);
    // The latch outlives a parse, so it is cleared to keep one row's register from receiving the
    // next row's write.
    c->offset_latch = 0;
    video_host1x_parse(c, row.words.data(), row.words.size());
    EXPECT_EQ(c->regs[row.reg], row.value);
  }
}

TEST_F(VideoTest, UnknownOpcodesAreLoggedForTheFirstSix) {
  LogCapture log;
  const u32 word = 0x50000000;
  // Each call parses a single word, so the limit of six holds across calls and not just within one
  // buffer.
  for (int i = 0; i < 8; i++) video_host1x_parse(video_channel(0), &word, 1);
  EXPECT_EQ(occurrences(log.text(), "video: host1x opcode 5 not handled (word 50000000)\n"), 6) << log.text();
}

TEST_F(VideoTest, RegisterOffsetsStayInsideTheFile) {
  VideoChannel* c = video_channel(1);
  // Times 4, 0x400000C0 becomes 0x100000300, which in 32 bits is the byte offset of register 0xC0.
  // The latch keeps the full value, and the range check has to come before any such scaling.
  const u32 words[] = {0x10100002, 0x400000C0, 0x1234};
  video_host1x_parse(c, words, 3);
  EXPECT_EQ(c->offset_latch, 0x400000C0u);
  for (u32 i = 0; i < video_register_count; i++) ASSERT_EQ(c->regs[i], 0u) << i;
  // 1024 is the first index out of range and 1023 the last one in it, so the two calls test both
  // sides of the limit.
  video_write_register(c, 1024, 5);
  video_write_register(c, 1023, 5);
  EXPECT_EQ(c->regs[1023], 5u);
}

class NvdecJob : public VideoTest {
 protected:
  // Both areas lie well past the command words, which run_job writes at heap_area.
  static constexpr u64 info_at = heap_area + 0x10000;
  static constexpr u64 status_at = heap_area + 0x20000;

  // One nvdec submit that sets the codec, the two addresses and runs the job.
  NvReply run_job(u32 codec, u32 info_iova, u32 status_iova) {
    std::vector<u32> words;
    // The address registers take bits 8 and up, so both device addresses must be multiples of 256.
    // 0xC0 comes last because writing it starts the job with whatever the other registers hold.
    for (const auto& [reg, value] : {std::pair{0x80u, codec}, {0x101u, info_iova >> 8}, {0x109u, status_iova >> 8},
                                      {0xC0u, 1u}}) {
      const std::vector<u32> w = reg_write(reg, value);
      words.insert(words.end(), w.begin(), w.end());
    }
    const u32 h = command_buffer(heap_area, words);
    return submit(nvdec, {{h, 0, static_cast<u32>(words.size())}}, {{0, 1}}, 1);
  }
};

TEST_F(NvdecJob, Vp9AnswersAFinishedStatusWithItsMacroblocks) {
  // The width is in the low half and the height in the high half. In 16-pixel blocks that is 120
  // across and 1080 / 16 rounded up to 68 down, which gives the 8160 expected below.
  const u32 size_word = 1920 | 1080u << 16;
  std::memcpy(guest(info_at + 96), &size_word, 4);
  std::memset(guest(status_at), 0xEE, 32);
  const u32 info = map_buffers(nvdec, {nvmap_buffer(nvmap, 0x1000, info_at)}).u32_at(16);
  const u32 status = map_buffers(nvdec, {nvmap_buffer(nvmap, 0x1000, status_at)}).u32_at(16);
  LogCapture log;
  EXPECT_EQ(run_job(9, info, status).nv, 0u);
  const u64 expected[2] = {8160, 100000};  // 120 x 68
  EXPECT_EQ(std::memcmp(guest(status_at), expected, 16), 0);
  // The status is 16 bytes long, and the filler after it must survive.
  EXPECT_EQ(guest(status_at)[16], 0xEE);
  // This second job overwrites the status, which the last check of the test reads. It also must
  // not add another line about an unsupported movie.
  run_job(5, info, status);
  EXPECT_EQ(occurrences(log.text(), "video: the game plays an unsupported VP9 movie (1920x1080), it stays black\n"), 1)
      << log.text();
  EXPECT_EQ(occurrences(log.text(), "unsupported"), 1);
  // VP8 reads no picture size: one macroblock.
  const u64 one_macroblock[2] = {1, 100000};
  EXPECT_EQ(std::memcmp(guest(status_at), one_macroblock, 16), 0);
}

TEST_F(NvdecJob, H264LogsOnceThatNoDecoderIsThere) {
  const u32 status = map_buffers(nvdec, {nvmap_buffer(nvmap, 0x1000, status_at)}).u32_at(16);
  LogCapture log;
  run_job(0, 0, status);
  run_job(3, 0, status);
  EXPECT_EQ(occurrences(log.text(), "video: this build has no H.264 decoder (the game's videos stay black)\n"), 1)
      << log.text();
  // No status is written without a decoder. The memory was not filled first, so the check relies
  // on it starting out as zero.
  EXPECT_EQ(mem_read32(status_at), 0u);
}

TEST_F(NvdecJob, StatusAndPictureOutsideGuestMemoryAreLeftAlone) {
  // Device addresses onto memory the game never mapped.
  const u32 info = map_buffers(nvdec, {nvmap_buffer(nvmap, 0x1000, 0x60000000)}).u32_at(16);
  const u32 status = map_buffers(nvdec, {nvmap_buffer(nvmap, 0x1000, 0x60010000)}).u32_at(16);
  ASSERT_NE(info, 0u);
  LogCapture log;
  const u32 id = channel_syncpoint(nvdec);
  EXPECT_EQ(run_job(9, info, status).nv, 0u);
  EXPECT_EQ(nvdrv_syncpoint_read(id), 1u);  // the fence still moves
  // The picture size could not be read, so it counts as 0x0 and the job still finishes.
  EXPECT_NE(log.text().find("unsupported VP9 movie (0x0)"), std::string::npos) << log.text();
}

TEST_F(VideoTest, CommandBuffersEndWithTheirNvmapBuffer) {
  // The write half of the latch sequence lies just past a 12-byte buffer.
  std::vector<u32> words = {0x10100001, 0xC0, 0};
  const std::vector<u32> write = {0x10110001, 1};
  const u32 h = command_buffer(heap_area, words, 12);
  std::memcpy(guest(heap_area + 12), write.data(), 8);
  // Five words are 20 bytes against the buffer's 12, the second entry starts past its end, and the
  // third asks for far more words than it holds. None of them fails the submit, and the latch
  // shows that the words inside the buffer were still parsed.
  EXPECT_EQ(submit(vic, {{h, 0, 5}, {h, 16, 1}, {h, 0, 0x100001}}, {}, 0).nv, 0u);
  EXPECT_EQ(video_channel(1)->offset_latch, 0xC0u);
  EXPECT_EQ(video_channel(1)->regs[0xC0], 0u);
  // A buffer onto unmapped guest memory is skipped.
  const u32 unmapped = command_buffer(heap_area + 0x100, {}, 0x1000);
  // A second alloc moves the existing handle to an unmapped address.
  ioctl_io(nvmap, nv_cmd(3, 1, 4, 32), NvArgs(32).u32_at(0, unmapped).u64_at(24, 0x60000000));
  EXPECT_EQ(submit(vic, {{unmapped, 0, 16}}, {{0, 1}}, 0).nv, 0u);
}

TEST_F(VideoTest, OtherRequests) {
  LogCapture log;
  const u32 id = channel_syncpoint(vic);
  EXPECT_GE(id, 20u);
  EXPECT_EQ(channel_syncpoint(vic), id);
  EXPECT_NE(channel_syncpoint(nvdec), id);
  EXPECT_EQ(ioctl_io(vic, nv_cmd(3, 0, 3, 8), NvArgs(8).u32_at(4, 9)).u32_at(4), 0u);  // wait base
  // These requests are accepted without a log line, which the check for "not handled" confirms. It
  // has to come before the loop below, which causes such lines on purpose.
  for (const u32 nr : {7u, 10u}) EXPECT_EQ(ioctl_io(vic, nv_cmd(3, 0, nr, 8), NvArgs(8)).nv, 0u);
  EXPECT_EQ(ioctl_io(vic, nv_cmd(3, 0x48, 1, 8), NvArgs(8)).nv, 0u);
  EXPECT_EQ(log.text().find("not handled"), std::string::npos) << log.text();
  for (int i = 0; i < 10; i++) {
    ioctl_io(vic, nv_cmd(3, 0x12, 1, 8), NvArgs(8));
    ioctl_io(nvdec, nv_cmd(3, 0, 0x33, 8), NvArgs(8));
  }
  // Ten tries leave eight lines for vic and eight more for nvdec, so the two do not share one
  // limit.
  EXPECT_EQ(occurrences(log.text(), "video: vic ioctl c0081201 not handled\n"), 8) << log.text();
  EXPECT_EQ(occurrences(log.text(), "video: nvdec ioctl c0080033 not handled\n"), 8) << log.text();
}

}  // namespace
