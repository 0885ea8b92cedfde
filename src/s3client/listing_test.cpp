#include "s3client/listing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "rt/text.h"
#include "rt/url.h"
#include "s3client/client.h"
#include "s3client/testhelpers.h"

namespace tulvo::s3client {
namespace {

using testing::FakeClient;
using testing::FakeReply;
using testing::FakeRequest;
using testing::S3Fake;
using testing::WithLocation;

rt::url::Values Query(const FakeRequest& r) { return rt::url::ParseQuery(r.query).values; }

// The requests of a test other than location look-ups.
std::vector<FakeRequest> Listings(const S3Fake& fake) {
  std::vector<FakeRequest> out;
  for (auto& r : fake.Requests())
    if (r.query != "location=") out.push_back(r);
  return out;
}

std::string Contents(const std::string& key, int64_t size = 1) {
  return "<Contents><Key>" + key + "</Key><LastModified>2026-12-20T04:47:49.000Z</LastModified><ETag>\"e-" + key +
         "\"</ETag><Size>" + std::to_string(size) +
         "</Size><Owner><ID>o1</ID><DisplayName>me</DisplayName></Owner><StorageClass>STANDARD</StorageClass>"
         "</Contents>";
}

std::string Page(const std::string& inner, bool truncated, const std::string& extra = {}) {
  return "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>bkt</Name>" + extra +
         "<IsTruncated>" + (truncated ? "true" : "false") + "</IsTruncated>" + inner + "</ListBucketResult>";
}

std::vector<ObjectInfo> Drain(rt::Chan<ObjectInfo> ch) {
  std::vector<ObjectInfo> out;
  while (auto o = ch.Recv()) out.push_back(std::move(*o));
  return out;
}

std::vector<std::string> Keys(const std::vector<ObjectInfo>& items) {
  std::vector<std::string> out;
  for (const auto& o : items) out.push_back(o.Err.ok() ? o.Key : "ERR:" + o.Err.Message());
  return out;
}

TEST(Listings, PageQueries) {
  S3Fake fake(WithLocation("us-east-1", [](const FakeRequest&) { return FakeReply{200, {}, Page("", false)}; }));
  auto c = FakeClient(fake);
  struct Case {
    int64_t maxkeys;
    std::string sent;
  } sizes[] = {{0, "1000"}, {5000, "1000"}, {1000, "1000"}, {250, "250"}, {-1, "-1"}};
  for (const auto& s : sizes) {
    auto [p1, e1] = c->listObjectsQuery(rt::Background(), "bkt", "", "", "", s.maxkeys);
    ASSERT_TRUE(e1.ok()) << e1;
    auto [p2, e2] = c->listObjectsV2Query(rt::Background(), "bkt", "", "", false, "", s.maxkeys, "");
    ASSERT_TRUE(e2.ok()) << e2;
    auto reqs = Listings(fake);
    ASSERT_GE(reqs.size(), 2u);
    auto v1 = Query(reqs[reqs.size() - 2]);
    auto v2 = Query(reqs.back());
    EXPECT_EQ(v1.Get("max-keys"), s.sent) << s.maxkeys;
    EXPECT_EQ(v2.Get("max-keys"), s.sent) << s.maxkeys;
    // Only what was asked for, so names that XML cannot carry come back
    // encoded.
    EXPECT_EQ(v1.Items().size(), 2u) << reqs[reqs.size() - 2].query;
    EXPECT_EQ(v1.Get("encoding-type"), "url");
    EXPECT_EQ(v2.Get("list-type"), "2");
    EXPECT_EQ(v2.Get("encoding-type"), "url");
    EXPECT_FALSE(v2.Has("fetch-owner"));
  }
  auto [p, e] = c->listObjectsV2Query(rt::Background(), "bkt", "a b/", "tok", true, "/", 10, "a b/c");
  ASSERT_TRUE(e.ok()) << e;
  auto q = Query(Listings(fake).back());
  EXPECT_EQ(q.Get("prefix"), "a b/");
  EXPECT_EQ(q.Get("continuation-token"), "tok");
  EXPECT_EQ(q.Get("fetch-owner"), "true");
  EXPECT_EQ(q.Get("delimiter"), "/");
  EXPECT_EQ(q.Get("start-after"), "a b/c");
  EXPECT_EQ(Listings(fake).back().path, "/bkt/");

  // Names are checked before anything is sent.
  size_t before = fake.RequestCount();
  auto [bad, be] = c->listObjectsQuery(rt::Background(), "ab", "", "", "", 0);
  EXPECT_EQ(be.Message(), "Bucket name cannot be smaller than 3 characters");
  EXPECT_EQ(fake.RequestCount(), before);
}

TEST(Listings, PageDecodingAndURLNames) {
  std::string body = Page(Contents("a%01b+c%2Bd%26") + Contents("plain", 7) +
                              "<CommonPrefixes><Prefix>dir%20x/</Prefix></CommonPrefixes>",
                          true, "<EncodingType>url</EncodingType><NextMarker>plain%2F</NextMarker><MaxKeys>2</MaxKeys>");
  S3Fake fake(WithLocation("us-east-1", [&](const FakeRequest&) { return FakeReply{200, {}, body}; }));
  auto c = FakeClient(fake);
  auto [page, err] = c->listObjectsQuery(rt::Background(), "bkt", "", "", "/", 2);
  ASSERT_TRUE(err.ok()) << err;
  ASSERT_EQ(page.Contents.size(), 2u);
  EXPECT_EQ(page.Contents[0].Key, "a\x01" "b c+d&");
  EXPECT_EQ(page.Contents[0].ETag, "\"e-a%01b+c%2Bd%26\"");  // as the element gives it
  EXPECT_EQ(page.Contents[1].Size, 7);
  EXPECT_EQ(page.Contents[1].Owner.DisplayName, "me");
  EXPECT_EQ(page.Contents[1].StorageClass, "STANDARD");
  EXPECT_EQ(rt::FormatRFC3339(page.Contents[1].LastModified), "2026-12-20T04:47:49Z");
  ASSERT_EQ(page.CommonPrefixes.size(), 1u);
  EXPECT_EQ(page.CommonPrefixes[0].Prefix, "dir x/");
  EXPECT_EQ(page.NextMarker, "plain/");
  EXPECT_EQ(page.MaxKeys, 2);
  EXPECT_TRUE(page.IsTruncated);

  // A page that does not say it is encoded is taken as it is.
  body = Page(Contents("a%20b"), false);
  auto [raw, rerr] = c->listObjectsQuery(rt::Background(), "bkt", "", "", "", 0);
  ASSERT_TRUE(rerr.ok());
  EXPECT_EQ(raw.Contents.at(0).Key, "a%20b");

  // A value that does not parse fails the page; what came before stays.
  body = Page(Contents("one") + "<Contents><Key>two</Key><Size>x</Size></Contents>", false);
  auto [part, perr] = c->listObjectsQuery(rt::Background(), "bkt", "", "", "", 0);
  EXPECT_EQ(perr.Message(), "strconv.ParseInt: parsing \"x\": invalid syntax");
  EXPECT_EQ(part.Contents.size(), 2u);
  EXPECT_EQ(part.Contents[0].Key, "one");
}

TEST(Listings, BucketList) {
  std::string body;
  S3Fake fake([&](const FakeRequest&) { return FakeReply{200, {}, body}; });
  auto c = FakeClient(fake);
  body = "<ListAllMyBucketsResult><Owner><ID>x</ID></Owner><Buckets><Bucket><Name>b1</Name>"
         "<CreationDate>2026-12-20T04:47:49.500Z</CreationDate></Bucket><Bucket><Name>b2</Name>"
         "<CreationDate>2026-12-21T00:00:00Z</CreationDate></Bucket></Buckets></ListAllMyBucketsResult>";
  auto list = c->ListBuckets();
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].Name, "b2");
  EXPECT_EQ((*list)[0].JSON(), R"({"name":"b1","creationDate":"2026-12-20T04:47:49.5Z"})");
  EXPECT_EQ(fake.Requests().back().target, "/");

