/*
 * Writes the configuration file in two ways: Save replaces it atomically with encoded JSON, and
 * WriteIfNotExists creates it from a given text. Both use owner-only permissions and report
 * failures as errors.
 */
#include "common/config/file/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/proto/plainjson/gojson.h"
#include "platform/datadir.h"

namespace tulvo::config::file {

namespace {

// Reads errno, so it has to run before any further system call; the failure paths below build the
// error first and close the descriptor afterwards.
rt::Error Errno(std::string_view what, const std::string& path) {
  return rt::Error::New(std::string(what) + " " + path + ": " + std::strerror(errno));
}

}  // namespace

rt::Error Save(const std::string& fileName, const nlohmann::json& value) {
  // Encoding comes first, so a value that can't be encoded returns before the file is touched.
  TULVO_ASSIGN_OR_RETURN(std::string text, plainjson::GoMarshal(value, {.indent = "  "}));
  return platform::WriteFileAtomic(fileName, text, 0600);
}

rt::Result<bool> WriteIfNotExists(const std::string& fileName, std::string_view text) {
  struct stat st;
  // Only a successful stat counts as existing. Any other outcome, such as a missing folder, goes
  // on to open, which then reports the error.
  if (::stat(fileName.c_str(), &st) == 0) return false;
  int fd = ::open(fileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(Errno("open", fileName));
  size_t done = 0;
  // write may accept fewer bytes than asked, so the loop continues from done; an interrupted call
  // is simply repeated.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      rt::Error e = Errno("write", fileName);
      ::close(fd);
      return std::unexpected(e);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    rt::Error e = Errno("sync", fileName);
    ::close(fd);
    return std::unexpected(e);
  }
  // A failing close is reported too, since some file systems deliver a write error only there.
  if (::close(fd) != 0) return std::unexpected(Errno("close", fileName));
  return true;
}

}  // namespace tulvo::config::file
