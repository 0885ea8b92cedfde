/*
 * Checks the notification configuration in three steps: editing in memory, the exact XML written,
 * and a round trip through a fake server. The editing test pins down when two entries count as
 * duplicates. The round trip uses a handler that stores what is PUT and returns it on GET, so
 * later reads depend on earlier writes and the order of the statements matters.
 */
#include "s3client/notification.h"

#include <gtest/gtest.h>

#include "rt/text.h"
#include "s3client/client.h"
#include "s3client/testhelpers.h"
#include "s3client/utils.h"

namespace tulvo::s3client {
namespace {

using testing::FakeClient;
using testing::FakeReply;
using testing::FakeRequest;
using testing::S3Fake;
using testing::WithLocation;

Arn TopicArn(const std::string& name) { return {"aws", "sns", "us-east-1", "123", name}; }

TEST(NotificationConfig, Editing) {
  EXPECT_EQ(Arn{}.String(), "arn:::::");
  EXPECT_EQ(TopicArn("t").String(), "arn:aws:sns:us-east-1:123:t");

  NotificationConfig c;
  c.AddFilterPrefix("a/");
  // The second prefix must overwrite the first, which is why two rules are expected below and not
  // three.
  c.AddFilterPrefix("b/");
  c.AddFilterSuffix(".jpg");
  ASSERT_TRUE(c.Filter);
  ASSERT_EQ(c.Filter->S3Key.FilterRules.size(), 2u);
  EXPECT_EQ(c.Filter->S3Key.FilterRules[0].Name, "prefix");
  EXPECT_EQ(c.Filter->S3Key.FilterRules[0].Value, "b/");
  EXPECT_EQ(c.Filter->S3Key.FilterRules[1].Name, "suffix");
  // Repeated events are kept as given; AddEvents appends without removing duplicates.
  c.AddEvents({"s3:ObjectCreated:*", "s3:ObjectCreated:*"});
  EXPECT_EQ(c.Events.size(), 2u);

  struct Case {
    std::string name;
    std::vector<std::string> first, second;
    bool ownFilters;  // each with a filter record of its own (equal rules)
    bool added;
  } cases[] = {
      {"overlapping events", {"s3:ObjectCreated:*"}, {"s3:ObjectCreated:*", "s3:ObjectRemoved:*"}, false, false},
      {"disjoint events", {"s3:ObjectCreated:*"}, {"s3:ObjectRemoved:*"}, false, true},
      {"equal filters in two records", {"s3:ObjectCreated:*"}, {"s3:ObjectCreated:*"}, true, true},
  };
  // In the first two cases both filters are null and so equal, which leaves the events to decide.
  // In the third each configuration has its own record, so the equal rules "p/" do not make them
  // duplicates.
  for (const auto& k : cases) {
    BucketNotification n;
    NotificationConfig a, b;
    a.Arn = b.Arn = TopicArn("t");
    a.AddEvents(k.first);
    b.AddEvents(k.second);
    if (k.ownFilters) {
      a.AddFilterPrefix("p/");
      b.AddFilterPrefix("p/");
    }
    EXPECT_TRUE(n.AddTopic(a)) << k.name;
    EXPECT_EQ(n.AddTopic(b), k.added) << k.name;
    EXPECT_EQ(n.TopicConfigs.size(), k.added ? 2u : 1u) << k.name;
    EXPECT_EQ(n.TopicConfigs[0].Topic, "arn:aws:sns:us-east-1:123:t") << k.name;
    // The same configuration is another kind's business.
    EXPECT_TRUE(n.AddQueue(b)) << k.name;
  }

  BucketNotification n;
  NotificationConfig l;
  l.Arn = {"aws", "lambda", "us-east-1", "123", "function:f"};
  n.AddLambda(l);
  // An ARN that matches no entry leaves the list as it was; there is no error to check.
  n.RemoveLambdaByArn(TopicArn("other"));
  EXPECT_EQ(n.LambdaConfigs.size(), 1u);
  n.RemoveLambdaByArn(l.Arn);
  EXPECT_TRUE(n.LambdaConfigs.empty());
}

TEST(NotificationConfig, Document) {
  BucketNotification n;
  NotificationConfig t;
  // The angle brackets must come out as &lt; and &gt; in the expected document.
  t.ID = "id<1>";
  t.Arn = TopicArn("t");
  t.AddEvents({"s3:ObjectCreated:*"});
  t.AddFilterSuffix(".txt");
  n.AddTopic(t);
  NotificationConfig q;
  // Empty region and account still keep their separators, giving "arn:aws:sqs:::q".
  q.Arn = {"aws", "sqs", "", "", "q"};
  q.AddEvents({"s3:ObjectRemoved:*", "s3:ObjectCreated:Put"});
  n.AddQueue(q);
  NotificationConfig l;
  l.Arn = {"aws", "lambda", "", "", "f"};
  n.AddLambda(l);
  // The function entry was added last but is written first: the order between kinds is fixed by
  // the encoder. Having no ID, events or filter, it holds nothing but its target.
  EXPECT_EQ(encodeBucketNotification(n),
            "<NotificationConfiguration><CloudFunctionConfiguration><CloudFunction>arn:aws:lambda:::f</CloudFunction>"
            "</CloudFunctionConfiguration><TopicConfiguration><Id>id&lt;1&gt;</Id><Event>s3:ObjectCreated:*</Event>"
            "<Filter><S3Key><FilterRule><Name>suffix</Name><Value>.txt</Value></FilterRule></S3Key></Filter>"
            "<Topic>arn:aws:sns:us-east-1:123:t</Topic></TopicConfiguration><QueueConfiguration>"
            "<Event>s3:ObjectRemoved:*</Event><Event>s3:ObjectCreated:Put</Event><Queue>arn:aws:sqs:::q</Queue>"
            "</QueueConfiguration></NotificationConfiguration>");
  EXPECT_EQ(encodeBucketNotification({}), "<NotificationConfiguration></NotificationConfiguration>");
}

TEST(NotificationConfig, ReadWriteAndRemoveOnTheServer) {
  // The Unknown element checks that unexpected children do not make reading fail.
  std::string stored =
      "<NotificationConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><QueueConfiguration>"
      "<Id>1</Id><Event>s3:ObjectCreated:*</Event><Queue>arn:aws:sqs:::q</Queue><Unknown>x</Unknown>"
      "</QueueConfiguration></NotificationConfiguration>";
  S3Fake fake(WithLocation("us-east-1", [&](const FakeRequest& r) {
    // The subresource is sent as a key with an empty value, hence the trailing "=". Any other
    // query gets 400 and would fail the test.
    if (r.query != "notification=") return FakeReply{400};
    if (r.method == "PUT") {
      // Captured by reference, so a PUT changes what the next GET returns.
      stored = r.body;
      return FakeReply{200};
    }
    return FakeReply{200, {}, stored};
  }));
  auto c = FakeClient(fake);
  auto got = c->GetBucketNotification("bkt");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->XMLName.Space, "http://s3.amazonaws.com/doc/2006-03-01/");
  ASSERT_EQ(got->QueueConfigs.size(), 1u);
  EXPECT_EQ(got->QueueConfigs[0].Queue, "arn:aws:sqs:::q");
  EXPECT_EQ(got->QueueConfigs[0].Arn.String(), "arn:::::");  // never read
  // Written back with the server's namespace.
  ASSERT_TRUE(c->SetBucketNotification("bkt", *got).ok());
  auto put = fake.Requests().back();
  EXPECT_TRUE(rt::HasPrefix(put.body, "<NotificationConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"))
      << put.body;
  // The digest header has to match the bytes actually sent, so it is recomputed from the recorded
  // body.
  EXPECT_EQ(put.Header("content-md5"), sumMD5Base64(put.body));
  ASSERT_TRUE(c->RemoveAllBucketNotification("bkt").ok());
  EXPECT_EQ(fake.Requests().back().body, "<NotificationConfiguration></NotificationConfiguration>");

  // Replaces the empty document stored by the removal above, so that the next read meets a wrong
  // root element.
  stored = "<OtherConfiguration></OtherConfiguration>";
  auto bad = c->GetBucketNotification("bkt");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "expected element type <NotificationConfiguration> but have <OtherConfiguration>");
  // A one-character name is under S3's three-character minimum for bucket names.
  EXPECT_FALSE(c->GetBucketNotification("a").has_value());
}

}  // namespace
}  // namespace tulvo::s3client
