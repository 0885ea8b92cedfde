// Crash-test child: patch_store_crash_helper <task folder> <operations>
// Journals patch after patch of <operations> file creations (UUIDs
// "patch-1", "patch-2", ...), printing "stored <n>" once each is written,
// until killed.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/sync/endpoints/memory/memdb.h"
#include "common/sync/merger/operation.h"
#include "tulvo-sync/endpoint/patch_store.h"

using namespace tulvo;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <task folder> <operations>\n", argv[0]);
    return 2;
  }
  const int count = std::atoi(argv[2]);
  auto left = memory::NewMemDB();
  left->SetTestPathURI("left");
  auto right = memory::NewMemDB();
  right->SetTestPathURI("right");
  auto store = agent::endpoint::NewPatchStore(argv[1], left, right);
  if (!store) {
    std::fprintf(stderr, "open: %s\n", store.error().Message().c_str());
    return 1;
  }
  for (int g = 1;; ++g) {
    auto p = merger::NewPatch(left, right);
    p->SetUUID("patch-" + std::to_string(g));
    for (int i = 0; i < count; ++i) {
      auto n = std::make_shared<::tree::Node>();
      n->set_path("d" + std::to_string(i % 50) + "/f" + std::to_string(i));
      n->set_type(::tree::LEAF);
      n->set_etag("etag");
      model::EventInfo e;
      e.Path = n->path();
      e.Type = model::EventCreate;
      p->Enqueue(merger::NewOperation(merger::OpCreateFile, e, n));
    }
    if (auto e = (*store)->Store(p); !e.ok()) return 1;
    if (auto e = (*store)->Flush(); !e.ok()) return 1;
    std::printf("stored %d\n", g);
    std::fflush(stdout);
  }
}
