/*
 * Drives the S3 endpoint client against an in-memory bucket and checks both what its calls return
 * and what the bucket holds afterwards. Apart from the check of identity object names, the tests
 * build a Fixture, seed objects with Put, script errors with Fail, call the client, then read back
 * keys, contents and request counts. A folder is known by the ".dovra" object under it, whose
 * content is the folder's UUID, so many checks look at that key. Uploads finish on another thread:
 * after closing a writer, a test waits on its done or error channel before it looks at the bucket.
 */
#include "common/sync/endpoints/s3/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/sync/endpoints/memory/memdb.h"
#include "common/sync/endpoints/s3/memory_s3.h"
#include "rt/rpcerror.h"
#include "rt/text.h"

namespace tulvo::s3 {
namespace {

using testing::MemoryS3;

// One private bucket and one client over it. mem is declared before c because members are
// initialised in declaration order and the client's initialiser uses it. The name "bucket" has to
// match the one MemoryS3 lists by default, or loading the root fails as not found. An empty root
// makes the endpoint cover the whole bucket.
struct Fixture {
  std::shared_ptr<MemoryS3> mem = std::make_shared<MemoryS3>();
  std::shared_ptr<Client> c;
  explicit Fixture(std::string root = "", model::EndpointOptions opts = {})
      : c(NewClientWith(rt::Background(), mem, "127.0.0.1:9000", "bucket", root, opts)) {}
};

// Gives a folder node; tests that need a file change the type to LEAF afterwards. An empty uuid
// leaves it to the client to generate one.
model::NodePtr Folder(const std::string& path, const std::string& uuid) {
  auto n = std::make_shared<::tree::Node>();
  n->set_path(path);
  n->set_type(::tree::COLLECTION);
  n->set_uuid(uuid);
  return n;
}

TEST(S3Paths, KeysAndLocalPaths) {
  Fixture f("photos/");
  EXPECT_EQ(f.c->RootPath, "photos") << "a trailing slash of the root is dropped";
  EXPECT_EQ(f.c->GetEndpointInfo().URI, "s3://127.0.0.1:9000/bucket/photos");
  EXPECT_EQ(Fixture().c->GetEndpointInfo().URI, "s3://127.0.0.1:9000/bucket");
  struct Case {
    std::string root, path, key;
  } cases[] = {
      {"photos", "a/b.txt", "photos/a/b.txt"}, {"photos", "/a/b.txt", "photos/a/b.txt"}, {"photos", "", "photos/"},
      {"", "a/b.txt", "a/b.txt"},              {"", "/a", "a"},                          {"a/b", "c", "a/b/c"},
  };
  // The root is set at construction, so each case needs its own client. A leading slash of the
  // path is dropped, which gives "photos/a/b.txt" and not "photos//a/b.txt". An empty path keeps
  // the separator ("photos/"), and an empty root adds none, so "/a" becomes the key "a".
  for (const auto& k : cases) EXPECT_EQ(Fixture(k.root).c->getFullPath(k.path), k.key) << k.root << " " << k.path;
  EXPECT_EQ(f.c->getLocalPath("photos/a/b.txt"), "a/b.txt");
  EXPECT_EQ(f.c->getLocalPath("photos"), "");
  EXPECT_EQ(f.c->getLocalPath("other/x"), "other/x") << "a key outside the root maps to itself";
  EXPECT_EQ(f.c->getLocalPath("photosx/y"), "photosx/y") << "only whole folder names are the root";
  // folderIdKey is static and knows no root. It trims slashes at both ends before adding the name,
  // so the empty path gives ".dovra" without a leading slash.
  EXPECT_EQ(Client::folderIdKey("/a/b/"), "a/b/.dovra");
  EXPECT_EQ(Client::folderIdKey(""), ".dovra");

  Fixture n("racine");
  n.c->SetServerRequiresNormalization();
  const std::string nfc = "caf\xc3\xa9";   // é composed
  const std::string nfd = "cafe\xcc\x81";  // e + combining acute
  // The two spellings look alike but differ in bytes: five for the composed form, six for the
  // decomposed one. S3 compares keys by bytes, so keys are decomposed on the way out and paths
  // composed again on the way back; converting one way only would make a file look like two.
  EXPECT_EQ(n.c->getFullPath(nfc), "racine/" + nfd);
  EXPECT_EQ(n.c->getLocalPath("racine/" + nfd), nfc);
  EXPECT_TRUE(n.c->GetEndpointInfo().RequiresNormalization);
}

// The last path segment must be exactly ".dovra". A plain suffix test would also take the user's
// file "a/notes.dovra", and "a/.dovra/" is refused because its last segment is empty.
TEST(S3Paths, IdentityObjectsAreRecognisedByTheirWholeName) {
  struct Case {
    const char* key;
    bool id;
  } cases[] = {{".dovra", true}, {"a/.dovra", true}, {"a/b/.dovra", true}, {"a/notes.dovra", false}, {"notes.dovra", false},
               {"a/.dovra/", false}, {"a/.dovrax", false}};
  for (const auto& k : cases) EXPECT_EQ(IsFolderIdObject(k.key), k.id) << k.key;
}

TEST(S3Load, RootIsTheBucketAndAMissingBucketIsNotFound) {
  Fixture f;
  auto root = f.c->LoadNode(rt::Background(), "/");
  ASSERT_TRUE(root.has_value()) << root.error().Message();
  EXPECT_EQ((*root)->type(), ::tree::COLLECTION);
  // The root has no object of its own to take a time from: this is the time MemoryS3 lists beside
  // the bucket's name.
  EXPECT_EQ((*root)->mtime(), 1600000000);
  EXPECT_EQ((*root)->size(), 0);
  EXPECT_EQ((*root)->uuid().size(), 36u) << "the bucket root gets its identity object";
  EXPECT_TRUE(f.mem->Has(".dovra"));

  // Existence is judged by the bucket list alone, so replacing the list is enough to make the
  // bucket disappear. The empty path names the root just as "/" does above.
  f.mem->buckets = {{"other", rt::FromUnix(1)}};
  auto missing = f.c->LoadNode(rt::Background(), "");
  ASSERT_FALSE(missing.has_value());
  auto rec = rt::ParseRPCError(missing.error());
  EXPECT_EQ(rec.Id, "bucket.not.found");
  EXPECT_EQ(rec.Code, 404);
  EXPECT_EQ(rec.Detail, "cannot find bucket bucket");
  // The error has to answer both ways of asking: by its id and code, and through the general
  // IsNotExist test.
  EXPECT_TRUE(rt::IsNotExist(missing.error()));
}

TEST(S3Load, FilesAndFolders) {
  Fixture f("root");
  // Three shapes to tell apart: an object with its UUID in metadata, a folder with an identity
  // object, and "bare", which exists only as part of another object's key.
  f.mem->Put("root/a.txt", "hello", {{"X-Amz-Meta-Dovra-Node-Uuid", "u-1"}});
  f.mem->Put("root/docs/.dovra", "folder-uuid");
  f.mem->Put("root/bare/x.txt", "x");

  auto file = f.c->LoadNode(rt::Background(), "a.txt");
  ASSERT_TRUE(file.has_value()) << file.error().Message();
  EXPECT_EQ((*file)->type(), ::tree::LEAF);
  EXPECT_EQ((*file)->uuid(), "u-1");
  EXPECT_EQ((*file)->etag(), model::StringContentToETag("hello")) << "quotes removed";
  EXPECT_EQ((*file)->size(), 5);
  EXPECT_EQ((*file)->mode(), 0777);
  EXPECT_EQ((*file)->path(), "a.txt");

  auto docs = f.c->LoadNode(rt::Background(), "docs");
  ASSERT_TRUE(docs.has_value()) << docs.error().Message();
  EXPECT_EQ((*docs)->type(), ::tree::COLLECTION);
  EXPECT_EQ((*docs)->uuid(), "folder-uuid");
  EXPECT_EQ((*docs)->size(), 11) << "a folder carries its identity object's size";

  auto bare = f.c->LoadNode(rt::Background(), "bare");
  ASSERT_FALSE(bare.has_value()) << "a folder without identity object is not found by a load";
  EXPECT_TRUE(rt::IsNotExist(bare.error()));
  // Loading "bare" must not create the object it lacks. That differs from the bucket root, whose
  // load writes one.
  EXPECT_FALSE(f.mem->Has("root/bare/.dovra"));
}

TEST(S3Load, PlainSizes) {
  // The stored object is 4 bytes in each case. A number in the metadata wins over that (123).
  // "unknown" asks the computer if one is set (77) and otherwise falls back to the stored size
  // (4). Text that is no number gives 0, not the stored size.
  struct Case {
    std::string clear;
    bool computer;
    int64_t want;
  } cases[] = {{"123", false, 123}, {"unknown", false, 4}, {"unknown", true, 77}, {"abc", false, 0}};
  for (const auto& k : cases) {
    Fixture f;
    f.mem->Put("f.bin", "data", {{"X-Amz-Meta-Dovra-Clear-Size", k.clear}, {"X-Amz-Meta-Dovra-Node-Uuid", "n"}});
    // Filled in by the computer, which shows that it is called with the UUID of the node being
    // loaded.
    std::string asked;
    if (k.computer) {
      f.c->SetPlainSizeComputer([&](const std::string& uuid) -> rt::Result<int64_t> {
        asked = uuid;
        return 77;
      });
    }
    auto n = f.c->LoadNode(rt::Background(), "f.bin");
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ((*n)->size(), k.want) << k.clear;
    if (k.computer) {
      EXPECT_EQ(asked, "n");
    }
  }
}

TEST(S3Load, FolderIdentity) {
  // Browse-only: a stable identifier and nothing written.
  Fixture b("", {.BrowseOnly = true});
  b.mem->Put("docs/.dovra", "  \n");  // white space only counts as missing
  auto one = b.c->LoadNode(rt::Background(), "docs");
  auto two = b.c->LoadNode(rt::Background(), "docs");
  ASSERT_TRUE(one.has_value() && two.has_value());
  // Nothing is stored between the two loads, so equal values mean that the identifier is derived
  // and not drawn at random.
  EXPECT_EQ((*one)->uuid(), (*two)->uuid());
  // A derived identifier has 40 characters and a generated UUID 36, so the length tells which path
  // was taken.
  EXPECT_EQ((*one)->uuid().size(), 40u);
  EXPECT_EQ(b.mem->Count("put"), 0);
  // The prefix takes part in the derivation: the same folder key gives another identifier once it
  // is set.
  Fixture p("", {.BrowseOnly = true, .Properties = {{"stableUuidPrefix", "pre"}}});
  p.mem->Put("docs/.dovra", "");
  EXPECT_NE((*p.c->LoadNode(rt::Background(), "docs"))->uuid(), (*one)->uuid());

  // A blank identity object gets a new UUID written.
  Fixture w;
  w.mem->Put("docs/.dovra", " ");
  auto n = w.c->LoadNode(rt::Background(), "docs");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ((*n)->uuid().size(), 36u);
  EXPECT_EQ(w.mem->Get("docs/.dovra").data, (*n)->uuid());
  EXPECT_EQ(w.mem->Get("docs/.dovra").contentType, "text/plain");

  // A read that fails for another reason than absence never replaces it.
  Fixture r;
  r.mem->Put("docs/.dovra", "keep-me");
  // Only "get" fails here. Treating this error like a missing object would write a new UUID over
  // "keep-me", and the folder would lose its identity after a passing network error.
  r.mem->Fail("get", "docs/.dovra", rt::Error::New("connection reset"));
  auto bad = r.c->LoadNode(rt::Background(), "docs");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(r.mem->Get("docs/.dovra").data, "keep-me");
  EXPECT_EQ(r.mem->Count("put"), 0);
}

TEST(S3Write, CreateNode) {
  Fixture f("root");
  auto file = Folder("a.txt", "u");
  file->set_type(::tree::LEAF);
  // Files are refused because their content goes through GetWriterOn; this call creates folders
  // only.
  EXPECT_EQ(f.c->CreateNode(rt::Background(), file, false).Message(), "This is a DataSyncTarget, use PutNode for leafs instead of CreateNode");
  ASSERT_TRUE(f.c->CreateNode(rt::Background(), Folder("docs/sub", "u-sub"), false).ok());
  EXPECT_EQ(f.mem->Get("root/docs/sub/.dovra").data, "u-sub");
  // The empty path stands for the endpoint's root, so the identity lands at "root/.dovra". For a
  // client without a root, "/" gives ".dovra" at the top of the bucket.
  ASSERT_TRUE(f.c->CreateNode(rt::Background(), Folder("", "u-root"), false).ok());
  EXPECT_EQ(f.mem->Get("root/.dovra").data, "u-root");
  Fixture whole;
  ASSERT_TRUE(whole.c->CreateNode(rt::Background(), Folder("/", "u-bucket"), false).ok());
  EXPECT_EQ(whole.mem->Get(".dovra").data, "u-bucket");
}

TEST(S3Write, DeleteNode) {
  Fixture f;
  // "report" is at once an object, a folder and the start of an unrelated name. Deleting by the
  // bare prefix "report" would take "report-2020.pdf" too; only the exact key and the keys below
  // "report/" may go.
  for (auto k : {"report", "report/a", "report/.dovra", "report/b/c", "report-2020.pdf"}) f.mem->Put(k, "x");
  ASSERT_TRUE(f.c->DeleteNode(rt::Background(), "report").ok());
  EXPECT_EQ(f.mem->Keys(), std::vector<std::string>{"report-2020.pdf"});
  // Deleting what does not exist succeeds, so a delete can be repeated.
  EXPECT_TRUE(f.c->DeleteNode(rt::Background(), "nothing-here").ok());

  // The root of a whole-bucket task (or of a folder task) is never deleted.
  for (std::string root : {"", "photos"}) {
    Fixture r(root);
    r.mem->Put(root.empty() ? "a" : root + "/a", "x");
    // Both spellings of the root are tried. The zero counts below show that the refusal comes
    // before any request, even a listing.
    for (auto p : {"", "/"}) EXPECT_FALSE(r.c->DeleteNode(rt::Background(), p).ok()) << root;
    EXPECT_EQ(r.mem->Count("remove"), 0);
    EXPECT_EQ(r.mem->Count("list"), 0);
  }

  Fixture e;
  for (auto k : {"d/1", "d/2", "d/3"}) e.mem->Put(k, "x");
  e.mem->Fail("remove", "d/2", rt::Error::New("denied"));
  EXPECT_EQ(e.c->DeleteNode(rt::Background(), "d").Message(), "denied");
  // Keys are listed in sorted order: d/1 is gone when d/2 fails, and d/3 is not tried.
  EXPECT_EQ(e.mem->Keys(), (std::vector<std::string>{"d/2", "d/3"})) << "the first failure stops the delete";
}

TEST(S3Write, MoveNode) {
  Fixture f("r");
  f.mem->Put("r/old/.dovra", "fid");
  f.mem->Put("r/old/a.txt", "aaa", {{"X-Amz-Meta-Dovra-Node-Uuid", "ua"}});
  f.mem->Put("r/old/sub/b.txt", "bbb");
  // Shares the characters "r/old" with the moved folder without being inside it, so it must stay
  // where it is.
  f.mem->Put("r/old-2/keep", "k");
  ASSERT_TRUE(f.c->MoveNode(rt::Background(), "old", "new").ok());
  EXPECT_EQ(f.mem->Keys(), (std::vector<std::string>{"r/new/.dovra", "r/new/a.txt", "r/new/sub/b.txt", "r/old-2/keep"}));
  EXPECT_EQ(f.mem->Get("r/new/a.txt").meta.at("X-Amz-Meta-Dovra-Node-Uuid"), "ua");
  EXPECT_EQ(f.mem->Get("r/new/.dovra").data, "fid");

  // The copies would land under the very prefix that is being moved.
  EXPECT_FALSE(f.c->MoveNode(rt::Background(), "new", "new/inside").ok()) << "a folder cannot move into itself";
  EXPECT_FALSE(f.c->MoveNode(rt::Background(), "", "x").ok());

  // A copy that fails ends the move: what moved stays moved, the rest stays.
  Fixture c;
  for (auto k : {"d/1", "d/2", "d/3"}) c.mem->Put(k, "x");
  c.mem->Fail("copy", "d/2", rt::Error::New("copy refused"));
  auto err = c.c->MoveNode(rt::Background(), "d", "e");
  EXPECT_TRUE(rt::Contains(err.Message(), "copy refused")) << err.Message();
  // d/1 is already gone although d/2 was never copied, so each object is copied and removed before
  // the next one starts. Copying everything first would have left d/1 in place.
  EXPECT_EQ(c.mem->Keys(), (std::vector<std::string>{"d/2", "d/3", "e/1"}));

  // A removal that fails is reported too: the object is then under both keys.
  Fixture r;
  r.mem->Put("f.txt", "x");
  r.mem->Fail("remove", "f.txt", rt::Error::New("remove refused"));
  err = r.c->MoveNode(rt::Background(), "f.txt", "g.txt");
  EXPECT_TRUE(rt::Contains(err.Message(), "remove refused")) << err.Message();
  // The copy comes before the removal, so a failure between the two leaves a duplicate and not a
  // loss.
  EXPECT_TRUE(r.mem->Has("f.txt") && r.mem->Has("g.txt"));
}

TEST(S3Write, MovingObjectsAbove5GiBCopiesThemInPartsWithTheirMetadata) {
  Fixture f;
  f.mem->Put("big/huge.bin", "", {{"X-Amz-Meta-Dovra-Node-Uuid", "uh"}});
  {
    // Put cannot claim a size, so the entry is edited directly under the bucket's lock. The scope
    // must end before MoveNode: the bucket's operations take the same mutex, which is not
    // recursive.
    std::lock_guard<std::mutex> l(f.mem->mu);
    f.mem->objects["big/huge.bin"].size = int64_t{6} << 30;
    f.mem->objects["big/huge.bin"].contentType = "video/mp4";
  }
  f.mem->Put("big/small.txt", "s");
  ASSERT_TRUE(f.c->MoveNode(rt::Background(), "big", "moved").ok());
  auto core = f.mem->core();
  // 6 GiB is 6144 MiB, and 96 requests for it make parts of 64 MiB.
  EXPECT_EQ(core->partCopies, 96);
  EXPECT_EQ(f.mem->Count("copy"), 1) << "the small object takes one copy request";
  // The fake adds up the part lengths it is asked for, so the exact total shows that no range is
  // left out or counted twice.
  EXPECT_EQ(f.mem->Get("moved/huge.bin").Size(), int64_t{6} << 30);
  // Completing a multipart upload takes nothing over from the source. Metadata and content type
  // survive only because the client hands them over when it starts the upload.
  EXPECT_EQ(f.mem->Get("moved/huge.bin").meta.at("X-Amz-Meta-Dovra-Node-Uuid"), "uh");
  EXPECT_EQ(f.mem->Get("moved/huge.bin").contentType, "video/mp4");
  EXPECT_FALSE(f.mem->Has("big/huge.bin"));

  Fixture n;
  n.mem->NoCore();
  n.mem->Put("h.bin", "");
  {
    std::lock_guard<std::mutex> l(n.mem->mu);
    // The smallest size that no longer fits a single copy request, so the move needs the multipart
    // core that NoCore took away.
    n.mem->objects["h.bin"].size = MaxSingleCopySize + 1;
  }
  EXPECT_TRUE(rt::Contains(n.c->MoveNode(rt::Background(), "h.bin", "i.bin").Message(), "cannot convert MockableS3 to s3client.Client"));
  // The copy failed, so the source must not have been removed.
  EXPECT_TRUE(n.mem->Has("h.bin"));
}

TEST(S3Write, UpdateNodeUuidKeepsTheOtherMetadata) {
  Fixture f;
  // Metadata is changed by copying the object onto itself with a replacement set. That set is
  // taken as a whole, so whatever the client does not send back, such as the colour or the content
  // type, would be lost.
  f.mem->Put("a.txt", "x", {{"X-Amz-Meta-Colour", "blue"}, {"X-Amz-Meta-Dovra-Node-Uuid", "old"}});
  {
    std::lock_guard<std::mutex> l(f.mem->mu);
    f.mem->objects["a.txt"].contentType = "text/plain";
  }
  auto n = Folder("a.txt", "");
  n->set_type(::tree::LEAF);
  auto r = f.c->UpdateNodeUuid(rt::Background(), n);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ((*r)->uuid().size(), 36u);
  auto o = f.mem->Get("a.txt");
  EXPECT_EQ(o.meta.at("X-Amz-Meta-Dovra-Node-Uuid"), (*r)->uuid());
  EXPECT_EQ(o.meta.at("X-Amz-Meta-Colour"), "blue");
  EXPECT_EQ(o.contentType, "text/plain");
  // The fake's stat mixes this response header in with the metadata, and the client has to filter
  // it out.
  EXPECT_FALSE(f.mem->lastCopyMeta.contains("X-Amz-Request-Id")) << "only metadata is sent back";

  // The node gets its new UUID even when the copy fails.
  f.mem->Fail("copy", "", rt::Error::New("copy refused"));
  auto m = Folder("a.txt", "");
  m->set_type(::tree::LEAF);
  EXPECT_FALSE(f.c->UpdateNodeUuid(rt::Background(), m).has_value());
  EXPECT_EQ(m->uuid().size(), 36u);

  // A folder's UUID is written as the content of its identity object, so the copy failure still in
  // force does not matter here. A UUID the node already has is kept.
  auto dir = f.c->UpdateNodeUuid(rt::Background(), Folder("docs", "fu"));
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(f.mem->Get("docs/.dovra").data, "fu");
}

TEST(S3Write, WriterUploadsOnCloseAndDiscardsOnCancel) {
  Fixture f("root");
  auto w = f.c->GetWriterOn(rt::Background(), "dir/f.bin", 11);
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE(w->out->Write(std::string_view("hello world")).err.ok());
  ASSERT_TRUE(w->out->Close().ok());
  // An empty result means that the channel was closed without a value. Waiting for it is what
  // allows the bucket to be read next.
  EXPECT_FALSE(w->writeDone.Recv().has_value()) << "done closes";
  EXPECT_FALSE(w->writeErr.Recv().has_value()) << "no failure";
  EXPECT_EQ(f.mem->Get("root/dir/f.bin").data, "hello world");
  EXPECT_EQ(f.mem->Get("root/dir/f.bin").contentType, "application/octet-stream");

  auto reader = f.c->GetReaderOn("dir/f.bin");
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(rt::ReadAll(**reader).data, "hello world");

  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  auto c = f.c->GetWriterOn(ctx, "dir/cancelled.bin", 5);
  ASSERT_TRUE(c.has_value());
  // Runs on its own thread so that the test can cancel while the write may still be waiting. It
  // offers 3 of the 5 announced bytes, and its copy of out keeps the writer alive until it is
  // done.
  rt::Go([out = c->out] { (void)out->Write(std::string_view("par")); });  // the cancel decides the outcome
  cancel();
  (void)c->out->Close();  // cancelled: the test checks what the bucket kept
  auto e = c->writeErr.Recv();
  ASSERT_TRUE(e.has_value()) << "a cancelled write fails";
  EXPECT_FALSE(e->ok());
  EXPECT_FALSE(c->writeDone.TryRecv().has_value()) << "the done channel is not ready on failure";
  EXPECT_FALSE(f.mem->Has("root/dir/cancelled.bin"));

  // The fake reads the whole content before it answers, so the refusal is looked for on the error
  // channel and not in the results of Write or Close.
  f.mem->Fail("put", "root/dir/refused.bin", rt::Error::New("quota"));
  auto r = f.c->GetWriterOn(rt::Background(), "dir/refused.bin", 1);
  (void)r->out->Write(std::string_view("x"));  // the refusal is checked below
  (void)r->out->Close();  // the refusal is checked below
  auto re = r->writeErr.Recv();
  ASSERT_TRUE(re.has_value());
  EXPECT_EQ(re->Message(), "quota");
}

TEST(S3Write, ManyWritersAtOnceUploadOnTheEndpointsFixedWorkers) {
  Fixture f("root");
  // Three times as many uploads as workers, so some have to wait for a free one.
  constexpr int kWriters = 3 * static_cast<int>(proc::kUploadWorkers);
  std::vector<std::thread> writers;
  std::atomic<int> stored{0};
  for (int i = 0; i < kWriters; ++i) {
    // i is captured by value because the loop goes on while the thread runs. A failing ASSERT
    // leaves only this lambda, so the count of stored files is what shows that every writer
    // reached its end.
    writers.emplace_back([&, i] {
      const std::string content = "content " + std::to_string(i);
      auto w = f.c->GetWriterOn(rt::Background(), "many/f" + std::to_string(i), static_cast<int64_t>(content.size()));
      ASSERT_TRUE(w.has_value());
      ASSERT_TRUE(w->out->Write(content).err.ok());
      ASSERT_TRUE(w->out->Close().ok());
      EXPECT_FALSE(w->writeDone.Recv().has_value());
      if (!w->writeErr.Recv().has_value()) ++stored;
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(stored.load(), kWriters);
  for (int i = 0; i < kWriters; ++i) EXPECT_EQ(f.mem->Get("root/many/f" + std::to_string(i)).data, "content " + std::to_string(i));
  // The limit is checked from both sides: what the bucket saw running at once, and what the client
  // counted itself.
  EXPECT_LE(f.mem->putsPeak.load(), static_cast<int>(proc::kUploadWorkers));
  EXPECT_LE(f.c->PeakUploads(), proc::kUploadWorkers);

  // A writer dropped unclosed stores nothing and frees its worker.
  {
    auto dropped = f.c->GetWriterOn(rt::Background(), "many/dropped", 3);
    ASSERT_TRUE(dropped.has_value());
    auto errs = dropped->writeErr;
    // Destroys the writer without Close. The upload must end with an error, or a partial object
    // would be stored as if complete.
    dropped->out.reset();
    auto e = errs.Recv();
    ASSERT_TRUE(e.has_value());
    EXPECT_FALSE(e->ok());
  }
  EXPECT_FALSE(f.mem->Has("root/many/dropped"));
  auto after = f.c->GetWriterOn(rt::Background(), "many/after", 1);
  ASSERT_TRUE(after.has_value());
  ASSERT_TRUE(after->out->Write(std::string_view("a")).err.ok());
  ASSERT_TRUE(after->out->Close().ok());
  EXPECT_FALSE(after->writeErr.Recv().has_value());
  EXPECT_EQ(f.mem->Get("root/many/after").data, "a");
}

TEST(S3Write, TheSnapshotFollowsTheEndpointsWrites) {
  Fixture f("root");
  auto snap = memory::NewMemDB();
  // Set before the first write, since the snapshot is fed by the endpoint's own operations and
  // starts empty.
  f.c->SetUpdateSnapshot(snap);
  auto has = [&](const std::string& p) { return snap->LoadNode(rt::Background(), p).has_value(); };
  ASSERT_TRUE(f.c->CreateNode(rt::Background(), Folder("docs", "u-docs"), false).ok());
  EXPECT_TRUE(has("docs"));
  // The identity object is a node of its own in the snapshot, beside the folder it describes.
  EXPECT_TRUE(has("docs/.dovra"));
  auto w = f.c->GetWriterOn(rt::Background(), "docs/f.txt", 3);
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE(w->out->Write(std::string_view("abc")).err.ok());
  ASSERT_TRUE(w->out->Close().ok());
  EXPECT_FALSE(w->writeDone.Recv().has_value());
  auto written = snap->LoadNode(rt::Background(), "docs/f.txt");
  ASSERT_TRUE(written.has_value()) << "a finished upload is in the snapshot before its done channel closes";
  EXPECT_EQ((*written)->etag(), model::StringContentToETag("abc"));
  ASSERT_TRUE(f.c->MoveNode(rt::Background(), "docs", "papers").ok());
  EXPECT_TRUE(has("papers/f.txt"));
  EXPECT_FALSE(has("docs/f.txt"));
  ASSERT_TRUE(f.c->DeleteNode(rt::Background(), "papers/f.txt").ok());
  EXPECT_FALSE(has("papers/f.txt"));
  // A failed write leaves the snapshot as it was.
  f.mem->Fail("remove", "", rt::Error::New("denied"));
  // The empty key makes every removal fail. The snapshot may change only after the bucket did, or
  // it would report a folder as gone that still exists.
  EXPECT_FALSE(f.c->DeleteNode(rt::Background(), "papers").ok());
  EXPECT_TRUE(has("papers"));
}

}  // namespace
}  // namespace tulvo::s3
