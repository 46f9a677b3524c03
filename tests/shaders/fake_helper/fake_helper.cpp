// A stand-in shader helper that speaks the pipe protocol without a driver and
// misbehaves on request, for the parent's tests. ABL_TEST_FAKE_MODE picks the
// behaviour, ABL_TEST_FAKE_ID the driver id it announces.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "shaders/helper.h"

namespace {

// A pipe may take only part of the data in one call, so the loop advances by what was written. An
// error or a zero return gives false.
bool write_all(const void* data, size_t length) {
  const char* p = static_cast<const char*>(data);
  while (length) {
    const ssize_t put = write(1, p, length);
    if (put <= 0) return false;
    p += put;
    length -= static_cast<size_t>(put);
  }
  return true;
}

// End of input counts as failure even after part of the data has arrived; main exits on it.
bool read_all(void* data, size_t length) {
  char* p = static_cast<char*>(data);
  while (length) {
    const ssize_t got = read(0, p, length);
    if (got <= 0) return false;
    p += got;
    length -= static_cast<size_t>(got);
  }
  return true;
}

bool read_text(std::string& text, size_t length) {
  text.resize(length);
  return read_all(text.data(), length);
}

// The id follows the fixed-size struct without a terminator, so h.length alone marks its end.
void handshake(int formats, const char* magic = "ABLH") {
  const char* env_id = getenv("ABL_TEST_FAKE_ID");
  const std::string id = env_id ? env_id : "";
  HelperHandshake h;
  memcpy(h.magic, magic, 4);
  h.binary_formats = formats;
  h.length = static_cast<u32>(id.size());
  write_all(&h, sizeof(h));
  write_all(id.data(), id.size());
}

// The announced length is separate from the data so that a reply can lie: oversize claims
// helper_reply_limit + 1 bytes and sends none.
void reply(int ok, u32 format, const std::string& data, u32 length) {
  const HelperReply r = {ok, format, length};
  write_all(&r, sizeof(r));
  write_all(data.data(), data.size());
}

}  // namespace

int main() {
  // Linux kills this process when its parent dies, so a mode that sleeps or blocks leaves no
  // orphan.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  const char* env_mode = getenv("ABL_TEST_FAKE_MODE");
  const std::string mode = env_mode ? env_mode : "echo";
  if (mode == "silent") {
    char c;
    // Input is drained until it closes, and no handshake is ever sent.
    while (read(0, &c, 1) > 0) {
    }
    return 0;
  }
  handshake(mode == "noformats" ? 0 : 1, mode == "badmagic" ? "ABLX" : "ABLH");
  if (mode == "noread") {
    sleep(120);
    return 0;
  }
  for (;;) {
    HelperRequest request;
    if (!read_all(&request, sizeof(request))) return 0;
    // The request header has been consumed, but its texts stay unread and no reply goes out.
    if (mode == "diemid") return 0;
    std::string source1, source2;
    if (!read_text(source1, request.length1) || !read_text(source2, request.length2)) return 0;
    if (mode == "oversize") {
      reply(1, 0x1234, "", helper_reply_limit + 1);
    } else if (mode == "error") {
      // 31 is the exact length of the message, so this reply is well formed.
      reply(0, 0, "FS: 0:1(1): error: syntax error", 31);
    } else if (mode == "error0") {
      reply(0, 0, "", 0);
    } else {
      // The binary tells the test what arrived.
      const std::string echo = std::to_string(request.separable) + " " + std::to_string(request.shader_type) + "|" +
                               source1 + "|" + source2;
      reply(1, 0x1234, echo, static_cast<u32>(echo.size()));
    }
  }
}
