/*
 * Runs a program to its end and gives back its exit code with what it wrote; standard output and
 * error share one pipe, so their text is mixed in the order written. Input comes from /dev/null,
 * so a program that prompts meets end of file. RunCommand blocks until the pipe is drained and the
 * child reaped.
 */
#include "platform/command.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

extern char** environ;

namespace tulvo::platform {

rt::Result<CommandOutput> RunCommand(const std::vector<std::string>& argv) {
  if (argv.empty()) return rt::Unexpected(rt::Error::New("no program to run"));
  int fds[2];
  // Close-on-exec keeps the pipe's own descriptors out of started programs; the dup2 copies at 1
  // and 2 stay open in the child.
  if (::pipe2(fds, O_CLOEXEC) != 0) return rt::Unexpected(rt::SyscallError("pipe", errno));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The agent blocks its stop signals in every thread; the child must not
  // inherit that, or it could not be stopped.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0].c_str(), &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return rt::Unexpected(rt::PathError("exec", argv[0], rc));
  }

  CommandOutput out;
  char buf[4096];
  // Read to the end before waiting: a child that fills the pipe would block while we wait for it.
  // End of file can come only because our write end is closed above.
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out.Output.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return rt::Unexpected(rt::SyscallError("waitpid", errno));
  }
  // An exit with 3 gives 3; a child killed by SIGTERM (15) gives 143, as shells report it.
  out.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return out;
}

rt::Result<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return rt::Unexpected(rt::PathError("readlink", "/proc/self/exe", errno));
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace tulvo::platform
