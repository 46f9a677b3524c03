#pragma once
// A recording GlApi: every call through gl_api is appended to a log with its
// arguments ("glClear(16640)") and then forwarded to the real driver table
// it was made from, so memo tests see the calls and pixel tests the pixels.
#include <string>
#include <type_traits>
#include <vector>

#include "gl/gl_api.h"

namespace glrec {

inline std::vector<std::string> calls;
inline GlApi real = {};
inline bool installed = false;

template <typename T>
void append_argument(std::string& out, T value) {
  if constexpr (std::is_floating_point_v<T>) {
    out += std::to_string(value);
  } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
    out += std::to_string(static_cast<long long>(value));
  } else {
    out += "p";
  }
}

template <auto Member, typename F>
struct Wrap;

template <auto Member, typename R, typename... A>
struct Wrap<Member, R (*)(A...)> {
  static inline const char* name = nullptr;
  static R APIENTRY call(A... args) {
    std::string line = name;
    line += '(';
    bool first = true;
    ((line += first ? "" : ",", first = false, append_argument(line, args)), ...);
    line += ')';
    calls.push_back(line);
    return (real.*Member)(args...);
  }
};

// Replaces gl_api with the recorder over what gl_api holds now; restore()
// puts the real table back.
inline void install() {
  calls.clear();
  if (installed) return;
  real = gl_api;
  GlApi fake = real;
#define ABL_GL_RECORD(n, type)                   \
  if (real.n) {                                  \
    Wrap<&GlApi::n, type>::name = #n;            \
    fake.n = &Wrap<&GlApi::n, type>::call;       \
  }
  ABL_GL_ENTRY_POINTS(ABL_GL_RECORD)
#undef ABL_GL_RECORD
  gl_api = fake;
  installed = true;
}

// Nothing when the recorder is not installed.
inline void restore() {
  if (installed) gl_api = real;
  installed = false;
}

// Calls whose text starts with `prefix` ("glClear(" or "glEnable").
inline int count(const std::string& prefix) {
  int n = 0;
  for (const std::string& c : calls) n += c.compare(0, prefix.size(), prefix) == 0;
  return n;
}

// The calls other than those starting with `except`.
inline std::vector<std::string> without(const std::string& except) {
  std::vector<std::string> out;
  for (const std::string& c : calls)
    if (c.compare(0, except.size(), except) != 0) out.push_back(c);
  return out;
}

}  // namespace glrec
