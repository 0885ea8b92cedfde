/*
 * Drives the client's object calls against an in-memory fake server and checks both what comes
 * back and which requests were sent. OneObject holds a single object and answers for it; Open
 * gives a reader on it, ReadChunk and ReadToEnd pull bytes through that reader, and Log shows the
 * GETs and HEADs this cost. The first tests need no server and cover option headers, dates and
 * Content-Length. The rest cover stat and bucket answers, then the reader's seeking, pinning,
 * ranges, lasting errors and closing.
 */
#include "s3client/object.h"

#include <gtest/gtest.h>

#include <mutex>

#include "rt/text.h"
#include "s3client/client.h"
#include "s3client/testhelpers.h"

namespace tulvo::s3client {
namespace {

using testing::FakeClient;
using testing::FakeReply;
using testing::FakeRequest;
using testing::S3Fake;
using testing::WithLocation;

using testing::kDate;

// One object in memory, served with ranges and If-Match like a real store.
struct OneObject {
  // Held by Serve and Replace, so an answer cannot pair the data of one version with the ETag of
  // another.
  std::mutex mu;
  std::string data;
  // The quotes are part of the value: Serve compares If-Match with it as raw text, so the client
  // must send them too.
  std::string etag = "\"e1\"";
  S3Fake fake;
  // fake is declared last, so data and etag exist before the handler that captures this and are
  // destroyed after it.
  explicit OneObject(std::string d)
      : data(std::move(d)), fake(WithLocation("us-east-1", [this](const FakeRequest& r) { return Serve(r); })) {}

  void Replace(std::string d, std::string e) {
    std::lock_guard lk(mu);
    data = std::move(d);
    etag = std::move(e);
  }

  FakeReply Serve(const FakeRequest& r) {
    std::lock_guard lk(mu);
    if (r.path != "/bkt/obj") return {404, {}, tulvo::testing::ErrorXML("NoSuchKey", "The specified key does not exist.")};
    if (!r.Header("if-match").empty() && r.Header("if-match") != etag) {
      return {412, {}, tulvo::testing::ErrorXML("PreconditionFailed", "At least one of the pre-conditions you specified did not hold")};
    }
    std::vector<std::pair<std::string, std::string>> h = {
        {"ETag", etag}, {"Last-Modified", kDate}, {"Content-Type", "text/plain"}, {"X-Amz-Meta-Color", "blue"}};
    std::string range = r.Header("range");
    if (range.empty()) return {200, h, data};
    // Skips the six characters of "bytes=". A start is required, as in "5-" or "100-199", because
    // stoll needs digits before the dash.
    auto spec = range.substr(6);
    auto dash = spec.find('-');
    int64_t size = static_cast<int64_t>(data.size());
    int64_t a = std::stoll(spec.substr(0, dash));
    // In "5-" nothing follows the dash, so b becomes the last index, 9 for ten bytes.
    int64_t b = dash + 1 < spec.size() ? std::stoll(spec.substr(dash + 1)) : size - 1;
    // A start equal to the size is already out of range, so an empty object refuses every range.
    if (a >= size) return {416, {}, tulvo::testing::ErrorXML("InvalidRange")};
    b = std::min(b, size - 1);
    // Both ends are inclusive, hence the + 1: 8-11 on ten bytes is clamped to 8-9 and yields 2
    // bytes.
    return {206, h, data.substr(a, b - a + 1)};
  }

