/*
 * Checks the name lookups of the runtime registry against the descriptors that protobuf's
 * generated code exposes, then the Any helpers that go by the same names. The suite registers the
 * schemas once up front; the tests call no registration of their own and so need no order among
 * themselves. Lookups are compared by descriptor pointer, so an equal schema from another
 * descriptor pool would not pass. Many expected names are spelled out as literals, because some of
 * them differ from protobuf's own full names and import paths.
 */
#include "common/proto/runtime/registry.h"

#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "runtimetest/log.grpc.pb.h"
#include "google/api/annotations.pb.h"
#include "openapi/v2/options.pb.h"
#include "runtimetest/probe.pb.h"
#include "runtimetest/rest.pb.h"
#include "service/service.pb.h"
#include "tests/testutil/status.h"
#include "tree/tree.pb.h"

namespace tulvo::runtime {
namespace {

namespace pb = google::protobuf;

class Registry : public ::testing::Test {
 protected:
  // Googletest runs this once, before the first test of the suite, so a single test picked by a
  // filter still finds the registry filled.
  static void SetUpTestSuite() { RegisterAllProtos(); }
};

TEST_F(Registry, ServicePackageNames) {
  // Listed in the schema's order of declaration, since the loop below pairs entry i with
  // message_type(i). A message added to or moved within the schema must be added or moved here
  // too.
  const std::vector<std::string> messages = {"service.Query",      "service.ResourcePolicyQuery", "service.ResourcePolicy",
                                             "service.ActionOutputQuery", "service.SourceSingleQuery", "service.StopEvent",
                                             "service.StatusResponse",    "service.ChangesArchiveQuery"};
  const pb::FileDescriptor* file = ::service::Query::descriptor()->file();
  // An assertion rather than an expectation, because with fewer messages than names the loop would
  // pass message_type an index out of range.
  ASSERT_EQ(file->message_type_count(), static_cast<int>(messages.size()));
  for (size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(messages[i]);
    EXPECT_EQ(FindMessage(messages[i]), file->message_type(static_cast<int>(i)));
    EXPECT_EQ(RegisteredName(file->message_type(static_cast<int>(i))), messages[i]);
  }
  EXPECT_EQ(FindEnum("service.OperationType"), ::service::OperationType_descriptor());
  EXPECT_EQ(FindEnum("service.ResourcePolicyAction"), ::service::ResourcePolicyAction_descriptor());
  EXPECT_EQ(FindEnum("service.ResourcePolicy_PolicyEffect"), ::service::ResourcePolicy_PolicyEffect_descriptor());
  EXPECT_EQ(FindEnum("service.ResourcePolicy.PolicyEffect"), nullptr);
  // The enums' two tables: number to name and name to number.
  const pb::EnumDescriptor* effect = FindEnum("service.ResourcePolicy_PolicyEffect");
  EXPECT_EQ(effect->FindValueByNumber(1)->name(), "allow");
  EXPECT_EQ(effect->FindValueByName("deny")->number(), 0);
  EXPECT_EQ(effect->value_count(), 2);
}

TEST_F(Registry, NestedTypesMapEntriesAndFiles) {
  // Nested messages keep their dots, while a nested enum has each enclosing message joined by an
  // underscore: Kind inside Holder.Nested becomes Holder_Nested_Kind after the package.
  EXPECT_EQ(FindMessage("runtimetest.Holder.Nested.Inner"), runtimetest::Holder::Nested::Inner::descriptor());
  EXPECT_EQ(FindEnum("runtimetest.Holder_Nested_Kind"), runtimetest::Holder::Nested::Kind_descriptor());
  EXPECT_EQ(RegisteredName(runtimetest::Holder::Nested::Kind_descriptor()), "runtimetest.Holder_Nested_Kind");
  // The registry gives no answer for the entry type that protobuf makes for a map field. The next
  // check shows that the type does exist in the descriptor, so the null does not come from a
  // misspelt name.
  EXPECT_EQ(FindMessage("runtimetest.Holder.ByNameEntry"), nullptr);
  EXPECT_NE(runtimetest::Holder::descriptor()->FindNestedTypeByName("ByNameEntry"), nullptr);
  EXPECT_EQ(FindMessage("no.Such"), nullptr);
  EXPECT_EQ(NewMessage("no.Such"), nullptr);
  auto m = NewMessage("tree.Node");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->GetDescriptor(), ::tree::Node::descriptor());

