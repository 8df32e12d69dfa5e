/*
 * Checks that the format is expanded only when arguments are given, and that the code survives
 * wrapping.
 */
#include "pkg/korvel/commandline/clierror/clierror.h"

#include <gtest/gtest.h>

namespace korvel::commandline::clierror {
namespace {

TEST(ClierrorTest, FormatOnlyWithArguments) {
  struct Case {
    base::Error err;
    std::string text;
  } cases[] = {
      {NewErrorf(4, "100% {} done"), "100% {} done"},
      {NewErrorf(15, "{} timeout elapsed", "30s"), "30s timeout elapsed"},
      {NewError(1, "{}"), "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.Text(), c.text);
}

TEST(ClierrorTest, FoundThroughWraps) {
  auto inner = NewError(14, "this node is already registered in cluster");
  // The wrapper has a text but no code of its own, so As has to reach the inner error to find 14.
  auto wrapped = base::Wrap(inner, "join: " + inner.Text());
  const Error* e = As(wrapped);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code(), 14);
  EXPECT_EQ(As(base::New("plain")), nullptr);
  EXPECT_EQ(As(nullptr), nullptr);
}

}  // namespace
}  // namespace korvel::commandline::clierror
