/*
 * Pins down the schema validation by comparing complete error texts, so the field path, the quoted
 * value and the limit are checked together. The main test is a table: a case fills a fresh
 * request, Validate runs on it, and the message is compared with the wanted one, "" standing for
 * success. The remaining tests cover which types are validated at all and how caller-supplied
 * rules rank against the schema's.
 */
#include "common/proto/runtime/validate.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "runtimetest/probe.pb.h"
#include "service/service.pb.h"
#include "tests/testutil/status.h"
#include "tree/tree.pb.h"

namespace tulvo::runtime {
namespace {

// Appends whole units until s has at least n bytes, so n counts bytes, not characters: 500 with a
// two-byte unit gives 250 characters. A unit whose size does not divide n overshoots, and an empty
// unit would loop forever for n above 0.
std::string TooLong(size_t n, const std::string& unit = "a") {
  std::string s;
  while (s.size() < n) s += unit;
  return s;
}

std::string LengthError(const std::string& value, int limit) {
  return "value '" + value + "' must length be less than '" + std::to_string(limit) + "'";
}

TEST(Validate, RulesPathsAndWhatIsNeverExamined) {
  const std::string l500 = TooLong(500);
  const std::string l1000 = TooLong(1000);
  struct Case {
    std::string name;
    std::function<void(runtimetest::Request&)> fill;
    std::string want;  // "" when it validates
  };
  const Case cases[] = {
      {"empty", [](runtimetest::Request&) {}, ""},
      {"499 bytes", [](runtimetest::Request& r) { r.mutable_holder()->mutable_one()->set_label(TooLong(499)); }, ""},
      {"500 bytes", [&](runtimetest::Request& r) { r.mutable_holder()->mutable_one()->set_label(l500); },
       "invalid field Holder.One.Label: " + LengthError(l500, 500)},
      {"250 two-byte characters are 500 bytes",
       [](runtimetest::Request& r) { r.mutable_holder()->mutable_one()->set_label(TooLong(500, "\xc3\xa9")); },
       "invalid field Holder.One.Label: " + LengthError(TooLong(500, "\xc3\xa9"), 500)},
      {"the field's own limit", [&](runtimetest::Request& r) { r.mutable_holder()->set_description(l1000); },
       "invalid field Holder.Description: " + LengthError(l1000, 1000)},
      {"999 bytes of a 1000 limit", [](runtimetest::Request& r) { r.mutable_holder()->set_description(TooLong(999)); }, ""},
      {"a list element's path has no index",
       [&](runtimetest::Request& r) {
         // The empty first element passes, so the failure comes from the second one, and its path
         // still shows no position.
         r.add_holders();
         r.add_holders()->add_many()->set_label(l500);
       },
       "invalid field Holders.Many.Label: " + LengthError(l500, 500)},
      {"each text of a list",
       [](runtimetest::Request& r) {
         // With a limit of 3, two bytes pass and three fail, so the error has to quote the second
         // word.
         r.mutable_holder()->mutable_one()->add_words("ab");
         r.mutable_holder()->mutable_one()->add_words("abc");
       },
       "invalid field Holder.One.Words: " + LengthError("abc", 3)},
      {"declaration order: One (3) before Many (1)",
       [&](runtimetest::Request& r) {
         // Three fields break their limits and Many is filled first, so neither filling order nor
         // field number would yield the expected One.
         r.mutable_holder()->add_many()->set_label(l500);
         r.mutable_holder()->mutable_one()->set_label(l500);
         r.mutable_holder()->mutable_deep()->set_label("12345");
       },
       "invalid field Holder.One.Label: " + LengthError(l500, 500)},
      {"nested type of another message", [](runtimetest::Request& r) { r.mutable_holder()->mutable_deep()->set_label("12345"); },
       "invalid field Holder.Deep.Label: " + LengthError("12345", 4)},
      {"oneof member", [&](runtimetest::Request& r) { r.mutable_holder()->mutable_picked()->set_label(l500); },
       "invalid field Holder.Picked.Label: " + LengthError(l500, 500)},
      {"Go member names", [](runtimetest::Request& r) { r.set_send_errors("ab"); },
       "invalid field SendErrors: " + LengthError("ab", 2)},
      {"map values are not examined",
       [&](runtimetest::Request& r) {
         (*r.mutable_holder()->mutable_byname())["k"].set_label(l500);
         (*r.mutable_holder()->mutable_leaves())["k"].set_label("12345");
       },
       ""},
      {"a type without Validate is not entered",
       [](runtimetest::Request& r) { r.mutable_holder()->mutable_wrapper()->mutable_leaf()->set_label("12345"); }, ""},
      {"nor is a query, a policy or an Any",
       [&](runtimetest::Request& r) {
         // Five bytes break Leaf's limit of 4, so this case would fail if the Any were unpacked
         // and examined.
         runtimetest::Leaf leaf;
         leaf.set_label("12345");
         r.mutable_holder()->mutable_packed()->set_value(leaf.SerializeAsString());
         r.mutable_holder()->mutable_packed()->set_type_url("type.googleapis.com/runtimetest.Leaf");
         r.mutable_holder()->mutable_query()->add_subqueries()->CopyFrom(r.holder().packed());
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtimetest::Request r;
    c.fill(r);
    // Kept to show that Validate leaves the message as it was, whether it succeeds or fails.
    const runtimetest::Request before = r;
    const rt::Error err = Validate(r);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(r.SerializeAsString(), before.SerializeAsString());
    if (!c.want.empty()) {
      // The wanted errors all lie below the request, so they must be field errors. A null here
      // ends the whole test, not just this case.
      const FieldError* fe = AsFieldError(err);
      ASSERT_NE(fe, nullptr);
      EXPECT_EQ(fe->Text(), c.want);
    }
  }
}

TEST(Validate, WhichTypesHaveOne) {
  EXPECT_TRUE(HasValidate(runtimetest::Holder::descriptor()));
  EXPECT_TRUE(HasValidate(::tree::Node::descriptor()));
  EXPECT_FALSE(HasValidate(::service::Query::descriptor()));
  EXPECT_FALSE(HasValidate(::service::ResourcePolicy::descriptor()));
  EXPECT_FALSE(HasValidate(google::protobuf::Any::descriptor()));
  EXPECT_FALSE(HasValidate(runtimetest::plain::Wrapper::descriptor()));
  // Validate of a type without one succeeds whatever it holds.
  runtimetest::plain::Wrapper w;
  // The same leaf passes when reached through Wrapper and fails when validated directly, so the
  // difference lies in the type the walk starts from.
  w.mutable_leaf()->set_label("12345");
  EXPECT_OK(Validate(w));
  EXPECT_FALSE(Validate(w.leaf()).ok());
}

TEST(Validate, RulesOfOurOwnComeFirst) {
  runtimetest::Request r;
  // The label alone would already fail the schema, so getting the rule's text instead proves that
  // the rule ran before Holder's fields.
  r.mutable_holder()->mutable_one()->set_label(TooLong(500));
  Rules rules{{"runtimetest.Holder", [](const google::protobuf::Message&) { return rt::Error::New("holder rule"); }}};
  EXPECT_EQ(ValidateWith(r, rules).Message(), "invalid field Holder: holder rule");
  // Never applied inside a type without a Validate.
  runtimetest::Request q;
  // Makes the leaf present, so that its absence cannot be the reason why the rule is not applied.
  q.mutable_holder()->mutable_wrapper()->mutable_leaf();
  Rules leaf{{"runtimetest.Leaf", [](const google::protobuf::Message&) { return rt::Error::New("leaf rule"); }}};
  EXPECT_OK(ValidateWith(q, leaf));
}

}  // namespace
}  // namespace tulvo::runtime
