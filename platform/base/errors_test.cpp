/*
 * Pins down how wrapped errors behave: each wrap puts its text in front while the cause underneath
 * stays reachable to lookups by identity, by concrete type and by timeout. CodeError gives the
 * typed lookup a class of its own to find. The last test turns to Result, which tests true for a
 * value and false for an error. The tests share no state.
 */
#include "platform/base/errors.h"

#include <gtest/gtest.h>

#include "platform/base/result.h"

namespace base {
namespace {

class CodeError : public ErrorImpl {
 public:
  explicit CodeError(int c) : code(c) {}
  std::string Text() const override { return "code " + std::to_string(code); }
  int code;
};

TEST(Errors, WrapKeepsCauseAndJoinsText) {
  Error root = NewError("boom");
  Error e = Wrap("outer", Wrap("inner", root));
  EXPECT_EQ(e.Text(), "outer: inner: boom");
  EXPECT_TRUE(errors::Is(e, root));
  EXPECT_FALSE(errors::Is(e, NewError("boom")));  // identity, not text
  EXPECT_EQ(errors::Root(e), root);
}

TEST(Errors, AsFindsTypedErrorInChain) {
  Error typed(std::make_shared<CodeError>(7));
  Error e = Wrapf(typed, "step {}", 3);
  EXPECT_EQ(e.Text(), "step 3: code 7");
  const CodeError* c = errors::As<CodeError>(e);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->code, 7);
  EXPECT_EQ(errors::As<CodeError>(NewError("x")), nullptr);
}

TEST(Errors, WithCauseKeepsTextExact) {
  Error e = WithCause("a middle b", ErrUnsupported());
  // The given text is already the whole message, so the cause adds nothing to it but must still be
  // found by Is.
  EXPECT_EQ(e.Text(), "a middle b");
  EXPECT_TRUE(errors::Is(e, ErrUnsupported()));
}

TEST(Errors, SysErrorTimeoutMatchesTimeout) {
  // The timeout sits one layer down, so the check has to follow the chain of causes.
  EXPECT_TRUE(IsTimeout(Wrap("dial", SysErr("connect", ETIMEDOUT))));
  EXPECT_FALSE(IsTimeout(SysErr("connect", ECONNREFUSED)));
  EXPECT_EQ(SysErr("connect", ECONNREFUSED).Text(), "connect: connection refused");
}

TEST(Result, ValueAndError) {
  Result<int> ok = 5;
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 5);
  Result<int> bad = NewError("nope");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "nope");
  Result<int> empty = Error();
  EXPECT_FALSE(empty);  // an empty error never becomes a success
}

}  // namespace
}  // namespace base