  body = "<ListAllMyBucketsResult><Buckets></Buckets></ListAllMyBucketsResult>";
  list = c->ListBuckets();
  ASSERT_TRUE(list) << list.error();
  EXPECT_TRUE(list->empty());

  body = "<ListAllMyBucketsResult><Buckets><Bucket><Name>b</Name><CreationDate>yesterday</CreationDate>"
         "</Bucket></Buckets></ListAllMyBucketsResult>";
  list = c->ListBuckets();
  ASSERT_FALSE(list);
  EXPECT_TRUE(rt::Contains(list.error().Message(), "yesterday"));
}

// Scripted pages answered in turn by a listing fake (the last one repeats).
struct ScriptedPages {
  std::vector<std::string> pages;
  std::atomic<size_t> next{0};
  S3Fake::Handler Handler() {
    return WithLocation("us-east-1", [this](const FakeRequest&) {
      size_t i = std::min(next++, pages.size() - 1);
      return FakeReply{200, {}, pages[i]};
    });
  }
};

TEST(ListingStreams, PagesAndPositions) {
  std::string v2head = "<ListBucketResult><Name>bkt</Name>";
  struct Case {
    std::string name;
    bool v2;
    std::vector<std::string> pages;
    std::vector<std::string> items;
    std::vector<std::string> positions;  // marker or token of each request after the first
  } cases[] = {
      {"v1 without NextMarker goes on after the last key", false,
       {Page(Contents("a") + Contents("b") + "<CommonPrefixes><Prefix>p/</Prefix></CommonPrefixes>", true),
        Page(Contents("c"), false)},
       {"a", "b", "p/", "c"},
       {"b"}},
      {"v1 with NextMarker uses it", false,
       {Page(Contents("a"), true, "<NextMarker>q/</NextMarker>"), Page(Contents("z"), false)},
       {"a", "z"},
       {"q/"}},
      {"v1 truncated page without progress ends with an error", false,
       {Page("<CommonPrefixes><Prefix>p/</Prefix></CommonPrefixes>", true)},
       {"p/", "ERR:Truncated response makes no progress: the next page would start at \"\" again"},
       {}},
      {"v2 follows tokens", true,
       {Page(Contents("a"), true, "<NextContinuationToken>t1</NextContinuationToken>"),
        Page(Contents("b"), true, "<NextContinuationToken>t2</NextContinuationToken>"), Page(Contents("c"), false)},
       {"a", "b", "c"},
       {"t1", "t2"}},
      {"v2 truncated without token", true,
       {Page(Contents("a"), true)},
       {"ERR:Truncated response should have continuation token set"},
       {}},
      {"v2 token that does not change", true,
       {Page(Contents("a"), true, "<NextContinuationToken>t1</NextContinuationToken>"),
        Page(Contents("b"), true, "<NextContinuationToken>t1</NextContinuationToken>")},
       {"a", "b", "ERR:Truncated response makes no progress: the next page would start at \"t1\" again"},
       {"t1"}},
      {"a failed page ends the stream", false,
       {Page(Contents("a"), true), "<ListBucketResult><Contents><Size>no</Size></Contents></ListBucketResult>"},
       {"a", "ERR:strconv.ParseInt: parsing \"no\": invalid syntax"},
       {"a"}},
  };
  for (auto& c : cases) {
    ScriptedPages script;
    script.pages = c.pages;
    S3Fake fake(script.Handler());
    auto cl = FakeClient(fake);
    auto items = Drain(c.v2 ? cl->ListObjectsV2("bkt", "", true) : cl->ListObjects("bkt", "", false));
    EXPECT_EQ(Keys(items), c.items) << c.name;
    auto reqs = Listings(fake);
    ASSERT_EQ(reqs.size(), c.positions.size() + 1) << c.name;
    for (size_t i = 0; i < reqs.size(); ++i) {
      auto q = Query(reqs[i]);
      EXPECT_EQ(q.Get("max-keys"), "1000") << c.name;
      EXPECT_EQ(q.Get(c.v2 ? "continuation-token" : "marker"), i == 0 ? "" : c.positions[i - 1]) << c.name;
      EXPECT_EQ(q.Get("delimiter"), c.v2 ? "" : "/") << c.name;
      if (c.v2) {
        EXPECT_EQ(q.Get("fetch-owner"), "true") << c.name;
      }
    }
  }
}

