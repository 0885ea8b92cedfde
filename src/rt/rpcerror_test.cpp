/*
 * Checks that a record can be recovered from an error's payload and from its text, and that other
 * text becomes the detail.
 */
#include "rt/rpcerror.h"

#include <gtest/gtest.h>

namespace tulvo::rt {
namespace {

TEST(RPCError, TextIsTheRecordAndReadsBack) {
  Error e = NotFoundError("node not found: a/b");
  // An exact comparison, so the order of the keys counts too.
  EXPECT_EQ(e.Message(), R"({"id":"not.found","code":404,"detail":"node not found: a/b","status":"Not Found"})");
  EXPECT_TRUE(IsNotExist(e));
  ASSERT_NE(e.As<RPCError>(), nullptr);
  EXPECT_EQ(e.As<RPCError>()->Code, 404);

  // A record that came over the wire as text only.
  RPCError back = ParseRPCError(Error::New(e.Message()));
  EXPECT_EQ(back.Id, "not.found");
  EXPECT_EQ(back.Code, 404);
  EXPECT_EQ(back.Detail, "node not found: a/b");
  EXPECT_EQ(back.Status, "Not Found");

  RPCError plain = ParseRPCError(Error::New("connection refused"));
  EXPECT_EQ(plain.Detail, "connection refused");
  EXPECT_EQ(plain.Code, 0);
  // Valid JSON but not an object, so the whole text is kept.
  EXPECT_EQ(ParseRPCError(Error::New("[1,2]")).Detail, "[1,2]");
}

}  // namespace
}  // namespace tulvo::rt
