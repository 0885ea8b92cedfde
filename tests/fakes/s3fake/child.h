// A child process of a test, in its own process group, ended with SIGTERM
// (the whole group) when the object goes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace tulvo::testing {

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() { Stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts exe with args; its stdout goes to a pipe read by ReadLine when
  // captureStdout is set, else to /dev/null; its stderr to stderrFile
  // (appended) when given, else to /dev/null.
  bool Start(const std::string& exe, const std::vector<std::string>& args, bool captureStdout,
             const std::string& stderrFile = "") {
    int fds[2] = {-1, -1};
    if (captureStdout && pipe(fds) != 0) return false;
    std::fflush(nullptr);  // a buffered line must not be written twice
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      setpgid(0, 0);
      int devnull = open("/dev/null", O_WRONLY);
      if (captureStdout) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
      } else {
        dup2(devnull, 1);
      }
      int err = stderrFile.empty() ? -1 : open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(err >= 0 ? err : devnull, 2);
      std::vector<char*> argv{const_cast<char*>(exe.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(exe.c_str(), argv.data());
      _exit(127);
    }
    if (captureStdout) {
      close(fds[1]);
      out_ = fdopen(fds[0], "r");
    }
    return true;
  }

  // One line of the child's output; empty at its end.
  std::string ReadLine() {
    char line[256] = {};
    if (!out_ || !fgets(line, sizeof line, out_)) return {};
    return line;
  }

  bool Exited() {
    if (pid_ <= 0) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return true;
    }
    return false;
  }

  void Stop() {
    if (out_) fclose(out_);
    out_ = nullptr;
    if (pid_ > 0) {
      kill(-pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

}  // namespace tulvo::testing
