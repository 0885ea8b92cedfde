// Standard output of the raft-bus helper programs: whole lines, flushed at
// once, from any thread.
#pragma once

#include <cstdio>
#include <mutex>
#include <string_view>

namespace tulvo::raftbus {

inline void PrintLine(std::string_view s) {
  static std::mutex mu;
  std::lock_guard l(mu);
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace tulvo::raftbus
