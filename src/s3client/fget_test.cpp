// Downloads to a file, against the scriptable peer serving one object.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "rt/text.h"
#include "s3client/client.h"
#include "s3client/testhelpers.h"
#include "s3client/utils.h"
#include "tests/testutil/tempdir.h"

namespace tulvo::s3client {
namespace {

using testing::FakeClient;
using testing::FakeReply;
using testing::FakeRequest;
using testing::kDate;
using testing::S3Fake;
using testing::WithLocation;
namespace fs = std::filesystem;

// One object with an ETag; ranges "bytes=N-" are served. `cut` breaks the
// next GET's body after that many bytes.
struct ObjectPeer {
  // Held for the whole of a reply, so one request sees matching data, ETag and cut.
  std::mutex mu;
  std::string data = testing::Pattern(1000);
  std::string etag = "\"v1\"";
  std::optional<size_t> cut;
  S3Fake fake{WithLocation("us-east-1", [this](const FakeRequest& r) {
    std::lock_guard lk(mu);
    std::vector<std::pair<std::string, std::string>> h = {{"ETag", etag}, {"Last-Modified", kDate}};
    // A request without If-Match passes. One naming another ETag gets a 412, which is how a
    // version change between stat and GET would show.
    auto match = r.Header("if-match");
    if (!match.empty() && match != etag) {
      return FakeReply{412, h, tulvo::testing::ErrorXML("PreconditionFailed", "At least one of the pre-conditions you specified did not hold")};
    }
    if (r.method == "HEAD") return FakeReply{200, h, data};
    std::string body = data;
    int status = 200;
    if (auto range = r.Header("range"); !range.empty()) {
      // Skips the six characters of "bytes="; the parse then stops at the dash, so "bytes=300-"
      // gives 300. An offset equal to the size is refused as well: with 1000 bytes the last one
      // that can be asked for is 999.
      size_t from = std::stoul(range.substr(6));
      if (from >= data.size()) return FakeReply{416, h, tulvo::testing::ErrorXML("InvalidRange", "The requested range is not satisfiable")};
      body = data.substr(from);
      status = 206;
      // The end is inclusive: resuming at 300 of 1000 bytes answers "bytes 300-999/1000".
      h.push_back({"Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(data.size() - 1) + "/" +
                                        std::to_string(data.size())});
    }
    FakeReply reply{status, h, body};
    reply.cutBodyAt = cut;
    // The cut serves one GET, so the following download gets its whole body. HEAD, 412 and 416
    // replies return earlier and leave it armed.
    cut.reset();
    return reply;
  })};
  std::vector<FakeRequest> Gets() const {
    std::vector<FakeRequest> out;
    for (const auto& r : fake.Requests()) {
      // Requests with a query are dropped, so the counts and header checks below see plain object
      // downloads.
      if (r.method == "GET" && r.query.empty()) out.push_back(r);
    }
    return out;
  }
};

// A file that cannot be opened reads as an empty string, so tests that care whether it exists ask
// separately.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(FGetObject, WritesThroughAPartFileIntoNewFolders) {
  ObjectPeer peer;
  auto c = FakeClient(peer.fake);
  tulvo::testutil::TempDir dir;
  auto dest = fs::path(dir.path()) / "a" / "b" / "report.txt";
  auto err = c->FGetObject("bkt", "obj", dest.string());
  ASSERT_TRUE(err.ok()) << err;
  EXPECT_TRUE(Slurp(dest) == peer.data);
  EXPECT_FALSE(fs::exists(dest.string() + "v1.part.s3client"));
  struct stat st {};
  ASSERT_EQ(::stat((fs::path(dir.path()) / "a").c_str(), &st), 0);
  // Each missing folder is made by its own mkdir with mode 0700, the outermost included.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  // The mode was given when the part file was opened, and the rename carries it over to the
  // destination.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto gets = peer.Gets();
  ASSERT_EQ(gets.size(), 1u);
  // A new part file has size zero, so no range is set and the whole object is asked for.
  EXPECT_EQ(gets[0].Header("range"), "");
  EXPECT_EQ(gets[0].Header("if-match"), "\"v1\"") << "the bytes come from the version stat saw";

