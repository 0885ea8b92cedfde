/*
 * Tests the in-memory registry, the caching selector on top of it, and the building of gRPC method
 * paths. The registry tests check merging, removal and the events that watchers receive. The
 * selector test puts a counting wrapper around a memory registry, so that it can tell a cached
 * answer from a fresh look-up and simulate an outage. Its steps build on each other: the look-up
 * counts and the cache contents carry over from one to the next.
 */
#include "common/micro/rpc/registry.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include <google/protobuf/empty.pb.h>

#include "common/micro/rpc/client.h"
#include "common/micro/rpc/selector.h"

namespace tulvo::rpc {
namespace {

Service Svc(const std::string& name, const std::string& version, std::vector<Node> nodes) {
  Service s;
  s.name = name;
  s.version = version;
  s.nodes = std::move(nodes);
  return s;
}

TEST(MemoryRegistry, RegisterMergesNodesAndDeregisterRemovesThem) {
  auto r = NewMemoryRegistry();
  EXPECT_TRUE(r->GetService("svc").error().Is(ErrServiceNotFound()));
  ASSERT_TRUE(r->Register(Svc("svc", "1", {{"a", "10.0.0.1", 1, {}}})).ok());
  ASSERT_TRUE(r->Register(Svc("svc", "1", {{"b", "10.0.0.2", 2, {}}})).ok());
  ASSERT_TRUE(r->Register(Svc("svc", "1", {{"a", "10.0.0.9", 9, {}}})).ok());  // same id: replaced
  ASSERT_TRUE(r->Register(Svc("svc", "2", {{"c", "10.0.0.3", 3, {}}})).ok());
  auto got = r->GetService("svc");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  std::vector<std::string> v1;
  for (const auto& n : got->at(0).nodes) v1.push_back(n.id + "@" + n.address);
  // Node b comes first because registering a again removed the old entry and appended the new one.
  EXPECT_EQ(v1, (std::vector<std::string>{"b@10.0.0.2", "a@10.0.0.9"}));

  auto list = r->ListServices();
  ASSERT_TRUE(list);
  // One service name, but two versions, and each version is an entry of its own.
  EXPECT_EQ(list->size(), 2u);
  EXPECT_TRUE(list->at(0).nodes.empty());

  // Nodes are matched by id alone, so the address and port can stay blank here.
  ASSERT_TRUE(r->Deregister(Svc("svc", "2", {{"c", "", 0, {}}})).ok());
  ASSERT_TRUE(r->Deregister(Svc("svc", "1", {{"a", "", 0, {}}, {"b", "", 0, {}}})).ok());
  EXPECT_TRUE(r->GetService("svc").error().Is(ErrServiceNotFound()));
  EXPECT_FALSE(r->Register(Svc("", "1", {})).ok());
}

TEST(MemoryRegistry, WatchersSeeChangesOfTheirService) {
  auto r = NewMemoryRegistry();
  auto all = r->Watch();
  auto one = r->Watch("b");
  ASSERT_TRUE(all && one);
  ASSERT_TRUE(r->Register(Svc("a", "1", {{"n", "h", 1, {}}})).ok());
  ASSERT_TRUE(r->Register(Svc("b", "1", {{"n", "h", 1, {}}})).ok());
  ASSERT_TRUE(r->Register(Svc("b", "1", {{"m", "h", 2, {}}})).ok());
  ASSERT_TRUE(r->Deregister(Svc("b", "1", {{"n", "h", 1, {}}})).ok());
  std::vector<std::string> seen;
  // All four events were queued by the calls above, so these reads do not block.
  for (int i = 0; i < 4; ++i) {
    auto e = (*all)->Next();
    ASSERT_TRUE(e);
    seen.push_back(e->action + ":" + e->service.name);
  }
  // The second registration of b's version 1 is an "update". The last event is a "delete" although
  // node m remains: the action tells which call was made, not that the version is gone.
  EXPECT_EQ(seen, (std::vector<std::string>{"create:a", "create:b", "update:b", "delete:b"}));
  auto e = (*one)->Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->action + ":" + e->service.name, "create:b");

