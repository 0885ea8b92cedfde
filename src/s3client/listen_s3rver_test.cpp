// Listening against the s3rver peer with the listen extension of
// tests/fakes/s3listen, over HTTPS.
#include <gtest/gtest.h>

#include <thread>

#include "rt/select.h"
#include "rt/text.h"
#include "s3client/client.h"
#include "s3client/http/curl_transport.h"
#include "s3client/testhelpers.h"
#include "tests/fakes/s3fake/s3rver.h"
#include "tests/testutil/tempdir.h"
#include "tests/testutil/wait.h"

namespace tulvo::s3client {
namespace {

using testing::BodyOf;
using testing::Exchange;
using testing::ObjectRequest;
using tulvo::testing::S3rverServer;

constexpr auto kWait = std::chrono::seconds(30);

class ListenPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = std::make_unique<S3rverServer>(TULVO_SOURCE_DIR, dir_.path(), true, "tests/fakes/s3listen/listen.js");
    // A skip in SetUp keeps gtest from running the test body, so the tests never meet an unset
    // client_ or transport_.
    if (!peer_->Available()) GTEST_SKIP() << peer_->Reason();
    transport_ = http::NewCurlTransport({.caFile = peer_->CertFile()});
    client_ = *Client::New(peer_->Endpoint(), "S3RVER", "S3RVER", true);
    client_->SetCustomTransport(transport_);
    // The name and version given here come back as the end of the user agent in the peer's
    // records, which is how the first test knows its own changes.
    client_->SetAppInfo("tulvo-sync", "1.2.3");
    client_->BucketLocCache().Set("watched", "us-east-1");
    auto made = Exchange(*client_, "PUT", ObjectRequest("watched", ""));
    ASSERT_EQ(made.status, 200) << made.body;
  }

  // Listen replies the peer holds open.
  int OpenListeners() {
    http::Request req;
    req.URL = *rt::url::Parse("https://" + peer_->Endpoint() + "/_listeners");
    auto r = transport_->RoundTrip(req);
    // No awaited count is negative, so a failed request reads as "not yet" and WaitForListeners
    // goes on polling.
    if (!r.err.ok()) return -1;
    int n = std::atoi(BodyOf(*r.resp).c_str());
    (void)r.resp->Body->Close();  // read to its end already
    return n;
  }

  // Waits (generously) until the peer holds `n` listen replies open.
  bool WaitForListeners(int n) {
    return tulvo::testutil::WaitFor([&] { return OpenListeners() == n; }, kWait);
  }

  // The queue's next item; nullopt when it closed. Fails the test when
  // nothing comes in time.
  std::optional<NotificationInfo> Next(const rt::Chan<NotificationInfo>& ch) {
    std::optional<NotificationInfo> got;
    rt::Select s;
    s.Recv(ch, got);
    s.After(kWait);
    // Wait gives the index of the case that fired: 0 is the receive, added first, and 1 the time
    // limit. A closed queue also fires case 0 and leaves `got` empty, so only the time limit adds
    // a failure.
    if (s.Wait() != 0) ADD_FAILURE() << "nothing from the listener within 30 s";
    return got;
  }

  // Members go in reverse order: the fixture lets go of client and transport before the peer, and
  // the directory, whose path the peer was given, goes last.
  tulvo::testutil::TempDir dir_;
  std::unique_ptr<S3rverServer> peer_;
  std::shared_ptr<http::Transport> transport_;
  std::shared_ptr<Client> client_;
};

TEST_F(ListenPeer, OwnChangesArriveWithOurUserAgent) {
  rt::Chan<rt::Unit> done(0);
  auto ch = client_->ListenBucketNotification("watched", "dir/", "", {"s3:ObjectCreated:*", "s3:ObjectRemoved:*"},
                                              done);
  // The changes must wait until the peer holds the listen open, or they could happen before anyone
  // is there to be told.
  ASSERT_TRUE(WaitForListeners(1));
  // This key lies outside the prefix "dir/". Were it reported, it would take the first of the two
  // places read below and the comparison of names would fail.
  ASSERT_TRUE(client_->PutObject("watched", "other/x", std::make_shared<rt::StringReader>("no"), 2).err.ok());
  ASSERT_TRUE(client_->PutObject("watched", "dir/a b+c.txt", std::make_shared<rt::StringReader>("abc"), 3).err.ok());
  ASSERT_TRUE(client_->RemoveObject("watched", "dir/a b+c.txt").ok());

  std::vector<std::string> got;
  for (int i = 0; i < 2; ++i) {
    auto n = Next(ch);
    ASSERT_TRUE(n);
    ASSERT_TRUE(n->Err.ok()) << n->Err;
    ASSERT_EQ(n->Records.size(), 1u);
    const auto& e = n->Records[0];
    got.push_back(e.EventName + " " + e.S3.Object.Key);
    EXPECT_TRUE(rt::HasSuffix(e.Source.UserAgent, " tulvo-sync/1.2.3")) << e.Source.UserAgent;
    EXPECT_EQ(e.S3.Bucket.Name, "watched");
  }
  // Keys stay in query form: "/" arrives as %2F, the blank as + and the plus sign as %2B.
  EXPECT_EQ(got, (std::vector<std::string>{"s3:ObjectCreated:Put dir%2Fa+b%2Bc.txt",
                                           "s3:ObjectRemoved:Delete dir%2Fa+b%2Bc.txt"}));

  // The bucket is quiet now: done still ends the task, and its request.
  done.Close();
  EXPECT_FALSE(Next(ch).has_value());
  EXPECT_TRUE(WaitForListeners(0));
}

TEST_F(ListenPeer, ContextEndStopsAQuietListener) {
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  auto ch = client_->ListenBucketNotificationWithContext(ctx, "watched", "", "", {});
  ASSERT_TRUE(WaitForListeners(1));
  cancel();
  auto last = Next(ch);
  // Cancelling brings one last record with the context's error before the queue closes, whereas
  // closing `done` in the test above closes it without a record.
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Err.Message(), "context canceled");
  EXPECT_FALSE(Next(ch).has_value());
  EXPECT_TRUE(WaitForListeners(0));

  // A missing bucket is one error record.
  auto missing = client_->ListenBucketNotification("absent", "", "", {});
  auto n = Next(missing);
  ASSERT_TRUE(n);
  EXPECT_EQ(ToErrorResponse(n->Err).Code, "NoSuchBucket");
  EXPECT_FALSE(Next(missing).has_value());
}

}  // namespace
}  // namespace tulvo::s3client
