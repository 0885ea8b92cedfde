// Listings against a real S3 server: moto_server, started by the test.
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "rt/sync.h"
#include "rt/text.h"
#include "rt/url.h"
#include "s3client/client.h"
#include "s3client/http/curl_transport.h"
#include "s3client/testhelpers.h"
#include "tests/fakes/s3fake/moto.h"

namespace tulvo::s3client {
namespace {

using tulvo::testing::MotoServer;

constexpr const char* kAK = "AKIAIOSFODNN7EXAMPLE";
constexpr const char* kSK = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

// Remembers the query of every listing request on the way to the server.
class RecordingTransport final : public http::Transport {
 public:
  http::RoundTripResult RoundTrip(http::Request& req) override {
    if (req.Method == "GET") {
      std::lock_guard lk(mu_);
      queries_.push_back(rt::url::ParseQuery(req.URL.RawQuery).values);
    }
    return inner_->RoundTrip(req);
  }
  std::vector<rt::url::Values> Take() {
    std::lock_guard lk(mu_);
    return std::exchange(queries_, {});
  }

 private:
  std::shared_ptr<http::Transport> inner_ = http::DefaultTransport();
  std::mutex mu_;
  std::vector<rt::url::Values> queries_;
};

struct Listed {
  std::vector<std::string> objects, prefixes;
  std::string err;
};

Listed Collect(rt::Chan<ObjectInfo> ch) {
  Listed out;
  while (auto o = ch.Recv()) {
    if (!o->Err.ok()) {
      out.err = o->Err.Message();
    } else if (o->Size == 0 && o->ETag.empty()) {
      out.prefixes.push_back(o->Key);
    } else {
      out.objects.push_back(o->Key);
    }
  }
  return out;
}

std::shared_ptr<Client> MotoClient(const MotoServer& moto, std::shared_ptr<RecordingTransport> rec) {
  auto cl = *Client::New(moto.Endpoint(), kAK, kSK, false);
  cl->SetCustomTransport(rec);
  cl->BucketLocCache().Set("listing", "us-east-1");
  return cl;
}

rt::Error MakeBucket(Client& cl, const std::string& name) {
  RequestMetadata md;
  md.bucketName = name;
  md.bucketLocation = "us-east-1";
  auto r = cl.executeMethod(rt::Background(), "PUT", md);
  ResponseReleaser rel{r.resp};
  if (!r.err.ok()) return r.err;
  return r.resp->StatusCode == 200 ? rt::Error() : httpRespToErrorResponse(r.resp.get(), name, "");
}

TEST(MotoListings, ThousandFiftyObjectsInPagesOfAThousand) {
  MotoServer moto;
  if (!moto.Available()) GTEST_SKIP() << moto.Reason();
  auto rec = std::make_shared<RecordingTransport>();
  auto cl = MotoClient(moto, rec);
  ASSERT_TRUE(MakeBucket(*cl, "listing").ok());

  std::vector<std::string> keys;
  for (int i = 0; i < 1050; ++i) keys.push_back(fmt::format("many/obj-{:04}", i));
  // Names XML cannot carry raw, and characters that encodings mix up.
  std::vector<std::string> odd = {"many/sub/deep", "odd/ctl\x01x", "odd/a b+c%2B&<>.txt", "odd/\xc3\xbc.txt"};
  std::vector<std::string> all = keys;
  all.insert(all.end(), odd.begin(), odd.end());
  // Parallel uploaders: one request per object takes a while on moto.
  rt::WaitGroup wg;
  std::atomic<int> failed{0};
  for (int w = 0; w < 8; ++w) {
    wg.Go([&, w] {
      for (size_t i = static_cast<size_t>(w); i < all.size(); i += 8) {
        auto r = cl->PutObject("listing", all[i], std::make_shared<rt::StringReader>("x"), 1);
        if (!r.err.ok()) failed++;
      }
    });
  }
  wg.Wait();
  ASSERT_EQ(failed.load(), 0);
  rec->Take();

  for (bool v2 : {false, true}) {
    SCOPED_TRACE(v2 ? "v2" : "v1");
    auto list = [&](const std::string& prefix, bool recursive) {
      return Collect(v2 ? cl->ListObjectsV2("listing", prefix, recursive) : cl->ListObjects("listing", prefix, recursive));
    };
    auto flat = list("many/", false);
    EXPECT_EQ(flat.err, "");
    EXPECT_EQ(flat.objects, keys);
    // moto repeats a bucket's prefixes on every version-1 page.
    std::set<std::string> prefixes(flat.prefixes.begin(), flat.prefixes.end());
    EXPECT_EQ(prefixes, std::set<std::string>{"many/sub/"});
    if (v2) {
      EXPECT_EQ(flat.prefixes.size(), 1u);
    }
    auto pages = rec->Take();
    ASSERT_EQ(pages.size(), 2u);
    for (const auto& q : pages) {
      EXPECT_EQ(q.Get("max-keys"), "1000");
      EXPECT_EQ(q.Get("delimiter"), "/");
    }

    auto deep = list("", true);
    EXPECT_EQ(deep.err, "");
    auto sorted = all;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(deep.objects, sorted);
    EXPECT_TRUE(deep.prefixes.empty());
    EXPECT_EQ(rec->Take().size(), 2u);

    auto top = list("", false);
    EXPECT_TRUE(top.objects.empty());
    EXPECT_EQ(top.prefixes, (std::vector<std::string>{"many/", "odd/"}));
    rec->Take();
  }

  // Every odd key comes back as it was written and can be read by that name.
  auto odds = Collect(cl->ListObjectsV2("listing", "odd/", true));
  EXPECT_EQ(odds.objects.size(), 3u);
  for (const auto& k : odds.objects) {
    auto st = cl->StatObject("listing", k);
    EXPECT_TRUE(st.has_value()) << rt::Quote(k);
  }

  auto buckets = cl->ListBuckets();
  ASSERT_TRUE(buckets) << buckets.error();
  ASSERT_EQ(buckets->size(), 1u);
  EXPECT_EQ((*buckets)[0].Name, "listing");
  EXPECT_GT((*buckets)[0].CreationDate.time_since_epoch().count(), 0);
}

TEST(MotoListings, IncompleteUploadsAndParts) {
  MotoServer moto;
  if (!moto.Available()) GTEST_SKIP() << moto.Reason();
  auto rec = std::make_shared<RecordingTransport>();
  auto cl = MotoClient(moto, rec);
  ASSERT_TRUE(MakeBucket(*cl, "listing").ok());
  auto ctx = rt::Background();

  std::map<std::string, std::vector<std::string>> ids;
  for (const std::string key : {"a.txt", "a.txt.bak", "a.txt", "dir/b c.bin"}) {
    auto id = cl->newUploadID(ctx, "listing", key, {});
    ASSERT_TRUE(id) << id.error();
    ids[key].push_back(*id);
  }
  // Two parts for the first upload of a.txt: 5 MiB and 3 bytes.
  std::string big(5 << 20, 'p');
  auto p1 = cl->uploadPart(ctx, "listing", "a.txt", ids["a.txt"][0], std::make_shared<rt::StringReader>(big), 1, "",
                           "", static_cast<int64_t>(big.size()), nullptr);
  ASSERT_TRUE(p1) << p1.error();
  auto p2 = cl->uploadPart(ctx, "listing", "a.txt", ids["a.txt"][0], std::make_shared<rt::StringReader>("end"), 2, "",
                           "", 3, nullptr);
  ASSERT_TRUE(p2) << p2.error();

  auto parts = cl->listObjectParts("listing", "a.txt", ids["a.txt"][0]);
  ASSERT_TRUE(parts) << parts.error();
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ(parts->at(1).ETag, p1->ETag);
  EXPECT_EQ(parts->at(2).Size, 3);
  EXPECT_EQ(*cl->getTotalMultipartSize("listing", "a.txt", ids["a.txt"][0]), (5 << 20) + 3);

  auto found = cl->findUploadIDs("listing", "a.txt");
  ASSERT_TRUE(found) << found.error();
  auto want = ids["a.txt"];
  auto got = *found;
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);

  // (moto ignores the delimiter of upload listings: prefix items are
  // covered against the scripted peer.)
  std::map<std::string, int64_t> sizes;
  auto ch = cl->ListIncompleteUploads("listing", "", true);
  while (auto u = ch.Recv()) {
    ASSERT_TRUE(u->Err.ok()) << u->Err;
    sizes[u->Key + "#" + u->UploadID] = u->Size;
  }
  EXPECT_EQ(sizes.size(), 4u);
  EXPECT_EQ(sizes["a.txt#" + ids["a.txt"][0]], (5 << 20) + 3);
  EXPECT_EQ(sizes["a.txt#" + ids["a.txt"][1]], 0);
  EXPECT_EQ(sizes.count("dir/b c.bin#" + ids["dir/b c.bin"][0]), 1u);
  auto queries = rec->Take();
  ASSERT_FALSE(queries.empty());
  EXPECT_EQ(queries.back().Get("part-number-marker"), "0");
}

}  // namespace
}  // namespace tulvo::s3client