TEST(ListingStreams, BadNamesAndErrors) {
  S3Fake fake(WithLocation("us-east-1", [](const FakeRequest&) {
    return FakeReply{404, {}, tulvo::testing::ErrorXML("NoSuchBucket", "The specified bucket does not exist.")};
  }));
  auto c = FakeClient(fake);
  auto items = Drain(c->ListObjectsV2("ab", "", true));
  EXPECT_EQ(Keys(items), std::vector<std::string>{"ERR:Bucket name cannot be smaller than 3 characters"});
  EXPECT_EQ(fake.RequestCount(), 0u);
  auto uploads = c->ListIncompleteUploads("192.168.1.1", "", true);
  auto u = uploads.Recv();
  ASSERT_TRUE(u);
  EXPECT_FALSE(u->Err.ok());
  EXPECT_FALSE(uploads.Recv());
  items = Drain(c->ListObjects("bkt", "", true));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(ToErrorResponse(items[0].Err).Code, "NoSuchBucket");
}

TEST(ListingStreams, DoneStopsTheTask) {
  std::string many;
  for (int i = 0; i < 50; ++i) many += Contents(fmt::format("k{:02}", i));
  S3Fake fake(WithLocation("us-east-1", [&](const FakeRequest&) { return FakeReply{200, {}, Page(many, false)}; }));
  auto c = FakeClient(fake);
  rt::Chan<rt::Unit> done(0);
  auto ch = c->ListObjects("bkt", "", true, done);
  auto first = ch.Recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Key, "k00");
  done.Close();
  // The item the queue may already hold, at most one more after done, then
  // the queue closes.
  size_t more = 0;
  while (ch.Recv()) ++more;
  EXPECT_LE(more, 2u);
}

