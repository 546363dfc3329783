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

/// The high-water mark's rise above `before` (a VmRSS read after
/// `reset_peak`), in bytes: 0 when the mark reads below it, as the kernel's
/// lazily synced counters can make it when a run allocates next to nothing.
inline double peak_above(std::uint64_t before) {
  const std::uint64_t hwm = status_bytes("VmHWM");
  return hwm > before ? static_cast<double>(hwm - before) : 0.0;
}

/// Starts a new peak: the high-water mark falls back to the current size.
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace bench_memory