  // A file goes by its registered name, not its import path: any.proto is found without the
  // google/protobuf directory, and service/service.proto is not found.
  EXPECT_EQ(FindFile("tree.proto"), ::tree::Node::descriptor()->file());
  EXPECT_EQ(FindFile("probe.proto"), runtimetest::Holder::descriptor()->file());
  EXPECT_EQ(FindFile("any.proto"), pb::Any::descriptor()->file());
  EXPECT_EQ(FindFile("service/service.proto"), nullptr);
  // Two files under "common.proto": the one that imports the other
  // registers later and wins.
  EXPECT_EQ(RegisteredName(::service::Query::descriptor()->file()), "common.proto");
  EXPECT_EQ(FindFile("common.proto"), runtimetest::plain::Wrapper::descriptor()->file());
}

TEST_F(Registry, EveryRegisteredNameIsAnswered) {
  // The linked schemas of the build; the façade answers each of their names.
  for (const pb::FileDescriptor* f : {::service::Query::descriptor()->file(), ::tree::Node::descriptor()->file(),
                                      runtimetest::Holder::descriptor()->file(), pb::Any::descriptor()->file()}) {
    SCOPED_TRACE(f->name());
    std::vector<const pb::Descriptor*> todo;
    for (int i = 0; i < f->message_type_count(); ++i) todo.push_back(f->message_type(i));
    for (int i = 0; i < f->enum_type_count(); ++i) EXPECT_EQ(FindEnum(RegisteredName(f->enum_type(i))), f->enum_type(i));
    while (!todo.empty()) {
      const pb::Descriptor* d = todo.back();
      todo.pop_back();
      // Skipped because FindMessage answers null for map entry types, which would fail the check
      // below.
      if (d->options().map_entry()) continue;
      EXPECT_EQ(FindMessage(RegisteredName(d)), d) << d->full_name();
      for (int i = 0; i < d->enum_type_count(); ++i) EXPECT_EQ(FindEnum(RegisteredName(d->enum_type(i))), d->enum_type(i));
      for (int i = 0; i < d->nested_type_count(); ++i) todo.push_back(d->nested_type(i));
    }
  }
}

TEST_F(Registry, PackageLogKeepsItsNamesOnTheWire) {
  // The C++ namespace is log_; type URLs, descriptor names and method paths
  // still say log.
  ::log_::RuntimeProbeRecord r;
  r.set_msg("m");
  EXPECT_EQ(r.GetDescriptor()->full_name(), "log.RuntimeProbeRecord");
  EXPECT_EQ(FindMessage("log.RuntimeProbeRecord"), r.GetDescriptor());
  EXPECT_EQ(Pack(r).type_url(), "type.googleapis.com/log.RuntimeProbeRecord");
  EXPECT_STREQ(::log_::RuntimeProbeRecorder::service_full_name(), "log.RuntimeProbeRecorder");
  runtimetest::Holder h;
  h.mutable_logged()->set_msg("x");
  EXPECT_EQ(h.logged().GetDescriptor()->file()->package(), "log");
}

TEST_F(Registry, ThirdPartyOptionsOfMethodsAndFiles) {
  // A compiled schema stores its options under these extension numbers, so a mismatch would leave
  // the options read below as unknown fields.
  EXPECT_EQ(google::api::http.number(), 72295728);
  EXPECT_EQ(openapi::v2::openapiv2_swagger.number(), 1042);
  const pb::FileDescriptor* file = runtimetest::rest::Binding::descriptor()->file();
  const pb::ServiceDescriptor* svc = file->FindServiceByName("ProbeRest");
  ASSERT_NE(svc, nullptr);
  // Methods are taken by position, so this relies on the order of declaration in ProbeRest.
  // GetExtension gives a default instance when the option is absent, which would show up here as
  // empty strings and not as a crash.
  const google::api::HttpRule& put = svc->method(0)->options().GetExtension(google::api::http);
  EXPECT_EQ(put.put(), "/probe/{Text}");
  EXPECT_EQ(put.body(), "*");
  const google::api::HttpRule& get = svc->method(1)->options().GetExtension(google::api::http);
  EXPECT_EQ(get.pattern_case(), google::api::HttpRule::kGet);
  ASSERT_EQ(get.additional_bindings_size(), 1);
  EXPECT_EQ(get.additional_bindings(0).post(), "/probe");

  const openapi::v2::Swagger& api = file->options().GetExtension(openapi::v2::openapiv2_swagger);
  EXPECT_EQ(api.info().title(), "Probe API");
  EXPECT_EQ(api.info().contact().url(), "https://example.com");
  EXPECT_EQ(api.info().version(), "1.0");
  EXPECT_THAT(api.schemes(), ::testing::ElementsAre(openapi::v2::HTTP, openapi::v2::HTTPS, openapi::v2::WSS));
  EXPECT_THAT(api.consumes(), ::testing::ElementsAre("application/json"));
  EXPECT_EQ(api.external_docs().description(), "More");
}

TEST_F(Registry, AnyPackingAndUnpacking) {
  ::service::SourceSingleQuery q;
  q.set_ipmask("10.0.0.0/8");
  // The field is called not, an operator word in C++, so the generated setter carries a trailing
  // underscore.
  q.set_not_(true);
  const pb::Any a = Pack(q);
  EXPECT_EQ(a.type_url(), "type.googleapis.com/service.SourceSingleQuery");
  EXPECT_EQ(a.value(), q.SerializeAsString());
  EXPECT_EQ(TypeName(a), "service.SourceSingleQuery");
  EXPECT_TRUE(Is<::service::SourceSingleQuery>(a));
  EXPECT_FALSE(Is<::service::ActionOutputQuery>(a));

  ::service::SourceSingleQuery back;
  ASSERT_OK(UnpackTo(a, &back));
  EXPECT_TRUE(pb::util::MessageDifferencer::Equals(back, q));

  ::service::ActionOutputQuery other;
  // Set beforehand, so that reading false after the failed call proves that UnpackTo cleared the
  // target.
  other.set_success(true);
  EXPECT_EQ(UnpackTo(a, &other).Message(),
            R"(mismatched message type: got "service.SourceSingleQuery" want "service.ActionOutputQuery")");
  EXPECT_FALSE(other.success());  // left cleared

  // Only the name after the last "/" counts.
  pb::Any custom = a;
  custom.set_type_url("example.com/x/service.SourceSingleQuery");
  EXPECT_OK(UnpackTo(custom, &back));

  auto dynamic = UnpackAny(a);
  ASSERT_OK(dynamic);
  EXPECT_EQ((*dynamic)->GetDescriptor(), ::service::SourceSingleQuery::descriptor());
  EXPECT_TRUE(pb::util::MessageDifferencer::Equals(**dynamic, q));

  struct Bad {
    std::string url;
    std::string value;
    std::string err;
  };
  // In the last case the bytes announce a field of length 5 but hold only two more, so parsing
  // fails. Its literal is split in two because a hex escape runs on through any hex digits and
  // would otherwise take in the letters a and b.
  for (const Bad& b : {Bad{"type.googleapis.com/no.Such", "", R"(any: message type "no.Such" is not registered)"},
                       Bad{"", "", R"(any: message type "" is not registered)"},
                       Bad{"type.googleapis.com/service.SourceSingleQuery", "\x12\x05" "ab",
                           "proto: cannot parse invalid wire-format data for service.SourceSingleQuery"}}) {
    pb::Any bad;
    bad.set_type_url(b.url);
    bad.set_value(b.value);
    auto r = UnpackAny(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), b.err);
  }
}

}  // namespace
}  // namespace tulvo::runtime
