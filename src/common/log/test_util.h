// Helpers of the log tests.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

// Runs `body` (a callable returning "" on success, else what went wrong) in
// a fresh process: the logger's holders are process-wide, and some cases are
// about a process that never initialised them. gtest re-executes the test
// binary for it, so it must be the first statement of the test.
#define EXPECT_IN_FRESH_PROCESS(body)                                                                \
  do {                                                                                               \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                                                  \
    EXPECT_EXIT(                                                                                     \
        {                                                                                            \
          std::string problems_ = (body)();                                                          \
          std::fprintf(stderr, "%s\n", problems_.empty() ? "child ok" : problems_.c_str());          \
          std::fflush(stderr);                                                                       \
          std::_Exit(problems_.empty() ? 0 : 1);                                                     \
        },                                                                                           \
        ::testing::ExitedWithCode(0), "child ok");                                                   \
  } while (0)

namespace tulvo::log::testing {

inline std::string MakeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tulvo-log-XXXXXX").string();
  return ::mkdtemp(tmpl.data()) ? tmpl : std::string();
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Points fd 1 at a new file in `dir`; returns its path.
inline std::string RedirectStdOut(const std::string& dir) {
  std::string path = dir + "/stdout.txt";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(fd, 1);
  ::close(fd);
  return path;
}

}  // namespace tulvo::log::testing
