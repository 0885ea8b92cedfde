/*
 * Pins down the merge rules with a table of inputs and expected text, then checks two effects the
 * table leaves out: the write to the caller's set and the checksum's independence from key order.
 */
#include "os-config/changeset.h"

#include <gtest/gtest.h>

namespace tulvo::osconfig {
namespace {

// One row: the documents in merge order and the exact output, compared as text, so key order,
// escapes and number forms count.
struct MergeCase {
  const char* name;
  std::vector<std::string> inputs;
  const char* want;  // nullptr: the merge fails
};

TEST(MergeChangeSets, Table) {
  const MergeCase cases[] = {
      {"no set at all", {}, "null"},
      {"empty data", {""}, "{}"},
      {"null data", {"null"}, "{}"},
      {"sorted keys", {R"({"b":1,"a":{"x":2}})"}, R"({"a":{"x":2},"b":1})"},
      {"objects not merged, null skipped",
       {R"({"a":{"x":1},"n":1})", R"({"a":{"y":2},"n":null,"m":[3]})"},
       R"({"a":{"x":1},"m":[3],"n":1})"},
      {"scalar replaced", {R"({"a":1})", R"({"a":"t"})"}, R"({"a":"t"})"},
      {"array replaced whole", {R"({"a":[1,2]})", R"({"a":[3]})"}, R"({"a":[3]})"},
      {"object taken for a new key", {R"({"a":1})", R"({"b":{"c":true}})"}, R"({"a":1,"b":{"c":true}})"},
      {"top-level null dropped", {R"({"a":null,"b":"<&>"})"}, R"({"b":"\u003c\u0026\u003e"})"},
      {"64-bit integer exact", {R"({"i":9007199254740993,"u":18446744073709551615})"},
       R"({"i":9007199254740993,"u":18446744073709551615})"},
      {"float forms", {R"({"a":1.50,"b":1e21,"c":0.0000001,"d":123456.0})"}, R"({"a":1.5,"b":1e+21,"c":1e-7,"d":123456})"},
      {"array data fails", {"[1]"}, nullptr},
      {"invalid JSON fails", {R"({"a":)"}, nullptr},
      {"a later bad set fails", {R"({"a":1})", "3"}, nullptr},
  };
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Sized once before any address is taken; growing the vector later would leave the stored
    // pointers dangling.
    std::vector<ChangeSet> sets(c.inputs.size());
    std::vector<ChangeSet*> ptrs;
    for (size_t i = 0; i < c.inputs.size(); ++i) {
      sets[i].data = c.inputs[i];
      ptrs.push_back(&sets[i]);
    }
    rt::Result<ChangeSet> got = MergeChangeSets(ptrs);
    // For a failing row only the failure is checked, not its message.
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->data, c.want);
    EXPECT_EQ(got->source, "json");
    // The value itself is not compared, because std::hash promises no particular result across
    // library implementations.
    EXPECT_FALSE(got->checksum.empty());
  }
}

TEST(MergeChangeSets, EmptyDataIsStoredBackAndChecksumIgnoresKeyOrder) {
  ChangeSet empty, ab{.data = R"({"a":1,"b":2})"}, ba{.data = R"({"b":2,"a":1})"};
  ASSERT_TRUE(MergeChangeSets({&empty}).has_value());
  EXPECT_EQ(empty.data, "{}");
  rt::Result<ChangeSet> x = MergeChangeSets({&ab}), y = MergeChangeSets({&ba});
  // Both must have succeeded before the checksums are read through the results.
  ASSERT_TRUE(x.has_value() && y.has_value());
  EXPECT_EQ(x->checksum, y->checksum);
}

}  // namespace
}  // namespace tulvo::osconfig
