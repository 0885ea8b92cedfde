/*
 * Builds the whole stamped line first and writes it in one call, adding a final line break only
 * when the text has none.
 */
#include "common/config/stdlog.h"

#include <time.h>

#include <cstdio>
#include <string>

namespace tulvo::config {

void StdLog(std::string_view text) {
  time_t now = ::time(nullptr);
  struct tm tm {};
  ::localtime_r(&now, &tm);
  char stamp[32];
  ::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp;
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace tulvo::config
