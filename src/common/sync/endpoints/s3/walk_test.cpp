/*
 * Runs Client::Walk over an in-memory bucket and checks what the callback receives, what the walk
 * leaves in the bucket and how many calls it made. The bucket is shared with the client, so
 * objects, faults and counters changed between two walks act on the next one. Results come through
 * WalkAll, except in the batch test, which samples a counter while the walk is reporting.
 */
#include <gtest/gtest.h>

#include "common/sync/endpoints/s3/client.h"
#include "common/sync/endpoints/s3/memory_s3.h"

namespace tulvo::s3 {
namespace {

using testing::MemoryS3;

struct Entry {
  std::string path;
  model::NodePtr node;
};

// Keeps the entries in the order reported. A given err is overwritten on success too, so one
// variable can serve several walks.
std::vector<Entry> WalkAll(Client& c, const std::string& root = "/", rt::Error* err = nullptr) {
  std::vector<Entry> out;
  auto e = c.Walk([&](const std::string& p, const model::NodePtr& n, const rt::Error&) { out.push_back({p, n}); }, root, true);
  if (err) *err = e;
  return out;
}

std::vector<std::string> Paths(const std::vector<Entry>& es) {
  std::vector<std::string> p;
  for (const auto& e : es) p.push_back(e.path);
  return p;
}

TEST(S3Walk, LoadsInBatchesAndReportsInListingOrder) {
  auto mem = std::make_shared<MemoryS3>();
  auto c = NewClientWith(rt::Background(), mem, "h", "bucket", "", {});
  std::vector<std::string> want;
  for (int i = 0; i < 120; ++i) {
    char name[16];
    // Zero padding makes key order equal number order, so want also states the listing order. Each
    // name has 8 characters and is its own content, hence the size of 8 below.
    std::snprintf(name, sizeof name, "f%03d.txt", i);
    mem->Put(name, std::string(name), {{"X-Amz-Meta-Dovra-Node-Uuid", std::string("u-") + name}});
    want.push_back(name);
  }
  std::vector<int> statsSeen;
  std::vector<std::string> got;
  ASSERT_TRUE(c->Walk(
                   [&](const std::string& p, const model::NodePtr& n, const rt::Error&) {
                     got.push_back(p);
                     statsSeen.push_back(mem->Count("stat"));
                     EXPECT_EQ(n->uuid(), "u-" + p);
                     EXPECT_EQ(n->etag(), model::StringContentToETag(p));
                     EXPECT_EQ(n->size(), 8);
                     EXPECT_EQ(n->mode(), 0777);
                   },
                   "/", true)
                  .ok());
  EXPECT_EQ(got, want);
  ASSERT_EQ(statsSeen.size(), 120u);
  // Each batch is loaded whole before any of its nodes is reported.
  EXPECT_EQ(statsSeen[0], 50);
  // 120 files load as 50, 50 and 20: entry 49 ends the first batch, 50 opens the second, and 100
  // opens the rest, which is flushed after the listing ends.
  EXPECT_EQ(statsSeen[49], 50);
  EXPECT_EQ(statsSeen[50], 100);
  EXPECT_EQ(statsSeen[100], 120);
}

TEST(S3Walk, FoldersComeFromKeysAndIdentityObjects) {
  auto mem = std::make_shared<MemoryS3>();
  auto c = NewClientWith(rt::Background(), mem, "h", "bucket", "", {});
  mem->Put(".dovra", "bucket-id");
  mem->Put("a.txt", "a");
  mem->Put("docs/a.txt", "d");
  mem->Put("notes.dovra", "n");
  mem->Put("docs/notes.dovra", "m");
  auto es = WalkAll(*c);
  // docs has no identity object yet, so docs/a.txt makes the walk create one and report folder,
  // new object and file in that order.
  EXPECT_EQ(Paths(es), (std::vector<std::string>{"a.txt", "docs", "docs/.dovra", "docs/a.txt", "docs/notes.dovra", "notes.dovra"}))
      << "the bucket's identity object is never reported; names merely ending in .dovra are files";
  ASSERT_TRUE(mem->Has("docs/.dovra"));
  EXPECT_EQ(es[1].node->type(), ::tree::COLLECTION);
  EXPECT_EQ(es[1].node->uuid(), mem->Get("docs/.dovra").data);
  EXPECT_EQ(es[1].node->size(), 0);
  EXPECT_EQ(es[5].node->type(), ::tree::LEAF);

  // Now docs/.dovra is in the listing and introduces the folder; the equal count shows that
  // docs/a.txt does not report it again.
  auto again = WalkAll(*c);
  EXPECT_EQ(again[1].node->uuid(), es[1].node->uuid()) << "an unchanged bucket keeps its folder identifiers";
  EXPECT_EQ(again.size(), es.size());
}

TEST(S3Walk, RootedWalks) {
  auto mem = std::make_shared<MemoryS3>();
  auto c = NewClientWith(rt::Background(), mem, "h", "bucket", "photos", {});
  mem->Put("photos/.dovra", "root-id");
  mem->Put("photos/sub/x.txt", "x");
  mem->Put("photos/subway.txt", "s");
  mem->Put("other/y.txt", "y");
  auto es = WalkAll(*c);
  EXPECT_EQ(Paths(es), (std::vector<std::string>{".dovra", "sub", "sub/.dovra", "sub/x.txt", "subway.txt"}))
      << "the root is not an entry of its own tree";
  EXPECT_EQ(mem->Get("photos/.dovra").data, "root-id");
  auto sub = Paths(WalkAll(*c, "sub"));
  // photos/sub is also a plain string prefix of photos/subway.txt; the comparison with an added
  // slash keeps that file out.
  EXPECT_EQ(std::count(sub.begin(), sub.end(), "subway.txt"), 0);
  EXPECT_EQ(std::count(sub.begin(), sub.end(), "sub/x.txt"), 1);

  // A nested root: its ancestors are not folders of the endpoint.
  auto nested = NewClientWith(rt::Background(), mem, "h", "bucket", "a/b", {});
  mem->Put("a/b/c/z.txt", "z");
  auto ns = Paths(WalkAll(*nested));
  // The folders of a/b/c/z.txt are a, a/b and a/b/c: the first lies above the root and is skipped,
  // the second has an empty local path, so only its identity object shows.
  EXPECT_EQ(ns, (std::vector<std::string>{".dovra", "c", "c/.dovra", "c/z.txt"}));
  EXPECT_FALSE(mem->Has("a/.dovra"));
}

TEST(S3Walk, BrowseOnlyWritesNothingAndKeepsIdentifiers) {
  auto mem = std::make_shared<MemoryS3>();
  auto c = NewClientWith(rt::Background(), mem, "h", "bucket", "", {.BrowseOnly = true});
  mem->Put("d/e/f.txt", "f");
  auto one = WalkAll(*c);
  auto two = WalkAll(*c);
  EXPECT_EQ(Paths(one), (std::vector<std::string>{"d", "d/e", "d/e/f.txt"}));
  // Nothing is stored between the walks, so the identifiers must come out the same each time they
  // are worked out.
  EXPECT_EQ(one[0].node->uuid(), two[0].node->uuid());
  EXPECT_EQ(one[0].node->uuid().size(), 40u);
  EXPECT_EQ(mem->Count("put"), 0);
}

TEST(S3Walk, FailuresAndPurge) {
  auto mem = std::make_shared<MemoryS3>();
  auto c = NewClientWith(rt::Background(), mem, "h", "bucket", "", {});
  mem->Put("a", "1");
  mem->Put("b", "2");
  mem->Fail("stat", "a", rt::Error::New("gone meanwhile"));
  rt::Error err;
  EXPECT_EQ(Paths(WalkAll(*c, "/", &err)), std::vector<std::string>{"b"}) << "a file that fails to load is left out";
  EXPECT_TRUE(err.ok());

  mem->failAfter = 1;
  // Unlike a failed load, a listing error ends the walk and is returned.
  WalkAll(*c, "/", &err);
  EXPECT_EQ(err.Message(), "listing failed");
  mem->failAfter = -1;

  struct Mapper final : ChecksumMapper {
    std::optional<std::string> Get(const std::string&) override { return std::nullopt; }
    int Purge(const std::vector<std::string>& k) override {
      got.Send(k);
      return 0;
    }
    void Set(const std::string&, const std::string&) override {}
    // The purge runs apart from the walk, so the test waits on this channel; the one slot lets
    // Purge send before anyone reads.
    rt::Chan<std::vector<std::string>> got{1};
  };
  auto m = std::make_shared<Mapper>();
  c->SetChecksumMapper(m, true);
  mem->failures.clear();
  WalkAll(*c);
  auto tags = m->got.Recv();
  ASSERT_TRUE(tags.has_value());
  EXPECT_EQ(*tags, (std::vector<std::string>{model::StringContentToETag("1"), model::StringContentToETag("2")}));
  mem->Put("d/x", "x");
  // Tags are collected only on a walk from the root: a list from d alone would lack those of a and
  // b.
  WalkAll(*c, "d");
  EXPECT_FALSE(m->got.TryRecv().has_value()) << "a walk of a folder does not purge";
}

}  // namespace
}  // namespace tulvo::s3
