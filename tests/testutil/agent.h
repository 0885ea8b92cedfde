// The agent executable as a child process of a test: `start --headless` with
// HOME set to a test folder, no display, its output in a file.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/testutil/files.h"

namespace tulvo::testutil {

class AgentProcess {
 public:
  struct Options {
    std::string executable;
    std::filesystem::path home;
    std::filesystem::path output;  // standard output and error
    // Test logins never reach the user's own keyring: without a private bus
    // (scripts/with-keyring sets TULVO_KEYRING_READY) the agent gets none.
    bool privateKeyringOnly = false;
    rlim_t openFiles = 0;  // soft and hard open-file limit; 0: inherited
  };

  explicit AgentProcess(Options o) : o_(std::move(o)) {}
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;
  ~AgentProcess() { Kill(); }

  void Start() {
    // Emptied before the child runs, so no line of an earlier run is read
    // as this one's.
    std::ofstream(o_.output, std::ios::trunc).close();
    pid_ = ::fork();
    if (pid_ != 0) return;
    ::setenv("HOME", o_.home.c_str(), 1);
    ::unsetenv("APPDATA");
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    if (o_.privateKeyringOnly && !::getenv("TULVO_KEYRING_READY")) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tulvo-e2e-no-bus", 1);
    }
    if (o_.openFiles > 0) {
      struct rlimit lim {o_.openFiles, o_.openFiles};
      ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    int in = ::open("/dev/null", O_RDONLY);
    int fd = ::open(o_.output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(in, 0);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execl(o_.executable.c_str(), o_.executable.c_str(), "start", "--headless", static_cast<char*>(nullptr));
    ::_exit(127);
  }

  // Waits for the process to end by itself; its exit code (128 + signal when
  // killed), -1 on time-out.
  int WaitExit(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return -1;
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  // SIGINT and the exit code; killed and -1 when it did not end in time.
  int Interrupt(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGINT);
    int code = WaitExit(limit);
    if (code < 0) Kill();
    return code;
  }
  // Never with no child: kill(-1) would reach every process of the user.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  bool Alive() { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  pid_t pid() const { return pid_; }
  std::string Output() const { return ReadText(o_.output); }

 private:
  Options o_;
  pid_t pid_ = -1;
};

}  // namespace tulvo::testutil
