#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "tulvo-sync/cmd/cmd.h"
#include "tulvo-sync/control/child_process.h"

extern char** environ;

// The GUI build of this executable, stripped of its debug sections and
// linked in as data (see src/tulvo-sync/CMakeLists.txt).
extern "C" const char _binary_gui_image_start[];
extern "C" const char _binary_gui_image_end[];

namespace tulvo::agent::cmd {

namespace {

// Replaces this process with the GUI image running `args`. The image comes
// from this very file, so an update never leaves it behind; it is run from
// memory, so nothing is written to disk.
rt::Error ExecGuiImage(const std::vector<std::string>& args) {
  int fd = ::memfd_create("tulvo-sync", MFD_CLOEXEC);
  if (fd < 0) return rt::SyscallError("memfd_create", errno);
  for (const char* p = _binary_gui_image_start; p < _binary_gui_image_end;) {
    ssize_t n = ::write(fd, p, static_cast<size_t>(_binary_gui_image_end - p));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = n < 0 ? errno : EIO;
      ::close(fd);
      return rt::SyscallError("write", e);
    }
    p += n;
  }
  std::string self = control::SelfExe();
  std::vector<char*> argv{self.data()};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::fexecve(fd, argv.data(), environ);
  int e = errno;
  ::close(fd);
  return rt::SyscallError("fexecve", e);
}

}  // namespace

rt::Error RunSystray(const std::string& url) { return ExecGuiImage({"systray", "--url", url}); }
rt::Error RunWebView(const std::string& baseUrl) { return ExecGuiImage({"webview", "--url", baseUrl}); }

}  // namespace tulvo::agent::cmd
