// A program running the server library alone, as the configuration tests
// start it: builds the configuration of TULVO_WORKING_DIR and ends with
// exit code 1 when that fails. "watch" then prints each new defaults/url.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/config/config.h"
#include "common/config/startup.h"

int main(int argc, char** argv) {
  using namespace tulvo;
  if (rt::Error e = config::Startup(); !e.ok()) {
    std::fprintf(stderr, "%s\n", e.Message().c_str());
    return 1;
  }
  config::ReleaseStartup();
  auto cfg = config::Default();
  if (!cfg.has_value()) {
    std::fprintf(stderr, "%s\n", cfg.error().Message().c_str());
    return 1;
  }
  auto db = config::GetDefaultDatabase();
  std::printf("built; default database '%s'\n", db.driver.c_str());
  std::fflush(stdout);
  if (argc > 1 && std::strcmp(argv[1], "watch") == 0) {
    auto w = config::Watch({"defaults", "url"});
    if (!w.has_value()) return 1;
    std::printf("watching\n");
    std::fflush(stdout);
    for (;;) {
      auto v = (*w)->Next();
      if (!v.has_value()) return 1;
      std::printf("url %s\n", v->String().c_str());
      std::fflush(stdout);
    }
  }
  // The process-wide configuration lives until the process ends, as in
  // every program: end without waiting for its poller.
  std::fflush(stdout);
  std::_Exit(0);
}
