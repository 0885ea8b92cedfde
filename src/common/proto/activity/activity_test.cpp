/*
 * Checks the activity protobuf schema and the log fields made from its messages. The schema tests
 * pin down names, field numbers, JSON names and the order of fields in text, JSON and binary,
 * since stored or exchanged data depends on them. Further tests validate deeply nested objects and
 * compare the logged keys exactly. The last one hands messages to Python's protobuf library to
 * confirm that another implementation reads them alike.
 */
#include "common/proto/activity/activity.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/proto/plainjson/plainjson.h"
#include "common/proto/runtime/message.h"
#include "common/proto/runtime/registry.h"
#include "common/proto/runtime/validate.h"
#include "rt/time.h"
#include "tests/testutil/loglines.h"
#include "tests/testutil/protoschema.h"
#include "tests/testutil/pycrosscheck.h"
#include "tests/testutil/status.h"

namespace tulvo::activity {
namespace {

namespace pb = google::protobuf;
using pb::util::MessageDifferencer;

TEST(ActivitySchema, MessagesEnumsAndTheObjectsFieldOrder) {
  const std::vector<std::string> names = {
      "Object", "PostActivityRequest", "PostActivityResponse", "PostActivityEvent", "StreamActivitiesRequest",
      "StreamActivitiesResponse", "Subscription", "SubscribeRequest", "SubscribeResponse", "SearchSubscriptionsRequest",
      "SearchSubscriptionsResponse", "UnreadActivitiesRequest", "UnreadActivitiesResponse", "UserLastActivityRequest",
      "UserLastActivityResponse"};
  const pb::FileDescriptor* f = Object::descriptor()->file();
  EXPECT_EQ(runtime::FindFile("activitystream.proto"), f);
  ASSERT_EQ(f->message_type_count(), static_cast<int>(names.size()));
  for (int i = 0; i < f->message_type_count(); ++i) {
    // Compares by position, so reordering the messages in the schema fails here as well as
    // renaming them.
    EXPECT_EQ(f->message_type(i)->name(), names[static_cast<size_t>(i)]);
    // Compares pointers: the registry must return this very descriptor, not an equal copy from
    // another pool.
    EXPECT_EQ(runtime::FindMessage("activity." + names[static_cast<size_t>(i)]), f->message_type(i));
  }
  ASSERT_EQ(f->enum_type_count(), 4);
  EXPECT_EQ(f->enum_type(0)->value_count(), 60);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(runtime::FindEnum(f->enum_type(i)->full_name()), f->enum_type(i));
  EXPECT_EQ(testutil::EnumSignature(f->enum_type(3)), "activity.OwnerType: NODE=0 USER=1");
  EXPECT_EQ(testutil::EnumSignature(f->enum_type(1)), "activity.StreamContext: MYFEED=0 USER_ID=1 NODE_ID=2");
  EXPECT_EQ(f->FindServiceByName("ActivityService")->method_count(), 6);
  EXPECT_EQ(Object::descriptor()->field_count(), 61);
  // A signature lists fields in declaration order as name=number, with the JSON name after a slash
  // where it differs. jsonLdContext is thus declared first although its number is 53.
  EXPECT_THAT(testutil::FieldSignature(Object::descriptor()),
              ::testing::StartsWith("Object: jsonLdContext=53/@context type=1 id=2 name=3 summary=4 context=5 "));
  EXPECT_THAT(testutil::FieldSignature(Object::descriptor()),
              ::testing::EndsWith("radius=51 units=52 items=54 totalItems=55 current=56 first=57 last=58 partOf=59 next=60 prev=61"));
  EXPECT_EQ(testutil::FieldSignature(PostActivityEvent::descriptor()),
            "PostActivityEvent: jsonType=1/@type OwnerType=2 OwnerId=3 BoxName=4 Activity=5");

  struct Kind {
    int number;
    const char* name;
  };
  // The last case has no enum name, so its number is expected back as digits.
  for (const Kind& k : {Kind{56, "Vimp"}, Kind{45, "Update"}, Kind{58, "UpdateComment"}, Kind{59, "UpdateMeta"},
                        Kind{41, "TentativeReject"}, Kind{42, "TentativeAccept"}, Kind{60, "60"}}) {
    EXPECT_EQ(runtime::EnumString(::activity::ObjectType_descriptor(), k.number), k.name);
  }
}

TEST(ActivitySchema, ContextFirstInTextAndJsonAfterUnitsOnTheWire) {
  Object only;
  only.set_jsonldcontext("https://www.w3.org/ns/activitystreams");
  auto json = plainjson::ToProtoJSON(only);
  ASSERT_OK(json);
  EXPECT_EQ(*json, R"({"@context":"https://www.w3.org/ns/activitystreams"})");

  Object o = only;
  o.set_type(::activity::Create);
  o.set_units("m");
  o.add_items()->set_id("i1");
  o.mutable_duration()->set_seconds(1700000000);
  json = plainjson::ToProtoJSON(o);
  ASSERT_OK(json);
  // "@context" leads because JSON follows the declaration order, and the duration appears as a
  // date because the field holds a point in time: 1700000000 seconds is 2023-11-14T22:13:20Z.
  EXPECT_EQ(*json, R"({"@context":"https://www.w3.org/ns/activitystreams","type":"Create",)"
                   R"("duration":"2023-11-14T22:13:20Z","units":"m","items":[{"id":"i1"}]})");
  EXPECT_THAT(runtime::String(o), ::testing::StartsWith(R"(jsonLdContext: "https://www.w3.org/ns/activitystreams" type: Create)"));
  const std::string wire = o.SerializeAsString();
  // On the wire the lowest field number leads: 0x08 is field 1 as a varint, and 0x18 is 24, the
  // value of Create.
  EXPECT_EQ(wire.substr(0, 2), std::string("\x08\x18", 2));
  // The tag of a length-delimited field is number * 8 + 2. For 52 that is 418, written as the
  // varint bytes a2 03; 53 gives aa 03 and 54 gives b2 03.
  EXPECT_LT(wire.find("\xa2\x03"), wire.find("\xaa\x03")) << "units (52) before jsonLdContext (53)";
  EXPECT_LT(wire.find("\xaa\x03"), wire.find("\xb2\x03")) << "jsonLdContext (53) before items (54)";
  Object back;
  ASSERT_OK(plainjson::FromProtoJSON(*json, &back));
  EXPECT_TRUE(MessageDifferencer::Equals(back, o));

  PostActivityEvent e;
  e.set_jsontype("Create");
  json = plainjson::ToProtoJSON(e);
  ASSERT_OK(json);
  EXPECT_EQ(*json, R"({"@type":"Create"})");
}

TEST(ActivitySchema, OwnerTypesPackedAndReadEitherWay) {
  SearchSubscriptionsRequest r;
  r.add_objecttypes(::activity::USER);
  r.add_objecttypes(::activity::NODE);
  // Packed form: tag 0x12 (field 2, length-delimited), length 2, then USER=1 and NODE=0. The
  // explicit length of 4 is needed because the literal contains a zero byte.
  EXPECT_EQ(r.SerializeAsString(), std::string("\x12\x02\x01\x00", 4));
  SearchSubscriptionsRequest back;
  // The unpacked form repeats tag 0x10 (field 2, varint) before each value. Parsers must accept
  // both forms, and the zero must survive as an element.
  ASSERT_OK(runtime::Unmarshal(std::string("\x10\x01\x10\x00", 4), &back));
  EXPECT_TRUE(MessageDifferencer::Equals(back, r));
}

TEST(ActivitySchema, DeepObjectsValidate) {
  Object root;
  Object* o = &root;
  for (int i = 0; i < 40; ++i) {
    o->mutable_published()->set_seconds(i);
    o->mutable_deleted()->set_nanos(i);
    o->set_name(std::string(2000, 'n'));
    o->add_items()->mutable_closed();
    // Steps into the child, so each round nests one level deeper and the innermost object stays
    // empty. The parent owns the child, so the pointer stays valid.
    o = o->mutable_inreplyto();
  }
  EXPECT_OK(runtime::Validate(root));
  PostActivityRequest post;
  *post.mutable_object() = root;
  EXPECT_OK(runtime::Validate(post));
}

TEST(ActivityLog, KeysInOrder) {
  Subscription node;
  node.set_userid("u1");
  node.set_objectid("n1");
  Subscription user = node;
  user.set_objecttype(::activity::USER);
  user.add_events("commented");
  StreamActivitiesRequest plain;
  StreamActivitiesRequest full;
  // The context and the point of view are set here but missing from the expected text, which
  // proves that they are not logged.
  full.set_context(::activity::NODE_ID);
  full.set_contextdata("n1");
  full.set_streamfilter("{}");
  full.set_boxname("inbox");
  full.set_unreadcountonly(true);
  full.set_offset(-1);
  full.set_limit(20);
  full.set_pointofview(::activity::ACTOR);
  full.set_language("fr");
  PostActivityEvent post;
  post.set_jsontype("Create");
  post.set_ownertype(::activity::USER);
  post.set_ownerid("u1");
  post.set_boxname("outbox");
  // A recognisable id: if the activity were ever logged, the exact comparison would fail.
  post.mutable_activity()->set_id("secret-activity");
  struct Case {
    log::Field field;
    const char* want;
  };
  // The null case needs its cast, because a bare nullptr would fit all three LogField overloads
  // and be ambiguous.
  for (const Case& c : {
           Case{LogField(&node), R"({"ActivitySubscription":{"UserId":"u1","ObjectId":"n1"}})"},
           Case{LogField(&user), R"({"ActivitySubscription":{"UserId":"u1","ObjectId":"n1","Events":["commented"],"ObjectType":1}})"},
           Case{LogField(&plain), R"({"StreamActivitiesRequest":{"UnreadCountOnly":false,"AsDigest":false}})"},
           Case{LogField(&full), R"({"StreamActivitiesRequest":{"BoxName":"inbox","Language":"fr","ContextData":"n1",)"
                                 R"("StreamFilter":"{}","Offset":-1,"Limit":20,"UnreadCountOnly":true,"AsDigest":false}})"},
           Case{LogField(&post), R"({"PostActivityEvent":{"BoxName":"outbox","JsonType":"Create","OwnerId":"u1","OwnerType":1}})"},
           Case{LogField(static_cast<const Subscription*>(nullptr)), R"({"ActivitySubscription":{}})"},
       }) {
    // The dumped text is compared, so the order of the keys counts as well as their values.
    EXPECT_EQ(testutil::LoggedFields({c.field}).dump(), c.want);
  }
}

TEST(ActivitySchema, PythonReadsOurBinaryAndJson) {
  // Without Python's protobuf package the test is skipped with the reason, not failed.
  if (auto missing = testutil::PythonProtobufMissing(); !missing.empty()) GTEST_SKIP() << missing;
  PostActivityRequest post;
  Object* o = post.mutable_object();
  o->set_jsonldcontext("https://www.w3.org/ns/activitystreams");
  o->set_type(::activity::Vimp);
  o->set_formertype(::activity::UpdateMeta);
  o->mutable_actor()->set_name("alice");
  o->mutable_duration()->set_seconds(1700000000);
  // Five nanoseconds need all nine decimals in the JSON timestamp, so any rounding would show.
  o->mutable_closed()->set_nanos(5);
  // 48.5 is exact in binary, so the float compares equal after the trip.
  o->set_latitude(48.5f);
  o->set_height(-2);
  o->add_items()->set_href("https://example.invalid/a");
  o->add_items()->mutable_next()->set_totalitems(3);
  PostActivityEvent event;
  event.set_jsontype("Create");
  event.set_ownertype(::activity::USER);
  event.mutable_activity()->set_id("a1");
  SearchSubscriptionsRequest search;
  search.add_objecttypes(::activity::USER);
  search.add_objecttypes(::activity::NODE);
  search.add_userids("u1");
  StreamActivitiesRequest stream;
  stream.set_context(::activity::USER_ID);
  // This is -(2^53 + 1), which a double cannot hold; a reader that passes 64-bit integers through
  // floating point would return a different number.
  stream.set_offset(-9007199254740993);
  stream.set_pointofview(::activity::SUBJECT);
  testutil::ExpectPythonReadsBack(TULVO_PROTO_DIR, {&post, &event, &search, &stream});
}

}  // namespace
}  // namespace tulvo::activity
