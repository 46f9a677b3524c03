#pragma once
// The log lines the calling thread writes while it lives.
#include <cstdio>
#include <string>

#include "host/log.h"

struct LogCapture {
  FILE* file = std::tmpfile();
  FILE* previous = log_redirect;
  LogCapture() { log_redirect = file; }
  ~LogCapture() {
    log_redirect = previous;
    std::fclose(file);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string text() const {
    std::fflush(file);
    std::string out;
    std::rewind(file);
    char buffer[512];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof(buffer), file)) > 0) out.append(buffer, got);
    return out;
  }
};

// How often `part` stands in `text` (for lines a limiter lets through N times).
inline int occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}
