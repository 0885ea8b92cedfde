/*
 * Starts child processes as leaders of their own process groups, waits for them, and ends whole
 * groups. A spawned child's pid doubles as its group id, which is what EndGroup takes. Ending is
 * split in two: the caller sends SIGTERM and returns, while a single background thread polls the
 * registered groups and sends SIGKILL to those still present at their deadline.
 */
#include "tulvo-sync/control/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace tulvo::agent::control {

std::string SelfExe() {
  char buf[4096];
  // readlink adds no terminator, hence the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  std::string path = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  // The GUI image runs from memory: its link names no file, but a child
  // still runs the same image through the link itself.
  if (path.empty() || path.starts_with("/memfd:")) return "/proc/self/exe";
  return path;
}

rt::Result<ChildProcess> SpawnGroup(const std::string& exe, const std::vector<std::string>& args, bool pipes) {
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  auto closeAll = [&] {
    for (int fd : {out[0], out[1], err[0], err[1]})
      if (fd >= 0) ::close(fd);
  };
  // Close-on-exec keeps these descriptors out of other children started meanwhile; the copies made
  // below as 1 and 2 do not carry the flag, so this child keeps them.
  if (pipes && (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)) {
    // Saved first, because the closes may overwrite errno.
    int e = errno;
    closeAll();
    return std::unexpected(rt::SyscallError("pipe", e));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (pipes) {
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, dfl;
  sigemptyset(&none);
  sigemptyset(&dfl);
  // An ignored signal stays ignored across exec and a blocked one stays blocked, so both are reset
  // for the child.
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&dfl, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &dfl);
  // Group 0 means a new group whose id is the child's pid. This and the signal settings take
  // effect only through the flags set next.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> argv_s;
  argv_s.push_back(exe);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken once argv_s is complete, as a later insertion could move the strings.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // Returns the error number itself and does not report through errno.
  int rc = ::posix_spawn(&pid, exe.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its write ends, or a reader would never see end of file after the child
  // exits. Marking them -1 keeps closeAll from closing them again.
  if (pipes) {
    ::close(out[1]);
    ::close(err[1]);
    out[1] = err[1] = -1;
  }
  if (rc != 0) {
    closeAll();
    return std::unexpected(rt::Error::New(fmt::format("fork/exec {}: {}", exe, std::strerror(rc))));
  }
  // The caller now owns the read ends and has to close them.
  return ChildProcess{pid, out[0], err[0]};
}

rt::Error WaitChild(pid_t pid) {
  int status = 0;
  // A signal arriving during the wait is no result, so the wait is repeated.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return rt::SyscallError("wait", errno);
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return rt::Errorf("exit status {}", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    int s = WTERMSIG(status);
    if (s == SIGKILL) return rt::Error::New("signal: killed");
    if (s == SIGTERM) return rt::Error::New("signal: terminated");
    return rt::Errorf("signal: {}", s);
  }
  return rt::Error::New("wait: unknown status");
}

namespace {

// One thread for every pending escalation, however many groups are ending.
class Escalations {
 public:
  static Escalations& Get() {
    // Leaked on purpose: a group may be ended while static objects are destroyed.
    static Escalations* e = new Escalations();
    return *e;
  }

  void Add(pid_t pgid, std::chrono::steady_clock::time_point deadline) {
    std::lock_guard<std::mutex> l(mu_);
    pending_.push_back({pgid, deadline});
    cv_.notify_one();
  }

 private:
  struct Pending {
    pid_t pgid;
    std::chrono::steady_clock::time_point deadline;
  };

  Escalations() : thread_([this](std::stop_token st) { Loop(st); }) {}

  void Loop(const std::stop_token& st) {
    std::unique_lock<std::mutex> l(mu_);
    while (!st.stop_requested()) {
      if (pending_.empty()) {
        // Sleeps without polling while no group is pending; a stop request also ends the wait, and
        // the loop condition then sees it.
        cv_.wait(l, st, [this] { return !pending_.empty(); });
        continue;
      }
      const auto now = std::chrono::steady_clock::now();
      for (auto it = pending_.begin(); it != pending_.end();) {
        // SIGKILL only while members remain, so a recycled group id is not hit.
        if (::kill(-it->pgid, 0) != 0) {
          it = pending_.erase(it);
        } else if (now >= it->deadline) {
          ::kill(-it->pgid, SIGKILL);
          it = pending_.erase(it);
        } else {
          ++it;
        }
      }
      // The predicate is never true, so this is a 20 ms pause that only a stop request cuts short,
      // with the lock released for Add. A group with 50 ms of grace is thus killed on the first
      // pass after that, at around 60 ms.
      cv_.wait_for(l, st, std::chrono::milliseconds(20), [] { return false; });
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::list<Pending> pending_;
  std::jthread thread_;  // last: stopped and joined before the state it reads goes
};

}  // namespace

void EndGroup(pid_t pgid, rt::Duration grace) {
  // kill with 0 would signal the caller's own group, and an unset pid of -1 would be negated to
  // process 1.
  if (pgid <= 0) return;
  if (::kill(-pgid, SIGTERM) != 0) return;  // the group is already gone
  Escalations::Get().Add(pgid, std::chrono::steady_clock::now() + grace);
}

}  // namespace tulvo::agent::control
