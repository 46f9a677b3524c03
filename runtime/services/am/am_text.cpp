// The keyboards' text: UTF-8 from the settings, UTF-16 for the game.
#include <cstring>

#include "core/settings.h"
#include "services/am/am.h"

namespace {

// Stands in for malformed text in both directions: broken UTF-8 when decoding, lone surrogates
// when encoding.
constexpr u32 replacement = 0xFFFD;

// One code point from UTF-8 at `p`; `used` gets the bytes it took. An
// invalid sequence gives one replacement for its longest valid start.
u32 decode_utf8(const u8* p, i32* used) {
  const u8 lead = p[0];
  *used = 1;
  if (lead < 0x80) return lead;
  i32 n = 0;
  u32 cp = 0;
  u8 low = 0x80, high = 0xBF;  // the range of the second byte
  // 0xC0 and 0xC1 could only start overlong forms of ASCII, so they fall to the last branch with
  // stray continuation bytes.
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 1, cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 2, cp = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 3, cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return replacement;
  }
  // The terminating zero fails the range test, so a cut-off sequence never reads past the end of
  // the string: E2 82 00 stops at i = 2 and gives one replacement for two bytes.
  for (i32 i = 1; i <= n; i++) {
    const u8 b = p[i];
    if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xBF)) {
      *used = i;  // the byte that broke it starts the next step
      return replacement;
    }
    cp = cp << 6 | (b & 0x3F);
  }
  *used = n + 1;
  return cp;
}

}  // namespace

// `text` must be non-null and zero-terminated. `max` and the result count UTF-16 units, not bytes
// or code points.
i32 applet_utf8_to_utf16(const char* text, u16* out, i32 max) {
  const u8* p = reinterpret_cast<const u8*>(text);
  i32 n = 0;
  while (*p) {
    i32 used = 0;
    const u32 cp = decode_utf8(p, &used);
    const i32 units = cp >= 0x10000 ? 2 : 1;
    // A surrogate pair is written whole or not at all.
    if (n + units > max) break;
    if (units == 2) {
      // U+1F600 less 0x10000 is 0xF600: the top bits, 0x3D, give D83D and the low ten, 0x200, give
      // DE00.
      out[n++] = static_cast<u16>(0xD800 + ((cp - 0x10000) >> 10));
      out[n++] = static_cast<u16>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out[n++] = static_cast<u16>(cp);
    }
    p += used;
  }
  // Text that fills `out` exactly gets no terminator, so the returned count is the only reliable
  // length.
  if (n < max) out[n] = 0;
  return n;
}

i32 applet_utf16_to_utf8(const u16* text, i32 length, char* out, i32 max) {
  i32 n = 0;
  for (i32 i = 0; i < length; i++) {
    u32 cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // The increment consumes the low surrogate, so the loop does not visit it again.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = replacement;
    }
    u8 b[4];
    i32 k = 0;
    if (cp < 0x80) {
      b[k++] = static_cast<u8>(cp);
    } else if (cp < 0x800) {
      b[k++] = static_cast<u8>(0xC0 | cp >> 6);
      b[k++] = static_cast<u8>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      b[k++] = static_cast<u8>(0xE0 | cp >> 12);
      b[k++] = static_cast<u8>(0x80 | (cp >> 6 & 0x3F));
      b[k++] = static_cast<u8>(0x80 | (cp & 0x3F));
    } else {
      b[k++] = static_cast<u8>(0xF0 | cp >> 18);
      b[k++] = static_cast<u8>(0x80 | (cp >> 12 & 0x3F));
      b[k++] = static_cast<u8>(0x80 | (cp >> 6 & 0x3F));
      b[k++] = static_cast<u8>(0x80 | (cp & 0x3F));
    }
    // Encoding into `b` first lets a sequence that does not fit be dropped whole, leaving valid
    // UTF-8.
    if (n + k > max) break;
    std::memcpy(out + n, b, static_cast<size_t>(k));
    n += k;
  }
  if (n < max) out[n] = 0;
  return n;
}

i32 applet_default_text(u16* out, i32 max) {
  const char* text = settings.keyboard_text.get();
  return applet_utf8_to_utf16(text && text[0] ? text : "Player", out, max);
}
