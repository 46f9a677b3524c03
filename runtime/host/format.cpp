// The signal-safe formatter and writer.
#include "host/format.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

namespace {

// Formats printf-style text into a caller's buffer using only the stack, and writes text to a
// descriptor until it is all out. host_vformat walks the format once, gathers flags, width,
// precision and length into a Conversion, takes the argument and hands it to put_integer, put_text
// or put_fixed. Those work out their padding first and emit through Output::put, which enforces
// the buffer limit. The formatter keeps no state between calls, so one may interrupt another.
struct Output {
  char* out;
  u64 capacity;
  u64 length = 0;

  // Drops the character once only the terminator's place is left: with capacity 4, length stops at
  // 3. Comparing length + 1 also works for capacity 0, where capacity - 1 would wrap.
  void put(char c) {
    if (length + 1 < capacity) out[length++] = c;
  }
  // A negative count writes nothing, so callers can pass the pad of a value wider than its field.
  void repeat(char c, i64 n) {
    for (; n > 0; n--) put(c);
  }
};

// Precision -1 means none was given, which differs from 0: "%.0d" of 0 prints no digit.
struct Conversion {
  bool left = false, zero = false, alternate = false, plus = false, space = false;
  i64 width = 0;
  i64 precision = -1;
};

// Digits of v in the base, least significant first; answers how many.
int digits_of(unsigned long long v, unsigned base, bool upper, char* digits) {
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  int n = 0;
  // The test comes after the first digit, so 0 yields one digit instead of none.
  do {
    digits[n++] = set[v % base];
    v /= base;
  } while (v);
  return n;
}

void put_integer(Output& o, const Conversion& s, unsigned long long magnitude, bool negative, unsigned base, bool upper,
                 const char* prefix) {
  // Octal is the longest case: 64 bits need 22 digits.
  char digits[24];
  int n = magnitude == 0 && s.precision == 0 ? 0 : digits_of(magnitude, base, upper, digits);
  // "%#o" makes the first digit a 0.
  const bool octal_zero = base == 8 && s.alternate && (n == 0 || digits[n - 1] != '0') && s.precision <= n;
  // Precision counts digits and the missing ones become zeros: "%.5d" of 42 adds three and prints
  // 00042.
  const i64 zeros = (s.precision > n ? s.precision - n : 0) + (octal_zero ? 1 : 0);
  const char sign = negative ? '-' : s.plus ? '+' : s.space ? ' ' : '\0';
  const i64 prefix_length = static_cast<i64>(std::strlen(prefix)) + (sign ? 1 : 0);
  i64 pad = s.width - prefix_length - zeros - n;
  // Zeros go between prefix and digits, spaces before the sign: "%#06x" of 255 has pad 6 - 2 - 2 =
  // 2 and prints 0x00ff. Left alignment or a given precision cancels zero padding.
  const bool zero_pad = s.zero && !s.left && s.precision < 0;
  if (!s.left && !zero_pad) o.repeat(' ', pad);
  if (sign) o.put(sign);
  for (const char* p = prefix; *p; p++) o.put(*p);
  if (zero_pad) o.repeat('0', pad);
  o.repeat('0', zeros);
  while (n > 0) o.put(digits[--n]);
  if (s.left) o.repeat(' ', pad);
}

void put_text(Output& o, const Conversion& s, const char* text, i64 length) {
  const i64 pad = s.width - length;
  if (!s.left) o.repeat(' ', pad);
  for (i64 i = 0; i < length; i++) o.put(text[i]);
  if (s.left) o.repeat(' ', pad);
}

// Fixed notation for the magnitudes a log shows (up to 2^64); the last digit
// is rounded half up, which snprintf agrees with except on exact ties.
void put_fixed(Output& o, const Conversion& s, double v) {
  // With at most 17 decimals the scaled fraction fits 64 bits and the number fits text: 20 digits,
  // the point and 17 decimals make 38 characters.
  const i64 precision = s.precision < 0 ? 6 : s.precision > 17 ? 17 : s.precision;
  const bool negative = v < 0 || (v == 0 && std::signbit(v));
  if (negative) v = -v;
  char text[64];
  i64 n = 0;
  // Values above 1.8e19 print as inf, finite ones too, because the cast to a 64-bit integer below
  // is defined only within its range. Only NaN differs from itself.
  if (v != v || v > 1.8e19) {
    const char* word = v != v ? "nan" : "inf";
    if (negative) text[n++] = '-';
    for (const char* p = word; *p; p++) text[n++] = *p;
    Conversion plain = s;
    plain.zero = false;
    put_text(o, plain, text, n);
    return;
  }
  double scale = 1;
  for (i64 i = 0; i < precision; i++) scale *= 10;
  // Whole and fractional parts separately, so the scale cannot overflow the whole part.
  unsigned long long whole = static_cast<unsigned long long>(v);
  const double rest = (v - static_cast<double>(whole)) * scale + 0.5;
  unsigned long long fraction = static_cast<unsigned long long>(rest);
  // Rounding can carry into the whole part: 2.999 with two decimals gives 99.9 + 0.5, so fraction
  // is 100 and the result 3.00. Without decimals scale is 1 and this carry does all the rounding.
  if (static_cast<double>(fraction) >= scale) {
    fraction = 0;
    whole += 1;
  }
  char digits[24];
  int count = digits_of(whole, 10, false, digits);
  while (count > 0) text[n++] = digits[--count];
  if (precision > 0 || s.alternate) text[n++] = '.';
  count = digits_of(fraction, 10, false, digits);
  // The integer has lost the fraction's leading zeros: 1.05 with two decimals leaves 5, so one 0
  // goes first.
  for (i64 i = count; i < precision; i++) text[n++] = '0';
  if (precision > 0)
    while (count > 0) text[n++] = digits[--count];
  const char sign = negative ? '-' : s.plus ? '+' : s.space ? ' ' : '\0';
  i64 pad = s.width - n - (sign ? 1 : 0);
  if (!s.left && !s.zero) o.repeat(' ', pad);
  if (sign) o.put(sign);
  if (!s.left && s.zero) o.repeat('0', pad);
  for (i64 i = 0; i < n; i++) o.put(text[i]);
  if (s.left) o.repeat(' ', pad);
}

}  // namespace