  // Stop ends a waiting Next.
  std::thread t([&] { EXPECT_TRUE((*all)->Next().error().Is(ErrWatcherStopped())); });
  (*all)->Stop();
  // It does not matter whether Stop or Next runs first, since Next tests the stop flag before it
  // waits. The join must come before the locals that the thread captured by reference go away.
  t.join();
}

// A registry that counts look-ups and can be made to fail.
class countingRegistry final : public Registry {
 public:
  RegistryPtr inner = NewMemoryRegistry();
  int lookups = 0;
  bool down = false;
  rt::Error Init(const std::vector<RegistryOption>& o) override { return inner->Init(o); }
  RegistryOptions Options() const override { return inner->Options(); }
  rt::Error Register(const Service& s) override { return inner->Register(s); }
  rt::Error Deregister(const Service& s) override { return inner->Deregister(s); }
  rt::Result<std::vector<Service>> GetService(const std::string& n) override {
    // Counted before the outage check, so failed look-ups count too.
    ++lookups;
    if (down) return rt::Unexpected(rt::Error::New("registry unreachable"));
    return inner->GetService(n);
  }
  rt::Result<std::vector<Service>> ListServices() override { return inner->ListServices(); }
  rt::Result<std::unique_ptr<Watcher>> Watch(const std::string& n) override { return inner->Watch(n); }
  std::string String() const override { return "counting"; }
};

TEST(CacheSelector, CachesAnswersAndTurnsOverNodes) {
  auto reg = std::make_shared<countingRegistry>();
  // With an hour to live, no entry expires during the test, so only Mark can force a new look-up.
  auto sel = NewCacheSelector({SelectorRegistry(reg), SelectorTTL(std::chrono::hours(1))});
  // A "not found" is not cached, which is why the registrations below are seen by the next Select.
  EXPECT_TRUE(sel->Select("svc").error().Is(ErrSelectorNotFound()));
  ASSERT_TRUE(reg->Register(Svc("svc", "1", {{"a", "h", 1, {}}, {"b", "h", 2, {}}})).ok());
  ASSERT_TRUE(reg->Register(Svc("svc", "2", {{"c", "h", 3, {}}})).ok());

  auto next = sel->Select("svc");
  ASSERT_TRUE(next);
  std::set<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.insert((*next)()->id);
  // The starting node is random, so the ids are compared as a set and not as a sequence.
  EXPECT_EQ(ids, (std::set<std::string>{"a", "b", "c"}));  // every node, in turn
  const int afterFirst = reg->lookups;
  ASSERT_TRUE(sel->Select("svc"));
  EXPECT_EQ(reg->lookups, afterFirst);  // cached

  // A failed call drops the answer; a registry that is down then leaves the
  // stale answer in use rather than no node... once it is cached again.
  sel->Mark("svc", Node{}, rt::Error::New("refused"));
  reg->down = true;
  // Mark erased the entry, so there is no older answer to fall back on and the registry's own
  // error comes through.
  EXPECT_EQ(sel->Select("svc").error().Message(), "registry unreachable");
  reg->down = false;
  ASSERT_TRUE(sel->Select("svc"));
  // One look-up failed during the outage and one succeeded after it.
  EXPECT_EQ(reg->lookups, afterFirst + 2);

  auto expiring = NewCacheSelector({SelectorRegistry(reg), SelectorTTL(std::chrono::nanoseconds(1))});
  ASSERT_TRUE(expiring->Select("svc"));
  reg->down = true;
  // An expired entry stays in the cache until it is replaced or erased, so it can still answer
  // when the look-up fails.
  EXPECT_TRUE(expiring->Select("svc"));  // stale answer beats no answer

  ASSERT_TRUE(reg->inner->Deregister(Svc("svc", "1", {{"a", "", 0, {}}, {"b", "", 0, {}}})).ok());
  // A version registered without nodes still makes the service known, so the selector reports that
  // none is available instead of "not found".
  ASSERT_TRUE(reg->inner->Register(Svc("empty", "1", {})).ok());
  reg->down = false;
  EXPECT_TRUE(sel->Select("empty").error().Is(ErrNoneAvailable()));
}

// A name with one dot becomes a path, prefixed with the package of the body's message when there
// is a body. A name that is already a path, or has no dot or several, is expected back unchanged.
TEST(Request, MethodPath) {
  google::protobuf::Empty body;
  struct Case {
    std::string endpoint;
    const Message* body;
    std::string path;
  } cases[] = {
      {"NodeVersioner.CreateVersion", &body, "/google.protobuf.NodeVersioner/CreateVersion"},
      {"Searcher.Search", nullptr, "/Searcher/Search"},
      {"/tree.NodeProvider/ReadNode", &body, "/tree.NodeProvider/ReadNode"},
      {"a.b.c", &body, "a.b.c"},
      {"NoDot", &body, "NoDot"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MethodPath(Request("svc", c.endpoint, c.body, std::string(ContentTypeProto))), c.path) << c.endpoint;
  }
}

}  // namespace
}  // namespace tulvo::rpc
