// Runs verify_proxy.py (Debian's python3 with python3-botocore) in front of
// an upstream S3 server for one test; Available() is false, with the
// reason, when python3 or botocore is missing.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/fakes/s3fake/child.h"

namespace tulvo::testing {

class VerifyProxy {
 public:
  VerifyProxy(const std::string& script, const std::string& upstream, const std::string& accessKey,
              const std::string& secretKey, const std::string& logPath)
      : log_(logPath) {
    const char* python = "/usr/bin/python3";
    if (access(python, X_OK) != 0) {
      reason_ = "no /usr/bin/python3";
      return;
    }
    if (std::system("/usr/bin/python3 -c 'import botocore' >/dev/null 2>&1") != 0) {
      reason_ = "python3-botocore is not installed";
      return;
    }
    // Blocks until the proxy listens (or exits, giving end of file).
    if (child_.Start(python, {script, "--upstream", upstream, "--access-key", accessKey, "--secret-key", secretKey,
                              "--log", logPath},
                     true) &&
        std::sscanf(child_.ReadLine().c_str(), "PORT %d", &port_) == 1) {
      return;
    }
    reason_ = "the verifying proxy did not start";
  }

  bool Available() const { return reason_.empty(); }
  const std::string& Reason() const { return reason_; }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  // One JSON line per request with its verdict.
  std::string Log() const {
    std::ifstream f(log_);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

 private:
  std::string reason_;
  std::string log_;
  int port_ = 0;
  ChildProcess child_;
};

}  // namespace tulvo::testing
