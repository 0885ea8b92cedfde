// The bucket endpoint's requests against a peer on loopback that asks every
// request to slow down: ending the endpoint's context, or the caller's, ends
// a request at once, also while it waits out a retry's back-off.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "common/sync/endpoints/s3/client.h"
#include "rt/context.h"
#include "s3client/client.h"
#include "tests/fakes/s3fake/s3fake.h"

namespace tulvo::s3 {
namespace {

using tulvo::testing::FakeReply;
using tulvo::testing::FakeRequest;
using tulvo::testing::S3Fake;

// A move or a delete lists before it copies or removes, so those cases need listings answered for
// the slowed request to be the one they are about.
enum class Slowed { Everything, AllButListings };

// Answers listings with one object, root/a.txt, unless they are slowed too.
class SlowPeer {
 public:
  explicit SlowPeer(Slowed slowed)
      : fake_([this, slowed](const FakeRequest& r) {
          // Matches the version 2 object listing; any other request gets the 503.
          const bool listing = r.method == "GET" && r.query.find("list-type=2") != std::string::npos;
          if (listing && slowed == Slowed::AllButListings) {
            return FakeReply{200, {},
                             "<ListBucketResult><Name>bucket</Name><IsTruncated>false</IsTruncated><Contents><Key>root/a.txt</Key>"
                             "<LastModified>2026-12-20T04:47:49.000Z</LastModified><ETag>\"e1\"</ETag><Size>5</Size></Contents>"
                             "</ListBucketResult>"};
          }
          {
            // Counted before the reply is sent, so a waiter may wake while the client is still
            // reading the answer. The cancellation can then meet the request itself or the wait
            // after it, and both have to end.
            std::lock_guard l(mu_);
            ++slowedDown_;
          }
          cv_.notify_all();
          return FakeReply{503, {}, tulvo::testing::ErrorXML("SlowDown", "Please reduce your request rate.")};
        }) {}

  // Waits for the first answer asking to slow down.
  bool WaitSlowedDown() {
    std::unique_lock l(mu_);
    // The predicate also covers an answer given before the wait began. False means that 30 seconds
    // passed without one.
    return cv_.wait_for(l, std::chrono::seconds(30), [&] { return slowedDown_ > 0; });
  }
  std::string Endpoint() const { return fake_.Endpoint(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int slowedDown_ = 0;
  // Declared last, so it is built after the members its handler uses and destroyed before them.
  S3Fake fake_;
};

model::NodePtr Folder(const std::string& path) {
  auto n = std::make_shared<::tree::Node>();
  n->set_path(path);
  n->set_type(::tree::COLLECTION);
  n->set_uuid("folder-uuid");
  return n;
}

TEST(S3Stop, EndingAContextEndsARequestDuringItsBackOff) {
  using Op = std::function<rt::Error(Client&, const rt::Context& caller)>;
  // Each operation is reduced to its error, so that one loop can drive them all. Walk takes no
  // context from its caller, so only the endpoint's can end it.
  struct Case {
    const char* name;
    Slowed slowed;
    bool callerEnds;  // else the endpoint's context ends
    Op op;
  } cases[] = {
      {"walk's listing", Slowed::Everything, false,
       [](Client& c, const rt::Context&) { return c.Walk([](const std::string&, const model::NodePtr&, const rt::Error&) {}, "/", true); }},
      {"bucket stat", Slowed::Everything, false,
       [](Client& c, const rt::Context& ctx) {
         auto n = c.LoadNode(ctx, "/");
         return n ? rt::Error{} : n.error();
       }},
      {"object stat", Slowed::Everything, true,
       [](Client& c, const rt::Context& ctx) {
         auto n = c.LoadNode(ctx, "a.txt");
         return n ? rt::Error{} : n.error();
       }},
      {"folder identity put", Slowed::Everything, false, [](Client& c, const rt::Context& ctx) { return c.CreateNode(ctx, Folder("dir"), false); }},
      {"folder identity put", Slowed::Everything, true, [](Client& c, const rt::Context& ctx) { return c.CreateNode(ctx, Folder("dir"), false); }},
      {"move's copy", Slowed::AllButListings, false, [](Client& c, const rt::Context& ctx) { return c.MoveNode(ctx, "a.txt", "b.txt"); }},
      {"delete", Slowed::AllButListings, true, [](Client& c, const rt::Context& ctx) { return c.DeleteNode(ctx, "a.txt"); }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.name) + (k.callerEnds ? ", the caller's context ends" : ", the endpoint's context ends"));
    SlowPeer peer(k.slowed);
    // A new client and peer for each case keep counts and retries apart. The bucket's location is
    // put in the cache beforehand, because a lookup would itself be slowed and would be caught in
    // place of the operation under test.
    auto mc = s3client::Client::New(peer.Endpoint(), "key", "secret", false);
    ASSERT_TRUE(mc) << mc.error().String();
    (*mc)->BucketLocCache().Set("bucket", "us-east-1");
    // Back-offs far longer than a stop may take.
    (*mc)->SetRetrySettings({10, std::chrono::seconds(20), std::chrono::seconds(60)});
    // The endpoint lives under one context and the operation gets the other. Only one is cancelled
    // in a case, which shows that either is enough by itself.
    auto own = rt::WithCancel(rt::Background());
    auto caller = rt::WithCancel(rt::Background());
    auto ep = NewClientOver(own.ctx, *mc, peer.Endpoint(), "bucket", "root", {});

    rt::Error err;
    std::chrono::steady_clock::time_point ended;
    // The operation blocks through its retries, so it runs on a thread of its own. err and ended
    // are written there and read only after the join, which makes a lock unnecessary.
    std::thread running([&] {
      err = k.op(*ep, caller.ctx);
      ended = std::chrono::steady_clock::now();
    });
    // The outcome is kept and asserted after the join: returning from the test with the thread
    // still joinable would terminate the program. The cancellation goes ahead even when no request
    // arrived.
    const bool asked = peer.WaitSlowedDown();
    const auto cancelled = std::chrono::steady_clock::now();
    (k.callerEnds ? caller : own).cancel();
    running.join();
    ASSERT_TRUE(asked) << "the request never reached the peer";
    EXPECT_FALSE(err.ok());
    // Measured from just before the cancellation. Two seconds is short beside the configured
    // back-off of 20 to 60 seconds, so sleeping through a wait would show.
    EXPECT_LT(ended - cancelled, std::chrono::seconds(2));
  }
}

}  // namespace
}  // namespace tulvo::s3
