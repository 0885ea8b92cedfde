// Time, CPU and peak memory of reading a local folder as the endpoint does:
// a full recursive walk (every file hashed) and the stats of its root (the
// recursive counts). The folder is used as it is (identity files a first
// walk makes stay there).
//   build/release/bench/tulvo_fsload_bench FOLDER [walk|stats|both] [repeats]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/sync/endpoints/filesystem/client.h"

namespace {

using namespace tulvo;

double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

template <typename F>
void Measure(const char* what, F&& run) {
  rusage before {}, after {};
  ::getrusage(RUSAGE_SELF, &before);
  auto t0 = std::chrono::steady_clock::now();
  std::string result = run();
  std::chrono::duration<double> wall = std::chrono::steady_clock::now() - t0;
  ::getrusage(RUSAGE_SELF, &after);
  std::printf("%-6s %8.3f s wall %8.3f s user %8.3f s sys  maxrss %ld MiB  %s\n", what, wall.count(),
              Seconds(after.ru_utime) - Seconds(before.ru_utime), Seconds(after.ru_stime) - Seconds(before.ru_stime), after.ru_maxrss / 1024,
              result.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FOLDER [walk|stats|both] [repeats]\n", argv[0]);
    return 2;
  }
  const std::string what = argc > 2 ? argv[2] : "both";
  const int repeats = argc > 3 ? std::atoi(argv[3]) : 1;
  auto c = filesystem::NewFSClient(argv[1], {});
  if (!c) {
    std::fprintf(stderr, "%s\n", c.error().String().c_str());
    return 1;
  }
  for (int i = 0; i < repeats; ++i) {
    if (what == "walk" || what == "both") {
      Measure("walk", [&] {
        int64_t nodes = 0, errors = 0;
        rt::Error err = (*c)->Walk([&](const std::string&, const model::NodePtr& n, const rt::Error& e) { n && e.ok() ? ++nodes : ++errors; }, "/", true);
        return std::to_string(nodes) + " nodes, " + std::to_string(errors) + " errors" + (err.ok() ? "" : ", " + err.String());
      });
    }
    if (what == "stats" || what == "both") {
      Measure("stats", [&] {
        auto n = (*c)->LoadNode(rt::Background(), "/", true);
        return n ? std::to_string((*n)->size()) + " bytes" : n.error().String();
      });
    }
  }
  return 0;
}
