// Another user of this machine, for the tests of what such a user may reach:
// setpriv runs curl as uid and gid 65534 without groups.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include "platform/command.h"

namespace tulvo::testutil {

// Why another user cannot be played here, "" when it can: the test must run
// as root (setpriv changes the user only then), with setpriv and curl.
inline std::string OtherUserUnavailable() {
  if (::geteuid() != 0) return "another user's client needs the tests to run as root";
  for (const char* tool : {"setpriv", "curl"}) {
    auto found = platform::RunCommand({"sh", "-c", std::string("command -v ") + tool});
    if (!found || found->ExitCode != 0) return std::string(tool) + " is not installed (scripts/setup installs it)";
  }
  return "";
}

// The HTTP status that a GET of url gave the other user, "000" when no
// answer came (the connection was closed first); at most 5 s.
inline std::string OtherUserGet(const std::string& url, const std::vector<std::string>& headers = {}) {
  std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "curl", "-sS", "--max-time", "5",
                                   "-o", "/dev/null", "-w", "\nstatus=%{http_code}\n"};
  for (const auto& h : headers) {
    argv.push_back("-H");
    argv.push_back(h);
  }
  argv.push_back(url);
  auto r = platform::RunCommand(argv);
  if (!r) return "not run: " + r.error().Message();
  auto at = r->Output.rfind("status=");
  return at == std::string::npos ? "no status in: " + r->Output : r->Output.substr(at + 7, 3);
}

}  // namespace tulvo::testutil
