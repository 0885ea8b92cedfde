// A test's child process (a crash helper), started with its standard output
// on a pipe that the test reads line by line, and killed where it stands.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace tulvo::testutil {

class Child {
 public:
  Child(std::string program, std::vector<std::string> args) : program_(std::move(program)), args_(std::move(args)) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> argv{program_.data()};
    for (auto& a : args_) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program_.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    fd_ = out[0];
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Reads lines until `done` accepts one; false when the child ends first.
  bool ReadUntil(const std::function<bool(const std::string&)>& done) { return ReadUntil(done, std::chrono::hours(24)); }
  // The same, false also once `within` has passed.
  bool ReadUntil(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    char buf[256];
    for (;;) {
      for (size_t nl; (nl = buffered_.find('\n')) != std::string::npos;) {
        std::string line = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        if (done(line)) return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      int ready = fd_ >= 0 ? ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60000))) : -1;
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) continue;
      ssize_t n = ready > 0 ? ::read(fd_, buf, sizeof buf) : -1;
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buffered_.append(buf, static_cast<size_t>(n));
    }
  }

  // 0 once reaped (or when it did not start).
  pid_t Pid() const { return pid_; }

  // Sends sig to the child (SIGSTOP, SIGCONT, SIGTERM...); false once it has
  // been reaped.
  bool Signal(int sig) { return pid_ > 0 && ::kill(pid_, sig) == 0; }

  // Reaps the child once it has ended on its own, within `within`: its exit
  // code, or -1 when it is still running then (or ended by a signal).
  int Wait(std::chrono::milliseconds within) {
    if (pid_ <= 0) return -1;
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (fd < 0) return -1;
    pollfd p{fd, POLLIN, 0};
    int ready = 0;
    do {
      ready = ::poll(&p, 1, static_cast<int>(within.count()));
    } while (ready < 0 && errno == EINTR);
    ::close(fd);
    int status = 0;
    if (ready <= 0 || ::waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Kills the child where it stands and reaps it.
  void Kill() {
    ASSERT_GT(pid_, 0) << "child did not start";
    ASSERT_EQ(::kill(pid_, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid_, &status, 0), pid_);
    pid_ = 0;
    ASSERT_TRUE(WIFSIGNALED(status));
  }

 private:
  std::string program_;
  std::vector<std::string> args_;
  pid_t pid_ = 0;
  int fd_ = -1;
  std::string buffered_;
};

}  // namespace tulvo::testutil