TEST(ListingStreams, AStopEndsARetriedPageAtOnce) {
  // Every page answer asks to retry; the back-offs would last far longer
  // than a stop may take.
  S3Fake fake(WithLocation("us-east-1", [&](const FakeRequest&) {
    return FakeReply{503, {}, "<Error><Code>SlowDown</Code><Message>slow</Message></Error>"};
  }));
  auto c = FakeClient(fake);
  c->SetRetrySettings({10, std::chrono::seconds(20), std::chrono::seconds(60)});
  auto stop = rt::WithCancel(rt::Background());
  auto ch = c->ListObjectsV2("bkt", "", true, {}, stop.ctx);
  for (auto until = rt::Now() + std::chrono::seconds(30); Listings(fake).empty() && rt::Now() < until;)
    std::this_thread::yield();
  ASSERT_FALSE(Listings(fake).empty()) << "the listing asked for no page";
  auto t0 = rt::Now();
  stop.cancel();
  auto items = Drain(ch);
  EXPECT_LT(rt::Since(t0), std::chrono::seconds(5));
  ASSERT_FALSE(items.empty());
  EXPECT_FALSE(items.back().Err.ok());
}

std::string Upload(const std::string& key, const std::string& id) {
  return "<Upload><Key>" + key + "</Key><UploadId>" + id +
         "</UploadId><Initiator><ID>i</ID><DisplayName>ini</DisplayName></Initiator><Owner><ID>o</ID></Owner>"
         "<StorageClass>STANDARD</StorageClass><Initiated>2026-12-20T04:47:49Z</Initiated></Upload>";
}

std::string UploadsPage(const std::string& inner, bool truncated, const std::string& extra = {}) {
  return "<ListMultipartUploadsResult><Bucket>bkt</Bucket>" + extra + "<IsTruncated>" +
         (truncated ? "true" : "false") + "</IsTruncated>" + inner + "</ListMultipartUploadsResult>";
}

std::string PartsPage(const std::vector<std::pair<int, std::string>>& parts, bool truncated, int next = 0) {
  std::string s = "<ListPartsResult><Bucket>bkt</Bucket><Key>k</Key><UploadId>u</UploadId><IsTruncated>" +
                  std::string(truncated ? "true" : "false") + "</IsTruncated><NextPartNumberMarker>" +
                  std::to_string(next) + "</NextPartNumberMarker>";
  for (const auto& [n, etag] : parts) {
    s += "<Part><PartNumber>" + std::to_string(n) + "</PartNumber><ETag>" + etag +
         "</ETag><Size>10</Size><LastModified>2026-12-20T04:47:49Z</LastModified></Part>";
  }
  return s + "</ListPartsResult>";
}

TEST(UploadListings, QueriesAndPartETags) {
  S3Fake fake(WithLocation("us-east-1", [](const FakeRequest& r) {
    if (Query(r).Has("uploads")) return FakeReply{200, {}, UploadsPage("", false)};
    return FakeReply{200, {}, PartsPage({{1, "\"a\""}, {2, "\"b"}, {3, "c\""}, {4, "d"}, {5, "\"\"e\"\""}, {6, "\"\""}}, false)};
  }));
  auto c = FakeClient(fake);
  auto [page, err] = c->listMultipartUploadsQuery(rt::Background(), "bkt", "", "", "", "", 0);
  ASSERT_TRUE(err.ok()) << err;
  auto q = Query(Listings(fake).back());
  EXPECT_TRUE(q.Has("uploads"));
  EXPECT_EQ(q.Get("max-uploads"), "1000");
  EXPECT_FALSE(q.Has("key-marker") || q.Has("upload-id-marker") || q.Has("prefix") || q.Has("delimiter"));
  EXPECT_TRUE(rt::HasPrefix(Listings(fake).back().query, "encoding-type=url&max-uploads=1000&uploads"));

  auto [parts, perr] = c->listObjectPartsQuery(rt::Background(), "bkt", "k", "u", 0, 0);
  ASSERT_TRUE(perr.ok()) << perr;
  EXPECT_EQ(parts.ObjectParts.at(0).ETag, "\"a\"");  // the page keeps them
  auto pq = Query(Listings(fake).back());
  EXPECT_EQ(pq.Get("part-number-marker"), "0");
  EXPECT_EQ(pq.Get("max-parts"), "1000");
  EXPECT_EQ(pq.Get("uploadId"), "u");
  EXPECT_EQ(Listings(fake).back().path, "/bkt/k");

  auto all = c->listObjectParts("bkt", "k", "u");
  ASSERT_TRUE(all) << all.error();
  std::map<int, std::string> etags;
  for (const auto& [n, p] : *all) etags[n] = p.ETag;
  EXPECT_EQ(etags, (std::map<int, std::string>{{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}, {5, "\"e\""}, {6, ""}}));
  auto size = c->getTotalMultipartSize("bkt", "k", "u");
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, 60);
}

