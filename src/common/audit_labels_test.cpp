/*
 * Pins the label table at nine entries, each a non-empty decimal code with a non-empty label, and
 * checks that code 3 is absent.
 */
#include "common/audit_labels.h"

#include <gtest/gtest.h>

namespace tulvo::common {
namespace {

TEST(LogEventLabels, CodesAreDecimalStrings) {
  EXPECT_EQ(LogEventLabels().size(), 9u);
  for (const auto& [code, label] : LogEventLabels()) {
    EXPECT_FALSE(code.empty());
    EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos) << code;
    EXPECT_FALSE(label.empty()) << code;
  }
  EXPECT_EQ(LogEventLabels().count("3"), 0u);
}

}  // namespace
}  // namespace tulvo::common
