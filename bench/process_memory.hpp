#pragma once
// The process's own memory figures, for the peak-memory rows of the benches.

#include <cstdint>
#include <fstream>
#include <string>

namespace bench_memory {

/// A value of /proc/self/status in bytes ("VmRSS", "VmHWM").
inline std::uint64_t status_bytes(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key + ":")) {
      return std::stoull(line.substr(key.size() + 1)) * 1024;
    }
  }
  return 0;
}

/// Starts a new peak: the high-water mark falls back to the current size.
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace bench_memory