TEST(UploadListings, PartPagesFollowTheMarker) {
  struct Case {
    std::string name;
    std::vector<std::string> pages;
    std::string result;  // part numbers, or the error
  } cases[] = {
      {"two pages", {PartsPage({{1, "a"}, {2, "b"}}, true, 2), PartsPage({{3, "c"}}, false)}, "1,2,3"},
      {"a marker that goes back to 0", {PartsPage({{1, "a"}}, true, 0)},
       "Truncated response makes no progress: the next page would start at \"0\" again"},
      {"a marker that stays", {PartsPage({{1, "a"}}, true, 1), PartsPage({{2, "b"}}, true, 1)},
       "Truncated response makes no progress: the next page would start at \"1\" again"},
  };
  for (auto& c : cases) {
    ScriptedPages script;
    script.pages = c.pages;
    S3Fake fake(script.Handler());
    auto all = FakeClient(fake)->listObjectParts("bkt", "k", "u");
    std::string got;
    if (all) {
      for (const auto& [n, p] : *all) got += (got.empty() ? "" : ",") + std::to_string(n);
    } else {
      got = all.error().Message();
    }
    EXPECT_EQ(got, c.result) << c.name;
    EXPECT_LE(Listings(fake).size(), 2u) << c.name;
  }
}

TEST(UploadListings, StreamSizesAndIDs) {
  // The parts of "broken" cannot be listed; the uploads after it still come.
  S3Fake fake(WithLocation("us-east-1", [](const FakeRequest& r) {
    auto q = Query(r);
    if (q.Has("uploads")) {
      if (q.Get("key-marker").empty()) {
        return FakeReply{200, {}, UploadsPage(Upload("a.txt", "u1") + Upload("broken", "u2"), true,
                                              "<NextKeyMarker>broken</NextKeyMarker><NextUploadIdMarker>u2"
                                              "</NextUploadIdMarker>")};
      }
      return FakeReply{200, {}, UploadsPage(Upload("a.txt.bak", "u3") + Upload("a.txt", "u4") +
                                                "<CommonPrefixes><Prefix>d/</Prefix></CommonPrefixes>",
                                            false)};
    }
    if (r.path == "/bkt/broken") return FakeReply{501, {}, tulvo::testing::ErrorXML("NotImplemented")};
    return FakeReply{200, {}, PartsPage({{1, "x"}, {2, "y"}}, false)};
  }));
  auto c = FakeClient(fake);
  auto ch = c->ListIncompleteUploads("bkt", "", false);
  std::vector<std::string> got;
  while (auto u = ch.Recv()) {
    got.push_back(u->Err.ok() ? u->Key + ":" + u->UploadID + ":" + std::to_string(u->Size)
                              : "ERR:" + ToErrorResponse(u->Err).Code);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"a.txt:u1:20", "ERR:NotImplemented", "a.txt.bak:u3:20", "a.txt:u4:20",
                                           "d/::0"}));
  std::vector<std::string> markers;
  for (const auto& r : Listings(fake)) {
    auto q = Query(r);
    if (q.Has("uploads")) markers.push_back(q.Get("key-marker") + "/" + q.Get("upload-id-marker"));
  }
  EXPECT_EQ(markers, (std::vector<std::string>{"/", "broken/u2"}));

  auto ids = c->findUploadIDs("bkt", "a.txt");
  ASSERT_TRUE(ids) << ids.error();
  EXPECT_EQ(*ids, (std::vector<std::string>{"u1", "u4"}));
}

TEST(UploadListings, MarkersThatStartOverEndTheStream) {
  ScriptedPages script;
  script.pages = {UploadsPage(Upload("a", "u1"), true)};
  S3Fake fake(script.Handler());
  auto c = FakeClient(fake);
  auto ids = c->findUploadIDs("bkt", "a");
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error().Message(), "Truncated response makes no progress: the next page would start at \"/\" again");
  EXPECT_EQ(Listings(fake).size(), 1u);
}

}  // namespace
}  // namespace tulvo::s3client