  // Object requests (GET and HEAD) with their Range and If-Match.
  std::vector<std::string> Log() const {
    std::vector<std::string> out;
    for (const auto& r : fake.Requests()) {
      // Location lookups are left out so that the expected logs list object traffic only.
      if (r.query == "location=") continue;
      // Absent headers leave empty strings, so a plain GET logs as "GET" followed by two spaces.
      out.push_back(r.method + " " + r.Header("range") + " " + r.Header("if-match"));
    }
    return out;
  }
};

// The local client may go out of scope here because the reader holds a shared pointer to it.
std::shared_ptr<Object> Open(OneObject& o, GetObjectOptions opts = {}) {
  auto c = FakeClient(o.fake);
  auto obj = c->GetObject("bkt", "obj", std::move(opts));
  EXPECT_TRUE(obj.has_value());
  return *obj;
}

// Makes exactly one Read and cuts the buffer to the bytes delivered. err is overwritten on success
// too, so one variable can serve several calls.
std::string ReadChunk(Object& obj, size_t n, rt::Error* err = nullptr) {
  std::string buf(n, '\0');
  auto r = obj.Read(buf);
  if (err) *err = r.err;
  buf.resize(r.n);
  return buf;
}

// Appends the bytes before looking at the error, since the last read can bring data and EOF
// together. chunk must be above zero: a read into an empty buffer gives no bytes and no error, so
// the loop would not end.
std::string ReadToEnd(Object& obj, size_t chunk, std::vector<size_t>* counts = nullptr) {
  std::string out;
  for (;;) {
    std::string buf(chunk, '\0');
    auto r = obj.Read(buf);
    if (counts) counts->push_back(r.n);
    out.append(buf.data(), r.n);
    if (!r.err.ok()) {
      EXPECT_EQ(r.err, rt::ErrEOF()) << r.err.String();
      return out;
    }
  }
}

TEST(GetObjectOptions, SettersAndHeader) {
  struct Case {
    int64_t start, end;
    std::string range;  // "" when refused
  } cases[] = {
      {0, -1, "bytes=-1"}, {0, 0, "bytes=0-0"}, {10, 0, "bytes=10-"}, {5, 5, "bytes=5-5"},
      {5, 3, ""},          {-1, 5, ""},         {-2, 0, ""},
  };
  for (const auto& c : cases) {
    GetObjectOptions o;
    // An earlier range is set first so that a refused SetRange can be seen to leave it in place.
    o.Set("range", "bytes=1-2");
    auto err = o.SetRange(c.start, c.end);
    if (c.range.empty()) {
      EXPECT_EQ(err.Message(), fmt::format("Invalid range specified: start={} end={}", c.start, c.end));
      EXPECT_EQ(o.Header().Get("Range"), "bytes=1-2");
    } else {
      EXPECT_TRUE(err.ok()) << err;
      EXPECT_EQ(o.Header().Get("Range"), c.range);
    }
  }
  GetObjectOptions o;
  EXPECT_TRUE(o.Header().Empty());
  o.Set("if-match", "a");
  o.Set("IF-MATCH", "b");
  // Both spellings share one canonical name, so the second Set replaced the first instead of
  // adding an item.
  EXPECT_EQ(o.Header().Items().size(), 1u);
  EXPECT_EQ(o.Header().Get("If-Match"), "b");
  EXPECT_TRUE(o.SetMatchETag("abc").ok());
  // SetMatchETag adds the quotes itself, while the plain Set above stored its value as given.
  EXPECT_EQ(o.Header().Get("If-Match"), "\"abc\"");
  EXPECT_EQ(o.SetMatchETag("").Message(), "ETag cannot be empty.");
  EXPECT_EQ(o.SetMatchETagExcept("").Message(), "ETag cannot be empty.");
  EXPECT_EQ(o.Header().Get("If-Match"), "\"abc\"");
  EXPECT_EQ(o.SetUnmodified(std::nullopt).Message(), "Modified since cannot be empty.");
  EXPECT_TRUE(o.SetModified(rt::FromUnix(1797742069)).ok());
  EXPECT_EQ(o.Header().Get("If-Modified-Since"), kDate);
  EXPECT_EQ(StatObjectOptions(o).Header(), o.Header());
}

TEST(ParseHTTPDate, OnlyFixdate) {
  EXPECT_EQ(ParseHTTPDate(kDate), rt::FromUnix(1797742069));
  // Each entry breaks one rule: the weekday must fit the date, and other date formats, a zone
  // other than GMT and day 32 are refused. 20 Dec 1012 is a Sunday in the proleptic Gregorian
  // calendar, so a weekday check alone would let it through.
  for (const char* bad : {"", "Mon, 20 Dec 2026 04:47:49 GMT", "Sunday, 20-Dec-26 04:47:49 GMT",
                          "2026-12-20T04:47:49Z", "Sun, 20 Dec 2026 04:47:49 UTC", "Sun, 32 Dec 2026 04:47:49 GMT",
                          "Sun, 20 Dec 1012 04:47:49 GMT"}) {
    EXPECT_FALSE(ParseHTTPDate(bad).has_value()) << bad;
  }
}

// The largest int64_t is accepted and one more is refused rather than wrapped. "-0" is refused
// although its value is zero, so the sign itself is what counts. The marker -2 stays distinct from
// -1, the size reported when the header is absent.
TEST(ObjectInfoFromHeaders, ContentLengthIsDigitsOnly) {
  const struct {
    const char* value;
    int64_t size;  // -2: refused
  } cases[] = {
      {"0", 0}, {"12", 12}, {"9223372036854775807", INT64_MAX}, {"-5", -2}, {"-0", -2},
      {"+5", -2}, {"5x", -2}, {" 5", -2}, {"9223372036854775808", -2},
  };
  for (const auto& c : cases) {
    http::Header h;
    h.Set("Content-Length", c.value);
    const HeaderObjectInfo got = ObjectInfoFromHeaders(h, "obj");
    EXPECT_EQ(got.sizeInvalid, c.size == -2) << c.value;
    if (c.size != -2) {
      EXPECT_EQ(got.info.Size, c.size) << c.value;
    }
  }
  EXPECT_EQ(ObjectInfoFromHeaders(http::Header{}, "obj").info.Size, -1);
}

// The three-byte body gives the size of 3. ETag quotes are stripped even when unpaired, so a lone
// quote becomes an empty ETag, and a blank Content-Type falls back to application/octet-stream.
TEST(StatObject, DecodesHeaders) {
  struct Case {
    std::string name;
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    bool withBody;
    std::string want;  // "etag|size|type" or the error's start
  } cases[] = {
      {"quoted", 200, {{"ETag", "\"abc\""}, {"Last-Modified", kDate}}, true, "abc|3|application/octet-stream"},
      {"unquoted", 200, {{"ETag", "abc"}, {"Last-Modified", kDate}, {"Content-Type", "  "}}, true,
       "abc|3|application/octet-stream"},
      {"lone quote", 200, {{"ETag", "\""}, {"Last-Modified", kDate}}, true, "|3|application/octet-stream"},
      {"leading quote", 200, {{"ETag", "\"ab"}, {"Last-Modified", kDate}, {"Content-Type", " text/x "}}, true,
       "ab|3|text/x"},
      {"partial", 206, {{"ETag", "x"}, {"Last-Modified", kDate}}, true, "x|3|application/octet-stream"},
      {"no date", 200, {{"ETag", "x"}}, true, "Last-Modified time format is invalid. "},
      {"rfc3339 date", 200, {{"ETag", "x"}, {"Last-Modified", "2026-12-20T04:47:49Z"}}, true,
       "Last-Modified time format is invalid. "},
      {"missing", 404, {}, false, "The specified key does not exist."},
  };
  for (const auto& c : cases) {
    S3Fake fake(WithLocation("us-east-1", [&](const FakeRequest&) { return FakeReply{c.status, c.headers, c.withBody ? "abc" : ""}; }));
    auto r = FakeClient(fake)->StatObject("bkt", "obj");
    std::string got = r ? fmt::format("{}|{}|{}", r->ETag, r->Size, r->ContentType) : r.error().Message();
    // Only the start is compared, because the date error may go on with details after the fixed
    // text.
    EXPECT_TRUE(rt::HasPrefix(got, c.want)) << c.name << ": " << got;
    if (!r) {
      // A 200 answer with an unreadable date still fails the call, with the code InternalError;
      // the bare 404 gets its code without any XML body.
      EXPECT_EQ(ToErrorResponse(r.error()).Code, c.status == 404 ? "NoSuchKey" : "InternalError") << c.name;
    }
  }
}

TEST(StatObject, MetadataKeepsOnlyObjectHeaders) {
  OneObject o("0123456789");
  auto r = FakeClient(o.fake)->StatObject("bkt", "obj");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->Key, "obj");
  EXPECT_EQ(r->Size, 10);
  EXPECT_EQ(r->LastModified, rt::FromUnix(1797742069));
  std::vector<std::string> names;
  for (const auto& [k, v] : r->Metadata) names.push_back(k);
  // ETag, Last-Modified and Content-Type were sent as well but have fields of their own, so they
  // must not show up here.
  EXPECT_EQ(names, std::vector<std::string>{"X-Amz-Meta-Color"});
  EXPECT_TRUE(rt::Contains(r->JSON(), "\"metadata\":{\"X-Amz-Meta-Color\":[\"blue\"]}")) << r->JSON();
}

TEST(StatObject, BadNamesSendNothing) {
  // The handler would answer 200 to anything, so a failure below can only come from the name
  // checks made before sending. RequestCount, unlike Log, would also count a location lookup.
  S3Fake fake([](const FakeRequest&) { return FakeReply{200}; });
  auto c = FakeClient(fake);
  EXPECT_FALSE(c->StatObject("B_", "obj"));
  EXPECT_FALSE(c->StatObject("bkt", ""));
  EXPECT_FALSE(c->BucketExists("B_"));
  EXPECT_FALSE(c->GetObject("B_", "obj"));
  EXPECT_EQ(fake.RequestCount(), 0u);
}

TEST(BucketExists, Answers) {
  struct Case {
    int status;
    std::string body;
    std::string want;  // "true", "false" or the error code
  } cases[] = {
      {200, "", "true"},
      {404, "", "false"},
      {404, tulvo::testing::ErrorXML("NoSuchBucket"), "false"},
      {403, "", "AccessDenied"},
  };
  for (const auto& c : cases) {
    S3Fake fake([&](const FakeRequest&) { return FakeReply{c.status, {}, c.body}; });
    auto cl = FakeClient(fake);
    // The region is cached beforehand because this fake is not wrapped in WithLocation: a lookup
    // would get the case's own status and body.
    cl->BucketLocCache().Set("bkt", "us-east-1");
    auto r = cl->BucketExists("bkt");
    std::string got = r ? (*r ? "true" : "false") : ToErrorResponse(r.error()).Code;
    EXPECT_EQ(got, c.want) << c.status;
  }
}

TEST(ObjectReader, ReadsInOrderWithOneGet) {
  OneObject o("0123456789");
  auto obj = Open(o);
  std::vector<size_t> counts;
  EXPECT_EQ(ReadToEnd(*obj, 4, &counts), "0123456789");
  // Three counts, not four: the final 2 bytes arrive in the same read as EOF. The extra read below
  // repeats EOF without a new GET.
  EXPECT_EQ(counts, (std::vector<size_t>{4, 4, 2}));
  rt::Error err;
  EXPECT_EQ(ReadChunk(*obj, 4, &err), "");
  EXPECT_EQ(err, rt::ErrEOF());
  EXPECT_EQ(o.Log(), std::vector<std::string>{"GET  "});
  EXPECT_TRUE(obj->Close().ok());
}

TEST(ObjectReader, EmptyObjectAndEmptyBuffer) {
  OneObject empty("");
  auto a = Open(empty);
  rt::Error err;
  EXPECT_EQ(ReadChunk(*a, 8, &err), "");
  EXPECT_EQ(err, rt::ErrEOF());
  (void)a->Close();  // the reads were checked

  OneObject o("abc");
  auto b = Open(o);
  EXPECT_EQ(ReadChunk(*b, 0, &err), "");
  EXPECT_TRUE(err.ok()) << err;
  // The zero-length read already sent the GET, yet it consumes nothing and reports no EOF.
  EXPECT_EQ(o.Log().size(), 1u);
  EXPECT_EQ(ReadToEnd(*b, 8), "abc");
  (void)b->Close();  // the reads were checked
}

// The cases share one reader and run in order, so the position carries over. -3 from the end of
// ten bytes gives 7. Offset 10, the size itself, is allowed, while 11 is EOF and leaves the
// position at 10, from which 2 more would be 12, again EOF.
TEST(ObjectReader, SeekCases) {
  OneObject o("0123456789");
  struct Case {
    int64_t offset;
    int whence;
    std::string want;  // position, "EOF" or the error text
  } cases[] = {
      {-3, 2, "7"},
      {1, 2, "EOF"},
      {-11, 2, "Seeking at negative offset not allowed for 2"},
      {-1, 0, "Negative position not allowed for 0"},
      {3, 3, "Invalid whence 3"},
      {10, 0, "10"},
      {11, 0, "EOF"},
      {2, 1, "EOF"},  // from 10
  };
  auto obj = Open(o);
  for (const auto& c : cases) {
    auto r = obj->Seek(c.offset, static_cast<rt::Whence>(c.whence));
    std::string got = r ? std::to_string(*r) : (r.error() == rt::ErrEOF() ? "EOF" : r.error().Message());
    EXPECT_EQ(got, c.want) << c.offset << "/" << c.whence;
  }
  EXPECT_EQ(o.Log(), std::vector<std::string>{"HEAD  "});  // one stat, nothing more
  (void)obj->Close();  // the reads were checked
}

TEST(ObjectReader, SeekThenReadIsPinnedAndRanged) {
  OneObject o("0123456789");
  auto obj = Open(o);
  EXPECT_EQ(ReadChunk(*obj, 2), "01");
  ASSERT_TRUE(obj->Seek(5, rt::SeekStart));
  EXPECT_EQ(ReadToEnd(*obj, 8), "56789");
  EXPECT_EQ(o.Log(), (std::vector<std::string>{"GET  ", "GET bytes=5- \"e1\""}));
  // A changed object fails the next pinned GET instead of mixing versions.
  o.Replace("abcdefghij", "\"e2\"");
  // The seek itself still succeeds; the change only shows when the read sends its GET with the old
  // ETag.
  ASSERT_TRUE(obj->Seek(1, rt::SeekStart));
  rt::Error err;
  ReadChunk(*obj, 4, &err);
  EXPECT_EQ(ToErrorResponse(err).Code, "PreconditionFailed") << err;
  // The failure is kept: a further read returns the same error and no bytes.
  EXPECT_EQ(ReadChunk(*obj, 4, &err), "");
  EXPECT_EQ(ToErrorResponse(err).Code, "PreconditionFailed");
  (void)obj->Close();  // the reads were checked
}

// Ranges that the reader set for its own earlier requests, by a ReadAt in the first block and by a
// read after a seek in the second, must not linger. If one did, the read from 0 would begin at "4"
// or "6".
TEST(ObjectReader, ReadFromStartAfterReaderSetRangeReadsWholeObject) {
  OneObject o("0123456789");
  {
    auto obj = Open(o);
    std::string buf(3, '\0');
    auto r = obj->ReadAt(buf, 4);
    EXPECT_EQ(std::string(buf.data(), r.n), "456");
    ASSERT_TRUE(obj->Seek(0, rt::SeekStart));
    EXPECT_EQ(ReadToEnd(*obj, 4), "0123456789");
    (void)obj->Close();  // the reads were checked
  }
  {
    auto obj = Open(o);
    EXPECT_EQ(ReadChunk(*obj, 1), "0");
    ASSERT_TRUE(obj->Seek(6, rt::SeekStart));
    EXPECT_EQ(ReadChunk(*obj, 2), "67");
    ASSERT_TRUE(obj->Seek(0, rt::SeekStart));
    EXPECT_EQ(ReadToEnd(*obj, 4), "0123456789");
    (void)obj->Close();  // the reads were checked
  }
}

TEST(ObjectReader, CallerRangeAndStat) {
  std::string data(300, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  OneObject o(data);
  GetObjectOptions opts;
  ASSERT_TRUE(opts.SetRange(100, 199).ok());
  auto a = Open(o, opts);
  std::vector<size_t> counts;
  EXPECT_EQ(ReadToEnd(*a, 32, &counts), data.substr(100, 100));
  // The range 100-199 is 100 bytes, read as three times 32 and then 4.
  EXPECT_EQ(counts, (std::vector<size_t>{32, 32, 32, 4}));
  (void)a->Close();  // the reads were checked

  auto b = Open(o, opts);
  auto st = b->Stat();
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(st->Size, 300);
  auto again = b->Stat();
  // After the Stat, the read is expected to cover all 300 bytes: its GET carries no range, only
  // If-Match with the ETag that the stat saw.
  EXPECT_EQ(ReadToEnd(*b, 64), data);
  (void)b->Close();  // the reads were checked
  auto log = o.Log();
  EXPECT_EQ(log[log.size() - 2], "HEAD  ");  // no range on the stat, and a second Stat asks nothing
  EXPECT_EQ(log.back(), "GET  \"e1\"");
}

TEST(ObjectReader, ReadAtPastEndAndClose) {
  OneObject o("0123456789");
  auto obj = Open(o);
  // The stat makes the size known first, so the offsets 10 and -1 below are judged against a known
  // end.
  ASSERT_TRUE(obj->Stat());
  std::string buf(4, '\0');
  EXPECT_EQ(obj->ReadAt(buf, 10).err, rt::ErrEOF());
  EXPECT_EQ(obj->ReadAt(buf, -1).err, rt::ErrEOF());
  auto r = obj->ReadAt(buf, 8);
  EXPECT_EQ(std::string(buf.data(), r.n), "89");
  EXPECT_TRUE(obj->Close().ok());
  const std::string closed = "Object is already closed. Bad file descriptor.";
  EXPECT_EQ(obj->Close().Message(), closed);
  EXPECT_EQ(obj->Read(buf).err.Message(), closed);
  EXPECT_EQ(obj->ReadAt(buf, 0).err.Message(), closed);
  EXPECT_EQ(obj->Seek(0, rt::SeekStart).error().Message(), closed);
  EXPECT_EQ(obj->Stat().error().Message(), closed);
}

// Opening a missing key succeeds, and the first read brings the error. Stat and Seek then return
// that stored error without another request, and Close still works.
TEST(ObjectReader, MissingObjectEndsReader) {
  OneObject o("x");
  auto c = FakeClient(o.fake);
  auto obj = *c->GetObject("bkt", "nope");
  std::string buf(4, '\0');
  auto r = obj->Read(buf);
  EXPECT_EQ(ToErrorResponse(r.err).Code, "NoSuchKey");
  size_t sent = o.fake.RequestCount();
  EXPECT_EQ(ToErrorResponse(obj->Stat().error()).Code, "NoSuchKey");
  EXPECT_EQ(ToErrorResponse(obj->Seek(0, rt::SeekStart).error()).Code, "NoSuchKey");
  EXPECT_EQ(o.fake.RequestCount(), sent);
  EXPECT_TRUE(obj->Close().ok());
}

}  // namespace
}  // namespace tulvo::s3client
