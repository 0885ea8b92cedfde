// What this process holds resident of a mapped file.
#pragma once

#include <cctype>
#include <cstdint>
#include <fstream>
#include <string>

namespace tulvo::testutil {

// Resident KiB of this process's mappings of path (from /proc/self/smaps).
inline int64_t MappedRssKiB(const std::string& path) {
  std::ifstream f("/proc/self/smaps");
  std::string line;
  bool mine = false;
  int64_t kib = 0;
  while (std::getline(f, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') != std::string::npos &&
        line.find(' ') < line.find(':')) {
      mine = line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0;
    } else if (mine && line.rfind("Rss:", 0) == 0) {
      kib += std::stoll(line.substr(4));
    }
  }
  return kib;
}

}  // namespace tulvo::testutil
