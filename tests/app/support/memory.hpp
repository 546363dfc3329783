#pragma once
// The process's memory as the kernel counts it, for peak checks: a value of
// /proc/self/status and the reset of its peak.

#include <fstream>
#include <string>

namespace test_support {

/// Kilobytes of a "/proc/self/status" line ("VmRSS", "VmHWM"); -1 when absent.
inline long status_kb(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key + ":")) {
      return std::stol(line.substr(key.size() + 1));
    }
  }
  return -1;
}

/// Starts the peak ("VmHWM") again from the present resident size.
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace test_support
