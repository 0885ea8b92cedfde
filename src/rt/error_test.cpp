/*
 * Covers errors as callers meet them: wrapping and identity along the chain of causes, typed
 * payloads and errno values read through a wrapper, and the exact texts of four sentinels.
 */
#include "rt/error.h"
#include "tests/testutil/status.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace tulvo::rt {
namespace {

TEST(Error, NilAndWrapping) {
  Error none;
  EXPECT_OK(none);
  EXPECT_EQ(none.String(), "<nil>");
  EXPECT_OK(Error::Wrap(none, "ctx"));

  Error cause = Error::New("boom");
  Error wrapped = Error::Wrap(cause, "cannot start left endpoint");
  EXPECT_EQ(wrapped.Message(), "cannot start left endpoint: boom");
  EXPECT_TRUE(wrapped.Is(cause));
  // Is follows causes inwards only, so the wrapper matches its cause but not the reverse.
  EXPECT_FALSE(cause.Is(wrapped));
  EXPECT_EQ(wrapped.Unwrap(), cause);
  EXPECT_FALSE(Error::New("boom").Is(cause)) << "same text, other identity";
  EXPECT_EQ(fmt::format("{}", Wrapf(ErrEOF(), "read {}", 3)), "read 3: EOF");
}

TEST(Error, PayloadsAndSysErrors) {
  struct Code { int v; };
  // The payload belongs to the inner error; As can reach it through the outer one by walking the
  // causes.
  Error e = Error::Wrap(Error::WithPayload("not found", Code{404}), "outer");
  ASSERT_NE(e.As<Code>(), nullptr);
  EXPECT_EQ(e.As<Code>()->v, 404);
  EXPECT_EQ(e.As<SysError>(), nullptr);

  Error p = PathError("open", "/x/y", ENOENT);
  // The tail is strerror's text, so this line also depends on the C library's wording.
  EXPECT_EQ(p.Message(), "open /x/y: No such file or directory");
  EXPECT_TRUE(IsNotExist(p));
  EXPECT_TRUE(IsNotExist(Error::Wrap(p, "load")));
  EXPECT_FALSE(IsExist(p));
  EXPECT_EQ(ErrnoOf(p), ENOENT);
  EXPECT_TRUE(IsExist(SyscallError("mkdir", EEXIST)));
}

TEST(Error, SentinelTexts) {
  EXPECT_EQ(ErrEOF().Message(), "EOF");
  EXPECT_EQ(ErrUnexpectedEOF().Message(), "unexpected EOF");
  EXPECT_EQ(ErrCanceled().Message(), "context canceled");
  EXPECT_EQ(ErrDeadlineExceeded().Message(), "context deadline exceeded");
}

}  // namespace
}  // namespace tulvo::rt
