// gtest checks for rt::Error and rt::Result that print the error's text on
// failure, so a failing call says why instead of "false".
#pragma once

#include <gtest/gtest.h>

#include "rt/error.h"

namespace tulvo::testutil {

inline ::testing::AssertionResult IsOk(const char* expr, const rt::Error& err) {
  if (err.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << expr << " failed: " << err.Message();
}

template <class T>
::testing::AssertionResult IsOk(const char* expr, const rt::Result<T>& r) {
  if (r.has_value()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << expr << " failed: " << r.error().Message();
}

}  // namespace tulvo::testutil

#define EXPECT_OK(expr) EXPECT_PRED_FORMAT1(::tulvo::testutil::IsOk, expr)
#define ASSERT_OK(expr) ASSERT_PRED_FORMAT1(::tulvo::testutil::IsOk, expr)
