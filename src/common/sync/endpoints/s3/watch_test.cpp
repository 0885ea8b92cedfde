/*
 * Feeds made-up bucket notifications to Client::Watch and checks the events, errors and connection
 * states that come out. The watch's channels hold nothing, so its pump stands still at each send
 * until the test reads that channel. Tests must therefore read in the order the pump sends,
 * whichever channel comes next. Closing DoneChan ends the watch.
 */
#include <gtest/gtest.h>

#include "common/sync/endpoints/s3/client.h"
#include "common/sync/endpoints/s3/memory_s3.h"
#include "s3client/errors.h"

namespace tulvo::s3 {
namespace {

using testing::MemoryS3;

// The key is given URL-encoded, as the watch decodes it. The default agent does not carry the
// client's own name, so the record is not dropped as an own write.
NotificationEvent Rec(std::string name, std::string key, std::string agent = "other-client/2.0") {
  NotificationEvent e;
  e.EventName = std::move(name);
  e.EventTime = "2026-12-27T07:00:00.000Z";
  e.Key = std::move(key);
  e.Size = 42;
  e.ETag = "e1";
  e.SourceHost = "10.0.0.1";
  e.SourcePort = "5555";
  e.SourceUserAgent = std::move(agent);
  return e;
}

struct WatchFixture {
  // Declared before c, whose initialiser already uses it.
  std::shared_ptr<MemoryS3> mem = std::make_shared<MemoryS3>();
  std::shared_ptr<Client> c;
  std::shared_ptr<model::WatchObject> w;
  explicit WatchFixture(std::string root = "photos") : c(NewClientWith(rt::Background(), mem, "h", "bucket", root, {})) {
    w = *c->Watch("/");
    // The pump sends this state before it reads any notification, so no event could arrive until
    // it is taken.
    auto first = w->ConnectionInfo.Recv();
    EXPECT_EQ(first.value_or(model::WatchDisconnected), model::WatchConnected) << "a watch says first that it is connected";
  }
  ~WatchFixture() { w->DoneChan.Close(); }
  void Send(std::vector<NotificationEvent> recs) { mem->feed.Send(NotificationInfo{std::move(recs), {}}); }
  // The time limit turns a missing event into a failed check instead of a hang; the caller then
  // gets an empty event.
  model::EventInfo Next() {
    std::optional<model::EventInfo> ev;
    EXPECT_EQ(rt::Select().Recv(w->EventInfoChan, ev).After(std::chrono::seconds(30)).Wait(), 0) << "no event within 30 s";
    return ev.value_or(model::EventInfo{});
  }
};

TEST(S3Watch, CreatedRemovedAndAccessed) {
  WatchFixture f;
  EXPECT_EQ(f.mem->lastListenPrefix, "photos/");
  f.Send({Rec("s3:ObjectCreated:Put", "photos/a%20b+c.txt"), Rec("s3:ObjectRemoved:Delete", "photos/gone.txt"),
          Rec("s3:ObjectAccessed:Get", "photos/r.txt"), Rec("s3:ObjectAccessed:Put", "photos/skip.txt"),
          Rec("s3:ObjectAccessed:Head", "photos/s.txt")});
  auto c = f.Next();
  EXPECT_EQ(c.Type, model::EventCreate);
  // Both %20 and + decode to a space.
  EXPECT_EQ(c.Path, "a b c.txt");
  EXPECT_EQ(c.Size, 42);
  EXPECT_EQ(c.Etag, "e1");
  EXPECT_FALSE(c.Folder);
  EXPECT_EQ(c.Host, "10.0.0.1");
  EXPECT_EQ(c.Port, "5555");
  EXPECT_EQ(c.Time, "2026-12-27T07:00:00.000Z");
  EXPECT_EQ(c.Source.get(), static_cast<model::PathSyncSource*>(f.c.get()));
  auto r = f.Next();
  EXPECT_EQ(r.Type, model::EventRemove);
  EXPECT_EQ(r.Path, "gone.txt");
  // The record carries size 42 and tag e1, but a removal leaves both at their defaults.
  EXPECT_EQ(r.Size, 0);
  EXPECT_EQ(r.Etag, "");
  EXPECT_EQ(f.Next().Type, "ObjectAccessed:Read");
  EXPECT_EQ(f.Next().Type, "ObjectAccessed:Stat") << "other event names give nothing";
}

TEST(S3Watch, IdentityObjectsOwnWritesAndBadKeys) {
  WatchFixture f;
  auto id = Rec("s3:ObjectCreated:Put", "photos/docs/.dovra");
  id.RequestParameters = {{"X-Dovra-Session", "close-s1"}, {"Other", "v"}};
  f.Send({Rec("s3:ObjectCreated:Put", "photos/mine.txt", "S3Client (linux; amd64) tulvo-s3client/v6.0.11 dovra.sync.client.s3/1.0"),
          Rec("s3:ObjectCreated:Put", "photos/bad%zz"), id, Rec("s3:ObjectCreated:Put", "photos/docs/notes.dovra")});
  // The own write before it gives nothing, so the pump now waits with this error and must be
  // relieved before any event comes. It then goes on with the remaining records of the same
  // notification.
  auto err = f.w->ErrorChan.Recv();
  ASSERT_TRUE(err.has_value());
  EXPECT_FALSE(err->ok()) << "a key that does not decode is an error";
  auto folder = f.Next();
  EXPECT_EQ(folder.Path, "docs");
  EXPECT_TRUE(folder.Folder);
  // One identity object gives two events. The folder's loses the 6 characters of "close-", so
  // "close-s1" becomes "s1"; the file's below keeps the marker, so the end of the session is
  // signalled once.
  EXPECT_EQ(folder.Metadata->at("X-Dovra-Session"), "s1");
  EXPECT_EQ(folder.Metadata->at("Other"), "v");
  auto file = f.Next();
  EXPECT_EQ(file.Path, "docs/.dovra");
  EXPECT_FALSE(file.Folder);
  EXPECT_EQ(file.Metadata->at("X-Dovra-Session"), "close-s1");
  EXPECT_EQ(file.Size, 42);
  auto notes = f.Next();
  EXPECT_EQ(notes.Path, "docs/notes.dovra") << "only the exact name is an identity object";
  EXPECT_FALSE(notes.Folder);

  auto rm = Rec("s3:ObjectRemoved:Delete", "photos/docs/.dovra");
  f.Send({rm});
  // A removal is doubled in the same way, folder first.
  auto rf = f.Next();
  EXPECT_EQ(rf.Path, "docs");
  EXPECT_TRUE(rf.Folder);
  auto ri = f.Next();
  EXPECT_EQ(ri.Path, "docs/.dovra");
  EXPECT_EQ(ri.Etag, "");
}

TEST(S3Watch, AKeyWithANulGivesNoEvent) {
  WatchFixture f;
  f.Send({Rec("s3:ObjectCreated:Put", "photos/nul%00name.txt"), Rec("s3:ObjectRemoved:Delete", "photos/nul%00"),
          Rec("s3:ObjectCreated:Put", "photos/after.txt")});
  // %00 decodes to a NUL, so both earlier records are skipped, whether created or removed.
  EXPECT_EQ(f.Next().Path, "after.txt") << "the events of keys holding a NUL are skipped, not applied to \"nul\"";
}

TEST(S3Watch, ListeningErrors) {
  {
    WatchFixture f;
    s3client::ErrorResponse r;
    r.Code = "APINotSupported";
    r.StatusCode = 501;
    f.mem->feed.Send(NotificationInfo{{}, s3client::NewErrorResponse(r)});
    auto e = f.w->ErrorChan.Recv();
    ASSERT_TRUE(e.has_value());
    // This code gets a fixed message and ends the pump, which is why the next case needs a fixture
    // of its own.
    EXPECT_EQ(e->Message(), "API Not Supported");
  }
  {
    WatchFixture f;
    f.mem->feed.Send(NotificationInfo{{}, rt::Error::New("connection refused")});
    auto e = f.w->ErrorChan.Recv();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->Message(), "connection refused");
    // Other errors pass unchanged and are followed by the disconnected state, in this order.
    auto state = f.w->ConnectionInfo.Recv();
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(*state, model::WatchDisconnected);
  }
}

TEST(S3Watch, ClosingWithPendingRecordsEndsCleanly) {
  WatchFixture f;
  f.Send({Rec("s3:ObjectCreated:Put", "photos/1"), Rec("s3:ObjectCreated:Put", "photos/2")});
  (void)f.Next();  // drains the first notice; the next is checked
  f.w->DoneChan.Close();
  // Nobody reads the second event: the channels close and nothing blocks.
  for (;;) {
    // The pump may be blocked sending photos/2. Depending on whether the close comes first, that
    // event is still received or lost; the loop accepts both and ends once the channel is closed.
    auto ev = f.w->EventInfoChan.Recv();
    if (!ev) break;
  }
  // Waits for the error channel to close as well; no value means that closing was not reported as
  // an error.
  EXPECT_FALSE(f.w->ErrorChan.Recv().has_value());
}

}  // namespace
}  // namespace tulvo::s3
