#pragma once
// sox as the reference for audio arithmetic: raw 32-bit float samples at
// 48000 Hz go through the given effect chain. sox computes in 32-bit
// integers and doubles, so its results agree with float mixing to ~1e-7 for
// samples well inside [-1, 1].
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/types.h"

extern char** environ;

// A number as sox reads it back exactly enough.
inline std::string sox_number(double v) {
  char text[40];
  std::snprintf(text, sizeof text, "%.9g", v);
  return text;
}

// The processed samples (interleaved, out_channels wide), or empty when sox
// is missing or fails.
inline std::vector<float> sox_process(const std::vector<float>& in, u32 in_channels, u32 out_channels,
                                      const std::vector<std::string>& effects) {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/abl-sox-XXXXXX";
  if (!mkdtemp(dir.data())) return {};
  const std::string in_path = dir + "/in.raw";
  const std::string out_path = dir + "/out.raw";
  std::vector<float> out;
  if (FILE* f = std::fopen(in_path.c_str(), "wb")) {
    std::fwrite(in.data(), sizeof(float), in.size(), f);
    std::fclose(f);
    std::vector<std::string> args = {"sox",  "-D", "-t", "raw", "-r", "48000", "-e", "floating-point", "-b", "32",
                                     "-c",   std::to_string(in_channels), in_path, "-t", "raw", "-e",
                                     "floating-point", "-b", "32", "-c", std::to_string(out_channels), out_path};
    args.insert(args.end(), effects.begin(), effects.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int status = 0;
    if (posix_spawnp(&pid, "sox", nullptr, nullptr, argv.data(), environ) == 0 && waitpid(pid, &status, 0) == pid &&
        WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      if (FILE* r = std::fopen(out_path.c_str(), "rb")) {
        float buffer[1024];
        size_t got;
        while ((got = std::fread(buffer, sizeof(float), 1024, r)) > 0) out.insert(out.end(), buffer, buffer + got);
        std::fclose(r);
      }
    }
  }
  std::remove(in_path.c_str());
  std::remove(out_path.c_str());
  rmdir(dir.c_str());
  return out;
}