u64 host_vformat(char* out, u64 capacity, const char* format, va_list args) {
  Output o{out, capacity};
  for (const char* p = format; *p; p++) {
    if (*p != '%') {
      o.put(*p);
      continue;
    }
    Conversion s;
    for (p++;; p++) {
      if (*p == '-') s.left = true;
      else if (*p == '0') s.zero = true;
      else if (*p == '#') s.alternate = true;
      else if (*p == '+') s.plus = true;
      else if (*p == ' ') s.space = true;
      else break;
    }
    if (*p == '*') {
      s.width = va_arg(args, int);
      // A negative "*" width means left alignment. The width has 64 bits, so negating the smallest
      // int does not overflow.
      if (s.width < 0) {
        s.left = true;
        s.width = -s.width;
      }
      p++;
    } else {
      while (*p >= '0' && *p <= '9') s.width = s.width * 10 + (*p++ - '0');
    }
    if (*p == '.') {
      p++;
      if (*p == '*') {
        s.precision = va_arg(args, int);
        if (s.precision < 0) s.precision = -1;
        p++;
      } else {
        s.precision = 0;
        while (*p >= '0' && *p <= '9') s.precision = s.precision * 10 + (*p++ - '0');
      }
    }
    int longs = 0;  // 0 int, 1 long, 2 long long; -1 short, -2 char
    bool size = false;
    for (;; p++) {
      if (*p == 'l') longs++;
      else if (*p == 'h') longs--;
      else if (*p == 'z' || *p == 'j' || *p == 't') size = true;
      else break;
    }
    if (size) longs = 1;
    // Short and char arguments arrive promoted to int, so they are read as int and narrowed
    // afterwards: "%hhd" of 200 prints -56.
    const auto take_signed = [&]() -> long long {
      if (longs >= 2) return va_arg(args, long long);
      if (longs == 1) return va_arg(args, long);
      const int v = va_arg(args, int);
      return longs == -1 ? static_cast<short>(v) : longs <= -2 ? static_cast<signed char>(v) : v;
    };
    const auto take_unsigned = [&]() -> unsigned long long {
      if (longs >= 2) return va_arg(args, unsigned long long);
      if (longs == 1) return va_arg(args, unsigned long);
      const unsigned v = va_arg(args, unsigned);
      return longs == -1 ? static_cast<unsigned short>(v) : longs <= -2 ? static_cast<unsigned char>(v) : v;
    };
    switch (*p) {
      case 'd':
      case 'i': {
        const long long v = take_signed();
        // Subtracting in unsigned arithmetic also works for the smallest long long, whose
        // magnitude has no signed form.
        const unsigned long long magnitude = v < 0 ? 0ull - static_cast<unsigned long long>(v) : v;
        put_integer(o, s, magnitude, v < 0, 10, false, "");
        break;
      }
      case 'u':
        s.plus = s.space = false;
        put_integer(o, s, take_unsigned(), false, 10, false, "");
        break;
      case 'o':
        s.plus = s.space = false;
        put_integer(o, s, take_unsigned(), false, 8, false, "");
        break;
      case 'x':
      case 'X': {
        s.plus = s.space = false;
        const unsigned long long v = take_unsigned();
        put_integer(o, s, v, false, 16, *p == 'X', s.alternate && v ? (*p == 'X' ? "0X" : "0x") : "");
        break;
      }
      case 'p': {
        const void* v = va_arg(args, void*);
        if (!v) {
          put_text(o, s, "(nil)", 5);
        } else {
          s.alternate = true;
          s.plus = s.space = false;
          put_integer(o, s, reinterpret_cast<unsigned long long>(v), false, 16, false, "0x");
        }
        break;
      }
      case 'c': {
        const char c = static_cast<char>(va_arg(args, int));
        put_text(o, s, &c, 1);
        break;
      }
      case 's': {
        const char* text = va_arg(args, const char*);
        if (!text) text = "(null)";
        i64 n = 0;
        while (text[n] && (s.precision < 0 || n < s.precision)) n++;
        put_text(o, s, text, n);
        break;
      }
      case 'f':
      case 'F':
        put_fixed(o, s, va_arg(args, double));
        break;
      case '%':
        o.put('%');
        break;
      default:
        // Stepping back lets the loop's p++ land on the terminator instead of beyond it. An
        // unknown letter takes no argument.
        if (!*p) p--;  // a lone "%" at the end
        break;
    }
  }
  // The length counts what was stored, not what the full text would need, so a caller can add it
  // to its position and go on formatting there.
  if (capacity) out[o.length] = '\0';
  return o.length;
}

u64 host_format(char* out, u64 capacity, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const u64 n = host_vformat(out, capacity, format, args);
  va_end(args);
  return n;
}

bool host_write_all_checked(int fd, const char* text, u64 length) {
  while (length > 0) {
    const ssize_t n = write(fd, text, length);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as a failure, since repeating it might never end.
    if (n <= 0) return false;
    text += n;
    length -= static_cast<u64>(n);
  }
  return true;
}

void host_write_all(int fd, const char* text, u64 length) { host_write_all_checked(fd, text, length); }
