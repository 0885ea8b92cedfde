// Runs the npm s3rver peer (installed by scripts/setup into tools/s3rver)
// for one test, over plain HTTP or over HTTPS with a certificate for
// 127.0.0.1 made at test time. Available() is false, with the reason, when
// node, s3rver or openssl is missing.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tests/fakes/s3fake/child.h"

namespace tulvo::testing {

class S3rverServer {
 public:
  // dataDir holds the buckets (and the certificate files when tls is set).
  // `wrapper`, a script relative to sourceDir taking s3rver's arguments,
  // runs in place of s3rver's own command.
  S3rverServer(const std::string& sourceDir, const std::string& dataDir, bool tls, const std::string& wrapper = {}) {
    std::string script = sourceDir + "/tools/s3rver/node_modules/s3rver/bin/s3rver.js";
    if (access("/usr/bin/node", X_OK) != 0) {
      reason_ = "no /usr/bin/node";
      return;
    }
    if (access(script.c_str(), R_OK) != 0) {
      reason_ = "s3rver is not installed (run scripts/setup)";
      return;
    }
    if (!wrapper.empty()) script = sourceDir + "/" + wrapper;
    std::vector<std::string> args = {script, "-d", dataDir, "-a", "127.0.0.1", "-p", "0"};
    if (tls) {
      certFile_ = dataDir + "/cert.pem";
      std::string key = dataDir + "/key.pem";
      std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext "
                        "subjectAltName=IP:127.0.0.1 -keyout '" + key + "' -out '" + certFile_ +
                        "' >/dev/null 2>&1";
      if (std::system(cmd.c_str()) != 0) {
        reason_ = "openssl could not make a test certificate";
        return;
      }
      args.insert(args.end(), {"--key", key, "--cert", certFile_});
    }
    if (!child_.Start("/usr/bin/node", args, true)) {
      reason_ = "s3rver did not start";
      return;
    }
    // It announces "... listening on 127.0.0.1:<port>" once it serves.
    for (int i = 0; i < 20; ++i) {
      std::string line = child_.ReadLine();
      if (line.empty()) break;
      auto at = line.find("listening on 127.0.0.1:");
      if (at == std::string::npos) continue;
      port_ = std::atoi(line.c_str() + at + 23);
      return;
    }
    reason_ = "s3rver did not announce its port";
  }

  bool Available() const { return reason_.empty() && port_ > 0; }
  const std::string& Reason() const { return reason_; }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  // The certificate to trust for HTTPS ("" over HTTP).
  const std::string& CertFile() const { return certFile_; }

 private:
  std::string reason_;
  std::string certFile_;
  int port_ = 0;
  ChildProcess child_;
};

}  // namespace tulvo::testing
