/*
 * Checks error identity and typed lookup through wraps and joins. The cases build cause trees with
 * Wrapf, Wrap and Join, then search them with Is, which compares objects, and As, which compares
 * dynamic types. Null errors are covered as well.
 */
#include "pkg/base/error.h"

#include <gtest/gtest.h>

namespace korvel::base {
namespace {

struct CodedError : ErrorValue {
  explicit CodedError(int c) : code(c) {}
  std::string Text() const override { return "code " + std::to_string(code); }
  int code;
};

TEST(Error, NullIsSuccess) {
  Error e;
  EXPECT_FALSE(e);
  Error n = nullptr;
  EXPECT_FALSE(n);
  EXPECT_EQ(e.Text(), "<nil>");
}

TEST(Error, IsComparesIdentityThroughWrapsAndJoins) {
  Error wrapped = Wrapf(Canceled, "op: {}", Canceled);
  EXPECT_EQ(wrapped.Text(), "op: context canceled");
  EXPECT_TRUE(Is(wrapped, Canceled));
  EXPECT_FALSE(wrapped == Canceled);
  // Same text, different object: not the sentinel.
  EXPECT_FALSE(Is(New("context canceled"), Canceled));
  // The null entry adds no text and no blank line, so two texts remain, "a\nb".
  Error joined = Join({New("a"), nullptr, Wrap(DeadlineExceeded, "b")});
  EXPECT_EQ(joined.Text(), "a\nb");
  EXPECT_TRUE(Is(joined, DeadlineExceeded));
  EXPECT_FALSE(Is(joined, Canceled));
  EXPECT_FALSE(Join({nullptr, nullptr}));
}

TEST(Error, AsFindsTypedCause) {
  Error coded = Error::Make<CodedError>(6);
  // The coded error sits two levels down, behind a wrap and as the join's second cause.
  Error outer = Wrapf(Join({New("x"), coded}), "outer: {}", coded);
  const CodedError* c = As<CodedError>(outer);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->code, 6);
  EXPECT_EQ(As<CodedError>(New("plain")), nullptr);
  EXPECT_EQ(As<CodedError>(Error()), nullptr);
}

}  // namespace
}  // namespace korvel::base
