// Debian's MariaDB server for a test binary: a data folder made by
// mariadb-install-db in a temporary folder, mariadbd on 127.0.0.1 and a free
// port (its socket in the folder), and a user "test"/"test" with every
// right, made over the socket. One per test binary (start it from a gtest
// Environment): a server takes seconds to set up.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "tests/testutil/tempdir.h"

extern char** environ;

namespace tulvo::fakes {

class MariaDBServer {
 public:
  // The server's programs, or "" for one that is not installed.
  static std::string Find(const char* name) {
    for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/usr/local/sbin/", "/usr/local/bin/"}) {
      std::string p = std::string(dir) + name;
      if (::access(p.c_str(), X_OK) == 0) return p;
    }
    return {};
  }

  ~MariaDBServer() { Stop(); }

  // Sets the server up and starts it; "" on success, else why not (for a
  // skip message).
  std::string Start() {
    std::string installDb = Find("mariadb-install-db"), server = Find("mariadbd"), client = Find("mariadb");
    if (installDb.empty() || server.empty() || client.empty()) {
      return "mariadb-server is not installed (mariadb-install-db, mariadbd and mariadb are needed)";
    }
    if (dir_.path().empty()) return "cannot make a temporary folder";
    std::vector<std::string> root;
    if (::geteuid() == 0) root.push_back("--user=root");
    std::string data = dir_.Join("data");
    // Small InnoDB files: the defaults take over 100 MB of a shared disk.
    const std::vector<std::string> small{"--innodb-buffer-pool-size=32M", "--innodb-log-file-size=8M"};
    std::vector<std::string> install{installDb, "--no-defaults", "--datadir=" + data,
                                     "--auth-root-authentication-method=normal", "--skip-test-db"};
    install.insert(install.end(), small.begin(), small.end());
    install.insert(install.end(), root.begin(), root.end());
    if (int rc = Run(install, dir_.Join("install.log")); rc != 0) {
      return "mariadb-install-db failed (" + std::to_string(rc) + "): " + Tail(dir_.Join("install.log"));
    }
    // A port taken by another program between choosing and binding it makes
    // the server stop at once: choose again.
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = FreePort();
      std::vector<std::string> args{server,
                                    "--no-defaults",
                                    "--datadir=" + data,
                                    "--socket=" + Socket(),
                                    "--port=" + std::to_string(port_),
                                    "--bind-address=127.0.0.1",
                                    "--skip-log-bin",
                                    "--skip-name-resolve",
                                    "--pid-file=" + dir_.Join("mariadbd.pid"),
                                    "--log-error=" + dir_.Join("error.log")};
      args.insert(args.end(), small.begin(), small.end());
      args.insert(args.end(), root.begin(), root.end());
      if (!Spawn(args, &pid_, dir_.Join("mariadbd.out"))) return "cannot start mariadbd";
      if (WaitReady(client)) {
        std::string sql =
            "CREATE USER 'test'@'%' IDENTIFIED BY 'test'; GRANT ALL PRIVILEGES ON *.* TO 'test'@'%' WITH GRANT OPTION;";
        if (int rc = Run({client, "--no-defaults", "--socket=" + Socket(), "-uroot", "-e", sql}, dir_.Join("user.log")); rc != 0) {
          return "cannot make the test user: " + Tail(dir_.Join("user.log"));
        }
        return {};
      }
      Stop();
    }
    return "mariadbd did not start: " + Tail(dir_.Join("error.log"));
  }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // A clean shutdown takes a moment; past a bound it is killed.
    for (int i = 0; i < 300; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = 0;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

  unsigned Port() const { return port_; }
  std::string Socket() const { return dir_.Join("sock"); }
  // The Go form for the test user over TCP.
  std::string DSN(const std::string& dbName, const std::string& params = "") const {
    return "test:test@tcp(127.0.0.1:" + std::to_string(port_) + ")/" + dbName + (params.empty() ? "" : "?" + params);
  }
  // Runs SQL as root over the socket; its output, or "" on failure.
  std::string Root(const std::string& sql) const {
    std::string out = dir_.Join("root.out");
    int rc = Run({Find("mariadb"), "--no-defaults", "--socket=" + Socket(), "-uroot", "-N", "-B", "-e", sql}, out);
    return rc == 0 ? Read(out) : std::string();
  }

 private:
  static unsigned FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    unsigned port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
    }
    if (fd >= 0) ::close(fd);
    return port;
  }

  static bool Spawn(const std::vector<std::string>& args, pid_t* pid, const std::string& out = "") {
    std::vector<std::string> a = args;
    std::vector<char*> argv;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (!out.empty()) {
      posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      posix_spawn_file_actions_adddup2(&fa, 1, 2);
    }
    bool ok = ::posix_spawn(pid, argv[0], &fa, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&fa);
    if (!ok) *pid = 0;
    return ok;
  }

  // Runs a program to its end (at most two minutes); its exit code, -1 when
  // it could not run or was stopped.
  static int Run(const std::vector<std::string>& args, const std::string& out) {
    pid_t pid = 0;
    if (!Spawn(args, &pid, out)) return -1;
    for (int i = 0; i < 1200; ++i) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }

  // Waits (at most a minute) until the server answers over its socket.
  bool WaitReady(const std::string& client) {
    for (int i = 0; i < 600; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return false;
      }
      if (std::filesystem::exists(Socket()) &&
          Run({client, "--no-defaults", "--socket=" + Socket(), "-uroot", "-e", "SELECT 1"}, dir_.Join("ping.log")) == 0) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  static std::string Read(const std::string& file) {
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static std::string Tail(const std::string& file) {
    std::string s = Read(file);
    return s.size() > 2000 ? s.substr(s.size() - 2000) : s;
  }

  testutil::TempDir dir_{"tulvo-mariadb"};
  pid_t pid_ = 0;
  unsigned port_ = 0;
};

}  // namespace tulvo::fakes
