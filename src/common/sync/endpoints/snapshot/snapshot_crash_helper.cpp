// Crash-test child, killed by the parent test at some point.
//
//   snapshot_crash_helper <folder to capture> <snapshot folder>
//     Captures the folder into "snapshot-left", writes one session creation,
//     prints "ready" and waits. A second creation is held but never flushed,
//     so the parent can tell what a kill loses.
//   snapshot_crash_helper captures <snapshot folder> <nodes>
//     Captures generation after generation of a made-up tree of <nodes>
//     files into "snapshot-left" (every file's Etag "g<generation>"),
//     printing "captured <generation>" after each, until killed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/sync/endpoints/snapshot/dir_source_testutil.h"
#include "common/sync/endpoints/snapshot/snapshot.h"
#include "rt/context.h"

using namespace tulvo;

namespace {

class GenerationSource final : public model::PathSyncSource {
 public:
  GenerationSource(int nodes, int generation) : nodes_(nodes), generation_(generation) {}
  model::EndpointInfo GetEndpointInfo() override { return {.URI = "generation://"}; }
  rt::Result<model::NodePtr> LoadNode(const rt::Context&, const std::string&, bool) override {
    return rt::Unexpected(rt::ErrNotExist());
  }
  rt::Error Walk(const model::WalkNodesFunc& fn, const std::string&, bool) override {
    for (int i = 0; i < nodes_; ++i) {
      auto n = std::make_shared<::tree::Node>();
      n->set_path("d" + std::to_string(i % 20) + "/f" + std::to_string(i));
      n->set_type(::tree::LEAF);
      n->set_size(i);
      n->set_etag("g" + std::to_string(generation_));
      fn(n->path(), n, rt::Error{});
    }
    return {};
  }
  rt::Result<std::shared_ptr<model::WatchObject>> Watch(const std::string&) override {
    return rt::Unexpected(rt::Error::New("not.implemented"));
  }

 private:
  int nodes_;
  int generation_;
};

int Generations(const char* folder, int nodes) {
  auto ctx = rt::Background();
  auto s = snapshot::NewBoltSnapshot(folder, "left");
  if (!s) {
    std::fprintf(stderr, "open: %s\n", s.error().Message().c_str());
    return 1;
  }
  for (int g = 1;; ++g) {
    if (auto e = (*s)->Capture(ctx, std::make_shared<GenerationSource>(nodes, g), {}); !e.ok()) {
      std::fprintf(stderr, "capture: %s\n", e.Message().c_str());
      return 1;
    }
    std::printf("captured %d\n", g);
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "captures") return Generations(argv[2], std::atoi(argv[3]));
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <folder> <snapshot folder> | captures <snapshot folder> <nodes>\n", argv[0]);
    return 2;
  }
  auto ctx = rt::Background();
  auto s = snapshot::NewBoltSnapshot(argv[2], "left");
  if (!s) {
    std::fprintf(stderr, "open: %s\n", s.error().Message().c_str());
    return 1;
  }
  auto source = std::make_shared<snapshot::testutil::DirSource>(argv[1]);
  if (auto e = (*s)->Capture(ctx, source, {}); !e.ok()) {
    std::fprintf(stderr, "capture: %s\n", e.Message().c_str());
    return 1;
  }
  auto session = (*s)->StartSession(ctx, nullptr, true);
  auto node = std::make_shared<::tree::Node>();
  node->set_path("extra/new.txt");
  node->set_type(::tree::LEAF);
  node->set_mtime(42);
  node->set_etag("abc");
  if (auto e = (*s)->CreateNode(ctx, node, true); !e.ok()) return 1;
  if (auto e = (*s)->FlushSession(ctx, (*session)->uuid()); !e.ok()) {
    std::fprintf(stderr, "flush: %s\n", e.Message().c_str());
    return 1;
  }
  node->set_path("unflushed.txt");
  if (auto e = (*s)->CreateNode(ctx, node, true); !e.ok()) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) pause();
}
