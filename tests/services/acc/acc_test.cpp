// acc through its sessions: the one user, its profile and picture, the
// account manager; the picture decoded by libjpeg.
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>  // after the headers it expects

#include "services/acc/acc.h"
#include "support/log_capture.h"
#include "support/service_test.h"

namespace {

// Checks the account service by sending numbered commands to a session and comparing result codes,
// returned bytes and filled buffers with tables of expected values. Each service test opens its
// own session, and objects taken from it, a profile or a manager, go through the same table
// runner. The last test needs no session: it hands the embedded picture straight to libjpeg and
// samples the decoded pixels. The byte helpers build the expected buffers, with 0xCD marking
// memory that must stay untouched.
const std::vector<u8> user_id(acc_user_id, acc_user_id + 16);
std::vector<u8> zeros(u32 n) { return std::vector<u8>(n, 0); }
std::vector<u8> cd(u32 n) { return std::vector<u8>(n, 0xCD); }

// 56 bytes in all: the 16-byte id, an 8-byte time, then the name padded with zeros to 32.
std::vector<u8> profile_base_bytes() {
  std::vector<u8> b = user_id + u64_bytes(1600000000);
  std::vector<u8> name(32, 0);
  std::memcpy(name.data(), "Player", 6);
  return b + name;
}

class Acc : public ServiceTest {};

TEST_F(Acc, TheOneUser) {
  const u32 acc = open(acc_open_service());
  // The trailing cd(4) proves that nothing is written past the buffer. A list clears its unused
  // entries, so 32 bytes hold one id and 16 zeros, while 8 bytes are too few for an id and come
  // back as zeros.
  run_cases(*this, acc,
            {
                {"GetUserCount", 0, {}, 0, u32_bytes(1)},
                {"GetUserExistence", 1, {}, 0, {1}},
                {"ListAllUsers", 2, {}, 0, {}, 0, 0, 32, user_id + zeros(16) + cd(4)},
                {"ListOpenUsers", 3, {}, 0, {}, 0, 0, 32, user_id + zeros(16) + cd(4)},
                {"ListAllUsers into 8 bytes", 2, {}, 0, {}, 0, 0, 8, zeros(8) + cd(4)},
                {"GetLastOpenedUser", 4, {}, 0, user_id},
                {"TrySelectUserWithoutInteraction", 51, {}, 0, user_id},
                {"GetProfile", 5, user_id, 0, {}, 0, 1},
                {"GetProfile of another user", 5, zeros(16), 0, {}, 0, 1},
                {"50", 50, {}, 0, {0}},
                {"150", 150, {}, 0, {0}},
                {"60", 60, {}, 0, u32_bytes(1)},
                {"100", 100, {}, 0, {}},
                {"110", 110, {}, 0, {}},
                {"111", 111, {}, 0, {}},
                {"140", 140, {}, 0, {}},
                {"101", 101, {}, 0, {}, 0, 1},
                {"130", 130, {}, 0, {}, 0, 1},
                {"131 with a buffer", 131, {}, 0, {}, 0, 0, 16, user_id + cd(4)},
            });
  fill(area, 16, 0xCD);
  EXPECT_EQ(call(acc, 131).result, 0u);  // no buffer: nothing to write
  LogCapture log;
  call(acc, 7);
  EXPECT_NE(log.text().find("[stub] acc:u0 cmd 7 -> ok"), std::string::npos);

  // The table only counts the objects handed back; their names show which interface each one is.
  EXPECT_STREQ(object_name(object(acc, 5, user_id)), "IProfile");
  const u32 manager = object(acc, 101);
  EXPECT_STREQ(object_name(manager), "IManagerForApplication");
  run_cases(*this, manager,
            {
                {"CheckAvailability", 0, {}, 0, {0}},
                {"GetAccountId", 1, {}, 0, u64_bytes(0x0123456789ABCDEF)},
            });
}

TEST_F(Acc, TheProfileAndItsPicture) {
  const u32 acc = open(acc_open_service());
  const u32 profile = object(acc, 5, user_id);
  const std::vector<u8> picture(acc_profile_picture, acc_profile_picture + acc_profile_picture_size);
  LogCapture log;
  // LoadImage copies the smaller of buffer and picture and returns that count. With 0x800 bytes
  // the cd(4) lies at offset 1653, still inside the buffer, so the tail is left alone rather than
  // cleared.
  run_cases(*this, profile,
            {
                {"Get", 0, {}, 0, profile_base_bytes(), 0, 0, 0x80, zeros(0x80) + cd(4)},
                {"GetBase", 1, {}, 0, profile_base_bytes()},
                {"GetImageSize", 10, {}, 0, u32_bytes(1653)},
                {"LoadImage into 1000 bytes", 11, {}, 0, u32_bytes(1000), 0, 0, 1000,
                 std::vector<u8>(picture.begin(), picture.begin() + 1000) + cd(4)},
                {"LoadImage whole", 11, {}, 0, u32_bytes(1653), 0, 0, 0x800, picture + cd(4)},
            });
  EXPECT_NE(log.text().find("profile jpeg: 1000 bytes\n"), std::string::npos);
  EXPECT_NE(log.text().find("profile jpeg: 1653 bytes\n"), std::string::npos);
  // JPEG's start and end markers; the last two indices tie the picture to its 1653 bytes.
  EXPECT_EQ(picture[0], 0xFF);
  EXPECT_EQ(picture[1], 0xD8);
  EXPECT_EQ(picture[1651], 0xFF);
  EXPECT_EQ(picture[1652], 0xD9);

  // Only 0x100 bytes are left before the unmapped address, so each buffer below runs past it.
  const u64 start = unmapped - 0x100;
  fill(start, 0x100, 0xCD);
  EXPECT_EQ(call(profile, 11, {}, {{'B', start, 0x800}}).result, result_invalid_address);
  EXPECT_EQ(call(profile, 0, {}, {{'B', start, 0x200}}).result, result_invalid_address);
  EXPECT_EQ(call(acc, 2, {}, {{'B', start, 0x200}}).result, result_invalid_address);
  // The refused calls wrote nothing, not even the part that would have fitted.
  EXPECT_EQ(read(start, 0x100), cd(0x100));
}

// libjpeg's errors end the decode; its warnings are counted.
struct Decoder {
  // Must stay the first member: the handlers cast libjpeg's pointer to it back to the whole
  // Decoder.
  jpeg_error_mgr manager;
  jmp_buf escape;
  int warnings = 0;
  char message[JMSG_LENGTH_MAX] = {};
};

TEST(AccPicture, IsABaselineJpegLibjpegDecodesWithoutWarnings) {
  jpeg_decompress_struct d;
  Decoder decoder;
  // Fills in every default handler, so the two replacements have to come after it.
  d.err = jpeg_std_error(&decoder.manager);
  // libjpeg does not expect this handler to return, and the default one exits the process, so it
  // jumps back to the test instead.
  decoder.manager.error_exit = [](j_common_ptr c) {
    auto* self = reinterpret_cast<Decoder*>(c->err);
    c->err->format_message(c, self->message);
    longjmp(self->escape, 1);
  };
  decoder.manager.emit_message = [](j_common_ptr c, int level) {
    // Negative levels are warnings, the others trace messages.
    if (level < 0) reinterpret_cast<Decoder*>(c->err)->warnings++;
  };
  // Set before the first libjpeg call that can fail; a jump from the error handler lands here with
  // 1.
  if (setjmp(decoder.escape)) {
    jpeg_destroy_decompress(&d);
    FAIL() << "libjpeg: " << decoder.message;
  }
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, acc_profile_picture, acc_profile_picture_size);
  ASSERT_EQ(jpeg_read_header(&d, TRUE), JPEG_HEADER_OK);
  EXPECT_FALSE(d.progressive_mode);
  EXPECT_EQ(d.image_width, 256u);
  EXPECT_EQ(d.image_height, 256u);
  // Reading the header sets a default colour space, so this goes between the header and the start.
  d.out_color_space = JCS_RGB;
  jpeg_start_decompress(&d);
  ASSERT_EQ(d.output_components, 3);
  std::vector<u8> rgb(256 * 256 * 3);
  while (d.output_scanline < d.output_height) {
    // Reading a row advances output_scanline, which both ends the loop and moves the target: row 2
    // starts at byte 1536.
    JSAMPROW row = rgb.data() + d.output_scanline * 256 * 3;
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  EXPECT_EQ(decoder.warnings, 0);
  // Its shapes: blue at the corner, the head in the middle, the shoulders low.
  auto near = [&](int x, int y, int r, int g, int b) {
    const u8* p = rgb.data() + (y * 256 + x) * 3;
    // JPEG is lossy, so each channel may be off by up to 7.
    return std::abs(p[0] - r) < 8 && std::abs(p[1] - g) < 8 && std::abs(p[2] - b) < 8;
  };
  EXPECT_TRUE(near(4, 4, 0x3A, 0x6E, 0xA5));
  EXPECT_TRUE(near(128, 96, 0xF2, 0xD4, 0xB0));
  EXPECT_TRUE(near(128, 230, 0xE8, 0xE8, 0xE8));
}

}  // namespace
