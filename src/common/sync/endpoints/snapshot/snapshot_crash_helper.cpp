// Crash-test child: snapshot_crash_helper <folder to capture> <snapshot folder>
// Captures the folder into "snapshot-left", writes one session creation,
// prints "ready" and waits to be killed. A second creation is held but never
// flushed, so the parent can tell what a kill loses.
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "common/sync/endpoints/snapshot/dir_source_testutil.h"
#include "common/sync/endpoints/snapshot/snapshot.h"
#include "rt/context.h"

using namespace tulvo;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <folder> <snapshot folder>\n", argv[0]);
    return 2;
  }
  auto ctx = rt::Background();
  auto s = snapshot::NewBoltSnapshot(argv[2], "left");
  if (!s) {
    std::fprintf(stderr, "open: %s\n", s.error().Message().c_str());
    return 1;
  }
  auto source = std::make_shared<snapshot::testutil::DirSource>(argv[1]);
  if (auto e = (*s)->Capture(ctx, source, {})) {
    std::fprintf(stderr, "capture: %s\n", e.Message().c_str());
    return 1;
  }
  auto session = (*s)->StartSession(ctx, nullptr, true);
  auto node = std::make_shared<::tree::Node>();
  node->set_path("extra/new.txt");
  node->set_type(::tree::LEAF);
  node->set_mtime(42);
  node->set_etag("abc");
  if (auto e = (*s)->CreateNode(ctx, node, true)) return 1;
  if (auto e = (*s)->FlushSession(ctx, (*session)->uuid())) {
    std::fprintf(stderr, "flush: %s\n", e.Message().c_str());
    return 1;
  }
  node->set_path("unflushed.txt");
  if (auto e = (*s)->CreateNode(ctx, node, true)) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) pause();
}