  // An existing file is replaced; a folder is refused before any request.
  peer.data = testing::Pattern(10);
  // The ETag is still v1, but the first part file was renamed away. This call therefore starts
  // from an empty one and does not append to the earlier 1000 bytes.
  ASSERT_TRUE(c->FGetObject("bkt", "obj", dest.string()).ok());
  EXPECT_TRUE(Slurp(dest) == peer.data);
  size_t before = peer.fake.RequestCount();
  err = c->FGetObject("bkt", "obj", dir.path());
  EXPECT_EQ(err.ok() ? "" : err.Message(), "fileName is a directory.");
  EXPECT_EQ(peer.fake.RequestCount(), before);
}

TEST(FGetObject, ABrokenDownloadResumesFromItsPartFile) {
  ObjectPeer peer;
  peer.cut = 300;
  auto c = FakeClient(peer.fake);
  // The peer cuts a single GET, so a retry within the client could finish the download and hide
  // the failure expected below.
  c->SetRetrySettings({1, std::chrono::milliseconds(1), std::chrono::milliseconds(1)});
  tulvo::testutil::TempDir dir;
  auto dest = (fs::path(dir.path()) / "f.bin").string();
  std::ofstream(dest) << "old contents";
  // The tag is the ETag without its quotes. Had they been kept, partFileTag would have turned them
  // into underscores and added a digest.
  auto part = dest + "v1.part.s3client";
  EXPECT_FALSE(c->FGetObject("bkt", "obj", dest).ok());
  EXPECT_TRUE(Slurp(dest) == "old contents") << "the destination is only replaced at the end";
  std::string kept = Slurp(part);
  ASSERT_EQ(kept.size(), 300u);
  EXPECT_TRUE(kept == peer.data.substr(0, 300));

  // The second call finds 300 bytes in the part file, asks for the rest, and appends the 700 bytes
  // of the 206 reply to reach 1000.
  ASSERT_TRUE(c->FGetObject("bkt", "obj", dest).ok());
  EXPECT_TRUE(Slurp(dest) == peer.data);
  EXPECT_EQ(peer.Gets().back().Header("range"), "bytes=300-");
  EXPECT_FALSE(fs::exists(part));

  // A part file that already holds every byte needs no GET.
  std::ofstream(part, std::ios::binary) << peer.data;
  size_t gets = peer.Gets().size();
  // The part file's 1000 bytes equal the object's size: too few to be truncated, too many to need
  // a download. Only the stat request, the sync and the rename remain.
  ASSERT_TRUE(c->FGetObject("bkt", "obj", dest).ok());
  EXPECT_EQ(peer.Gets().size(), gets);
  EXPECT_TRUE(Slurp(dest) == peer.data);
}

TEST(FGetObject, PartFileNamesFollowTheVersion) {
  struct Case {
    std::string name, etag, partName;  // partName: what the part file is called
  } cases[] = {
      {"plain", "\"abc-2\"", "f.binabc-2.part.s3client"},
      {"empty", "", "f.bin.part.s3client"},
      {"hostile", "\"/../x\"", "f.bin____x-" + sum256Hex("/../x").substr(0, 16) + ".part.s3client"},
  };
  // Every case needs its own peer, because the cut is used up by one GET, and its own folder,
  // because the listing must show nothing else. The broken download leaves the part file behind to
  // be inspected. In the hostile case both slashes and both dots become underscores, giving
  // "____x", and the digest is taken over the tag before that change.
  for (const auto& k : cases) {
    ObjectPeer peer;
    peer.etag = k.etag;
    peer.cut = 100;
    auto c = FakeClient(peer.fake);
    c->SetRetrySettings({1, std::chrono::milliseconds(1), std::chrono::milliseconds(1)});
    tulvo::testutil::TempDir dir;
    auto dest = (fs::path(dir.path()) / "f.bin").string();
    EXPECT_FALSE(c->FGetObject("bkt", "obj", dest).ok()) << k.name;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    // Comparing the full listing also proves that no destination file was created by the failed
    // download.
    EXPECT_EQ(names, std::vector<std::string>{k.partName}) << k.name;
  }

  // What no header can carry is still kept out of a name.
  EXPECT_EQ(partFileTag(std::string("a\0b", 3)), "a_b-" + sum256Hex(std::string("a\0b", 3)).substr(0, 16));
  // All 70 characters are allowed ones, yet the length alone forces the digest: the first 64 stay
  // and the hash covers all 70, so long tags with the same start get different names.
  EXPECT_EQ(partFileTag(std::string(70, 'e')), std::string(64, 'e') + "-" + sum256Hex(std::string(70, 'e')).substr(0, 16));

  // Another version starts a part file of its own from the first byte.
  ObjectPeer peer;
  auto c = FakeClient(peer.fake);
  tulvo::testutil::TempDir dir;
  auto dest = (fs::path(dir.path()) / "f.bin").string();
  std::ofstream(dest + "v0.part.s3client") << "stale bytes";
  ASSERT_TRUE(c->FGetObject("bkt", "obj", dest).ok());
  // The v0 leftovers have another name, so the v1 part file starts at size zero and no range is
  // sent.
  EXPECT_EQ(peer.Gets().back().Header("range"), "");
  EXPECT_TRUE(Slurp(dest) == peer.data);
  // Part files of other versions are left in place.
  EXPECT_TRUE(fs::exists(dest + "v0.part.s3client"));
}

TEST(FGetObject, StatHonoursCancellation) {
  ObjectPeer peer;
  auto c = FakeClient(peer.fake);
  tulvo::testutil::TempDir dir;
  auto cc = rt::WithCancel(rt::Background());
  cc.cancel();
  auto err = c->FGetObjectWithContext(cc.ctx, "bkt", "obj", (fs::path(dir.path()) / "f").string());
  EXPECT_FALSE(err.ok());
  EXPECT_TRUE(rt::Contains(err.String(), "context canceled")) << err;
  // Only HEAD is ruled out, so the check does not depend on whether some other request went out
  // before the stat.
  for (const auto& r : peer.fake.Requests()) EXPECT_NE(r.method, "HEAD");
  // An empty object name fails the name check, ahead of any file or network work.
  EXPECT_FALSE(c->FGetObject("bkt", "", (fs::path(dir.path()) / "f").string()).ok());
}

}  // namespace
}  // namespace tulvo::s3client
