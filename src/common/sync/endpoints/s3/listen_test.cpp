// The watch over the S3 client against the s3rver peer with the listen
// extension (tests/fakes/s3listen), over HTTPS: others' changes arrive as
// events, the endpoint's own writes do not.
#include <gtest/gtest.h>

#include <thread>

#include "common/sync/endpoints/s3/client.h"
#include "rt/select.h"
#include "rt/text.h"
#include "s3client/client.h"
#include "s3client/http/curl_transport.h"
#include "s3client/testhelpers.h"
#include "tests/fakes/s3fake/s3rver.h"
#include "tests/testutil/tempdir.h"

namespace tulvo::s3 {
namespace {

using tulvo::testing::S3rverServer;

// One client belongs to the watched endpoint and the other plays a stranger, both on the same
// bucket. Their changes are interleaved, so an event caused by the endpoint itself would show up
// in place of the one expected next.
TEST(S3Listen, OthersChangesArriveAndOwnWritesDoNot) {
  tulvo::testutil::TempDir dir;
  S3rverServer peer(TULVO_SOURCE_DIR, dir.path(), true, "tests/fakes/s3listen/listen.js");
  if (!peer.Available()) GTEST_SKIP() << peer.Reason();
  auto transport = s3client::http::NewCurlTransport({.caFile = peer.CertFile()});
  auto mine = *s3client::Client::New(peer.Endpoint(), "S3RVER", "S3RVER", true);
  mine->SetCustomTransport(transport);
  mine->BucketLocCache().Set("watched", "us-east-1");
  auto other = *s3client::Client::New(peer.Endpoint(), "S3RVER", "S3RVER", true);
  other->SetCustomTransport(transport);
  // Puts a recognisable name into the user agent, which the first event must carry back.
  other->SetAppInfo("someone-else", "2.0");
  other->BucketLocCache().Set("watched", "us-east-1");
  // With an empty object name the PUT addresses the bucket itself and so creates it.
  auto made = s3client::testing::Exchange(*other, "PUT", s3client::testing::ObjectRequest("watched", ""));
  ASSERT_EQ(made.status, 200) << made.body;

  auto ep = NewClientOver(rt::Background(), mine, peer.Endpoint(), "watched", "root", {});
  auto w = ep->Watch("/");
  ASSERT_TRUE(w.has_value());
  auto watch = *w;
  // Waits for one event. Wait gives 0 when the receive was chosen, so another value means the 30
  // seconds ran out. The result is empty then, and also if the channel closed, so callers check it
  // before use.
  auto next = [&]() -> std::optional<model::EventInfo> {
    std::optional<model::EventInfo> ev;
    if (rt::Select().Recv(watch->EventInfoChan, ev).After(std::chrono::seconds(30)).Wait() != 0) ADD_FAILURE() << "no event in 30 s";
    return ev;
  };
  auto state = watch->ConnectionInfo.Recv();
  // A closed channel counts as disconnected and fails here.
  ASSERT_EQ(state.value_or(model::WatchDisconnected), model::WatchConnected);

  // The listen request must be open before the first change.
  auto listeners = [&] {
    // Asks the peer how many listen requests it holds open. A failed request gives -1, which
    // cannot be mistaken for the awaited 1.
    s3client::http::Request req;
    req.URL = *rt::url::Parse("https://" + peer.Endpoint() + "/_listeners");
    auto r = transport->RoundTrip(req);
    if (!r.err.ok()) return -1;
    int n = std::atoi(s3client::testing::BodyOf(*r.resp).c_str());
    (void)r.resp->Body->Close();  // the body is read already
    return n;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (listeners() != 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(listeners(), 1);
  ASSERT_TRUE(other->PutObject("watched", "root/first.txt", std::make_shared<rt::StringReader>("1"), 1).err.ok());
  auto first = next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Type, model::EventCreate);
  EXPECT_EQ(first->Path, "first.txt");
  EXPECT_TRUE(rt::Contains(first->UserAgent, "someone-else/2.0")) << first->UserAgent;

  // Placed between two changes by the other client: if this upload raised an event, it would
  // arrive before "docs".
  auto wr = ep->GetWriterOn(rt::Background(), "mine.txt", 4);
  ASSERT_TRUE(wr.has_value());
  ASSERT_TRUE(wr->out->Write(std::string_view("mine")).err.ok());
  ASSERT_TRUE(wr->out->Close().ok());
  EXPECT_FALSE(wr->writeErr.Recv().has_value());
  // The content is a UUID of 36 characters, matching the length passed. One identity object gives
  // two events: first its folder, then the object itself.
  ASSERT_TRUE(other->PutObject("watched", "root/docs/.dovra", std::make_shared<rt::StringReader>("0b7c5e8e-0000-4000-8000-0000000000aa"),
                               36)
                  .err.ok());
  auto folder = next();
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->Path, "docs") << "the endpoint's own upload of mine.txt gave no event";
  EXPECT_TRUE(folder->Folder);
  auto id = next();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->Path, "docs/.dovra");
  ASSERT_TRUE(other->RemoveObject("watched", "root/first.txt").ok());
  auto removed = next();
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->Type, model::EventRemove);
  EXPECT_EQ(removed->Path, "first.txt");

  // Closing this channel ends the watch. Draining until the event channel closes waits for that
  // end before the peer is torn down.
  watch->DoneChan.Close();
  while (watch->EventInfoChan.Recv()) {
  }
}

}  // namespace
}  // namespace tulvo::s3
