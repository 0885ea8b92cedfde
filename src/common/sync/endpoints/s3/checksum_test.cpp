/*
 * Checks how the endpoint turns a stored object's ETag into the MD5 of its content, using an
 * in-memory S3 that counts requests. Each test picks one route: skipped, copied onto itself,
 * copied in parts with the MD5 kept in the metadata, or looked up in a checksum mapper. The
 * request counts matter as much as the resulting ETag, since they show which route was taken.
 */
#include <gtest/gtest.h>

#include "common/sync/endpoints/s3/client.h"
#include "common/sync/endpoints/s3/memory_s3.h"

namespace tulvo::s3 {
namespace {

using testing::MemoryS3;

// A mapper backed by a map, with its members public so that tests can look inside. Each method
// takes the lock itself.
class MapMapper final : public ChecksumMapper {
 public:
  std::optional<std::string> Get(const std::string& e) override {
    std::lock_guard<std::mutex> l(mu);
    if (auto it = m.find(e); it != m.end()) return it->second;
    return std::nullopt;
  }
  // Removes the entries whose ETag is not among the known ones and returns how many went. With a
  // and b stored and only b known, a is dropped and the result is 1.
  int Purge(const std::vector<std::string>& known) override {
    std::lock_guard<std::mutex> l(mu);
    purged = known;
    int n = 0;
    for (auto it = m.begin(); it != m.end();) {
      if (std::find(known.begin(), known.end(), it->first) == known.end()) {
        // Erasing invalidates the iterator, so the loop goes on from the one erase returns.
        it = m.erase(it);
        ++n;
      } else {
        ++it;
      }
    }
    return n;
  }
  void Set(const std::string& e, const std::string& c) override {
    std::lock_guard<std::mutex> l(mu);
    m[e] = c;
  }
  std::mutex mu;
  std::map<std::string, std::string> m;
  std::vector<std::string> purged;
};

// The size given here is what ComputeChecksum compares with the single-copy limit, whatever the
// store holds.
model::NodePtr FileNode(const std::string& path, int64_t size, const std::string& etag) {
  auto n = std::make_shared<::tree::Node>();
  n->set_path(path);
  n->set_type(::tree::LEAF);
  n->set_size(size);
  n->set_etag(etag);
  return n;
}

// Changes the recorded size and leaves the content alone, so the size limit can be tested without
// gigabytes of data. The object should be put first, as indexing the map would otherwise create an
// empty one.
void Claim(MemoryS3& mem, const std::string& key, int64_t size) {
  std::lock_guard<std::mutex> l(mem.mu);
  mem.objects[key].size = size;
}

TEST(S3Checksum, SkippedWithoutAnyRequest) {
  // Mode 0 switches the recomputation off by a call, mode 1 by opening the endpoint for browsing
  // only.
  for (int mode = 0; mode < 2; ++mode) {
    auto mem = std::make_shared<MemoryS3>();
    auto c = NewClientWith(rt::Background(), mem, "h", "bucket", "", {.BrowseOnly = mode == 1});
    if (mode == 0) c->SkipRecomputeEtagByCopy();
    auto n = FileNode("a", 3, "abc-2");
    ASSERT_TRUE(c->ComputeChecksum(n).ok());
    EXPECT_EQ(n->etag(), "abc-2");
    EXPECT_EQ(mem->Count("stat") + mem->Count("copy") + mem->Count("get"), 0);
  }
}

TEST(S3Checksum, SelfCopyGivesTheContentMD5AndKeepsOnlyUserMetadata) {
  auto mem = std::make_shared<MemoryS3>();
  auto c = NewClientWith(rt::Background(), mem, "h", "bucket", "r", {});
  const std::string data(1 << 20, 'z');
  // The endpoint's root is r, so the node a.bin stands for the key r/a.bin. The ETag with its -2
  // suffix is of the multipart form, which is not the MD5 of the content.
  mem->Put("r/a.bin", data, {{"X-Amz-Meta-Dovra-Node-Uuid", "keep"}}, "0123456789abcdef0123456789abcdef-2");
  auto n = FileNode("a.bin", 1 << 20, "0123456789abcdef0123456789abcdef-2");
  ASSERT_TRUE(c->ComputeChecksum(n).ok());
  EXPECT_EQ(n->etag(), model::StringContentToETag(data));
  EXPECT_EQ(mem->Get("r/a.bin").etag, model::StringContentToETag(data));
  EXPECT_EQ(mem->Get("r/a.bin").meta.at("X-Amz-Meta-Dovra-Node-Uuid"), "keep");
  EXPECT_EQ(mem->lastCopyMeta, (std::map<std::string, std::string>{{"Dovra-Node-Uuid", "keep"}}))
      << "the stat's other headers are not sent as metadata";
  EXPECT_EQ(mem->Count("get"), 0) << "the content never passes through";
}

TEST(S3Checksum, The5GiBBoundary) {
  auto mem = std::make_shared<MemoryS3>();
  auto c = NewClientWith(rt::Background(), mem, "h", "bucket", "", {});
  mem->Put("exact", "e", {}, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa-9");
  Claim(*mem, "exact", MaxSingleCopySize);
  auto exact = FileNode("exact", MaxSingleCopySize, "x-9");
  // The limit itself still counts as a single copy; one byte more, as below, takes the multipart
  // route.
  ASSERT_TRUE(c->ComputeChecksum(exact).ok());
  EXPECT_EQ(mem->Count("copy"), 1);
  EXPECT_EQ(mem->core()->initiates, 0);

  mem->Put("above", "content", {{"X-Amz-Meta-Dovra-Node-Uuid", "u"}}, "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb-9");
  Claim(*mem, "above", MaxSingleCopySize + 1);
  auto above = FileNode("above", MaxSingleCopySize + 1, "x-9");
  ASSERT_TRUE(c->ComputeChecksum(above).ok());
  EXPECT_EQ(above->etag(), model::StringContentToETag("content"));
  EXPECT_EQ(mem->core()->initiates, 1);
  EXPECT_EQ(mem->Get("above").meta.at("X-Amz-Meta-Content-Md5"), model::StringContentToETag("content"));
  EXPECT_EQ(mem->Get("above").meta.at("X-Amz-Meta-Dovra-Node-Uuid"), "u");

  // The kept MD5 is read again without a copy or a read.
  mem->ResetCounts();
  auto again = FileNode("above", MaxSingleCopySize + 1, "x-9");
  ASSERT_TRUE(c->ComputeChecksum(again).ok());
  EXPECT_EQ(again->etag(), model::StringContentToETag("content"));
  EXPECT_EQ(mem->Count("get") + mem->Count("copy"), 0);
  EXPECT_EQ(mem->core()->initiates, 1);
}

TEST(S3Checksum, MapperAndFailures) {
  auto mem = std::make_shared<MemoryS3>();
  auto c = NewClientWith(rt::Background(), mem, "h", "bucket", "", {});
  auto mapper = std::make_shared<MapMapper>();
  c->SetChecksumMapper(mapper, true);
  mem->Put("m", "mapped", {}, "cccccccccccccccccccccccccccccccc-3");
  auto miss = FileNode("m", 6, "c-3");
  ASSERT_TRUE(c->ComputeChecksum(miss).ok());
  EXPECT_EQ(miss->etag(), model::StringContentToETag("mapped"));
  EXPECT_EQ(mem->Count("get"), 1);
  // The entry is filed under the ETag the store reports, not under the node's own c-3.
  EXPECT_EQ(mapper->Get("cccccccccccccccccccccccccccccccc-3"), model::StringContentToETag("mapped"));
  EXPECT_EQ(mem->Count("copy"), 0) << "with a mapper objects are never rewritten";

  mem->ResetCounts();
  auto hit = FileNode("m", 6, "c-3");
  ASSERT_TRUE(c->ComputeChecksum(hit).ok());
  EXPECT_EQ(hit->etag(), model::StringContentToETag("mapped"));
  EXPECT_EQ(mem->Count("stat"), 1);
  EXPECT_EQ(mem->Count("get"), 0);

  auto gone = FileNode("gone", 6, "d-3");
  EXPECT_FALSE(c->ComputeChecksum(gone).ok());
  // The failed stat leaves the node's ETag as it was.
  EXPECT_EQ(gone->etag(), "d-3");
}

}  // namespace
}  // namespace tulvo::s3
