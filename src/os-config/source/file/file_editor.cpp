// Edits a file from a process of its own, as an editor or a deployment
// would: "write" rewrites it in place, "replace" writes a new file beside it
// and renames it over the old one. Prints "done" when the file is in place.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool WriteAll(const std::string& path, const char* data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const size_t n = std::strlen(data);
  const bool ok = ::write(fd, data, n) == static_cast<ssize_t>(n);
  return ::close(fd) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s write|replace <file> <content>\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1], path = argv[2];
  bool ok = false;
  if (mode == "write") {
    ok = WriteAll(path, argv[3]);
  } else if (mode == "replace") {
    const std::string tmp = path + ".new";
    ok = WriteAll(tmp, argv[3]) && ::rename(tmp.c_str(), path.c_str()) == 0;
  }
  if (!ok) {
    std::perror(path.c_str());
    return 1;
  }
  std::puts("done");
  std::fflush(stdout);
  return 0;
}
